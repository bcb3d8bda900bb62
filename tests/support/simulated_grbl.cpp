#include "support/simulated_grbl.hpp"

#include "support/device_link.hpp"
#include "support/raw_pty.hpp"
#include "support/simulated_grbl_board.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/eventfd.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace palvorin::test {

namespace {

using sim::Clock;

// How often the thread looks for a client while no one has the port open (a
// pty master reports hang-up continuously then, so it cannot be waited on).
constexpr auto kClosedPortPoll = std::chrono::milliseconds(2);
// Most bytes read from the link in one go.
constexpr std::size_t kReadChunk = 4096;
// Output kept for a client that does not read (or still on its way, see the
// reply delay); beyond it the board's output is lost.
constexpr std::size_t kMaxPendingOutput = 4 * 1024 * 1024;
// A paced link may deliver this much time's worth of bytes at once after a pause.
constexpr double kPacerBurstSeconds = 0.004;
// The line that hands the board's line to its touch screen.
constexpr std::string_view kScreenStart = "$DOWNLOAD_START";

int line_rate(int fd) {
    termios settings{};
    if (fd < 0 || tcgetattr(fd, &settings) != 0) return 0;
    switch (cfgetospeed(&settings)) {
    case B9600: return 9600;
    case B115200: return 115200;
    case B1500000: return 1500000;
    default: return 0;
    }
}

// Longest single wait of wait_until between two looks at the condition.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

// Limits the bytes per second of one direction of the link.
class LinkPacer {
public:
    void set_rate(double bytes_per_second, Clock::time_point now) {
        rate_ = bytes_per_second;
        credit_from_ = now;
    }
    bool limited() const { return rate_ > 0.0; }
    // Forgets the credit of an idle link.
    void restart(Clock::time_point now) { credit_from_ = now; }

    std::size_t allowance(Clock::time_point now) {
        if (!limited()) {
            return kReadChunk;
        }
        const auto burst = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(kPacerBurstSeconds));
        if (credit_from_ < now - burst) {
            credit_from_ = now - burst;
        }
        const double seconds = std::chrono::duration<double>(now - credit_from_).count();
        return static_cast<std::size_t>(std::max(0.0, seconds * rate_));
    }

    void consume(std::size_t bytes) {
        if (limited()) {
            credit_from_ += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
        }
    }

    // When the next byte may pass.
    Clock::time_point next_byte(Clock::time_point now) const {
        const auto one_byte = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / rate_));
        return std::max(now, credit_from_ + one_byte);
    }

private:
    double rate_ = 0.0;
    Clock::time_point credit_from_{};
};

}  // namespace

LineMatch LineMatch::number(std::size_t n) {
    if (n == 0) {
        throw std::invalid_argument("LineMatch::number counts from 1");
    }
    LineMatch match;
    match.line_number = n;
    return match;
}

LineMatch LineMatch::text(std::string exact) {
    LineMatch match;
    match.pattern = std::move(exact);
    return match;
}

LineMatch LineMatch::containing(std::string part) {
    LineMatch match;
    match.pattern = std::move(part);
    match.whole_line = false;
    return match;
}

