#pragma once

#include <string>

namespace palvorin::test {

// Both ends of a new pseudo-terminal, the line set to raw mode at 115200
// baud as a serial board's would be. The caller owns (and closes) both
// descriptors.
struct RawPty {
    int master = -1;
    int slave = -1;
    std::string slave_path;
};

// Throws std::runtime_error "openpty failed: <reason>".
RawPty open_raw_pty();

}  // namespace palvorin::test
