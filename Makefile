# Two entry points: `make run` and `make test`. Both install the Debian
# packages they need first (scripts/install-deps.sh owns the list).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The program's main job: the browser service.
ARGS ?= --serve

.PHONY: all run test build deps deps-test configure bench clean

all: build

deps:
	./scripts/install-deps.sh build

deps-test:
	./scripts/install-deps.sh test

configure:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: deps configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	./$(BUILD_DIR)/palvorin-driver $(ARGS)

test: deps-test configure
	cmake --build $(BUILD_DIR) -j$(JOBS)
	ctest --test-dir $(BUILD_DIR) -j$(JOBS) --output-on-failure

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR)
