#pragma once

// The longest of a test's timed calls on the service loop's thread, and
// which it was: a loop pass, a request, ... (a test of work kept off the
// loop bounds it).

#include <chrono>
#include <functional>
#include <string>

namespace palvorin::test {

class LongestCall {
public:
    void time(const char* what, const std::function<void()>& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto took = std::chrono::steady_clock::now() - start;
        if (took <= longest_) return;
        longest_ = took;
        what_ = what;
    }

    std::chrono::nanoseconds longest() const { return longest_; }
    // "<milliseconds> ms, <what>".
    std::string text() const {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count()) + " ms, " + what_;
    }

private:
    std::chrono::nanoseconds longest_{0};
    std::string what_;
};

}  // namespace palvorin::test
