/*
 * Replaces the program's global operator new and delete with versions built on malloc and free,
 * which refuse any single request above an atomic limit that AllocationLimit sets on construction
 * and lifts on destruction.
 */
#include "allocation_limit.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {
std::atomic<std::size_t> g_max_allocation{std::numeric_limits<std::size_t>::max()};
}

namespace palvorin::test {

AllocationLimit::AllocationLimit(std::size_t max_bytes) { g_max_allocation.store(max_bytes); }

AllocationLimit::~AllocationLimit() { g_max_allocation.store(std::numeric_limits<std::size_t>::max()); }

}  // namespace palvorin::test

// The replaceable allocation functions of this program, with the limit above.
void* operator new(std::size_t size) {
    if (size > g_max_allocation.load(std::memory_order_relaxed)) throw std::bad_alloc();
    // malloc may return null for zero bytes, which would be taken for exhausted memory, while
    // operator new must return a valid pointer.
    if (size == 0) size = 1;
    while (true) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        // The handler may have freed memory, so malloc is tried again; a handler that throws ends
        // the loop.
        handler();
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