class SimulatedGrbl::Impl {
public:
    explicit Impl(const SimulatedGrblOptions& options)
        : options_(validated(options)),
          board_(options_, Clock::now()),
          reply_delay_(options_.reply_delay),
          request_delay_(options_.request_delay) {
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0) {
            throw std::runtime_error(std::string("eventfd failed: ") + std::strerror(errno));
        }
        try {
            open_pty();
            std::string link_path = options_.device_link_path;
            if (link_path.empty() && options_.create_device_link) {
                remove_stale_test_device_links();
                link_path = make_test_device_name();
            }
            if (!link_path.empty()) {
                link_ = std::make_unique<DeviceLink>(link_path, slave_path_);
            }
            in_pacer_.set_rate(options_.link_bytes_per_second, Clock::now());
            out_pacer_.set_rate(options_.link_bytes_per_second, Clock::now());
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            close_fds();
            throw;
        }
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake();
        if (thread_.joinable()) {
            thread_.join();
        }
        link_.reset();
        close_fds();
    }

    std::string device_path() const {
        std::lock_guard lock(mutex_);
        return link_ ? link_->path() : slave_path_;
    }

    std::string slave_path() const {
        std::lock_guard lock(mutex_);
        return slave_path_;
    }

    // Runs `f` on the board brought up to the present (the thread itself only
    // wakes at events, so positions between them would be stale).
    template <typename F>
    auto with_board(F&& f) const {
        std::lock_guard lock(mutex_);
        refresh();
        return f(board_);
    }

    template <typename F>
    void change_board(F&& f) {
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            catch_up(now);  // what reached the board before the change
            f(board_, now);
            if (master_fd_ < 0 || !port_open_) {
                board_.take_output();  // no one listens: lost, as on a serial line
            }
        }
        wake();
    }

    SimulatedGrblSnapshot snapshot() const {
        std::lock_guard lock(mutex_);
        refresh();
        SimulatedGrblSnapshot s = board_.snapshot();
        s.bytes_received = bytes_received_;
        s.bytes_sent = bytes_sent_;
        s.port_opens = port_opens_;
        s.port_open = port_open_;
        s.link_up = master_fd_ >= 0;
        return s;
    }

    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            const std::uint64_t seen = generation_;
            lock.unlock();
            if (condition()) {
                return true;
            }
            lock.lock();
            const auto now = Clock::now();
            if (now >= deadline) {
                lock.unlock();
                return condition();
            }
            changed_.wait_until(lock, std::min(deadline, now + kWaitSlice),
                                [&] { return generation_ != seen; });
        }
    }

    void request_link_loss() {
        std::unique_lock lock(mutex_);
        link_loss_request_ = true;
        lock.unlock();
        wake();
        lock.lock();
        changed_.wait(lock, [&] { return !link_loss_request_ || stop_; });
    }

    void replug(bool reboot_board) {
        std::unique_lock lock(mutex_);
        replug_request_ = true;
        replug_reboot_ = reboot_board;
        lock.unlock();
        wake();
        lock.lock();
        changed_.wait(lock, [&] { return !replug_request_ || stop_; });
        if (!replug_error_.empty()) {
            throw std::runtime_error(replug_error_);
        }
    }

    std::vector<SimulatedScreenDownload> screen_downloads() const {
        std::lock_guard lock(mutex_);
        std::vector<SimulatedScreenDownload> all = screen_done_;
        if (screen_) all.push_back(screen_result(false));
        return all;
    }

    void set_link_rate(double bytes_per_second) {
        {
            std::lock_guard lock(mutex_);
            in_pacer_.set_rate(bytes_per_second, Clock::now());
            out_pacer_.set_rate(bytes_per_second, Clock::now());
        }
        wake();
    }

    void set_reply_delay(std::chrono::milliseconds delay) {
        {
            std::lock_guard lock(mutex_);
            reply_delay_ = delay;
        }
        wake();
    }

    void set_request_delay(std::chrono::milliseconds delay) {
        {
            std::lock_guard lock(mutex_);
            request_delay_ = delay;
        }
        wake();
    }

    void reboot_ahead_of(std::uint8_t byte, std::chrono::milliseconds lead) {
        std::lock_guard lock(mutex_);
        reboot_trigger_ = RebootTrigger{byte, lead};
    }

