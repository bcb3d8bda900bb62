# Two entry points: `make run` and `make test`. Both install the Debian
# packages they need first (scripts/install-deps.sh owns the list).
#   make run     builds palvorin-driver and brenvia-driver only, then runs
#                palvorin-driver $(ARGS) (by default the browser service)
#   make test    builds everything (the programs, every test and benchmark,
#                warnings as errors) and runs every test
#   make bench   builds the benchmarks and runs each of them
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The program's main job: the browser service.
ARGS ?= --serve
# Compiler warnings are errors in the test build.
WERROR ?= OFF
# What `make run` builds: the driver and the launcher that ships beside it.
PROGRAMS = palvorin-driver brenvia-driver

.PHONY: all run test build programs deps deps-test configure bench clean

all: build

deps:
	./scripts/install-deps.sh build

deps-test:
	./scripts/install-deps.sh test

configure:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPALVORIN_WERROR=$(WERROR)

# Everything: programs, tests and benchmarks.
build: deps configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

programs: deps configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target $(PROGRAMS)

run: programs
	./$(BUILD_DIR)/palvorin-driver $(ARGS)

test: WERROR = ON
test: deps-test configure
	cmake --build $(BUILD_DIR) -j$(JOBS)
	ctest --test-dir $(BUILD_DIR) -j$(JOBS) --output-on-failure

# Some benchmarks drive the service with the test suite's peers (Python
# browsers, HTTPS stubs, a broker): they need the test packages too.
bench: deps-test configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target benchmarks
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR)
