// Status polling, and the waits that follow the link as the status requests
// measure it: a report's wait, the stop's reset phase, the board's silence.

#include "controller/cnc_controller.hpp"

#include <algorithm>

bool CncController::MayAskStatusLocked(TimePoint now) {
    // A request that reaches the board while it resets is lost: after our
    // soft reset the next request waits for the banner (or for the wait to
    // end). So does one behind a line after which the board resets itself.
    if (own_reset && !own_reset->banner_seen &&
        now < own_reset->reset_at + kStopResetLimit + LinkAllowanceLocked()) {
        return false;
    }
    if (ResettingLineUnansweredLocked()) return false;
    return status_requests.MayAsk(now, HomingLineUnansweredLocked());
}

std::chrono::milliseconds CncController::LinkAllowanceLocked() const { return status_requests.RoundTrip(); }

std::chrono::milliseconds CncController::ReportWaitLocked() const {
    // A report takes the round trip, and no less than the poll's interval
    // when it is one of several to come.
    const auto reports_behind = status_requests.PerhapsAnsweredOnTheirWay();
    const std::chrono::milliseconds link = LinkAllowanceLocked();
    const std::chrono::milliseconds round_trip = reports_behind == 0 ? link : std::max(link, kStatusPollInterval);
    const auto reports = static_cast<long long>(reports_behind) + 1;
    return reports * round_trip;
}

StopState::ResetWait CncController::ResetWaitLocked() const {
    StopState::ResetWait wait;
    wait.banner_time = kStopResetLimit;
    wait.round_trip = LinkAllowanceLocked();
    wait.per_report = std::max(wait.round_trip, kStatusPollInterval);
    wait.reports_behind = status_requests.PerhapsAnsweredOnTheirWay();
    wait.lost_limit = status_requests.LostLimit();
    return wait;
}

std::chrono::milliseconds CncController::GetBoardSilence() const {
    std::lock_guard<std::mutex> lock(mutex);
    return status_requests.BoardSilentFor(Now(), HomingLineUnansweredLocked());
}

std::chrono::milliseconds CncController::GetLinkRoundTrip() const {
    std::lock_guard<std::mutex> lock(mutex);
    return LinkAllowanceLocked();
}

std::chrono::milliseconds CncController::GetMeasuredRoundTrip() const {
    std::lock_guard<std::mutex> lock(mutex);
    return status_requests.Link().Mean();
}

std::chrono::milliseconds CncController::GetStatusLostLimit() const {
    std::lock_guard<std::mutex> lock(mutex);
    return status_requests.LostLimit();
}

void CncController::PollStatusLocked(TimePoint& last_poll) {
    const TimePoint now = Now();
    if (now - last_poll < kStatusPollInterval) return;
    if (IsJobStreaming(job_phase) || (IsJobPaused(job_phase) && !IsStreamHalted(job_phase))) {
        elapsed_seconds =
            static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now - job_start).count()) / 1000.0;
    }
    if (!MayAskStatusLocked(now) || !SendRealtimeCmdLocked('?')) return;
    last_poll = now;
}