private:
    static SimulatedGrblOptions validated(const SimulatedGrblOptions& options) {
        if (options.rx_buffer_size < 2 || options.planner_blocks < 2 || options.line_buffer_size < 2 ||
            options.time_scale < 0.0 || options.link_bytes_per_second < 0.0 ||
            options.reply_delay < std::chrono::milliseconds::zero() ||
            options.request_delay < std::chrono::milliseconds::zero()) {
            throw std::invalid_argument("SimulatedGrblOptions out of range");
        }
        return options;
    }

    void open_pty() {
        RawPty pty = open_raw_pty();
        // The slave stays closed until a client opens it, so that the master
        // reports hang-up while no one listens.
        ::close(pty.slave);
        ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
        ::fcntl(pty.master, F_SETFD, FD_CLOEXEC);
        master_fd_ = pty.master;
        slave_path_ = std::move(pty.slave_path);
        port_open_ = false;
    }

    void close_master() {
        if (master_fd_ >= 0) {
            ::close(master_fd_);
            master_fd_ = -1;
        }
        port_open_ = false;
        drop_in_flight();
    }

    void close_fds() {
        close_master();
        if (wake_fd_ >= 0) {
            ::close(wake_fd_);
            wake_fd_ = -1;
        }
    }

    // Caller holds the lock. The board's clock never passes a byte still on
    // its way to it (or a reboot ahead of one): the thread delivers those
    // first, in time order.
    void refresh() const {
        board_.advance(std::min(Clock::now(), next_inbound_event().value_or(Clock::time_point::max())));
        if (board_.has_output() || board_.link_loss_requested()) {
            wake();  // the thread sends it or drops the link
        }
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    }

    // The thread: waits for bytes, time or a request, then lets the board act.
    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            const auto now = Clock::now();
            std::optional<Clock::time_point> until = board_.next_event(now);
            if (const std::optional<Clock::time_point> inbound = next_inbound_event()) {
                until = std::min(until.value_or(Clock::time_point::max()), *inbound);
            }
            pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {master_fd_, 0, 0}};
            nfds_t count = 1;
            if (master_fd_ >= 0) {
                if (!port_open_) {
                    until = std::min(until.value_or(now + kClosedPortPoll), now + kClosedPortPoll);
                } else {
                    fds[1].events = 0;
                    if (!in_pacer_.limited() || in_pacer_.allowance(now) > 0) {
                        fds[1].events |= POLLIN;
                    } else {
                        until = std::min(until.value_or(Clock::time_point::max()), in_pacer_.next_byte(now));
                    }
                    if (!out_queue_.empty()) {
                        const Clock::time_point ready = std::max(out_queue_.front().due, stalled_until_);
                        if (now < ready) {
                            until = std::min(until.value_or(Clock::time_point::max()), ready);
                        } else if (!out_pacer_.limited() || out_pacer_.allowance(now) > 0) {
                            fds[1].events |= POLLOUT;
                        } else {
                            until = std::min(until.value_or(Clock::time_point::max()),
                                             out_pacer_.next_byte(now));
                        }
                    }
                    count = 2;
                }
            }
            lock.unlock();
            timespec timeout{};
            timespec* timeout_pointer = nullptr;
            if (until) {
                const auto wait = std::max(Clock::duration::zero(), *until - now);
                const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
                timeout.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
                timeout.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
                timeout_pointer = &timeout;
            }
            ::ppoll(fds, count, timeout_pointer, nullptr);
            lock.lock();
            std::uint64_t drained = 0;
            [[maybe_unused]] const auto got = ::read(wake_fd_, &drained, sizeof drained);
            if (stop_) {
                break;
            }
            serve(Clock::now());
            ++generation_;
            changed_.notify_all();
        }
        ++generation_;
        changed_.notify_all();
    }

    void serve(Clock::time_point now) {
        catch_up(now);  // what arrived while the thread waited
        if (replug_request_) {
            do_replug(now);
        }
        if (link_loss_request_) {
            lose_link();
        }
        if (master_fd_ >= 0) {
            watch_port(now);
        }
        if (master_fd_ >= 0 && port_open_) {
            read_input(now);
        }
        catch_up(now);
        board_.advance(now);
        if (board_.link_loss_requested()) {
            lose_link();
        }
        sim::GrblBoard::Output output = board_.take_output();
        if (master_fd_ >= 0 && port_open_) {
            if (out_queued_ + output.bytes.size() <= kMaxPendingOutput) {
                queue_board_output(output, now);
            }
            write_output(now);
        }
    }

    void lose_link() {
        close_master();
        board_.link_lost();
        if (link_) {
            link_->remove();
        }
        link_loss_request_ = false;
    }

    void do_replug(Clock::time_point now) {
        replug_error_.clear();
        try {
            close_master();
            open_pty();
            if (link_) {
                link_->retarget(slave_path_);
            }
            board_.link_lost();
            if (replug_reboot_) {
                board_.reboot(now);
            }
            board_.take_output();  // nobody listens yet: lost
        } catch (const std::exception& error) {
            replug_error_ = error.what();
        }
        replug_request_ = false;
    }

    // Notices a client opening or closing the slave: while no one has it
    // open, the master reports hang-up.
    void watch_port(Clock::time_point now) {
        pollfd fd{master_fd_, POLLIN, 0};
        ::poll(&fd, 1, 0);
        const bool hang_up = (fd.revents & POLLHUP) != 0;
        if (hang_up && port_open_) {
            if (screen_ || after_screen_) {
                // What the client wrote before it closed the port is still
                // the screen's (or lost), never the next client's.
                // With a delay towards the board they were still on their
                // way: lost.
                const bool at_once = request_delay_ <= std::chrono::milliseconds::zero() && in_queue_.empty();
                std::uint8_t buffer[kReadChunk];
                for (ssize_t got = ::read(master_fd_, buffer, sizeof buffer); got > 0;
                     got = ::read(master_fd_, buffer, sizeof buffer)) {
                    if (screen_ && at_once) {
                        to_screen(std::string_view(reinterpret_cast<const char*>(buffer),
                                                   static_cast<std::size_t>(got)),
                                  now);
                    }
                }
            }
            port_open_ = false;
            drop_in_flight();
            end_screen();
            after_screen_ = false;
        } else if (!hang_up && !port_open_) {
            port_open_ = true;
            ++port_opens_;
            in_pacer_.restart(now);
            out_pacer_.restart(now);
            board_.port_opened(now);
        }
    }

    void read_input(Clock::time_point now) {
        std::uint8_t buffer[kReadChunk];
        for (;;) {
            const std::size_t allowed = std::min(in_pacer_.allowance(now), sizeof buffer);
            if (allowed == 0) {
                return;
            }
            const ssize_t got = ::read(master_fd_, buffer, allowed);
            if (got <= 0) {
                if (got < 0 && errno != EAGAIN && errno != EINTR) {
                    port_open_ = false;  // the client went away
                    drop_in_flight();
                }
                return;
            }
            in_pacer_.consume(static_cast<std::size_t>(got));
            bytes_received_ += static_cast<std::size_t>(got);
            send_inbound(std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got)), now);
            if (static_cast<std::size_t>(got) < allowed) {
                return;
            }
        }
    }

    // Bytes read at `now` set out towards the board: due after the request
    // delay, never ahead of bytes read before them.
    void send_inbound(std::string bytes, Clock::time_point now) {
        Clock::time_point due = now + request_delay_;
        if (!in_queue_.empty()) {
            due = std::max(due, in_queue_.back().due);
        }
        if (reboot_trigger_ && bytes.find(static_cast<char>(reboot_trigger_->byte)) != std::string::npos) {
            // The board restarts `lead` before the byte reaches it, or now.
            const Clock::time_point at = std::max(now, due - reboot_trigger_->lead);
            reboots_due_.insert(std::upper_bound(reboots_due_.begin(), reboots_due_.end(), at), at);
            reboot_trigger_.reset();
        }
        in_queue_.push_back(Inbound{due, std::move(bytes)});
    }

    // When the next byte on its way reaches the board, or the board reboots
    // ahead of one, whichever comes first.
    std::optional<Clock::time_point> next_inbound_event() const {
        std::optional<Clock::time_point> next;
        if (!in_queue_.empty()) next = in_queue_.front().due;
        if (!reboots_due_.empty()) next = std::min(next.value_or(Clock::time_point::max()), reboots_due_.front());
        return next;
    }

    // Delivers what has reached the board by `now`, and the reboots due by
    // then, in time order (a reboot first when both fall at one time), each
    // at its own time.
    void catch_up(Clock::time_point now) {
        for (;;) {
            const Clock::time_point reboot_at =
                reboots_due_.empty() ? Clock::time_point::max() : reboots_due_.front();
            if (!in_queue_.empty() && in_queue_.front().due <= now && in_queue_.front().due < reboot_at) {
                const Inbound arrived = std::move(in_queue_.front());
                in_queue_.pop_front();
                deliver(arrived.bytes, arrived.due);
            } else if (reboot_at <= now) {
                reboots_due_.erase(reboots_due_.begin());
                board_.reboot(reboot_at);
            } else {
                return;
            }
        }
    }

    // Bytes that reach the board at `at`: to the touch screen's routing, or
    // straight to the board.
    void deliver(const std::string& bytes, Clock::time_point at) {
        if (options_.touch_screen) {
            route(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), at);
            return;
        }
        for (const char byte : bytes) {
            board_.receive(static_cast<std::uint8_t>(byte), at);
        }
    }

    // Hands the bytes of a download to the touch screen and the rest to the
    // board. A line that may still become "$DOWNLOAD_START" is held back
    // until it is clear whose it is.
    void route(const std::uint8_t* bytes, std::size_t count, Clock::time_point now) {
        for (std::size_t i = 0; i < count; ++i) {
            if (screen_) {
                // The screen's session may end inside the chunk: the rest is
                // routed again.
                const std::size_t taken =
                    to_screen(std::string_view(reinterpret_cast<const char*>(bytes + i), count - i), now);
                if (taken > 0) {
                    i += taken - 1;
                    continue;
                }
            }
            const char c = static_cast<char>(bytes[i]);
            // What the download's client still sends after the screen has
            // left (block frames, syncs, the name) was meant for the screen
            // and went out at its rate: lost on the board's line.
            if (after_screen_) {
                std::string replay;
                if (skip_screen_traffic(c, replay)) continue;
                for (const char r : replay) to_board(static_cast<std::uint8_t>(r), now);
                continue;
            }
            to_board(bytes[i], now);
        }
    }

    // One byte for the board, unless it begins the touch screen's session.
    void to_board(std::uint8_t byte, Clock::time_point now) {
        const char c = static_cast<char>(byte);
        if (screen_) {
            to_screen(std::string_view(&c, 1), now);
            return;
        }
        if ((line_start_ || !held_.empty()) && held_.size() < kScreenStart.size() && c == kScreenStart[held_.size()]) {
            held_ += c;
            if (held_.size() == kScreenStart.size()) {
                screen_ = std::make_unique<ScreenPeer>(*options_.touch_screen);
                const std::string start = std::move(held_);
                held_.clear();
                to_screen(start, now);
            }
            return;
        }
        for (const char h : held_) board_.receive(static_cast<std::uint8_t>(h), now);
        held_.clear();
        board_.receive(byte, now);
        const bool realtime = c == '?' || c == '!' || c == '~' || (byte & 0x80) != 0 || c == 0x18;
        if (!realtime) line_start_ = c == '\n' || c == '\r';
    }

    // True when `c` belongs to download traffic that outlived the screen's
    // session. Otherwise the filter ends and `replay` holds the bytes the
    // board is owed (those held back while undecided, and `c`).
    bool skip_screen_traffic(char c, std::string& replay) {
        switch (skip_state_) {
        case Skip::Header:
            if (c == '\n') {
                unsigned long number = 0;
                unsigned long length = 0;
                const bool block = std::sscanf(skip_line_.c_str(), "@%lu %lu", &number, &length) == 2 && length > 0;
                skip_state_ = block ? Skip::Data : Skip::None;
                skip_remaining_ = length;
                skip_escaped_ = false;
                skip_line_.clear();
            } else {
                skip_line_ += c;
            }
            return true;
        case Skip::Data:
            if (skip_escaped_) {
                skip_escaped_ = false;
            } else if (c == '\x02') {
                skip_escaped_ = true;
                return true;
            }
            if (--skip_remaining_ == 0) skip_state_ = Skip::None;
            return true;
        case Skip::None:
            break;
        }
        if (c == '\x01' && skip_line_.empty()) {
            skip_state_ = Skip::Header;
            return true;
        }
        if ((c == '\n' || c == '\r') && (skip_line_.empty() || skip_line_.starts_with("$DOWNLOAD") ||
                                          skip_line_.starts_with("#"))) {
            skip_line_.clear();
            return true;
        }
        skip_line_ += c;
        // A new download is no leftover of the last one.
        const bool new_download = skip_line_.starts_with(kScreenStart);
        const std::string_view screen_prefix = "$DOWNLOAD";
        if (!new_download && (skip_line_.starts_with("#") || skip_line_.starts_with(screen_prefix) ||
                              screen_prefix.starts_with(skip_line_) || kScreenStart.starts_with(skip_line_))) {
            return true;
        }
        replay = std::move(skip_line_);
        skip_line_.clear();
        after_screen_ = false;
        return false;
    }

    // Feeds the screen until its session ends; returns the bytes it took.
    std::size_t to_screen(std::string_view bytes, Clock::time_point now) {
        const int rate = line_rate(master_fd_);
        if (rate == ScreenPeer::kCommandBaud && screen_->baud() == ScreenPeer::kDownloadBaud) {
            // The client is back at the command rate while the screen waits
            // at the download rate: the client gave up on a silent screen.
            end_screen();
            after_screen_ = true;
            skip_state_ = Skip::None;
            skip_line_.clear();
            return 0;
        }
        std::vector<ScreenPeer::Reply> replies;
        std::size_t taken = 0;
        while (taken < bytes.size()) {
            screen_->receive(bytes.substr(taken, 1), rate, replies);
            ++taken;
            if (!replies.empty()) {
                for (ScreenPeer::Reply& reply : replies) {
                    // Sent at another rate than the port's, a reply arrives as garbage.
                    queue_output(rate == reply.baud ? reply.bytes : std::string(reply.bytes.size(), '\xFF'),
                                 std::chrono::milliseconds::zero(), now);
                }
                replies.clear();
            }
            if (!screen_->in_download()) {
                end_screen();
                after_screen_ = true;
                skip_state_ = Skip::None;
                skip_line_.clear();
                break;
            }
        }
        return taken;
    }

    SimulatedScreenDownload screen_result(bool finished) const {
        SimulatedScreenDownload result;
        result.saved = screen_->saved();
        result.name = screen_->saved_name();
        result.content = screen_->content();
        result.compressed = screen_->compressed();
        result.stats = screen_->stats();
        result.finished = finished;
        return result;
    }

    void end_screen() {
        if (!screen_) return;
        screen_done_.push_back(screen_result(true));
        screen_.reset();
        line_start_ = true;
    }

    // The board's output, cut where it marked stalls of the link.
    void queue_board_output(const sim::GrblBoard::Output& output, Clock::time_point now) {
        std::size_t from = 0;
        for (const sim::GrblBoard::OutputStall& stall : output.stalls) {
            queue_output(output.bytes.substr(from, stall.offset - from), stall.duration, now);
            from = stall.offset;
        }
        queue_output(output.bytes.substr(from), std::chrono::milliseconds::zero(), now);
    }

    // Bytes written at `now` set out on the link: due after the reply
    // delay; once delivered, the link delivers nothing more for `stall_after`.
    void queue_output(std::string bytes, std::chrono::milliseconds stall_after, Clock::time_point now) {
        if (bytes.empty()) {
            if (stall_after <= std::chrono::milliseconds::zero()) {
                return;
            }
            if (out_queue_.empty()) {
                stalled_until_ = std::max(stalled_until_, now + stall_after);
            } else {
                out_queue_.back().stall_after = std::max(out_queue_.back().stall_after, stall_after);
            }
            return;
        }
        out_queued_ += bytes.size();
        out_queue_.push_back(InFlight{now + reply_delay_, std::move(bytes), 0, stall_after});
    }

    // Writes what is due, in order, as fast as the pacer lets it leave.
    void write_output(Clock::time_point now) {
        while (!out_queue_.empty() && now >= stalled_until_ && now >= out_queue_.front().due) {
            InFlight& head = out_queue_.front();
            const std::size_t allowed = std::min(out_pacer_.allowance(now), head.bytes.size() - head.sent);
            if (allowed == 0) {
                return;
            }
            const ssize_t written = ::write(master_fd_, head.bytes.data() + head.sent, allowed);
            if (written <= 0) {
                return;
            }
            out_pacer_.consume(static_cast<std::size_t>(written));
            bytes_sent_ += static_cast<std::size_t>(written);
            out_queued_ -= static_cast<std::size_t>(written);
            head.sent += static_cast<std::size_t>(written);
            if (head.sent == head.bytes.size()) {
                if (head.stall_after > std::chrono::milliseconds::zero()) {
                    // Measured from the delivery: the client may read the
                    // bytes from now on.
                    stalled_until_ = Clock::now() + head.stall_after;
                }
                out_queue_.pop_front();
            }
        }
    }

    // The client is gone or the link is down: what is on its way, in both
    // directions, is lost. (A reboot already set ahead of a byte is the
    // board's own: it still happens.)
    void drop_in_flight() {
        out_queue_.clear();
        out_queued_ = 0;
        stalled_until_ = {};
        in_queue_.clear();
    }

    const SimulatedGrblOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t generation_ = 0;
    mutable sim::GrblBoard board_;  // advanced by observers too, always under the lock
    int master_fd_ = -1;
    int wake_fd_ = -1;
    std::string slave_path_;
    std::unique_ptr<DeviceLink> link_;
    bool port_open_ = false;
    std::size_t port_opens_ = 0;
    // Output on its way to the client, oldest first: each piece waits for
    // its due time (the reply delay) and for any stall, then leaves at the
    // pacer's rate.
    struct InFlight {
        Clock::time_point due;
        std::string bytes;
        std::size_t sent = 0;
        std::chrono::milliseconds stall_after{0};  // the link stalls once it is delivered
    };
    std::deque<InFlight> out_queue_;
    std::size_t out_queued_ = 0;  // bytes in out_queue_ not yet written
    Clock::time_point stalled_until_{};
    std::chrono::milliseconds reply_delay_;
    // Bytes read from the client on their way to the board, oldest first,
    // each read's bytes due at one time (the request delay after the read).
    struct Inbound {
        Clock::time_point due;
        std::string bytes;
    };
    std::deque<Inbound> in_queue_;
    std::chrono::milliseconds request_delay_;
    // reboot_ahead_of: the byte awaited, then the reboots set (ascending).
    struct RebootTrigger {
        std::uint8_t byte = 0;
        std::chrono::milliseconds lead{0};
    };
    std::optional<RebootTrigger> reboot_trigger_;
    std::vector<Clock::time_point> reboots_due_;
    std::size_t bytes_received_ = 0;
    std::size_t bytes_sent_ = 0;
    LinkPacer in_pacer_;
    LinkPacer out_pacer_;
    bool stop_ = false;
    bool link_loss_request_ = false;
    bool replug_request_ = false;
    bool replug_reboot_ = false;
    std::string replug_error_;
    // The touch screen's download in progress, the finished ones, and the
    // start of a line held back while it may still hand the line over.
    std::unique_ptr<ScreenPeer> screen_;
    std::vector<SimulatedScreenDownload> screen_done_;
    std::string held_;
    bool line_start_ = true;
    // After a download: its client's late bytes are skipped until it closes
    // the port or another line comes.
    bool after_screen_ = false;
    enum class Skip { None, Header, Data };
    Skip skip_state_ = Skip::None;
    std::string skip_line_;
    std::size_t skip_remaining_ = 0;
    bool skip_escaped_ = false;
    std::thread thread_;
};

