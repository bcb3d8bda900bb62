#pragma once

#include <exception>
#include <string>

namespace palvorin::test {

// Runs `action` and returns the message of the `Expected` exception it
// throws (std::exception takes any); "<no exception>" when it returns
// normally and "<other exception: >" with the text when it throws something
// else. Lets tables of refusals compare messages and exception types in one
// expectation.
template <class Expected, class Action>
std::string thrown_message(Action&& action) {
    try {
        action();
    } catch (const Expected& error) {
        return error.what();
    } catch (...) {
        // Told apart here so that Expected may be std::exception itself.
        try {
            throw;
        } catch (const std::exception& error) {
            return std::string("<other exception: ") + error.what() + ">";
        } catch (...) {
            return "<other exception: >";
        }
    }
    return "<no exception>";
}

}  // namespace palvorin::test
