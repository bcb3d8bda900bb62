#pragma once

#include <cstddef>

namespace palvorin::test {

// While an object lives, operator new in this test program refuses every
// single allocation larger than `max_bytes` with std::bad_alloc, as a
// process that has run out of memory would.
class AllocationLimit {
public:
    explicit AllocationLimit(std::size_t max_bytes);
    ~AllocationLimit();
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace palvorin::test
