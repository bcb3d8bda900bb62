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
    if (!unanswered_since_) unanswered_since_ = now;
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
        if (probe_shows_) {
            // Awaited as long as the link took at its slowest, in vain: it
            // was answered with the older one, and the reports that came
            // late came late for a request lost before them.
            late_backoff_ = 0;
            slowed_ = false;
            slow_evidence_ = std::chrono::milliseconds{0};
        }
        probe_shows_ = false;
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
    probe_shows_ = false;
    // The board speaks: what it may leave unanswered from now on is a
    // request written after this report.
    unanswered_since_.reset();
    if (on_way_.empty()) return 0;
    const std::size_t lost_before = lost_in_a_row_;
    lost_in_a_row_ = 0;
    backoff_ = 0;
    const Request oldest = on_way_.front();
    on_way_.pop_front();
    if (on_way_.empty()) {
        // The only request on its way: the board reports only when asked,
        // so this report answers it, whatever the reports before answered.
        if (measure) {
            link_.Sample(now - oldest.asked_at);
            late_backoff_ = 0;
            slowed_ = false;
            slow_evidence_ = std::chrono::milliseconds{0};
        }
        WayEmptied();
        return oldest.number;
    }
    // Counted for the oldest; the newer ones stay on their way, perhaps
    // answered by this very report.
    for (Request& request : on_way_) request.perhaps_answered = true;
    const TimePoint newest = on_way_.back().asked_at;
    // Whatever it answers, it took no longer than this.
    const auto at_most = std::chrono::ceil<std::chrono::milliseconds>(now - oldest.asked_at);
    if (!link_.Known()) {
        // On a link not measured yet (requests overlap from the start on a
        // link slower than the first lost limit), that is the round trip of
        // whatever this report answers, or longer: a measure that errs only
        // on the safe side, to start from.
        if (measure) link_.Sample(now - oldest.asked_at);
    } else if (measure && lost_before < kLostBeforeASilence && now - newest > link_.Allowance() + kLateMargin) {
        // Later after the newest than the link as measured brings answers
        // (but for the first report after a request taken for lost, which
        // ends a silence of the board's and shows nothing of the link):
        // the link, or a board silent for a while, was slower than measured,
        // by no more than `at_most`. The waits that need an answer from the
        // board allow for that (RoundTripAt), and the next requests back
        // off: a wait that doubles with every such report, never longer
        // than the first lost limit and that time, so that on a link that
        // slowed down the requests stop overlapping and one goes out alone
        // and measures it.
        slow_evidence_ = slowed_ ? std::max(slow_evidence_, at_most) : at_most;
        slowed_ = true;
        ++late_backoff_;
    } else if (at_most <= link_.Allowance() + kLateMargin) {
        // As promptly after the oldest as the link brings answers: whatever
        // it answers, the board answers as fast as measured again (after a
        // silence, say): the back-off unwinds a step at a time, and the
        // evidence goes with its last step.
        late_backoff_ /= 2;
        if (late_backoff_ == 0) {
            slowed_ = false;
            slow_evidence_ = std::chrono::milliseconds{0};
        }
    }
    // Otherwise it came promptly after the newest but not after the oldest:
    // it answers the newest (the oldest was lost), or an older one on a link
    // slower than measured, and shows nothing either way. A back-off stays
    // as it is.
    //
    // Unless reports come late, the next request goes out once the newest's
    // own answer is overdue. While they do, and after the kFirstProbeAfter-th
    // report counted for an older request in a row, then the one twice as
    // far, and so on (a count left behind while nothing is answered costs
    // less and less of the pace), it waits for the newest's own
    // answer as long as this report took at the most and kLateMargin (a
    // probe, never longer than the first lost limit and a round trip, or
    // the longest a late report took): on a link slower than the
    // requests' spacing they overlap for ever otherwise, every report
    // counted for the one before, and none going out alone to measure the
    // link. If the newest's answer comes, it comes alone and measures the
    // link; if not, the count was behind (a request lost) and the link as
    // fast as measured: a back-off ends (Asked). On a fast link a probe
    // costs a few hundred milliseconds.
    std::chrono::milliseconds wait = late_backoff_ > 0 ? LateBackOff() : PerhapsAnsweredWait();
    ++counted_for_older_;
    if (link_.Known() && lost_before < kLostBeforeASilence &&
        (late_backoff_ > 0 || (on_way_.size() == 1 && counted_for_older_ >= kFirstProbeAfter &&
                               (counted_for_older_ & (counted_for_older_ - 1)) == 0))) {
        const std::chrono::milliseconds bound = FirstLostLimit() + std::max(slow_evidence_, link_.Allowance());
        const std::chrono::milliseconds probe = at_most + kLateMargin;
        if (probe > wait) {
            wait = std::min(probe, bound);
            probe_shows_ = probe <= bound;
        }
    }
    ask_again_at_ = newest + wait;
    state_ = State::PerhapsAnswered;
    return oldest.number;
}

