#include "controller/status_requests.hpp"

#include <algorithm>
#include <iterator>

bool StatusRequests::MayAsk(TimePoint now, bool silent_by_design) const {
    if (on_way_.empty()) return true;
    if (silent_by_design) return false;
    switch (state_) {
    case State::None:
        return true;
    case State::OnItsWay:
    case State::Lost:
        return now - last_asked_at_ >= LostLimit();
    case State::PerhapsAnswered:
        return now >= ask_again_at_;
    }
    return false;
}

void StatusRequests::Asked(TimePoint now) {
    ++counts_.status_queries;
    if (!unanswered_since_) unanswered_since_ = now;
    switch (state_) {
    case State::None:
        break;
    case State::OnItsWay:
    case State::Lost:
        // The newest went unanswered for the lost limit: taken for lost, it
        // may still be answered late, ahead of this one.
        ++lost_in_a_row_;
        break;
    case State::PerhapsAnswered:
        if (awaits_own_answer_) {
            // Their own answers are overdue by what the last report showed
            // of the link: they were answered with an older one, or lost.
            // They leave the count, and this request goes out alone.
            while (!on_way_.empty() && on_way_.front().perhaps_answered) on_way_.pop_front();
            counted_for_older_ = 0;
        }
        break;
    }
    awaits_own_answer_ = false;
    last_asked_at_ = now;
    if (on_way_.size() >= kMaxOnTheirWay) {
        // Room for one more: the first two neighbours alike (both perhaps
        // answered, or neither) are kept as one run, in their order.
        for (auto run = on_way_.begin(); std::next(run) != on_way_.end(); ++run) {
            const auto next = std::next(run);
            if (run->perhaps_answered != next->perhaps_answered) continue;
            run->last = next->last;
            run->last_asked_at = next->last_asked_at;
            on_way_.erase(next);
            break;
        }
    }
    const std::uint64_t number = counts_.status_queries;
    on_way_.push_back(Requests{number, number, now, now, false});
    state_ = OnTheirWay() == 1 ? State::OnItsWay : State::Lost;
}

std::uint64_t StatusRequests::Reported(TimePoint now, bool measure) {
    ++counts_.status_reports;
    // The board speaks: what it may leave unanswered from now on is a
    // request written after this report.
    unanswered_since_.reset();
    awaits_own_answer_ = false;
    if (on_way_.empty()) return 0;
    const std::size_t lost_before = lost_in_a_row_;
    lost_in_a_row_ = 0;
    // Counted for the oldest request on its way.
    Requests& run = on_way_.front();
    const std::uint64_t counted = run.first;
    const TimePoint counted_asked_at = run.FirstAskedAt();
    if (run.first == run.last) {
        on_way_.pop_front();
    } else {
        ++run.first;
    }
    if (on_way_.empty()) {
        // The only request on its way: the board reports only when asked,
        // so this report answers it, whatever the reports before answered.
        if (measure) {
            link_.Sample(now - counted_asked_at);
            late_report_ = std::chrono::milliseconds{0};
        }
        state_ = State::None;
        counted_for_older_ = 0;
        return counted;
    }
    // Counted for the oldest; the newer ones stay on their way, perhaps
    // answered by this very report. It measures nothing.
    for (Requests& newer : on_way_) newer.perhaps_answered = true;
    ++counted_for_older_;
    state_ = State::PerhapsAnswered;
    const TimePoint newest = on_way_.back().last_asked_at;
    const std::chrono::milliseconds due = OwnAnswerDue();
    ask_again_at_ = newest + due;
    if (!measure) return counted;
    // Whatever it answers, the link took no longer than this to bring it.
    const auto at_most = std::chrono::ceil<std::chrono::milliseconds>(now - counted_asked_at);
    const std::chrono::milliseconds own_answer = at_most + kLateMargin;
    // Later after the newest than the link as measured brings answers: the
    // link may be slower than measured, by no more than `at_most` (the
    // first report after a request taken for lost shows nothing of it).
    const bool late = now - newest > due + kLateMargin;
    if (late && (lost_before == 0 || !link_.Known())) late_report_ = std::max(late_report_, at_most);
    if (!link_.Known()) {
        // Nothing is known of the link yet: the newest is asked again alone
        // once its own answer is overdue, so that the first measure is sure.
        ask_again_at_ = newest + std::max(due, own_answer);
        awaits_own_answer_ = true;
        return counted;
    }
    // The first report after a request taken for lost ends a silence of
    // the board's, or answers a newer request than the one lost: it shows
    // nothing of the link, and the pace goes on.
    if (lost_before > 0) return counted;
    // Late, or soon enough after the oldest that the wait keeps within the
    // lost limit and a round trip, or after so many reports counted for an
    // older request in a row that the count has stayed behind for a while
    // (a silence of the board's answered with one report): the newest's
    // own answer, if it has one to come, comes within what this report
    // showed.
    const bool behind_long = counted_for_older_ >= kBehindBeforeAWait &&
                             own_answer <= kBehindWaitLostLimits * LostLimit() + due;
    if (late || own_answer <= LostLimit() + due || behind_long) {
        ask_again_at_ = newest + std::max(due, own_answer);
        awaits_own_answer_ = true;
    }
    return counted;
}

