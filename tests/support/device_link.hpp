#pragma once

#include <filesystem>
#include <string>

namespace palvorin::test {

// A symbolic link that names a test serial device (for instance
// "/dev/tty.palvorin-test-<pid>-<n>" pointing at a pseudo-terminal slave), so
// that code which accepts only real device names can open a simulated board.
// The link is removed when the object goes, but only while it is still the
// link this object made.
class DeviceLink {
public:
    // Creates `link_path` -> `target`; an existing link of a process that no
    // longer runs (or of this object) is replaced. Throws std::runtime_error
    // naming the path and the system error when the link cannot be made.
    DeviceLink(std::string link_path, std::string target);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }
    bool exists() const;

    // Points the link at another target (creates it again when it was removed).
    void retarget(const std::string& target);
    // Removes the link now (the device disappears); retarget() brings it back.
    void remove();

private:
    std::string path_;
    std::string target_;
};

// "/dev/tty.palvorin-test-<pid>-<n>", a new n for every call in this process
// (simulated boards and screens share the count, so their links never clash).
std::string make_test_device_name();

// Removes "tty.palvorin-test-<pid>-<n>" links in `folder` left by processes
// that no longer run (a test that crashed). Returns how many were removed.
int remove_stale_test_device_links(const std::filesystem::path& folder = "/dev");

}  // namespace palvorin::test
