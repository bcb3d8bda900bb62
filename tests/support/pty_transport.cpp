/*
 * Gives code under test a serial link on a device path, with limits on writing that a test can
 * set. write() repeats the system call until all bytes are taken or the deadline passes, and
 * read_available() drains what has arrived. Running out of time is not an error: write() returns
 * the smaller count and notes it in short_writes_, while a failing device makes it throw.
 */
#include "support/pty_transport.hpp"

#include "support/raw_serial_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace palvorin::test {
namespace {

using Clock = std::chrono::steady_clock;

// The cast cuts off fractions, so 1 is added to keep poll() from waking early: 2.7 ms left gives
// 3. Less than 1 ms left gives 0, which write() takes as expired.
int milliseconds_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

}  // namespace

PtyTransport::PtyTransport(const std::string& path, PtyTransportOptions options)
    : fd_(open_raw_serial_device(path)), options_(options) {}

PtyTransport::~PtyTransport() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t PtyTransport::write(std::string_view bytes) {
    ++write_calls_;
    // One deadline covers the whole call, however many chunks it takes.
    const Clock::time_point deadline = Clock::now() + options_.deadline;
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t chunk = bytes.size() - done;
        // Imitates a link that takes little at a time: with a limit of 4, ten bytes go out as 4, 4
        // and 2. A limit of 0 means none.
        if (options_.max_bytes_per_call > 0) chunk = std::min(chunk, options_.max_bytes_per_call);
        const ssize_t written = ::write(fd_, bytes.data() + done, chunk);
        if (written > 0) {
            written_.append(bytes.substr(done, static_cast<std::size_t>(written)));
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw std::runtime_error(std::string("Serial write failed: ") + std::strerror(errno));
        }
        const int wait = milliseconds_left(deadline);
        if (wait == 0) break;
        pollfd link{fd_, POLLOUT, 0};
        if (::poll(&link, 1, wait) < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("Serial poll failed: ") + std::strerror(errno));
        }
    }
    if (done < bytes.size()) ++short_writes_;
    return done;
}

std::string PtyTransport::read_available(std::chrono::milliseconds wait) {
    std::string received;
    pollfd link{fd_, POLLIN, 0};
    // A timeout and a failed poll() both give an empty string.
    if (::poll(&link, 1, static_cast<int>(wait.count())) <= 0) return received;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        // Reached when the input is drained, at end of file or on an error; what was read before
        // is still returned.
        break;
    }
    return received;
}

}  // namespace palvorin::test
