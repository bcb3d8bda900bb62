/*
 * Counts the process's threads through /proc and checks that a failing start throws the expected
 * kind of exception and leaves as many threads as there were before.
 */
#include "start_failure.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace palvorin::test {

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

void expect_start_failure(const std::function<void()>& start, bool filesystem_error, const char* message) {
    const std::size_t threads = thread_count();
    try {
        start();
        ADD_FAILURE() << "start must fail";
    } catch (const std::filesystem::filesystem_error&) {
        // filesystem_error derives from std::runtime_error, so its handler has to come first or
        // the other would catch both.
        EXPECT_TRUE(filesystem_error);
    } catch (const std::runtime_error& error) {
        EXPECT_FALSE(filesystem_error);
        EXPECT_STREQ(error.what(), message);
    }
    EXPECT_EQ(thread_count(), threads);
}

}  // namespace palvorin::test
