/*
 * Holds an exclusive flock by keeping its descriptor open. The kernel also drops the lock when the
 * process dies, so a leftover file blocks nobody.
 */
#include "launcher/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace palvorin::driver {

InstanceLock::InstanceLock(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot open ") + path.string() + ": " + std::strerror(errno));
    int locked = -1;
    do {
        locked = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // LOCK_NB makes a held lock fail at once. The descriptor is closed here because a throwing
    // constructor gets no destructor call.
    if (locked != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(std::string("cannot lock ") + path.string() + ": " + std::strerror(error));
    }
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace palvorin::driver
