#pragma once

#include <exception>
#include <string>

namespace palvorin::test {

// Inside a catch block: "<other exception: >" with the text of the exception
// being handled.
inline std::string other_exception_text() {
    try {
        throw;
    } catch (const std::exception& error) {
        return std::string("<other exception: ") + error.what() + ">";
    } catch (...) {
        return "<other exception: >";
    }
}

// Runs `action` and returns the message of the `Expected` exception it
// throws; "<no exception>" when it returns normally and "<other exception: >"
// with the text when it throws something else. Lets tables of refusals
// compare messages and exception types in one expectation.
template <class Expected, class Action>
std::string thrown_message(Action&& action) {
    try {
        action();
    } catch (const Expected& error) {
        return error.what();
    } catch (...) {
        return other_exception_text();
    }
    return "<no exception>";
}

}  // namespace palvorin::test
