// The status requests on their way to the board: one at a time while the
// count is in step; a lost one asked again after a limit that follows the
// link and doubles only while the board leaves requests unanswered in a row;
// a report that cannot be placed counted for the older request, never for a
// newer one, no clock taking a request perhaps answered by such a report off
// the count, and the pace kept while the count is behind (the next request
// once the newest's answer is overdue on the measured link; later only
// after a report that showed the link slower, which the measure takes in);
// every request written before a line ended at the line's answer (GRBL
// answers them ahead of it, or lost them); no request again while the board
// is silent by design (homing); a start-up banner, ours or the board's own,
// ending nothing; the board's silence counted from the first request it
// left unanswered.

#include "controller/status_requests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
using TimePoint = StatusRequests::TimePoint;
using State = StatusRequests::State;

// One step of a case: what happens at `ms` (milliseconds since the start),
// and what is expected of it.
struct Step {
    enum Kind {
        Ask,           // a request is written (the caller asked MayAsk first)
        Report,        // a report arrives; `expect`: the request it counts for (0: none)
        HomingReport,  // the same, made by a board that homed (no measure of the link)
        MayAsk,        // `expect`: 1 when a request may be written now
        MayAskHoming,  // the same while the board homes
        Line,          // a line is written (the requests written so far are before it)
        LineAnswer,    // the board answers that line: the requests before it are done
        Banner,        // a start-up banner arrives (our reset's, or the board's own)
        Behind,        // `expect`: the requests on their way perhaps answered already
        Hurry,         // the driver needs the board's state soon (a stop's hold, a resume)
        Silent,        // `expect`: how long the board has left a request unanswered, in ms
    };
    Kind kind;
    int ms = 0;
    std::uint64_t expect = 0;
};

struct RequestCase {
    const char* name;
    std::vector<Step> steps;
    // At the end: the newest request answered, the state, and whether the
    // link's round trip has been measured.
    std::uint64_t answered;
    State state;
    bool link_known;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class StatusRequestSequence : public ::testing::TestWithParam<RequestCase> {};

TEST_P(StatusRequestSequence, CountsEveryReportForTheOldestRequestItMayAnswer) {
    const RequestCase& c = GetParam();
    StatusRequests requests;
    const TimePoint start{};
    std::uint64_t before_line = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.ms) + " ms");
        const TimePoint at = start + std::chrono::milliseconds(step.ms);
        switch (step.kind) {
        case Step::Ask:
            requests.Asked(at);
            break;
        case Step::Report:
        case Step::HomingReport: {
            const std::uint64_t request = requests.Reported(at, step.kind == Step::Report);
            EXPECT_EQ(request, step.expect);
            if (request != 0) requests.Answered(request);
            break;
        }
        case Step::MayAsk:
            EXPECT_EQ(requests.MayAsk(at, false), step.expect != 0);
            break;
        case Step::MayAskHoming:
            EXPECT_EQ(requests.MayAsk(at, true), step.expect != 0);
            break;
        case Step::Line:
            before_line = requests.Counts().status_queries;
            break;
        case Step::LineAnswer:
            requests.EndUpTo(before_line);
            break;
        case Step::Banner:
            requests.BannerReceived(at);
            break;
        case Step::Behind:
            EXPECT_EQ(requests.PerhapsAnsweredOnTheirWay(), step.expect);
            break;
        case Step::Hurry:
            requests.Hurry();
            break;
        case Step::Silent:
            EXPECT_EQ(requests.BoardSilentFor(at, false), std::chrono::milliseconds(step.expect));
            break;
        }
    }
    EXPECT_EQ(requests.Counts().answered, c.answered);
    EXPECT_EQ(requests.GetState(), c.state);
    EXPECT_EQ(requests.Link().Known(), c.link_known);
}

using S = Step;

// A steady link of 1 s, measured: requests answered alone, one a second.
std::vector<Step> SteadySecondLink() {
    std::vector<Step> steps;
    for (int i = 0; i < 8; ++i) {
        steps.push_back({S::Ask, i * 1001});
        steps.push_back({S::Report, i * 1001 + 1000, static_cast<std::uint64_t>(i + 1)});
    }
    return steps;
}

