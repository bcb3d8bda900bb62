/*
 * Runs a tool-change command through a state machine that the owner drives by calls; nothing here
 * sends or waits. The owner polls BeforeSend until it answers true, writes the command, reports
 * that through CommandSent and the board's answer through CommandAcknowledged, and passes status
 * reports to Observe. Observe feeds the StableIdle run, which counts twice: as proof of rest
 * before the command and as proof of the end after it. The entry points call CheckTimeout before
 * they use new input, so what comes too late cannot rescue a wait that has already expired.
 */
#include "controller/tool_change_barrier.hpp"

#include <cmath>

namespace {

// Comparisons of parsed decimals: 1.010 - 1.000 is a hair above 0.01 in
// binary, and a drift of exactly the tolerance must still count as still.
constexpr double kToleranceSlack = 1e-9;

// `limit` is exceeded when more than `limit` ms have passed since `since`;
// a `now` earlier than `since` never exceeds.
bool Exceeded(long long now_ms, long long since_ms, long long limit_ms) {
    // Exactly the limit still passes: with a limit of 5000, a gap of 5000 ms is allowed and 5001
    // is exceeded.
    return now_ms > since_ms && now_ms - since_ms > limit_ms;
}

bool IsValidIdleSample(const GrblState& report) {
    if (GrblBaseState(report) != "Idle") return false;
    // A report without a TC field is no proof of TC:0, so it breaks the run just as TC:1 does.
    if (!report.tool_change_reported || report.tool_change_active) return false;
    if (report.position_source != "MPos" && report.position_source != "WPos") return false;
    if (report.reported_axes.size() < 3) return false;
    for (const double axis : report.reported_axes) {
        if (!std::isfinite(axis)) return false;
    }
    return true;
}

}  // namespace

bool ToolChangeBarrier::StableIdle::Observe(const GrblState& report, long long now_ms) {
    if (!IsValidIdleSample(report)) {
        Reset();
        return false;
    }
    // A switch between MPos and WPos changes the numbers without any motion, so samples are
    // compared only within one source and one axis count.
    bool continues = count > 0 && report.position_source == source && report.reported_axes.size() == axes.size() &&
                     now_ms >= first_ms;
    for (std::size_t i = 0; continues && i < axes.size(); ++i) {
        // Measuring from the first sample catches slow creep: 0.000, 0.006, 0.012 moves only 0.006
        // per step, but the third sample is 0.012 from the first and starts a new run.
        continues = std::fabs(report.reported_axes[i] - axes[i]) <= kTolerance + kToleranceSlack;
    }
    if (continues) {
        // The count stops at the required number; after that only time is missing. Samples at 0,
        // 200 and 400 ms reach a count of 3 but are not stable until one arrives at 600 ms or
        // later.
        if (count < kRequiredSamples) ++count;
        stable = count >= kRequiredSamples && now_ms - first_ms >= kMinimumMs;
    } else {
        // The sample that broke the run is itself valid, so it becomes the first of the next one.
        count = 1;
        first_ms = now_ms;
        source = report.position_source;
        axes = report.reported_axes;
        stable = false;
    }
    return stable;
}

void ToolChangeBarrier::StableIdle::Reset() {
    count = 0;
    first_ms = 0;
    source.clear();
    axes.clear();
    stable = false;
}

void ToolChangeBarrier::CheckTimeout(long long now_ms) {
    switch (state) {
        case WaitingIdle:
            // Status silence is tested before TC silence: without reports both clocks run out
            // together, and the message should name the wider cause. Draining falls to the default
            // branch and has no limit.
            if (Exceeded(now_ms, last_status_ms, kStatusFeedbackMs + link_allowance_ms)) {
                Fail(kStatusFeedbackMessage);
            } else if (Exceeded(now_ms, last_tc_ms, kTcFeedbackMs + link_allowance_ms)) {
                Fail(kTcFeedbackMessage);
            }
            break;
        case WaitingStart:
        case InProgress:
        case Confirming:
            if (Exceeded(now_ms, last_status_ms, kStatusFeedbackMs + link_allowance_ms)) {
                Fail(kStatusFeedbackMessage);
            } else if (state == InProgress && Exceeded(now_ms, last_tc_ms, kTcFeedbackMs + link_allowance_ms)) {
                Fail(kTcFeedbackMessage);
            } else if (state == WaitingStart && Exceeded(now_ms, sent_ms, kStartMs + link_allowance_ms)) {
                Fail(kStartMessage);
            } else if (state == Confirming && confirming_started &&
                       Exceeded(now_ms, confirming_ms, kAcknowledgementMs + link_allowance_ms)) {
                Fail(kAcknowledgementMessage);
            }
            break;
        default:
            break;
    }
}

