#include "controller/board_watch.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

// A hold GRBL has completed, or a door at rest: nothing moves.
bool StandingHold(const std::string& state) { return state == "Hold:0" || state == "Door:0" || state == "Door:1"; }

// GRBL slows a held machine down (Hold:1), parks it as a door opens
// (Door:2) or brings it back as the door closes (Door:3).
bool MovingHold(const std::string& state) { return state == "Hold:1" || state == "Door:2" || state == "Door:3"; }

bool Moved(const GrblState& now, const GrblState& before) {
    return !std::equal(std::begin(now.mpos), std::end(now.mpos), std::begin(before.mpos));
}

}  // namespace

void BoardWatch::Report(const GrblState& state) {
    previous_ = std::move(last_);
    last_ = state;
    homing_answered_ = false;
}

void BoardWatch::HomingAnswered() { homing_answered_ = true; }

void BoardWatch::Alarm() {
    previous_ = last_;
    if (!last_) last_.emplace();
    last_->state = "Alarm";
    homing_answered_ = false;
}

void BoardWatch::Forget() {
    last_.reset();
    previous_.reset();
    homing_answered_ = false;
}

BoardActivity BoardWatch::Activity(const std::optional<UnansweredLine>& oldest) const {
    const std::string_view base = last_ ? GrblBaseState(*last_) : std::string_view();
    if (base == "Home" && !homing_answered_) return BoardActivity::Homing;
    if (oldest && oldest->homing) return BoardActivity::Homing;
    if (!last_) return BoardActivity::Unknown;
    const GrblState& now = *last_;
    if (base == "Alarm") return BoardActivity::Alarm;
    if (base == "Sleep") return BoardActivity::Sleeping;
    if (base == "Check") return BoardActivity::Checking;
    // The cycle the report tells of has ended: the board answered it.
    if (base == "Home") return BoardActivity::Idle;
    if (IsToolChangeInForce(now)) {
        if (StandingHold(now.state)) return BoardActivity::Held;
        return base == "Idle" ? BoardActivity::ToolChangePaused : BoardActivity::ChangingTool;
    }
    if (base == "Idle") return BoardActivity::Idle;
    if (StandingHold(now.state)) return BoardActivity::Held;
    if (base == "Run") return BoardActivity::Moving;
    if (base == "Jog") {
        if (now.feed_reported) {
            // The first report of a jog has nothing to compare its feed with
            // (the machine stood before): held as it began, it may already
            // slow down.
            if (!previous_ || GrblBaseState(*previous_) != "Jog") return BoardActivity::JogBegun;
            return now.feed < previous_->feed ? BoardActivity::JogSlowingDown : BoardActivity::Jogging;
        }
        // A board that reports no feed: a moving jog may be slowing down.
        return previous_ && Moved(now, *previous_) ? BoardActivity::JogSlowingDown : BoardActivity::Stalled;
    }
    if (MovingHold(now.state) && previous_ && (Moved(now, *previous_) || now.feed != previous_->feed)) {
        return BoardActivity::SlowingDown;
    }
    // A hold without progress, or a state GRBL 1.1 does not report.
    return BoardActivity::Stalled;
}
