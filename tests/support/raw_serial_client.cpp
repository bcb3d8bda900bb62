/*
 * Talks to a serial device through one non-blocking descriptor, with poll doing the waiting.
 * Incoming bytes go through `fill` into buffer_, `read_line` cuts lines from there, and the reply,
 * prefix and status readers loop over `read_line` with one deadline for all their lines. Lines set
 * aside by `query_status` sit in kept_ and are older than anything in buffer_, so they are handed
 * out first. Once lost_ is set, by end of file, hang-up or a hard read error, it stays set.
 */
#include "support/raw_serial_client.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace palvorin::test {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up by one: 0.4 ms left truncates to 0 and becomes 1, so poll sleeps through the last
// fraction instead of returning at once in a busy loop.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

bool is_status_report(const std::string& line) {
    return line.size() >= 2 && line.front() == '<' && line.back() == '>';
}

}  // namespace

int open_raw_serial_device(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        // The reason is copied first because close may overwrite errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("Not a terminal: " + path + ": " + reason);
    }
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    settings.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

RawSerialClient::RawSerialClient(const std::string& path) : fd_(open_raw_serial_device(path)) {}

RawSerialClient::~RawSerialClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RawSerialClient::write(std::string_view bytes) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        // A full link or an interrupted call goes on to poll and is tried again with the bytes
        // that remain; the 5 second deadline covers the whole text, not each part.
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::runtime_error(std::string("Serial write failed: ") + std::strerror(errno));
        }
        pollfd fd{fd_, POLLOUT, 0};
        if (Clock::now() >= deadline || ::poll(&fd, 1, remaining_ms(deadline)) < 0) {
            throw std::runtime_error("Serial write timed out");
        }
    }
}

void RawSerialClient::write_byte(std::uint8_t byte) {
    const char c = static_cast<char>(byte);
    write(std::string_view(&c, 1));
}

bool RawSerialClient::fill(Clock::time_point deadline) {
    if (lost_) {
        return false;
    }
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, remaining_ms(deadline)) <= 0) {
        return false;
    }
    char chunk[4096];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    // errno means something only when read returned -1, so 0 (end of file) is tested first. EAGAIN
    // and EINTR leave the link usable for another try.
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        lost_ = true;
    }
    return false;
}

std::optional<std::string> RawSerialClient::read_line(std::chrono::milliseconds timeout) {
    if (!kept_.empty()) {
        std::string line = std::move(kept_.front());
        kept_.pop_front();
        return line;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        // Checked only after the search for a newline, so complete lines already in buffer_ still
        // come out after the deadline or the loss of the link. An unfinished line stays in buffer_
        // for a later call.
        if (Clock::now() >= deadline || lost_) {
            return std::nullopt;
        }
        fill(deadline);
    }
}

std::vector<std::string> RawSerialClient::read_until(const std::string& last_prefix,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::string> lines;
    while (auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
        lines.push_back(*line);
        if (line->rfind(last_prefix, 0) == 0) {
            break;
        }
    }
    return lines;
}

std::vector<std::string> RawSerialClient::read_reply(std::chrono::milliseconds timeout, bool keep_status) {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::string> lines;
    while (auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
        if (is_status_report(*line) && !keep_status) {
            continue;
        }
        lines.push_back(*line);
        if (*line == "ok" || line->rfind("error:", 0) == 0) {
            break;
        }
    }
    return lines;
}

std::optional<std::string> RawSerialClient::query_status(std::chrono::milliseconds timeout) {
    write_byte('?');
    const auto deadline = Clock::now() + timeout;
    // Held outside kept_ during the loop, since read_line takes from kept_ first and would return
    // the same lines again and again.
    std::deque<std::string> others;
    std::optional<std::string> report;
    while (auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
        if (is_status_report(*line)) {
            report = std::move(line);
            break;
        }
        others.push_back(std::move(*line));
    }
    // They go back in front to keep the order of arrival: from a kept_ of "a", "<Idle>", "b" the
    // report is taken and "a", "b" remain.
    kept_.insert(kept_.begin(), others.begin(), others.end());
    return report;
}

std::vector<std::string> RawSerialClient::command(const std::string& line, std::chrono::milliseconds timeout) {
    write(line + "\n");
    return read_reply(timeout);
}

bool RawSerialClient::wait_for_link_loss(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!lost_) {
        pollfd fd{fd_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, remaining_ms(deadline));
        // A hang-up counts at once only with nothing left to read; while POLLIN is set, fill moves
        // the remaining bytes into buffer_ and read itself finds the end.
        if (ready > 0 && (fd.revents & (POLLHUP | POLLERR)) != 0 && (fd.revents & POLLIN) == 0) {
            lost_ = true;
            break;
        }
        if (ready > 0) {
            fill(deadline);
        } else if (Clock::now() >= deadline) {
            break;
        }
    }
    return lost_;
}

bool RawSerialClient::silent_for(std::chrono::milliseconds quiet) {
    if (!kept_.empty()) {
        return false;
    }
    // Unread bytes already in buffer_ don't break the silence, only growth from here on, whereas a
    // line in kept_ answers false at once.
    const std::size_t before = buffer_.size();
    const auto deadline = Clock::now() + quiet;
    while (Clock::now() < deadline && !lost_) {
        if (fill(deadline) && buffer_.size() > before) {
            return false;
        }
    }
    return buffer_.size() == before;
}

}  // namespace palvorin::test