bool ToolChangeBarrier::BeforeSend(bool in_flight, long long now_ms) {
    // Relies on the numeric order of State: from WaitingStart on, Complete and Failed included, no
    // command may be written until Reset.
    if (state >= WaitingStart) return false;
    if (in_flight) {
        state = Draining;
        stable_idle.Reset();
        return false;
    }
    if (state == None || state == Draining) {
        // The clocks start here because they may still hold 0 or old times, which CheckTimeout
        // would take for a long silence.
        state = WaitingIdle;
        last_status_ms = now_ms;
        last_tc_ms = now_ms;
        stable_idle.Reset();
        return false;
    }
    CheckTimeout(now_ms);
    if (state != WaitingIdle) return false;
    if (!stable_idle.stable) return false;
    // Between this limit and the longer status time-out, a silent link only costs a new run of
    // samples; beyond the time-out the barrier fails.
    if (Exceeded(now_ms, last_status_ms, kStaleIdleMs + link_allowance_ms)) {
        stable_idle.Reset();
        return false;
    }
    return true;
}

void ToolChangeBarrier::CommandSent(long long now_ms) {
    CheckTimeout(now_ms);
    // Without a stable Idle the call is ignored, so it has to follow a BeforeSend that answered
    // true.
    if (state != WaitingIdle || !stable_idle.stable) return;
    state = WaitingStart;
    sent_ms = now_ms;
    last_status_ms = now_ms;
    last_tc_ms = now_ms;
    acknowledged = false;
    confirming_started = false;
    stable_idle.Reset();
}

void ToolChangeBarrier::CommandAcknowledged(bool ok, long long now_ms) {
    if (!IsAwaitingCompletion()) return;
    if (!ok) {
        Fail(kRejectedMessage);
        return;
    }
    // Checked before the "ok" counts, so one that arrives after a limit ends in Failed and not in
    // Complete.
    CheckTimeout(now_ms);
    if (!IsAwaitingCompletion()) return;
    acknowledged = true;
    // An "ok" that comes before the end is seen is only remembered, and Observe completes later;
    // in Confirming it was the last thing awaited.
    if (state == Confirming) state = Complete;
}

void ToolChangeBarrier::Observe(const GrblState& report, long long now_ms) {
    if (state == None || state == Complete || state == Failed) return;
    if (GrblBaseState(report) == "Alarm") {
        Fail(kAlarmMessage);
        return;
    }
    // Must run before last_status_ms is renewed, or a late report would erase the very gap it
    // ends.
    CheckTimeout(now_ms);
    if (state == Failed) return;
    last_status_ms = now_ms;
    if (state == Draining) return;
    if (report.tool_change_reported) last_tc_ms = now_ms;
    if (state == WaitingIdle) {
        stable_idle.Observe(report, now_ms);
        return;
    }
    // TC:1 counts in Confirming too: the change goes on, and the wait for the "ok" will be timed
    // afresh.
    if (IsToolChangeInForce(report)) {
        state = InProgress;
        confirming_started = false;
        stable_idle.Reset();
        return;
    }
    // Idle with TC:0 here may still describe the time before the change began, so it must not
    // count towards its end.
    if (state == WaitingStart) return;
    if (!stable_idle.Observe(report, now_ms)) {
        // An unsteady sample leaves Confirming but keeps confirming_started, so the wait for the
        // "ok" is still timed from the first entry.
        state = InProgress;
    } else if (acknowledged) {
        state = Complete;
    } else {
        state = Confirming;
        if (!confirming_started) {
            confirming_started = true;
            confirming_ms = now_ms;
        }
    }
}

void ToolChangeBarrier::Fail(const std::string& message) {
    // The first failure wins; later ones do not replace its message.
    if (state == Failed) return;
    failure = message.empty() ? kDefaultFailureMessage : message;
    state = Failed;
    stable_idle.Reset();
}

void ToolChangeBarrier::Reset() {
    state = None;
    stable_idle.Reset();
    acknowledged = false;
    sent_ms = 0;
    last_status_ms = 0;
    last_tc_ms = 0;
    failure.clear();
    confirming_started = false;
    confirming_ms = 0;
}

bool ToolChangeBarrier::IsActive() const { return state != None && state != Complete; }

bool ToolChangeBarrier::IsAwaitingCompletion() const {
    return state == WaitingStart || state == InProgress || state == Confirming;
}
