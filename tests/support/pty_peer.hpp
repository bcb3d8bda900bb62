#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace palvorin::test {

// The far end of a pseudo-terminal, played byte by byte by a test: the code
// under test opens `path()` like a serial port, the test reads what it wrote
// and writes the replies it wants it to receive. No thread: every call works
// on the master descriptor directly.
class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& path() const { return path_; }

    void write(std::string_view bytes);
    // Collects what has arrived, waiting up to `wait` for the first byte.
    void collect(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Everything received so far.
    const std::string& received() const { return received_; }
    // Collects until `text` has been received after offset `from`; returns
    // whether it was within `timeout`.
    bool wait_for(std::string_view text, std::size_t from = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Received bytes with realtime status queries ('?') taken out.
    std::string received_without_polls() const;
    // Closes the master: the open slave reports a hang-up, as when a USB
    // device disappears.
    void hang_up();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string received_;
};

}  // namespace palvorin::test