SimulatedGrbl::SimulatedGrbl(SimulatedGrblOptions options) : impl_(std::make_unique<Impl>(options)) {}

SimulatedGrbl::~SimulatedGrbl() = default;

std::string SimulatedGrbl::device_path() const { return impl_->device_path(); }
std::string SimulatedGrbl::slave_path() const { return impl_->slave_path(); }
SimulatedGrblSnapshot SimulatedGrbl::snapshot() const { return impl_->snapshot(); }

std::string SimulatedGrbl::state() const {
    return impl_->with_board([](const sim::GrblBoard& board) { return board.state_text(); });
}

std::size_t SimulatedGrbl::overrun_bytes() const {
    return impl_->with_board([](const sim::GrblBoard& board) { return board.overrun_bytes(); });
}

std::vector<std::string> SimulatedGrbl::received_lines() const {
    return impl_->with_board([](const sim::GrblBoard& board) { return board.received_lines(); });
}

std::vector<AnsweredLine> SimulatedGrbl::answered_lines() const {
    return impl_->with_board([](const sim::GrblBoard& board) { return board.answered_lines(); });
}

std::vector<std::string> SimulatedGrbl::executed_lines() const {
    return impl_->with_board([](const sim::GrblBoard& board) {
        std::vector<std::string> executed;
        for (const auto& line : board.answered_lines()) {
            if (line.reply == "ok") {
                executed.push_back(line.text);
            }
        }
        return executed;
    });
}