void StatusRequests::Answered(std::uint64_t request) { counts_.answered = std::max(counts_.answered, request); }

void StatusRequests::BannerReceived(TimePoint now) {
    ++counts_.controller_resets;
    // The board speaks (it restarted): a request written before may have
    // been dropped, and is no silence of the board that now runs.
    unanswered_since_.reset();
    if (on_way_.empty()) return;
    for (Requests& run : on_way_) run.perhaps_answered = true;
    // Dropped in the reset, most likely: not a loss of the link's. A
    // request written from now on reaches the board that now runs: the
    // next goes out at once.
    lost_in_a_row_ = 0;
    awaits_own_answer_ = false;
    ask_again_at_ = now;
    state_ = State::PerhapsAnswered;
}

void StatusRequests::EndUpTo(std::uint64_t request) {
    // The board answered a line: it is not silent.
    lost_in_a_row_ = 0;
    if (on_way_.empty() || on_way_.front().first > request) return;
    while (!on_way_.empty() && on_way_.front().last <= request) on_way_.pop_front();
    // A run the line was written in the middle of keeps those after it.
    if (!on_way_.empty() && on_way_.front().first <= request) on_way_.front().first = request + 1;
    Settle();
}

void StatusRequests::Settle() {
    if (on_way_.empty()) {
        state_ = State::None;
        awaits_own_answer_ = false;
        counted_for_older_ = 0;
        return;
    }
    // Those left were written after the line. Perhaps answered: the wait
    // for the newest's answer goes on as it was.
    if (on_way_.front().perhaps_answered) return;
    awaits_own_answer_ = false;
    counted_for_older_ = 0;
    state_ = OnTheirWay() == 1 ? State::OnItsWay : State::Lost;
}

void StatusRequests::Hurry() {
    if (state_ != State::PerhapsAnswered) return;
    // The next request goes out once the newest's answer is overdue on the
    // link as measured; the ones perhaps answered stay counted.
    awaits_own_answer_ = false;
    ask_again_at_ = std::min(ask_again_at_, on_way_.back().last_asked_at + OwnAnswerDue());
}

void StatusRequests::NewLink() {
    on_way_.clear();
    counted_for_older_ = 0;
    state_ = State::None;
    lost_in_a_row_ = 0;
    awaits_own_answer_ = false;
    link_.Forget();
    late_report_ = std::chrono::milliseconds{0};
    unanswered_since_.reset();
}

void StatusRequests::SilenceEnded(TimePoint now) {
    for (Requests& run : on_way_) {
        run.first_asked_at = std::max(run.first_asked_at, now);
        run.last_asked_at = std::max(run.last_asked_at, now);
    }
    if (!on_way_.empty()) last_asked_at_ = std::max(last_asked_at_, now);
    if (unanswered_since_) unanswered_since_ = std::max(*unanswered_since_, now);
}

std::size_t StatusRequests::OnTheirWay() const {
    std::size_t count = 0;
    for (const Requests& run : on_way_) count += run.Count();
    return count;
}

std::size_t StatusRequests::PerhapsAnsweredOnTheirWay() const {
    // The oldest ones, up to the first that no report may have answered.
    std::size_t count = 0;
    for (const Requests& run : on_way_) {
        if (!run.perhaps_answered) break;
        count += run.Count();
    }
    return count;
}

std::chrono::milliseconds StatusRequests::BoardSilentFor(TimePoint now, bool silent_by_design) const {
    if (silent_by_design || !unanswered_since_ || now <= *unanswered_since_) return std::chrono::milliseconds{0};
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *unanswered_since_);
}

std::chrono::milliseconds StatusRequests::OwnAnswerDue() const {
    return link_.Known() ? link_.Allowance() : LostLimit();
}

std::chrono::milliseconds StatusRequests::LostLimit() const {
    // Several round trips, with the allowance for the spread; and no less
    // than a report that came late may have taken, and the margin: a
    // request goes out alone on a link that slowed, and measures it.
    const std::chrono::milliseconds round_trips = (kRoundTripsBeforeLost - 1) * link_.Mean() + link_.Allowance();
    const std::chrono::milliseconds late = late_report_ > std::chrono::milliseconds{0}
                                               ? late_report_ + kLateMargin
                                               : std::chrono::milliseconds{0};
    return std::max({kMinLostLimit, round_trips, late});
}