std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusRequestSequence,
    ::testing::Values(
        // The next request waits for the answer to the last, however long
        // the poll interval has been passed (a slow link: one per round trip).
        RequestCase{"OneAtATime",
                    {{S::MayAsk, 0, 1}, {S::Ask, 0}, {S::MayAsk, 201, 0}, {S::MayAsk, 999, 0},
                     {S::Report, 450, 1}, {S::MayAsk, 450, 1}},
                    1, State::None, true},
        // A report nothing was asked for (sent on its own) answers nothing.
        RequestCase{"UnaskedReport", {{S::Report, 0, 0}, {S::Ask, 10}, {S::Report, 20, 1}, {S::Report, 30, 0}},
                    1, State::None, true},
        // Unanswered for the limit: taken for lost, asked again. The next
        // report is the late answer to the lost one, or the answer to the
        // newer: it counts for the older. The newer waits for its own answer.
        RequestCase{"LostThenAnsweredLate",
                    {{S::Ask, 0}, {S::MayAsk, 999, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000},
                     {S::Report, 1100, 1}, {S::Behind, 1100, 1}, {S::MayAsk, 1300, 0}, {S::Report, 1150, 2},
                     {S::Behind, 1150, 0}, {S::MayAsk, 1300, 1}},
                    2, State::None, true},
        // A report counted for an older request while a newer one is on its
        // way may answer either: it measures nothing, not even a first guess.
        RequestCase{"AReportCountedForAnOlderRequestMeasuresNothing",
                    {{S::Ask, 0}, {S::Ask, 1000}, {S::Report, 1050, 1}, {S::Behind, 1050, 1}},
                    1, State::PerhapsAnswered, false},
        // Lost for good: the one report answered the newer request. It
        // counts for the older all the same; the newer stays on its way,
        // perhaps answered, until its own answer is overdue by what that
        // report showed (it came 1050 ms after the older, and kLateMargin):
        // then it leaves the count, and the next request goes out alone. Its
        // answer is sure, and measures the link.
        RequestCase{"LostForGoodIsAskedAgainAloneOnceOverdue",
                    {{S::Ask, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::Report, 1050, 1},
                     {S::MayAsk, 2249, 0}, {S::MayAsk, 2250, 1}, {S::Ask, 2250}, {S::Behind, 2250, 0},
                     {S::Report, 2300, 3}},
                    3, State::None, true},
        // ... or until the answer to a line written after them: GRBL answers
        // the requests written before a line ahead of the line's answer, so
        // the one perhaps answered is done, and the next request goes out
        // alone and measures the link.
        RequestCase{"LostForGoodBackInStepAtALinesAnswer",
                    {{S::Ask, 0}, {S::Ask, 1000}, {S::Report, 1050, 1}, {S::Line, 1100}, {S::LineAnswer, 1150},
                     {S::Behind, 1150, 0}, {S::MayAsk, 1150, 1}, {S::Ask, 1201}, {S::Report, 1250, 3}},
                    3, State::None, true},
        // A request written before a line, and still on its way at the
        // line's answer, was lost (its report would have come ahead of the
        // answer): it leaves the count, and the next request goes out at
        // once, its report counted for it.
        RequestCase{"ARequestWrittenBeforeAnAnsweredLineWasLost",
                    {{S::Ask, 0}, {S::Line, 10}, {S::LineAnswer, 20}, {S::Behind, 20, 0}, {S::MayAsk, 20, 1},
                     {S::Ask, 30}, {S::Report, 40, 2}},
                    2, State::None, true},
        // Two lost, the line written between them: its answer ends the older
        // only; the newer is waited for as any request on its way.
        RequestCase{"ALinesAnswerEndsOnlyTheRequestsWrittenBeforeIt",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Line, 400}, {S::Ask, 1300},
                     {S::LineAnswer, 1350}, {S::MayAsk, 2299, 0}, {S::MayAsk, 2300, 1}, {S::Report, 1450, 3}},
                    3, State::None, true},
        // None answered: each is asked again after the same limit, however
        // many go unanswered in a row (no number of them stalls status), and
        // each report counts for the oldest.
        RequestCase{"NoNumberOfLossesGrowsTheLimit",
                    {{S::Ask, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::MayAsk, 1999, 0}, {S::MayAsk, 2000, 1},
                     {S::Ask, 2000}, {S::MayAsk, 2999, 0}, {S::MayAsk, 3000, 1}, {S::Ask, 3000},
                     {S::Report, 3100, 1}, {S::Report, 3150, 2}, {S::Report, 3200, 3}, {S::Report, 3250, 4}},
                    4, State::None, true},
        // Beyond the requests kept one by one, one more goes out after the
        // lost limit all the same, without a wait, and none leaves the
        // count: the report counts for the oldest.
        RequestCase{"MoreThanTheRequestsKeptGoOutWithoutAWait",
                    {{S::Ask, 0}, {S::Ask, 1000}, {S::Ask, 2000}, {S::Ask, 3000}, {S::Ask, 4000}, {S::Ask, 5000},
                     {S::Ask, 6000}, {S::Ask, 7000}, {S::MayAsk, 7999, 0}, {S::MayAsk, 8000, 1}, {S::Ask, 8000},
                     {S::MayAsk, 8999, 0}, {S::MayAsk, 9000, 1}, {S::Ask, 9000}, {S::Report, 9100, 1},
                     {S::Behind, 9100, 9}},
                    1, State::PerhapsAnswered, false},
        // A link whose replies take 2.5 s from the start: the first request
        // is taken for lost after 1 s; its late answer counts for it, and
        // the newer is waited for as long as that report took, and answered
        // alone: the link is measured.
        RequestCase{"ALinkSlowerThanTheFirstLimit",
                    {{S::Ask, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::Report, 2500, 1}, {S::MayAsk, 3499, 0},
                     {S::Report, 3500, 2}, {S::MayAsk, 3500, 1}},
                    2, State::None, true},
        // ... and one whose replies take 1.2 s: the late answer to the first
        // counts for it, and the newer one's own answer comes alone.
        RequestCase{"ALinkOf1200ms",
                    {{S::Ask, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::Report, 1200, 1}, {S::MayAsk, 1999, 0},
                     {S::Report, 2200, 2}},
                    2, State::None, true},
        // GRBL answers nothing while it homes: the request waits for the
        // cycle's end, however long, and its one report answers it, but
        // measures nothing of the link.
        RequestCase{"SilentWhileHoming",
                    {{S::Ask, 0}, {S::MayAskHoming, 30000, 0}, {S::HomingReport, 30000, 1},
                     {S::MayAskHoming, 30001, 1}},
                    1, State::None, false},
        // A board that restarts on its own answers a request that reached it
        // after the restart: the banner leaves it on its way. A request
        // written from the banner on reaches the board that now runs: the
        // next goes out at once.
        RequestCase{"ABoardThatRestartsOnItsOwn",
                    {{S::Ask, 0}, {S::Banner, 10}, {S::Behind, 10, 1}, {S::MayAsk, 10, 1}, {S::Report, 20, 1}},
                    1, State::None, true},
        // ... and one lost in the restart leaves the count behind: the
        // report to the next counts for it, and measures nothing; the next
        // waits for its own answer as long as that report took, and the
        // lost limit at least while the link is not measured.
        RequestCase{"ARequestLostInARestart",
                    {{S::Ask, 0}, {S::Banner, 10}, {S::MayAsk, 10, 1}, {S::Ask, 10}, {S::Report, 30, 1},
                     {S::MayAsk, 1009, 0}, {S::MayAsk, 1010, 1}},
                    1, State::PerhapsAnswered, false},
        // The banner of our own reset ends nothing either (it may be a
        // restart of the board's own that crossed our reset): the request
        // written before the reset is perhaps answered, and the answer to
        // the line written after the banner ends it.
        RequestCase{"OurResetsBannerEndsNothing",
                    {{S::Ask, 0}, {S::Banner, 10}, {S::Behind, 10, 1}, {S::Line, 10}, {S::LineAnswer, 20},
                     {S::Behind, 20, 0}, {S::MayAsk, 20, 1}},
                    0, State::None, false},
        // A banner that comes once a request was written after the reset:
        // the report after it counts for the request written before the
        // reset (late, never early), until a line's answer ends that one.
        RequestCase{"OurResetsLateBanner",
                    {{S::Report, 0, 0}, {S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::MayAsk, 1300, 1},
                     {S::Ask, 2500}, {S::Banner, 2600}, {S::MayAsk, 2600, 1}, {S::Report, 2800, 2},
                     {S::Behind, 2800, 1}, {S::Line, 2800}, {S::LineAnswer, 2850}, {S::Behind, 2850, 0}},
                    2, State::None, true},
        // A link whose replies slow down from 100 ms to 1.2 s and 2 s within
        // one round trip: every report counts for its own request, or an
        // older one. The one after a request taken for lost shows nothing of
        // the link; the next comes late after the newest, and the newest's
        // own answer is awaited as long as that report took at the most (and
        // kLateMargin): it comes alone and measures the link.
        RequestCase{"ADelayThatGrows",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::MayAsk, 1299, 0}, {S::MayAsk, 1300, 1},
                     {S::Ask, 1300}, {S::Report, 1500, 2}, {S::MayAsk, 1599, 0}, {S::MayAsk, 1600, 1},
                     {S::Ask, 1600}, {S::Report, 3300, 3}, {S::MayAsk, 3300, 0}, {S::Report, 3600, 4},
                     {S::MayAsk, 3600, 1}, {S::Ask, 3600}, {S::Report, 5600, 5}, {S::MayAsk, 5600, 1}},
                    5, State::None, true},
        // One that jumps from 100 ms to 3 s: the report after the request
        // taken for lost shows nothing; the next is late, and the newest is
        // awaited as long as that one took at the most (3 s and kLateMargin):
        // its answer comes alone and measures the link.
        RequestCase{"ADelayThatJumps",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Report, 3300, 2},
                     {S::MayAsk, 3300, 1}, {S::Ask, 3300}, {S::Report, 4300, 3}, {S::MayAsk, 6299, 0},
                     {S::Report, 6300, 4}, {S::MayAsk, 6300, 1}},
                    4, State::None, true},
        // A board silent for seconds on a link measured at 100 ms answers
        // every request on its way with one report (GRBL keeps one flag),
        // a round trip after the newest: status goes on a round trip after
        // it, not a time that grows with the silence, and the count, behind,
        // comes back in step at a line's answer.
        RequestCase{"OneReportAfterASilence",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Ask, 2300},
                     {S::Ask, 3300}, {S::Report, 3400, 2}, {S::MayAsk, 3599, 0}, {S::MayAsk, 3600, 1},
                     {S::Ask, 3600}, {S::Report, 3650, 3}, {S::Behind, 3650, 3}, {S::Line, 3700},
                     {S::LineAnswer, 3750}, {S::Behind, 3750, 0}},
                    3, State::None, true},
        // A request lost while nothing is answered: the report to the next
        // counts for it and shows nothing (the pace goes on); the report
        // after that came soon after the request it counts for, so the
        // newest's own answer is awaited that long and kLateMargin, in vain:
        // it was answered, leaves the count, and the next request goes out
        // alone. The count is back in step within a report.
        RequestCase{"ACountBehindIsBackInStepWithinAReport",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Report, 1400, 2},
                     {S::MayAsk, 1599, 0}, {S::MayAsk, 1600, 1}, {S::Ask, 1600}, {S::Report, 1700, 3},
                     {S::Behind, 1700, 1}, {S::MayAsk, 2199, 0}, {S::MayAsk, 2200, 1}, {S::Ask, 2200},
                     {S::Behind, 2200, 0}, {S::Report, 2300, 5}},
                    5, State::None, true},
        // A stop or a resume needs the board's state soon: the wait for the
        // newest's own answer is cut to its round trip, and the next request
        // goes out with the one perhaps answered still counted (late is
        // safe): its report counts for that one, never for the newer.
        RequestCase{"HurryCutsTheWaitForItsOwnAnswer",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Report, 1400, 2},
                     {S::Ask, 1600}, {S::Report, 1700, 3}, {S::Hurry, 1700}, {S::MayAsk, 1899, 0},
                     {S::MayAsk, 1900, 1}, {S::Ask, 1900}, {S::Behind, 1900, 1}, {S::Report, 2000, 4}},
                    4, State::PerhapsAnswered, true},
        // The board's silence counts from the first request written after
        // its last report: a request the driver has not written yet (its
        // pace while the count is behind) is no silence of the board's.
        RequestCase{"TheBoardsSilenceCountsFromItsFirstUnansweredRequest",
                    {{S::Silent, 0, 0}, {S::Ask, 0}, {S::Silent, 400, 400}, {S::Report, 500, 1},
                     {S::Silent, 5000, 0}, {S::Ask, 5000}, {S::Ask, 6000}, {S::Silent, 6500, 1500},
                     {S::Report, 6600, 2}, {S::Silent, 6600, 0}, {S::Ask, 7000}, {S::Line, 7000},
                     {S::LineAnswer, 7100}, {S::Silent, 7500, 500}},
                    2, State::None, true},
        // One request lost on a steady link of 1 s: the report that answers
        // the next counts for it, and status goes on once a round trip (the
        // link's, not the silence's); the report after that shows the
        // newest's own answer due within 2.3 s and kLateMargin, which does
        // not come: the next goes out alone, and its report is sure.
        RequestCase{"ARequestLostOnASteadyLink",
                    Then(SteadySecondLink(),
                         {{S::Ask, 8008}, {S::MayAsk, 10999, 0}, {S::Ask, 12000}, {S::Report, 13000, 9},
                          {S::Behind, 13000, 1}, {S::MayAsk, 13266, 0}, {S::MayAsk, 13267, 1}, {S::Ask, 13267},
                          {S::Report, 14267, 10}, {S::MayAsk, 15733, 0}, {S::MayAsk, 15734, 1}, {S::Ask, 15734},
                          {S::Behind, 15734, 0}, {S::Report, 16734, 12}}),
                    12, State::None, true}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// A board behind a link, played step by step against the requests: each