std::vector<SimulatedScreenDownload> SimulatedGrbl::screen_downloads() const { return impl_->screen_downloads(); }

std::vector<std::uint8_t> SimulatedGrbl::realtime_bytes() const {
    return impl_->with_board([](const sim::GrblBoard& board) { return board.realtime_bytes(); });
}

std::optional<std::size_t> SimulatedGrbl::lines_between_hold_and_reset() const {
    const std::vector<RealtimeArrival> arrivals = realtime_arrivals();
    const auto hold = std::find_if(arrivals.begin(), arrivals.end(), [](const RealtimeArrival& a) { return a.byte == '!'; });
    const auto reset = std::find_if(hold, arrivals.end(), [](const RealtimeArrival& a) { return a.byte == 0x18; });
    if (reset == arrivals.end()) return std::nullopt;
    return reset->lines_before - hold->lines_before;
}

std::vector<RealtimeArrival> SimulatedGrbl::realtime_arrivals() const {
    return impl_->with_board([](const sim::GrblBoard& board) { return board.realtime_arrivals(); });
}

std::vector<std::size_t> SimulatedGrbl::report_request_counts() const {
    return impl_->with_board([](const sim::GrblBoard& board) { return board.report_request_counts(); });
}

std::vector<std::string> SimulatedGrbl::sent_lines() const {
    return impl_->with_board([](const sim::GrblBoard& board) { return board.sent_lines(); });
}

