/*
 * Runs a ScreenPeer on the master side of a pseudo-terminal while the driver opens the slave side
 * through a link. One thread waits for bytes, feeds them to the peer at the terminal's current
 * rate and writes the answers back. The mutex covers only the received bytes and the rates seen;
 * the peer has no lock, so its results are to be read after stop().
 */
#include "support/screen_peer_pty.hpp"

#include "support/raw_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace palvorin::test {
namespace {

int baud_of(speed_t speed) {
    switch (speed) {
    case B9600: return 9600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    case B1500000: return 1500000;
    // Zero matches neither of the screen's rates, so an unlisted rate makes the bytes arrive as
    // garbage.
    default: return 0;
    }
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the driver's side is gone; nothing left to answer
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

ScreenPeerPty::ScreenPeerPty(ScreenPeerOptions options) : peer_(std::move(options)) {
    RawPty pty = open_raw_pty();
    master_ = pty.master;
    slave_ = pty.slave;
    slave_path_ = std::move(pty.slave_path);
    link_.emplace(make_test_device_name(), slave_path_);
    if (::pipe(wake_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // Started last, since run() uses the master, the wake pipe and the peer at once.
    thread_ = std::thread([this] { run(); });
}

ScreenPeerPty::~ScreenPeerPty() {
    // The thread must end before its descriptors close, or it would poll numbers that may already
    // belong to other files.
    stop();
    for (int fd : {master_, slave_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void ScreenPeerPty::stop() {
    // Lets a test call stop() and the destructor call it again.
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
}

int ScreenPeerPty::line_baud() const {
    termios settings{};
    // On Linux the master reports the settings made through the slave, so this sees the driver's
    // rate changes.
    if (tcgetattr(master_, &settings) != 0) return 0;
    return baud_of(cfgetospeed(&settings));
}

void ScreenPeerPty::set_line_baud(int baud) {
    termios settings{};
    if (tcgetattr(slave_, &settings) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
    const speed_t speed = baud == 9600 ? B9600 : baud == 1500000 ? B1500000 : B115200;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    if (tcsetattr(slave_, TCSANOW, &settings) != 0) {
        throw std::system_error(errno, std::generic_category(), "tcsetattr");
    }
}

void ScreenPeerPty::send(const std::string& bytes) { write_all(master_, bytes); }

std::string ScreenPeerPty::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<int> ScreenPeerPty::rates_seen() const {
    std::lock_guard lock(mutex_);
    return rates_seen_;
}

int ScreenPeerPty::foreign_handles() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may close between listing and reading its link; such an entry is skipped
        // instead of throwing.
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == slave_path_) ++count;
    }
    return count - 1;  // the peer keeps one open so the terminal never hangs up
}

void ScreenPeerPty::run() {
    std::vector<ScreenPeer::Reply> replies;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the master, so bytes still waiting at stop() stay unread.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) continue;
        const int rate = line_baud();
        {
            std::lock_guard lock(mutex_);
            // Only changes are noted: 115200, 115200, 1500000, 115200 gives three entries.
            if (rates_seen_.empty() || rates_seen_.back() != rate) rates_seen_.push_back(rate);
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        replies.clear();
        peer_.receive(std::string_view(buffer, static_cast<std::size_t>(n)), rate, replies);
        for (const ScreenPeer::Reply& reply : replies) {
            // Sent at another rate than the terminal's, a reply arrives as garbage.
            write_all(master_, line_baud() == reply.baud ? reply.bytes : std::string(reply.bytes.size(), '\xFF'));
        }
    }
}

}  // namespace palvorin::test
