#pragma once

#include <stdexcept>

namespace palvorin::driver {

// A failure that ends the program with exit code 2 but is not about the
// options (a serial port that cannot be opened): its message is printed
// without "Run --help for usage.", which would only mislead.
class ActionFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace palvorin::driver