std::string SimulatedGrbl::setting(int number) const {
    return impl_->with_board([number](const sim::GrblBoard& board) { return board.setting_text(number); });
}

bool SimulatedGrbl::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    return impl_->wait_until(condition, timeout);
}

bool SimulatedGrbl::wait_for_state(const std::string& state, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return this->state().rfind(state, 0) == 0; }, timeout);
}

bool SimulatedGrbl::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            const auto lines = received_lines();
            return std::find(lines.begin(), lines.end(), text) != lines.end();
        },
        timeout);
}

bool SimulatedGrbl::wait_for_open(std::chrono::milliseconds timeout) const {
    return wait_until([&] { return snapshot().port_open; }, timeout);
}

void SimulatedGrbl::inject_error(LineMatch line, int code) {
    impl_->change_board([&](sim::GrblBoard& board, Clock::time_point) {
        board.add_rule(sim::GrblBoard::kRuleError, std::move(line), code);
    });
}

void SimulatedGrbl::inject_alarm(LineMatch line, int code) {
    impl_->change_board([&](sim::GrblBoard& board, Clock::time_point) {
        board.add_rule(sim::GrblBoard::kRuleAlarm, std::move(line), code);
    });
}

void SimulatedGrbl::inject_link_loss(LineMatch line) {
    impl_->change_board([&](sim::GrblBoard& board, Clock::time_point) {
        board.add_rule(sim::GrblBoard::kRuleLinkLoss, std::move(line), 0);
    });
}

