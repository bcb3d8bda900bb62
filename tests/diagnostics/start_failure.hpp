#pragma once

#include <cstddef>
#include <functional>

namespace palvorin::test {

// Threads of this process.
std::size_t thread_count();

// Runs `start`, which must fail: with std::filesystem::filesystem_error when
// `filesystem_error` is set, else with std::runtime_error saying `message`.
// Either way no thread may be left behind.
void expect_start_failure(const std::function<void()>& start, bool filesystem_error, const char* message);

}  // namespace palvorin::test
