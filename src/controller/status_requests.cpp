#include "controller/status_requests.hpp"

#include <algorithm>

bool StatusRequests::MayAsk(TimePoint now, bool silent_by_design) const {
    if (on_way_.empty()) return true;
    if (silent_by_design) return false;
    const TimePoint newest = on_way_.back().asked_at;
    if (on_way_.size() >= kMaxOnTheirWay) return now - newest >= kMaxLostLimit;
    switch (state_) {
    case State::None:
        return true;
    case State::OnItsWay:
    case State::Lost:
        return now - newest >= LostLimit();
    case State::PerhapsAnswered:
        return now >= ask_again_at_;
    }
    return false;
}

void StatusRequests::Asked(TimePoint now) {
    ++counts_.status_queries;
    const Request request{counts_.status_queries, now, false};
    switch (state_) {
    case State::None:
        on_way_.push_back(request);
        state_ = State::OnItsWay;
        return;
    case State::OnItsWay:
    case State::Lost:
        // The newest went unanswered for its limit: taken for lost, it may
        // still be answered late, ahead of this one.
        ++lost_in_a_row_;
        ++backoff_;
        break;
    case State::PerhapsAnswered:
        // The newest's own answer is overdue: it was answered with the older
        // one, or is late. It stays on its way all the same.
        if (backing_off_) ++backoff_;
        break;
    }
    // Only after a silence of kMaxLostLimit (MayAsk): the oldest is
    // forgotten.
    if (on_way_.size() >= kMaxOnTheirWay) on_way_.pop_front();
    on_way_.push_back(request);
    state_ = State::Lost;
}

std::uint64_t StatusRequests::Reported(TimePoint now, bool measure) {
    ++counts_.status_reports;
    if (on_way_.empty()) return 0;
    // The board answers: whatever went unanswered before, it is not silent.
    lost_in_a_row_ = 0;
    const Request oldest = on_way_.front();
    on_way_.pop_front();
    if (on_way_.empty()) {
        // The only request on its way: the board reports only when asked,
        // so this report answers it, whatever the reports before answered.
        if (measure) {
            link_.Sample(now - oldest.asked_at);
            slowed_ = false;
        }
        WayEmptied();
        return oldest.number;
    }
    // Counted for the oldest; the newer ones stay on their way, perhaps
    // answered by this very report.
    for (Request& request : on_way_) request.perhaps_answered = true;
    // On a link not measured yet (requests overlap from the start on a link
    // slower than the first lost limit), the time since the oldest was
    // written is the round trip of whatever this report answers, or longer:
    // a measure that errs only on the safe side, to start from.
    if (measure && !link_.Known()) link_.Sample(now - oldest.asked_at);
    const TimePoint newest = on_way_.back().asked_at;
    // As promptly after the newest as the link brings answers: it may well
    // answer the newest (the oldest was lost), and the next one goes out
    // once the newest's own answer is overdue. Later, on a link not measured
    // yet, or again without a request answered alone in between: the link
    // may be slower than measured, so the newest waits its own limit,
    // backed off, and a request gets to go out alone and measure it.
    backing_off_ = now - newest > PerhapsAnsweredWait() || counted_for_older_ >= kCountedForOlderBeforeBackOff;
    ++counted_for_older_;
    if (backing_off_) slowed_ = true;
    ask_again_at_ = newest + (backing_off_ ? LostLimit() : PerhapsAnsweredWait());
    state_ = State::PerhapsAnswered;
    return oldest.number;
}

void StatusRequests::Answered(std::uint64_t request) { counts_.answered = std::max(counts_.answered, request); }

void StatusRequests::BannerReceived(TimePoint now) {
    ++counts_.controller_resets;
    if (on_way_.empty()) return;
    for (Request& request : on_way_) request.perhaps_answered = true;
    // Dropped in the reset, most likely: not a loss of the link's.
    backing_off_ = false;
    counted_for_older_ = 0;
    ask_again_at_ = std::max(now, on_way_.back().asked_at + PerhapsAnsweredWait());
    state_ = State::PerhapsAnswered;
}

void StatusRequests::EndPerhapsAnsweredUpTo(std::uint64_t request) {
    const auto ends = [request](const Request& oldest) { return oldest.perhaps_answered && oldest.number <= request; };
    if (on_way_.empty() || !ends(on_way_.front())) return;
    while (!on_way_.empty() && ends(on_way_.front())) on_way_.pop_front();
    // The board answered: it is not silent.
    lost_in_a_row_ = 0;
    if (on_way_.empty()) {
        WayEmptied();
    } else if (state_ != State::PerhapsAnswered) {
        state_ = on_way_.size() == 1 ? State::OnItsWay : State::Lost;
    }
}

void StatusRequests::LineAnswered(std::chrono::steady_clock::duration round_trip) {
    link_.Sample(round_trip);
    slowed_ = false;
}

void StatusRequests::WayEmptied() {
    state_ = State::None;
    backoff_ = 0;
    backing_off_ = false;
    counted_for_older_ = 0;
}

void StatusRequests::Hurry() {
    backoff_ = 0;
    counted_for_older_ = 0;
    if (state_ == State::PerhapsAnswered && backing_off_) {
        backing_off_ = false;
        ask_again_at_ = std::min(ask_again_at_, on_way_.back().asked_at + PerhapsAnsweredWait());
    }
}

void StatusRequests::NewLink() {
    Clear();
    link_.Forget();
    slowed_ = false;
}

void StatusRequests::Clear() {
    on_way_.clear();
    lost_in_a_row_ = 0;
    WayEmptied();
}

void StatusRequests::SilenceEnded(TimePoint now) {
    for (Request& request : on_way_) request.asked_at = std::max(request.asked_at, now);
}

std::size_t StatusRequests::PerhapsAnsweredOnTheirWay() const {
    // The oldest ones, up to the first that no report may have answered.
    const auto clean = std::find_if(on_way_.begin(), on_way_.end(),
                                    [](const Request& request) { return !request.perhaps_answered; });
    return static_cast<std::size_t>(clean - on_way_.begin());
}

std::chrono::milliseconds StatusRequests::PerhapsAnsweredWait() const {
    return link_.Known() ? link_.Allowance() : FirstLostLimit();
}

std::chrono::milliseconds StatusRequests::RoundTripAt(TimePoint now, bool silent_by_design) const {
    std::chrono::milliseconds round_trip = link_.Allowance();
    if (silent_by_design || !slowed_) return round_trip;
    for (const Request& request : on_way_) {
        if (request.perhaps_answered) continue;
        // The oldest such request is the one waited for longest.
        const auto age = std::chrono::ceil<std::chrono::milliseconds>(now - request.asked_at);
        return std::max(round_trip, age);
    }
    return round_trip;
}

std::chrono::milliseconds StatusRequests::FirstLostLimit() const {
    // Several round trips, with the allowance for the spread.
    const std::chrono::milliseconds round_trips = (kRoundTripsBeforeLost - 1) * link_.Mean() + link_.Allowance();
    return std::max(kMinLostLimit, round_trips);
}

std::chrono::milliseconds StatusRequests::LostLimit() const {
    const std::chrono::milliseconds base = FirstLostLimit();
    std::chrono::milliseconds limit = base;
    for (std::size_t loss = 0; loss < backoff_ && limit < kMaxLostLimit; ++loss) limit *= 2;
    return std::max(base, std::min(limit, kMaxLostLimit));
}