void SimulatedGrbl::inject_reboot(LineMatch line) {
    impl_->change_board([&](sim::GrblBoard& board, Clock::time_point) {
        board.add_rule(sim::GrblBoard::kRuleReboot, std::move(line), 0);
    });
}

void SimulatedGrbl::inject_stall_after_answer(LineMatch line, std::chrono::milliseconds stall) {
    if (stall < std::chrono::milliseconds::zero()) {
        throw std::invalid_argument("A stall must not be negative");
    }
    impl_->change_board([&](sim::GrblBoard& board, Clock::time_point) {
        board.add_stall_after_answer(std::move(line), stall);
    });
}

void SimulatedGrbl::raise_alarm(int code) {
    impl_->change_board([code](sim::GrblBoard& board, Clock::time_point now) { board.raise_alarm(code, now); });
}

void SimulatedGrbl::reboot() {
    impl_->change_board([](sim::GrblBoard& board, Clock::time_point now) { board.reboot(now); });
}

void SimulatedGrbl::lose_link() { impl_->request_link_loss(); }
void SimulatedGrbl::replug(bool reboot_board) { impl_->replug(reboot_board); }

void SimulatedGrbl::set_status_reports(bool enabled) {
    impl_->change_board([enabled](sim::GrblBoard& board, Clock::time_point) { board.set_status_reports(enabled); });
}

