#include "controller/status_requests.hpp"

#include <algorithm>

bool StatusRequests::MayAsk(TimePoint now, bool silent_by_design) const {
    switch (state_) {
    case State::None:
        return true;
    case State::OnItsWay:
    case State::Lost:
        return !silent_by_design && now - on_way_.back().asked_at >= LostLimit();
    case State::PerhapsAnswered:
        return !silent_by_design && now >= settles_at_;
    }
    return false;
}

void StatusRequests::Asked(TimePoint now) {
    ++counts_.status_queries;
    const Request request{counts_.status_queries, now};
    switch (state_) {
    case State::None:
        break;
    case State::OnItsWay:
    case State::Lost:
        // The newest went unanswered: taken for lost, it may still be
        // answered late, ahead of this one.
        ++lost_in_a_row_;
        if (on_way_.size() >= kMaxOnTheirWay) on_way_.pop_front();
        on_way_.push_back(request);
        state_ = State::Lost;
        return;
    case State::PerhapsAnswered:
        // Settled: answered by the report counted for an older request, or
        // lost. Nothing older can be answered any more.
        on_way_.clear();
        break;
    }
    on_way_.push_back(request);
    state_ = State::OnItsWay;
}

std::uint64_t StatusRequests::Reported(TimePoint now, bool measure) {
    ++counts_.status_reports;
    if (on_way_.empty()) return 0;
    const Request oldest = on_way_.front();
    on_way_.pop_front();
    if (on_way_.empty()) {
        // The newest request: every report before this one answered an
        // older request at the earliest, each a newer one than the last, so
        // this one answers it (nothing newer was written).
        if (measure) link_.Sample(now - oldest.asked_at);
        lost_in_a_row_ = 0;
        state_ = State::None;
        return oldest.number;
    }
    // The oldest, or newer ones as well: were it the oldest one's alone,
    // the newest would be answered about as long after it was written.
    const auto round_trip = std::chrono::duration<double>(now - oldest.asked_at) * kSettleRoundTrips;
    const TimePoint settles_at =
        on_way_.back().asked_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(round_trip);
    settles_at_ = state_ == State::PerhapsAnswered ? std::max(settles_at_, settles_at) : settles_at;
    state_ = State::PerhapsAnswered;
    return oldest.number;
}

void StatusRequests::Answered(std::uint64_t request) { counts_.answered = std::max(counts_.answered, request); }

void StatusRequests::BannerReceived(bool ours) {
    ++counts_.controller_resets;
    if (ours) Clear();
}

void StatusRequests::NewLink() {
    Clear();
    link_.Forget();
}

void StatusRequests::Clear() {
    on_way_.clear();
    state_ = State::None;
    lost_in_a_row_ = 0;
}

void StatusRequests::SilenceEnded(TimePoint now) {
    for (Request& request : on_way_) request.asked_at = std::max(request.asked_at, now);
}

std::chrono::milliseconds StatusRequests::FirstLostLimit() const {
    // Several round trips, with the allowance for the spread.
    const std::chrono::milliseconds round_trips = (kRoundTripsBeforeLost - 1) * link_.Mean() + link_.Allowance();
    return std::max(kMinLostLimit, round_trips);
}

std::chrono::milliseconds StatusRequests::LostLimit() const {
    const std::chrono::milliseconds base = FirstLostLimit();
    std::chrono::milliseconds limit = base;
    for (std::size_t loss = 0; loss < lost_in_a_row_ && limit < kMaxLostLimit; ++loss) limit *= 2;
    return std::max(base, std::min(limit, kMaxLostLimit));
}
