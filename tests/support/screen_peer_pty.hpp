#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/device_link.hpp"
#include "support/screen_peer.hpp"

namespace palvorin::test {

// A ScreenPeer behind a pseudo-terminal, reachable under an accepted port
// name: a link "/dev/tty.palvorin-test-<pid>-<n>" to the terminal's device,
// removed again on destruction. A thread answers the driver; bytes that
// arrive while the terminal is set to another rate than the screen's count
// as garbage, as on a real line.
class ScreenPeerPty {
public:
    explicit ScreenPeerPty(ScreenPeerOptions options = {});
    ~ScreenPeerPty();
    ScreenPeerPty(const ScreenPeerPty&) = delete;
    ScreenPeerPty& operator=(const ScreenPeerPty&) = delete;

    // The port name to hand to the driver.
    const std::string& device() const { return link_->path(); }
    // Ends the answering thread; the peer's results are stable afterwards.
    void stop();
    const ScreenPeer& peer() const { return peer_; }

    // The rate the terminal is set to now.
    int line_baud() const;
    // Distinct rates the terminal had when the driver's bytes arrived, in
    // the order they were seen.
    std::vector<int> rates_seen() const;
    // Sets the terminal's rate (9600, 115200 or 1500000), as another user
    // of the port might have left it.
    void set_line_baud(int baud);
    // Writes bytes to the driver's side as they are (the peer keeps running).
    void send(const std::string& bytes);
    // Every byte that arrived from the driver's side.
    std::string received() const;
    // Open descriptors of this process on the terminal's device, not
    // counting the peer's own.
    int foreign_handles() const;

private:
    void run();

    ScreenPeer peer_;
    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    std::string slave_path_;
    std::optional<DeviceLink> link_;
    mutable std::mutex mutex_;
    std::vector<int> rates_seen_;
    std::string received_;
    std::thread thread_;
};

}  // namespace palvorin::test