std::chrono::milliseconds StatusRequests::LateBackOff() const {
    const std::chrono::milliseconds first = FirstLostLimit();
    std::chrono::milliseconds wait = first;
    for (std::size_t late = 1; late < late_backoff_ && wait < first + slow_evidence_; ++late) wait *= 2;
    return std::min(wait, first + slow_evidence_);
}

void StatusRequests::Answered(std::uint64_t request) { counts_.answered = std::max(counts_.answered, request); }

void StatusRequests::BannerReceived(TimePoint now) {
    ++counts_.controller_resets;
    // The board speaks (it restarted): a request written before may have
    // been dropped, and is no silence of the board that now runs.
    unanswered_since_.reset();
    if (on_way_.empty()) return;
    for (Request& request : on_way_) request.perhaps_answered = true;
    // Dropped in the reset, most likely: not a loss of the link's.
    lost_in_a_row_ = 0;
    backoff_ = 0;
    probe_shows_ = false;
    ask_again_at_ = std::max(now, on_way_.back().asked_at + PerhapsAnsweredWait());
    state_ = State::PerhapsAnswered;
}

void StatusRequests::EndUpTo(std::uint64_t request) {
    // The board answered a line: it is not silent.
    lost_in_a_row_ = 0;
    backoff_ = 0;
    if (on_way_.empty() || on_way_.front().number > request) return;
    while (!on_way_.empty() && on_way_.front().number <= request) on_way_.pop_front();
    Settle();
}

void StatusRequests::Settle() {
    if (on_way_.empty()) {
        WayEmptied();
        return;
    }
    // Those left were written after the line. Perhaps answered: the wait
    // for the newest's answer goes on as it was.
    if (on_way_.front().perhaps_answered) return;
    state_ = on_way_.size() == 1 ? State::OnItsWay : State::Lost;
}

void StatusRequests::WayEmptied() {
    state_ = State::None;
    backoff_ = 0;
    counted_for_older_ = 0;
}

void StatusRequests::Hurry() {
    backoff_ = 0;
    // A probe cut short shows nothing.
    probe_shows_ = false;
    // The waits keep the evidence of a slower link; only the back-off is cut.
    late_backoff_ = 0;
    if (state_ == State::PerhapsAnswered) {
        ask_again_at_ = std::min(ask_again_at_, on_way_.back().asked_at + PerhapsAnsweredWait());
    }
}

void StatusRequests::NewLink() {
    Clear();
    link_.Forget();
    late_backoff_ = 0;
    slowed_ = false;
    slow_evidence_ = std::chrono::milliseconds{0};
    unanswered_since_.reset();
}

void StatusRequests::Clear() {
    on_way_.clear();
    probe_shows_ = false;
    lost_in_a_row_ = 0;
    WayEmptied();
}

void StatusRequests::SilenceEnded(TimePoint now) {
    for (Request& request : on_way_) request.asked_at = std::max(request.asked_at, now);
    if (unanswered_since_) unanswered_since_ = std::max(*unanswered_since_, now);
}

std::size_t StatusRequests::PerhapsAnsweredOnTheirWay() const {
    // The oldest ones, up to the first that no report may have answered.
    const auto clean = std::find_if(on_way_.begin(), on_way_.end(),
                                    [](const Request& request) { return !request.perhaps_answered; });
    return static_cast<std::size_t>(clean - on_way_.begin());
}

std::chrono::milliseconds StatusRequests::BoardSilentFor(TimePoint now, bool silent_by_design) const {
    if (silent_by_design || !unanswered_since_ || now <= *unanswered_since_) return std::chrono::milliseconds{0};
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *unanswered_since_);
}

std::chrono::milliseconds StatusRequests::PerhapsAnsweredWait() const {
    return link_.Known() ? link_.Allowance() : FirstLostLimit();
}

std::chrono::milliseconds StatusRequests::RoundTripAt(TimePoint now, bool silent_by_design) const {
    std::chrono::milliseconds round_trip = link_.Allowance();
    if (silent_by_design || !slowed_) return round_trip;
    round_trip = std::max(round_trip, slow_evidence_);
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
