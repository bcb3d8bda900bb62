#pragma once

// Hooks in operator new of the test programs (the replaceable allocation
// functions are defined once, in tests/support): a limit that makes large
// allocations fail as in a process out of memory, and a count of large
// allocations, for tests of how code allocates.

#include <cstddef>

namespace palvorin::test {

// While an object lives, operator new refuses every single allocation
// larger than `max_bytes` with std::bad_alloc, as a process that has run out
// of memory would.
class AllocationLimit {
public:
    explicit AllocationLimit(std::size_t max_bytes);
    ~AllocationLimit();
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;
};

// While an object lives, counts the allocations of at least `min_bytes`
// that operator new makes on the thread that made the object.
class AllocationCount {
public:
    explicit AllocationCount(std::size_t min_bytes);
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    std::size_t count() const;
};

}  // namespace palvorin::test
