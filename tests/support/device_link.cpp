/*
 * Places symbolic links with recognisable names in the device folder and takes them away again. A
 * DeviceLink treats the link as its own only while it still points at target_, and both exists()
 * and remove() rest on that comparison. The process id inside each generated name lets
 * remove_stale_test_device_links() tell links of ended processes from those in use.
 */
#include "support/device_link.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace palvorin::test {

namespace {

constexpr const char* kDeviceFolder = "/dev";
constexpr const char* kTestDevicePrefix = "tty.palvorin-test-";

// An empty result means that the path is missing or is not a link.
std::string link_target(const std::string& path) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(path, error);
    return error ? std::string() : target.string();
}

void make_link(const std::string& path, const std::string& target) {
    if (::symlink(target.c_str(), path.c_str()) == 0) {
        return;
    }
    // symlink_status looks at the link itself, so a dangling link is replaced too, while a regular
    // file or a real device node is left alone and ends in the exception.
    if (errno == EEXIST && std::filesystem::is_symlink(std::filesystem::symlink_status(path))) {
        // A link of ours (or of a dead test process): replace it atomically.
        const std::string temporary = path + ".new";
        ::unlink(temporary.c_str());
        // symlink() refuses an existing name, so the new link is made beside the old one and
        // renamed over it.
        if (::symlink(target.c_str(), temporary.c_str()) == 0 &&
            ::rename(temporary.c_str(), path.c_str()) == 0) {
            return;
        }
        ::unlink(temporary.c_str());
    }
    throw std::runtime_error("Cannot create test device link " + path + " -> " + target + ": " +
                             std::strerror(errno));
}

std::atomic<int> device_counter{0};

}  // namespace

std::string make_test_device_name() {
    return std::string(kDeviceFolder) + "/" + kTestDevicePrefix + std::to_string(::getpid()) + "-" +
           std::to_string(device_counter.fetch_add(1) + 1);
}

DeviceLink::DeviceLink(std::string link_path, std::string target)
    : path_(std::move(link_path)), target_(std::move(target)) {
    make_link(path_, target_);
}

DeviceLink::~DeviceLink() {
    remove();
}

bool DeviceLink::exists() const {
    return link_target(path_) == target_;
}

void DeviceLink::retarget(const std::string& target) {
    // Has to run before target_ changes, because remove() recognises the link by the old target.
    remove();
    target_ = target;
    make_link(path_, target_);
}

void DeviceLink::remove() {
    if (!target_.empty() && link_target(path_) == target_) {
        ::unlink(path_.c_str());
    }
}

int remove_stale_test_device_links(const std::filesystem::path& folder) {
    int removed = 0;
    std::error_code error;
    // A folder that cannot be opened yields an empty iteration, so the result is 0.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kTestDevicePrefix, 0) != 0 || !entry.is_symlink(error)) {
            continue;
        }
        // For "tty.palvorin-test-412-3" the rest is "412-3", the dash is at 3 and the process id
        // is 412.
        const std::string rest = name.substr(std::strlen(kTestDevicePrefix));
        const auto dash = rest.find('-');
        if (dash == std::string::npos || dash == 0) {
            continue;
        }
        pid_t pid = 0;
        try {
            pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        } catch (const std::exception&) {
            continue;
        }
        // Signal 0 only asks whether the process exists. Only ESRCH proves that it is gone; EPERM
        // means it runs under another user, so its link stays.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            if (::unlink(entry.path().c_str()) == 0) {
                ++removed;
            }
        }
    }
    return removed;
}

}  // namespace palvorin::test
