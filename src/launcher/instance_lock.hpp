#pragma once

#include <filesystem>

namespace palvorin::driver {

// One launcher per user: an exclusive advisory lock (flock) on a file that
// stays open, and so locked, for the object's life. The descriptor is
// close-on-exec, so the driver child never holds the lock.
class InstanceLock {
public:
    // Opens (creating with mode 0600) and locks `path` without waiting.
    // Throws std::runtime_error when the file cannot be opened or another
    // holder has the lock.
    explicit InstanceLock(const std::filesystem::path& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace palvorin::driver
