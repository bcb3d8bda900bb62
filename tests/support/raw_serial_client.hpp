#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::test {

// Opens a serial device (or pseudo-terminal slave) non-blocking in raw mode,
// 115200 8N1, and returns its descriptor, which the caller closes. Throws
// std::runtime_error naming the path and the system error.
int open_raw_serial_device(const std::string& path);

// A bare serial client for tests that talk to a simulated board without any
// driver code: opens the device in raw mode (115200 8N1), writes bytes and
// reads the board's "\r\n"-terminated lines with deadlines.
class RawSerialClient {
public:
    // Throws std::runtime_error naming the path and the system error.
    explicit RawSerialClient(const std::string& path);
    ~RawSerialClient();
    RawSerialClient(const RawSerialClient&) = delete;
    RawSerialClient& operator=(const RawSerialClient&) = delete;

    int fd() const { return fd_; }

    // Writes every byte (waiting while the link is full); throws on failure.
    void write(std::string_view bytes);
    void write_byte(std::uint8_t byte);

    // The next line without its "\r\n" (or "\n"), or nothing at the deadline
    // or when the link is gone.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Lines up to and including the first one for which `last` is true; stops
    // early (returning what it has) at the deadline. Status reports are kept.
    std::vector<std::string> read_until(const std::string& last_prefix,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads lines until one equals "ok" or begins with "error:" and returns
    // them all, skipping status reports (lines in '<' '>') unless asked.
    std::vector<std::string> read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                        bool keep_status = false);
    // Sends "?" and returns the next status report line; other lines read
    // meanwhile are kept for the next reads.
    std::optional<std::string> query_status(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends `line` + "\n" and returns its reply lines (see read_reply).
    std::vector<std::string> command(const std::string& line,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Waits until the link reports end of file, hang-up or an I/O error (as
    // when the device disappears). Bytes still readable are kept.
    bool wait_for_link_loss(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether no byte arrives for `quiet` (the board stays silent).
    bool silent_for(std::chrono::milliseconds quiet);

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    std::deque<std::string> kept_;
    bool lost_ = false;
};

}  // namespace palvorin::test
