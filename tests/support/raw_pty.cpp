/*
 * Opens a pseudo-terminal pair whose settings are built beforehand and handed to openpty, so the
 * line is raw from the start and echoes nothing to the master.
 */
#include "support/raw_pty.hpp"

#include <pty.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace palvorin::test {

RawPty open_raw_pty() {
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    RawPty pty;
    char name[256] = {};
    if (openpty(&pty.master, &pty.slave, name, &raw, nullptr) != 0) {
        throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
    }
    pty.slave_path = name;
    return pty;
}

}  // namespace palvorin::test
