/*
 * Plays the device side of a serial line on the master of a pseudo-terminal. write() sends bytes
 * to the program under test, collect() appends what the program sent to received_, and wait_for()
 * repeats collect() until a text appears there. received_ only grows, so its size taken before an
 * action can serve as the offset that keeps older text out of a later wait_for().
 */
#include "support/pty_peer.hpp"

#include "support/raw_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace palvorin::test {

PtyPeer::PtyPeer() {
    RawPty pty = open_raw_pty();
    master_ = pty.master;
    slave_ = pty.slave;
    path_ = std::move(pty.slave_path);
    // collect() reads until nothing is left; on a blocking master that last read would hang.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPeer::~PtyPeer() {
    hang_up();
    if (slave_ >= 0) ::close(slave_);
}

void PtyPeer::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                // EAGAIN means the terminal's buffer is full, so wait for room before trying again
                // instead of spinning.
                pollfd out{master_, POLLOUT, 0};
                ::poll(&out, 1, 100);
                continue;
            }
            throw std::runtime_error(std::string("pty write failed: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PtyPeer::collect(std::chrono::milliseconds wait) {
    if (master_ < 0) return;
    pollfd in{master_, POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return;
        received_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool PtyPeer::wait_for(std::string_view text, std::size_t from, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Searching the whole buffer finds a text that arrived in pieces. With "ok\r\nok\r\n"
        // received, offset 4 finds only the second "ok".
        if (received_.size() >= from && received_.find(text, from) != std::string::npos) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        collect(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                         std::chrono::milliseconds(20)));
    }
}

std::string PtyPeer::received_without_polls() const {
    std::string text;
    for (const char c : received_) {
        if (c != '?') text += c;
    }
    return text;
}

void PtyPeer::hang_up() {
    if (master_ >= 0) ::close(master_);
    // Marks the master as closed, so a second call does nothing and collect() returns at once.
    master_ = -1;
}

}  // namespace palvorin::test
