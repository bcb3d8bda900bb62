/*
 * Runs a launcher without a display from a single poll loop. Each round waits for a stop signal,
 * the child's end or the next refresh and passes it on as quit, child_ended or tick, until the
 * launcher has an exit code. StopSignals turns the blocked signals into a readable descriptor, so
 * they are dealt with between launcher calls and not inside a signal handler.
 */
#include "launcher/poll_loop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace palvorin::driver {
namespace {

using Clock = Launcher::Clock;

sigset_t stop_signals() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    // Blocking comes first: an unblocked signal would take its default action and end the process
    // instead of waiting for the descriptor.
    const sigset_t set = stop_signals();
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) {
        ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
        throw std::runtime_error("cannot watch stop signals");
    }
}

StopSignals::~StopSignals() {
    ::close(fd_);
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

bool StopSignals::take() {
    // The descriptor is non-blocking, so the read fails once nothing is pending and ends the loop;
    // several pending signals give a single true.
    signalfd_siginfo info{};
    bool any = false;
    while (::read(fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) any = true;
    return any;
}

void ConsoleView::show_error(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

int run_poll_loop(Launcher& launcher, StopSignals& signals) {
    Clock::time_point next_tick = Clock::now() + kRefreshPeriod;
    while (!launcher.exit_code()) {
        // Built anew each round because child_pidfd can turn to -1, which leaves only the signals
        // to watch.
        pollfd watched[2] = {{signals.fd(), POLLIN, 0}, {launcher.child_pidfd(), POLLIN, 0}};
        const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
        // Rounded up: with 0.4 ms left, a truncated wait of 0 would make the loop spin until the
        // tick is due. An overdue tick gives a negative wait, raised to 0 below since poll takes a
        // negative one as endless.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
        const int ready = ::poll(watched, count, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
        if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        const Clock::time_point now = Clock::now();
        if (ready > 0 && (watched[0].revents & POLLIN) != 0 && signals.take()) launcher.quit(now);
        if (ready > 0 && count == 2 && watched[1].revents != 0) launcher.child_ended(now);
        if (now >= next_tick) {
            launcher.tick(now);
            next_tick += kRefreshPeriod;
            // Ticks missed during a long call are dropped, not made up: due at 1000 ms but reached
            // at 2200, the next would be 1500, so it moves to 2700.
            if (next_tick < now) next_tick = now + kRefreshPeriod;
        }
    }
    return *launcher.exit_code();
}

}  // namespace palvorin::driver
