#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace palvorin::test {

// Calls `condition` every few milliseconds until it holds or `timeout`
// passes; returns whether it held. For state owned by another thread.
inline bool poll_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace palvorin::test
