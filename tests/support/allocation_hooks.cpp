/*
 * Replaces the global operator new and delete so that tests can refuse or count allocations by
 * size. The limit is one atomic seen by all threads, while the counter and its threshold belong to
 * each thread.
 */
#include "support/allocation_hooks.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {
// The largest size_t means no limit.
std::atomic<std::size_t> g_max_allocation{std::numeric_limits<std::size_t>::max()};
thread_local std::size_t t_counted_from = std::numeric_limits<std::size_t>::max();
thread_local std::size_t t_counted = 0;
}  // namespace

namespace palvorin::test {

AllocationLimit::AllocationLimit(std::size_t max_bytes) { g_max_allocation.store(max_bytes); }

// Restores "no limit", not an earlier value, so limits must not be nested.
AllocationLimit::~AllocationLimit() { g_max_allocation.store(std::numeric_limits<std::size_t>::max()); }

AllocationCount::AllocationCount(std::size_t min_bytes) {
    t_counted = 0;
    t_counted_from = min_bytes;
}

AllocationCount::~AllocationCount() { t_counted_from = std::numeric_limits<std::size_t>::max(); }

std::size_t AllocationCount::count() const { return t_counted; }

}  // namespace palvorin::test

// The replaceable allocation functions of the test programs, with the hooks above.
void* operator new(std::size_t size) {
    if (size > g_max_allocation.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (size >= t_counted_from) ++t_counted;
    // malloc(0) may return null, which would be taken for exhaustion.
    if (size == 0) size = 1;
    while (true) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
