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
        return !silent_by_design && now >= ask_again_at_;
    }
    return false;
}

void StatusRequests::Asked(TimePoint now) {
    ++counts_.status_queries;
    const Request request{counts_.status_queries, now};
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
        break;
    case State::PerhapsAnswered:
        // The newest's own answer is overdue: it was answered with the older
        // one, or is late. It stays on its way all the same.
        break;
    }
    // A board silent for this many limits in a row answers them all with
    // one report at the most (GRBL keeps one flag): the oldest is forgotten.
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
        if (measure) link_.Sample(now - oldest.asked_at);
        state_ = State::None;
        wait_for_steady_link_ = true;
        return oldest.number;
    }
    // Counted for the oldest; the newer ones stay on their way. On a steady
    // link the next one's own answer comes as long after this report as it
    // was written after the oldest (within the first lost limit).
    const TimePoint newest_overdue = on_way_.back().asked_at + PerhapsAnsweredWait();
    if (wait_for_steady_link_) {
        const auto spacing = std::min<std::chrono::steady_clock::duration>(on_way_.front().asked_at - oldest.asked_at,
                                                                           FirstLostLimit());
        ask_again_at_ = std::max(newest_overdue, now + spacing + PerhapsAnsweredWait());
    } else {
        ask_again_at_ = newest_overdue;
    }
    wait_for_steady_link_ = !wait_for_steady_link_;
    state_ = State::PerhapsAnswered;
    return oldest.number;
}

void StatusRequests::Answered(std::uint64_t request) { counts_.answered = std::max(counts_.answered, request); }

void StatusRequests::BannerReceived() { ++counts_.controller_resets; }

void StatusRequests::EndRequestsUpTo(std::uint64_t request) {
    while (!on_way_.empty() && on_way_.front().number <= request) on_way_.pop_front();
    // Lost in the reset, not in a silence of the board.
    lost_in_a_row_ = 0;
    wait_for_steady_link_ = true;
    if (on_way_.empty()) {
        state_ = State::None;
    } else {
        // Written after the reset, while the board may still have been
        // resetting: each is waited for its limit.
        state_ = on_way_.size() == 1 ? State::OnItsWay : State::Lost;
    }
}

void StatusRequests::NewLink() {
    Clear();
    link_.Forget();
}

void StatusRequests::Clear() {
    on_way_.clear();
    state_ = State::None;
    lost_in_a_row_ = 0;
    wait_for_steady_link_ = true;
}

void StatusRequests::SilenceEnded(TimePoint now) {
    for (Request& request : on_way_) request.asked_at = std::max(request.asked_at, now);
}

std::chrono::milliseconds StatusRequests::PerhapsAnsweredWait() const {
    return link_.Known() ? link_.Allowance() : FirstLostLimit();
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