// request reaches the board a one-way delay after it was written (unless
// lost), the board makes one report for every request it has received
// since its last report (GRBL keeps one flag) unless it is silent, and the
// report reaches the driver a one-way delay later (unless lost). The driver
// asks whenever the poll's interval has passed and MayAsk allows.
struct LinkScenario {
    const char* name;
    // The one-way delay (half the round trip) at a time, in ms.
    std::function<int(int ms)> one_way;
    std::vector<std::uint64_t> lost_requests;
    std::vector<std::size_t> lost_reports;  // numbered from 1 as the board makes them
    // The board makes no report in [silent_from, silent_to) ms.
    int silent_from = 0;
    int silent_to = 0;
    int duration_ms = 60000;
    // From this time on, no two requests more than `max_gap` apart.
    int gaps_from_ms = 0;
    std::chrono::milliseconds max_gap{0};
    // At the end: the round trip as measured lies in [min, max].
    std::chrono::milliseconds round_trip_min{0};
    std::chrono::milliseconds round_trip_max{0};
    // The first request written at or after this time is lost too (-1: none).
    int lose_request_from_ms = -1;
    // The link's mean round trip reaches `measured_mean` by this time (0: no
    // such check): a sure answer measured the slower link.
    int measured_by_ms = 0;
    std::chrono::milliseconds measured_mean{0};
};