void SimulatedGrbl::lose_realtime(std::uint8_t byte, std::size_t count, std::optional<std::uint8_t> after) {
    impl_->change_board([=](sim::GrblBoard& board, Clock::time_point) { board.lose_realtime(byte, count, after); });
}

void SimulatedGrbl::set_frozen(bool frozen) {
    impl_->change_board([frozen](sim::GrblBoard& board, Clock::time_point) { board.set_frozen(frozen); });
}

void SimulatedGrbl::set_tool_change(ToolChangeBehaviour behaviour) {
    impl_->change_board([&](sim::GrblBoard& board, Clock::time_point) { board.set_tool_change(behaviour); });
}

void SimulatedGrbl::set_probe_contact_z(std::optional<double> machine_z) {
    impl_->change_board([machine_z](sim::GrblBoard& board, Clock::time_point) { board.set_probe_contact_z(machine_z); });
}

void SimulatedGrbl::set_homing_failure(std::optional<int> alarm_code) {
    impl_->change_board([alarm_code](sim::GrblBoard& board, Clock::time_point) { board.set_homing_failure(alarm_code); });
}

void SimulatedGrbl::set_input_pins(std::string pins) {
    impl_->change_board([&](sim::GrblBoard& board, Clock::time_point) { board.set_input_pins(std::move(pins)); });
}

void SimulatedGrbl::set_hardware_checkpoint(std::optional<std::array<double, 3>> wpos) {
    impl_->change_board([wpos](sim::GrblBoard& board, Clock::time_point) { board.set_hardware_checkpoint(wpos); });
}

void SimulatedGrbl::set_setting(int number, const std::string& value) {
    bool accepted = false;
    impl_->change_board([&](sim::GrblBoard& board, Clock::time_point) { accepted = board.set_setting(number, value); });
    if (!accepted) {
        throw std::invalid_argument("Setting $" + std::to_string(number) + "=" + value + " refused");
    }
}

void SimulatedGrbl::set_link_rate(double bytes_per_second) {
    if (bytes_per_second < 0.0) {
        throw std::invalid_argument("Link rate must not be negative");
    }
    impl_->set_link_rate(bytes_per_second);
}

void SimulatedGrbl::set_reply_delay(std::chrono::milliseconds delay) {
    if (delay < std::chrono::milliseconds::zero()) {
        throw std::invalid_argument("Reply delay must not be negative");
    }
    impl_->set_reply_delay(delay);
}

void SimulatedGrbl::set_request_delay(std::chrono::milliseconds delay) {
    if (delay < std::chrono::milliseconds::zero()) {
        throw std::invalid_argument("Request delay must not be negative");
    }
    impl_->set_request_delay(delay);
}

void SimulatedGrbl::reboot_ahead_of(std::uint8_t byte, std::chrono::milliseconds lead) {
    if (lead < std::chrono::milliseconds::zero()) {
        throw std::invalid_argument("A reboot's lead must not be negative");
    }
    impl_->reboot_ahead_of(byte, lead);
}

void SimulatedGrbl::lose_output_lines(std::string prefix, std::size_t count, std::optional<std::string> after) {
    impl_->change_board([&](sim::GrblBoard& board, Clock::time_point) {
        board.lose_output_lines(std::move(prefix), count, std::move(after));
    });
}

void SimulatedGrbl::garble_output_line(std::string prefix, std::size_t byte_index) {
    impl_->change_board([&](sim::GrblBoard& board, Clock::time_point) {
        board.garble_output_line(std::move(prefix), byte_index);
    });
}

}  // namespace palvorin::test