void PrintTo(const LinkScenario& c, std::ostream* os) { *os << c.name; }

// What a scenario showed.
struct LinkRun {
    bool counted_early = false;
    std::chrono::milliseconds longest_gap{0};
    std::chrono::milliseconds round_trip{0};
    // When the mean round trip first reached the scenario's `measured_mean`
    // (-1: never).
    int measured_at_ms = -1;
};

LinkRun RunOnALink(const LinkScenario& c) {
    LinkRun run;
    StatusRequests requests;
    const TimePoint start{};
    constexpr int kTick = 5;
    constexpr int kPoll = 201;
    const auto has = [](const auto& list, auto value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    // Requests on their way to the board (number, arrival), reports on their
    // way to the driver (arrival, the newest request the board had received).
    std::deque<std::pair<std::uint64_t, int>> to_board;
    std::deque<std::pair<int, std::uint64_t>> to_driver;
    std::uint64_t received = 0;
    std::uint64_t reported_up_to = 0;
    std::size_t reports_made = 0;
    int last_ask = -1;
    bool lose_by_time = c.lose_request_from_ms >= 0;
    for (int now = 0; now <= c.duration_ms; now += kTick) {
        const TimePoint at = start + std::chrono::milliseconds(now);
        if (run.measured_at_ms < 0 && c.measured_mean > std::chrono::milliseconds{0} &&
            requests.Link().Mean() >= c.measured_mean) {
            run.measured_at_ms = now;
        }
        while (!to_driver.empty() && to_driver.front().first <= now) {
            const std::uint64_t made_after = to_driver.front().second;
            to_driver.pop_front();
            const std::uint64_t counted = requests.Reported(at, true);
            if (counted > made_after) run.counted_early = true;
            if (counted != 0) requests.Answered(counted);
        }
        while (!to_board.empty() && to_board.front().second <= now) {
            received = std::max(received, to_board.front().first);
            to_board.pop_front();
        }
        const bool silent = now >= c.silent_from && now < c.silent_to;
        if (!silent && received > reported_up_to) {
            reported_up_to = received;
            ++reports_made;
            if (!has(c.lost_reports, reports_made)) to_driver.emplace_back(now + c.one_way(now), received);
        }
        if ((last_ask < 0 || now - last_ask >= kPoll) && requests.MayAsk(at, false)) {
            requests.Asked(at);
            const std::uint64_t number = requests.Counts().status_queries;
            const bool lost_by_time = lose_by_time && now >= c.lose_request_from_ms;
            if (lost_by_time) lose_by_time = false;
            if (!has(c.lost_requests, number) && !lost_by_time) to_board.emplace_back(number, now + c.one_way(now));
            if (last_ask >= c.gaps_from_ms) {
                run.longest_gap = std::max(run.longest_gap, std::chrono::milliseconds(now - last_ask));
            }
            last_ask = now;
        }
    }
    run.round_trip = requests.RoundTrip();
    return run;
}

class StatusRequestsOnALink : public ::testing::TestWithParam<LinkScenario> {};

TEST_P(StatusRequestsOnALink, NeverCountsEarlyKeepsThePaceAndFollowsTheLink) {
    const LinkScenario& c = GetParam();
    const LinkRun run = RunOnALink(c);
    EXPECT_FALSE(run.counted_early);
    EXPECT_LE(run.longest_gap, c.max_gap);
    EXPECT_GE(run.round_trip, c.round_trip_min);
    EXPECT_LE(run.round_trip, c.round_trip_max);
    if (c.measured_by_ms > 0) {
        EXPECT_GE(run.measured_at_ms, 0) << "never measured again";
        EXPECT_LE(run.measured_at_ms, c.measured_by_ms);
    }
}

// Whenever a link slows down, or a board falls silent, relative to the
// requests on their way: the measure follows the slower link, and a silence
// leaves it as it was, for every phase. The slower links include those a
// little slower than the requests' spacing, where requests overlap for ever
// unless one is made to wait for its own answer; each steady, or with a
// spread of up to 40 ms each way.
TEST(StatusRequestsOnALinkAtAnyPhase, ASlowerLinkIsMeasuredAndASilenceLeavesTheMeasure) {
    for (const int spread : {0, 40}) {
        for (const int one_way : {550, 700, 1025, 1150, 1250, 2000, 3000}) {
            for (int phase = 0; phase < 1000; phase += 23) {
                const int at = 20000 + phase;
                LinkScenario c{"",
                               [=](int ms) {
                                   const int jitter = static_cast<int>((static_cast<unsigned>(ms) * 2654435761u >> 8) %
                                                                       static_cast<unsigned>(spread + 1));
                                   return (ms < at ? 50 : one_way) + jitter;
                               },
                               {},
                               {}};
                c.duration_ms = 120000;
                const LinkRun run = RunOnALink(c);
                SCOPED_TRACE("a link of " + std::to_string(2 * one_way) + " ms (spread " + std::to_string(spread) +
                             " ms) from " + std::to_string(at) + " ms");
                EXPECT_FALSE(run.counted_early);
                EXPECT_GE(run.round_trip, std::chrono::milliseconds(2 * one_way));
                EXPECT_LE(run.round_trip, std::chrono::milliseconds(4 * one_way + 4 * spread));
            }
        }
    }
    for (const int silence : {3000, 10000, 30000}) {
        for (int phase = 0; phase < 1000; phase += 23) {
            const int from = 20000 + phase;
            LinkScenario c{"", [](int) { return 50; }, {}, {}};
            c.silent_from = from;
            c.silent_to = from + silence;
            c.duration_ms = from + silence + 20000;
            c.gaps_from_ms = from + silence + 1000;
            const LinkRun run = RunOnALink(c);
            SCOPED_TRACE("silent for " + std::to_string(silence) + " ms from " + std::to_string(from) + " ms");
            EXPECT_FALSE(run.counted_early);
            // The count the silence's one report left behind is made good
            // with one wait for the newest's own answer.
            EXPECT_LE(run.longest_gap, 2000ms);
            EXPECT_LE(run.round_trip, 600ms);
        }
    }
}

int Direct(int) { return 1; }
int Steady300(int) { return 150; }
int Steady1s(int) { return 500; }

INSTANTIATE_TEST_SUITE_P(
    Links, StatusRequestsOnALink,
    ::testing::Values(
        // One request lost on a direct link: the next goes out after the
        // lost limit (1 s), and status goes on at the poll's pace while the
        // count is a report behind: never a gap longer than the limit and
        // the link's round trip (a tick of the model).
        LinkScenario{"ARequestLostOnADirectLink", Direct, {10}, {}, 0, 0, 60000, 0, 1010ms, 0ms, 50ms},
        LinkScenario{"AReportLostOnADirectLink", Direct, {}, {10}, 0, 0, 60000, 0, 1010ms, 0ms, 50ms},
        // Nothing answered for minutes (a dwell, a pause, Alarm) and eight
        // or twenty requests or reports lost, two of them in a row: no
        // number of losses stalls status, and the link stays measured.
        LinkScenario{"EightRequestsLostOnADirectLink", Direct, {10, 11, 40, 70, 100, 130, 160, 190}, {}, 0, 0, 110000,
                     0, 1010ms, 0ms, 50ms},
        LinkScenario{"TwentyRequestsLostOnADirectLink", Direct,
                     {10, 30, 50, 70, 90, 110, 130, 150, 170, 190, 210, 230, 250, 270, 290, 310, 330, 350, 351, 390},
                     {}, 0, 0, 110000, 0, 1010ms, 0ms, 50ms},
        LinkScenario{"EightReportsLostOnADirectLink", Direct, {}, {10, 11, 40, 70, 100, 130, 160, 190}, 0, 0, 110000,
                     0, 1010ms, 0ms, 50ms},
        LinkScenario{"TwentyReportsLostOnADirectLink", Direct, {},
                     {10, 30, 50, 70, 90, 110, 130, 150, 170, 190, 210, 230, 250, 270, 290, 310, 330, 350, 351, 390},
                     0, 0, 110000, 0, 1010ms, 0ms, 50ms},
        // On a link of 0.3 s and 1 s: no gap longer than the lost limit, a
        // round trip and half a second.
        LinkScenario{"ARequestLostOn300ms", Steady300, {10, 40}, {}, 0, 0, 60000, 0, 1800ms, 300ms, 900ms},
        LinkScenario{"AReportLostOn300ms", Steady300, {}, {10, 40}, 0, 0, 60000, 0, 1800ms, 300ms, 900ms},
        LinkScenario{"ARequestLostOn1s", Steady1s, {5, 20}, {}, 0, 0, 90000, 0, 4500ms, 1000ms, 2500ms},
        // A link that jumps from 0.1 s to 4 s: measured again, and waited
        // for as measured.
        LinkScenario{"ALinkThatJumpsTo4s", [](int ms) { return ms < 20000 ? 50 : 2000; }, {}, {}, 0, 0, 90000,
                     0, 12000ms, 4000ms, 12000ms},
        // One that grows from 0.1 s to 2 s and then 4 s.
        LinkScenario{"ALinkThatGrowsTo4s", [](int ms) { return ms < 20000 ? 50 : ms < 40000 ? 1000 : 2000; }, {}, {},
                     0, 0, 120000, 0, 12000ms, 4000ms, 12000ms},
        // A board silent for 10 s on a link of 0.1 s: once it speaks again,
        // the pace is the link's (never the silence's length) but for one
        // wait for the newest's own answer that makes good the count the
        // silence's one report left behind, and the measure stays the link's.
        LinkScenario{"ABoardSilentFor10s", [](int) { return 50; }, {}, {}, 20000, 30000, 60000, 31000, 2000ms, 100ms,
                     600ms},
        // A link of 0.3 s that slows to 2.4 s as a request is lost, the
        // count a report behind: the slower link is measured within five of
        // its round trips.
        LinkScenario{"ALinkThatSlowsWithTheCountBehind", [](int ms) { return ms < 20000 ? 150 : 1200; }, {}, {}, 0, 0,
                     60000, 0, 10000ms, 2400ms, 9600ms, 19800, 20000 + 5 * 2400, 550ms}),
    [](const ::testing::TestParamInfo<LinkScenario>& info) { return std::string(info.param.name); });

// Requests lost on a direct link while nothing is answered (a dwell, the
// machine idle): each loss leaves the count a report behind, and the count
// is back in step within two reports, whose answers then measure the link
// again; no request waits longer than the lost limit, however many are
// lost, and a loss costs about one lost limit of the poll's pace.
TEST(StatusRequests, WhileNothingIsAnsweredEveryLossIsMadeGoodWithinTwoReports) {
    StatusRequests requests;
    TimePoint at{};
    constexpr auto kPoll = 201ms;
    constexpr auto kWay = 5ms;
    // The next pass of the poll at which a request may go out; returns the
    // time since the last one.
    const auto ask_when_allowed = [&] {
        TimePoint next = at + kPoll;
        while (!requests.MayAsk(next, false)) next += 5ms;
        const auto waited = next - at;
        at = next;
        requests.Asked(at);
        return waited;
    };
    for (int i = 0; i < 10; ++i) {
        ask_when_allowed();
        at += kWay;
        ASSERT_EQ(requests.Reported(at, true), requests.Counts().status_queries);
    }
    const TimePoint from = at;
    std::chrono::steady_clock::duration longest{};
    constexpr int kRequests = 400;
    constexpr int kLostEvery = 20;
    int losses = 0;
    int behind_since = -1;
    for (int i = 1; i <= kRequests; ++i) {
        longest = std::max(longest, ask_when_allowed());
        if (i % kLostEvery == 0) {
            ++losses;
            continue;
        }
        at += kWay;
        requests.Reported(at, true);
        if (requests.PerhapsAnsweredOnTheirWay() == 0) {
            behind_since = -1;
        } else if (behind_since < 0) {
            behind_since = i;
        } else {
            ASSERT_LE(i - behind_since, 2) << "still behind at request " << i;
        }
        ASSERT_LE(requests.PerhapsAnsweredOnTheirWay(), 1u) << "at request " << i;
    }
    EXPECT_LE(longest, requests.LostLimit() + 5ms);
    EXPECT_LT(requests.RoundTrip(), 50ms);
    // The pace: the poll's interval, and about a lost limit for each loss.
    EXPECT_LE(at - from, kRequests * (kPoll + kWay) + losses * (requests.LostLimit() + kPoll + 200ms));
}

// The limit follows the measured round trip: several of them (and their
// spread), never under the floor, and never grows with requests lost in a
// row: a board silent for long is asked once a limit, and none of them
// leaves the count, however many.
TEST(StatusRequests, TheLostLimitFollowsTheLinkAndNeverGrowsWithLosses) {
    StatusRequests requests;
    TimePoint at{};
    EXPECT_EQ(requests.LostLimit(), StatusRequests::kMinLostLimit);
    for (int i = 0; i < 40; ++i) {
        requests.Asked(at);
        at += 800ms;
        ASSERT_EQ(requests.Reported(at, true), requests.Counts().status_queries);
        at += 201ms;
    }
    const auto limit = requests.LostLimit();
    EXPECT_GE(limit, StatusRequests::kRoundTripsBeforeLost * 800ms);
    EXPECT_LT(limit, StatusRequests::kRoundTripsBeforeLost * 800ms + 100ms) << "a steady link has no spread";
    EXPECT_GE(requests.RoundTrip(), 800ms);

    requests.Asked(at);
    for (std::size_t loss = 1; loss <= 3 * StatusRequests::kMaxOnTheirWay; ++loss) {
        ASSERT_FALSE(requests.MayAsk(at + limit - 1ms, false)) << loss;
        ASSERT_TRUE(requests.MayAsk(at + limit, false)) << loss;
        at += limit;
        requests.Asked(at);
        ASSERT_EQ(requests.LostInARow(), loss);
        ASSERT_EQ(requests.LostLimit(), limit);
        ASSERT_EQ(requests.OnTheirWay(), loss + 1) << "none leaves the count";
    }
    EXPECT_EQ(requests.RoundTrip(), requests.Link().Allowance()) << "a silence shows nothing of the link";
    // Answered, each in turn (a link slower than all those limits): every
    // report counts for its own request, and the last one alone.
    const std::uint64_t asked = requests.Counts().status_queries;
    for (std::uint64_t request = asked - requests.OnTheirWay() + 1; request <= asked; ++request) {
        ASSERT_EQ(requests.Reported(at + 800ms, true), request);
    }
    EXPECT_EQ(requests.LostInARow(), 0u);
    EXPECT_EQ(requests.GetState(), State::None);
}

// The report that shows the board after now is the answer to the next
// request written, whatever is on its way; it has come once a report read
// answered that request or a newer one.
TEST(StatusRequests, AReportAskedFromNowIsTheAnswerToTheNextRequest) {
    StatusRequests requests;
    const TimePoint start{};
    EXPECT_EQ(requests.ReportAskedFromNow(), ReportAfter{1});
    EXPECT_TRUE(requests.Has(ReportAfter{}));
    requests.Asked(start);
    const ReportAfter needed = requests.ReportAskedFromNow();
    EXPECT_EQ(needed, ReportAfter{2});
    requests.Answered(requests.Reported(start + 100ms, true));
    EXPECT_FALSE(requests.Has(needed)) << "the answer to the request written before";
    requests.Asked(start + 201ms);
    const std::uint64_t request = requests.Reported(start + 300ms, true);
    EXPECT_FALSE(requests.Has(needed)) << "counted only once it has been read";
    requests.Answered(request);
    EXPECT_TRUE(requests.Has(needed));
    EXPECT_EQ(needed.Later(ReportAfter{1}), needed);
    EXPECT_EQ(ReportAfter{1}.Later(needed), needed);
}

// The round trip is kept as TCP keeps it: the first sample and half of it,
// then an eighth and a quarter of the distance.
TEST(LinkRoundTrip, SmoothsTheSamplesAndKeepsTheirSpread) {
    LinkRoundTrip link;
    EXPECT_FALSE(link.Known());
    EXPECT_EQ(link.Allowance(), 0ms);
    link.Sample(1000ms);
    EXPECT_EQ(link.Mean(), 1000ms);
    EXPECT_EQ(link.Spread(), 500ms);
    EXPECT_EQ(link.Allowance(), 3000ms);
    link.Sample(200ms);
    EXPECT_EQ(link.Mean(), 900ms);   // 1000 - 800 / 8
    EXPECT_EQ(link.Spread(), 575ms);  // 500 + (800 - 500) / 4
    link.Forget();
    EXPECT_FALSE(link.Known());
}

}  // namespace
}  // namespace palvorin::test
