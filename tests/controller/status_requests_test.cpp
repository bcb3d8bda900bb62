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
        // Lost for good: the one report answered the newer request. It
        // counts for the older all the same; the newer stays on its way,
        // perhaps answered. On a link not measured yet the report gives a
        // first measure that errs long (the time since the older request),
        // and the next request goes out once the newer one's own answer is
        // overdue on that link; its report counts for the newer one: one
        // behind, never ahead ...
        RequestCase{"LostForGood",
                    {{S::Ask, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::Report, 1050, 1},
                     {S::MayAsk, 4149, 0}, {S::MayAsk, 4150, 1}, {S::Ask, 4150}, {S::Report, 4200, 2},
                     {S::Behind, 4200, 1}},
                    2, State::PerhapsAnswered, true},
        // ... until the answer to a line written after them: GRBL answers the
        // requests written before a line ahead of the line's answer, so the
        // one perhaps answered is done, and the next request goes out alone
        // and measures the link.
        RequestCase{"LostForGoodBackInStepAtALinesAnswer",
                    {{S::Ask, 0}, {S::Ask, 1000}, {S::Report, 1050, 1}, {S::Ask, 2000}, {S::Report, 2050, 2},
                     {S::Line, 2100}, {S::LineAnswer, 2150}, {S::Behind, 2150, 0}, {S::MayAsk, 2150, 1},
                     {S::Ask, 2201}, {S::Report, 2250, 4}},
                    4, State::None, true},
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
        // Neither answered: the limit doubles with the loss, and the older
        // ones stay on their way: each report counts for the oldest.
        RequestCase{"BothLost",
                    {{S::Ask, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::MayAsk, 2999, 0}, {S::MayAsk, 3000, 1},
                     {S::Ask, 3000}, {S::Report, 3100, 1}, {S::Report, 3150, 2}, {S::Report, 3200, 3}},
                    3, State::None, true},
        // A link whose replies take 2.5 s from the start: the first request
        // is taken for lost after 1 s; its late answer measures the link
        // (erring long), so the newer is waited for, and answered alone: the
        // link is measured.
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
        // after the restart: the banner leaves it on its way.
        RequestCase{"ABoardThatRestartsOnItsOwn",
                    {{S::Ask, 0}, {S::Banner, 10}, {S::Behind, 10, 1}, {S::MayAsk, 10, 0}, {S::Report, 20, 1}},
                    1, State::None, true},
        // ... and one lost in the restart is taken for lost as any other.
        RequestCase{"ARequestLostInARestart",
                    {{S::Ask, 0}, {S::Banner, 10}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::Report, 1020, 1},
                     {S::MayAsk, 4059, 0}, {S::MayAsk, 4060, 1}},
                    1, State::PerhapsAnswered, true},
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
                     {S::Ask, 2500}, {S::Banner, 2600}, {S::MayAsk, 2700, 0}, {S::Report, 2800, 2},
                     {S::Behind, 2800, 1}, {S::Line, 2800}, {S::LineAnswer, 2850}, {S::Behind, 2850, 0}},
                    2, State::None, true},
        // A link whose replies slow down from 100 ms to 1.2 s and 2 s within
        // one round trip: every report counts for its own request, or an
        // older one. The one after a request taken for lost shows nothing of
        // the link; after the late one the next request waits for the
        // newest's own answer as long as that report took at the most (and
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
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Ask, 3300},
                     {S::Ask, 7300}, {S::Report, 7400, 2}, {S::MayAsk, 7599, 0}, {S::MayAsk, 7600, 1},
                     {S::Ask, 7600}, {S::Report, 7650, 3}, {S::Behind, 7650, 3}, {S::Line, 7700},
                     {S::LineAnswer, 7750}, {S::Behind, 7750, 0}},
                    3, State::None, true},
        // Reports that keep counting for an older request, each coming
        // promptly after the newest: the pace is kept, one request once the
        // newest's answer is overdue on the measured link, however many come
        // in a row (a count one report behind costs a report, never the pace)
        // but for a wait after the 4th such report (then the 8th, and so on)
        // as long as the report took at the most and kLateMargin (600 ms
        // here): the newest's own answer would come alone then on a link
        // slower than the requests' spacing.
        RequestCase{"ReportsThatComeOnTimeKeepThePaceWhileBehind",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Report, 1400, 2},
                     {S::MayAsk, 1599, 0}, {S::MayAsk, 1600, 1}, {S::Ask, 1600}, {S::Report, 1700, 3},
                     {S::MayAsk, 1900, 1}, {S::Ask, 1900}, {S::Report, 2000, 4}, {S::MayAsk, 2200, 1},
                     {S::Ask, 2200}, {S::Report, 2300, 5}, {S::MayAsk, 2799, 0}, {S::MayAsk, 2800, 1},
                     {S::Ask, 2800}, {S::Report, 2900, 6}, {S::Behind, 2900, 1}, {S::MayAsk, 3100, 1}},
                    6, State::PerhapsAnswered, true},
        // The limit doubles only while the board leaves requests unanswered
        // in a row: once it answers, a request lost again is asked for after
        // the first limit, not a doubled one.
        RequestCase{"AnAnswerEndsTheBackOff",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Report, 1400, 2},
                     {S::Ask, 1600}, {S::MayAsk, 2599, 0}, {S::MayAsk, 2600, 1}},
                    2, State::Lost, true},
        // A stop or a resume hurries a back-off: the doubled limit starts
        // over from the first ...
        RequestCase{"HurryEndsTheDoubling",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Ask, 3300},
                     {S::MayAsk, 4300, 0}, {S::Hurry, 4300}, {S::MayAsk, 4299, 0}, {S::MayAsk, 4300, 1}},
                    1, State::Lost, true},
        // ... and the wait of a late report's back-off is cut to the
        // newest's round trip.
        RequestCase{"HurryCutsTheWaitAfterALateReport",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Report, 1400, 2},
                     {S::Ask, 1600}, {S::Report, 2400, 3}, {S::MayAsk, 2899, 0}, {S::MayAsk, 2900, 1},
                     {S::Hurry, 2400}, {S::MayAsk, 2400, 1}},
                    3, State::PerhapsAnswered, true},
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
        // link's, not the silence's) while the count is behind; a line's
        // answer brings it back in step, and the next report answers alone.
        RequestCase{"ARequestLostOnASteadyLink",
                    Then(SteadySecondLink(),
                         {{S::Ask, 8008}, {S::MayAsk, 10999, 0}, {S::Ask, 12000}, {S::Report, 13000, 9},
                          {S::Behind, 13000, 1}, {S::MayAsk, 13266, 0}, {S::MayAsk, 13267, 1},
                          {S::Line, 15000}, {S::LineAnswer, 16000}, {S::Behind, 16000, 0}, {S::MayAsk, 16000, 1},
                          {S::Ask, 16000}, {S::Report, 17000, 11}}),
                    11, State::None, true},
        // A busy computer delays a report on any link: with the count a
        // report behind, one that comes less than kLateMargin after the
        // newest's allowance (1267 ms here) is on time, and status keeps its
        // pace ...
        RequestCase{"AReportABusyComputerDelayedIsOnTime",
                    Then(SteadySecondLink(),
                         {{S::Ask, 8008}, {S::Ask, 12000}, {S::Report, 13000, 9}, {S::Ask, 13300},
                          {S::Report, 14767, 10}, {S::Behind, 14767, 1}, {S::MayAsk, 14767, 1}}),
                    10, State::PerhapsAnswered, true},
        // A report late by a busy computer's hiccup while the count is a
        // report behind: the newest is awaited as long as that report took
        // (1.3 s), in vain; the link is as fast as measured, and the pace
        // is the link's again, not a back-off's.
        RequestCase{"AProbeNothingAnswersEndsTheBackOff",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Report, 1400, 2},
                     {S::Ask, 1600}, {S::Report, 2400, 3}, {S::MayAsk, 2899, 0}, {S::MayAsk, 2900, 1},
                     {S::Ask, 2900}, {S::Report, 3000, 4}, {S::Behind, 3000, 1}, {S::MayAsk, 3199, 0},
                     {S::MayAsk, 3200, 1}},
                    4, State::PerhapsAnswered, true},
        // ... and one later still shows the link slower: the next request
        // waits the first lost limit after the newest.
        RequestCase{"AReportLaterThanThatBacksOff",
                    Then(SteadySecondLink(),
                         {{S::Ask, 8008}, {S::Ask, 12000}, {S::Report, 13000, 9}, {S::Ask, 13300},
                          {S::Report, 14768, 10}, {S::MayAsk, 16566, 0}, {S::MayAsk, 16567, 1}}),
                    10, State::PerhapsAnswered, true}),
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
};

void PrintTo(const LinkScenario& c, std::ostream* os) { *os << c.name; }

// What a scenario showed.
struct LinkRun {
    bool counted_early = false;
    std::chrono::milliseconds longest_gap{0};
    std::chrono::milliseconds round_trip{0};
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
    for (int now = 0; now <= c.duration_ms; now += kTick) {
        const TimePoint at = start + std::chrono::milliseconds(now);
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
            if (!has(c.lost_requests, number)) to_board.emplace_back(number, now + c.one_way(now));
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
            EXPECT_LE(run.longest_gap, 1500ms);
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
        // first lost limit (1 s), and status goes on at the poll's pace
        // while the count is a report behind: never a gap over 1.5 s.
        LinkScenario{"ARequestLostOnADirectLink", Direct, {10}, {}, 0, 0, 60000, 0, 1500ms, 0ms, 50ms},
        LinkScenario{"AReportLostOnADirectLink", Direct, {}, {10}, 0, 0, 60000, 0, 1500ms, 0ms, 50ms},
        // On a link of 0.3 s and 1 s: no gap longer than the first lost
        // limit, a round trip and half a second.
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
        // the pace is the link's (never the silence's length), and the
        // measure stays the link's.
        LinkScenario{"ABoardSilentFor10s", [](int) { return 50; }, {}, {}, 20000, 30000, 60000, 31000, 1500ms, 100ms,
                     600ms}),
    [](const ::testing::TestParamInfo<LinkScenario>& info) { return std::string(info.param.name); });

// A request lost on a direct link while nothing is answered (the machine
// idle): the count stays a report behind for good. Status keeps the poll's
// pace, and the waits for the newest's own answer that would measure a
// slower link come after the 4th report counted for an older request, the
// 8th, the 16th and so on: ever rarer, never a share of the pace.
TEST(StatusRequests, WhileTheCountStaysBehindItsProbesGrowRarer) {
    StatusRequests requests;
    TimePoint at{};
    constexpr auto kPoll = 201ms;
    const auto ask_when_allowed = [&] {
        // The next pass of the poll at which a request may go out.
        TimePoint next = at + kPoll;
        while (!requests.MayAsk(next, false)) next += 5ms;
        const auto waited = next - at;
        at = next;
        requests.Asked(at);
        return waited;
    };
    for (int i = 0; i < 10; ++i) {
        ask_when_allowed();
        at += 5ms;
        ASSERT_EQ(requests.Reported(at, true), requests.Counts().status_queries);
    }
    ask_when_allowed();  // lost
    ask_when_allowed();  // after the lost limit
    at += 5ms;
    requests.Reported(at, true);
    std::vector<int> probes;
    for (int report = 2; report <= 70; ++report) {
        const auto waited = ask_when_allowed();
        if (waited > kPoll + 100ms) probes.push_back(report - 1);
        at += 5ms;
        requests.Reported(at, true);
        ASSERT_EQ(requests.PerhapsAnsweredOnTheirWay(), 1u);
    }
    EXPECT_EQ(probes, (std::vector<int>{4, 8, 16, 32, 64}));
}

// The limit follows the measured round trip: several of them (and their
// spread), never under the floor, doubled with every loss in a row.
TEST(StatusRequests, TheLostLimitFollowsTheLinkAndDoublesWithEveryLoss) {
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
    EXPECT_FALSE(requests.MayAsk(at + limit - 1ms, false));
    ASSERT_TRUE(requests.MayAsk(at + limit, false));
    at += limit;
    requests.Asked(at);
    EXPECT_EQ(requests.LostInARow(), 1u);
    EXPECT_EQ(requests.LostLimit(), 2 * limit);
    EXPECT_FALSE(requests.MayAsk(at + 2 * limit - 1ms, false));
    ASSERT_TRUE(requests.MayAsk(at + 2 * limit, false));
    for (int loss = 0; loss < 10; ++loss) {
        at += requests.LostLimit();
        requests.Asked(at);
    }
    EXPECT_EQ(requests.LostLimit(), StatusRequests::kMaxLostLimit);
    // Answered: the losses are over.
    for (std::size_t i = 0; i < StatusRequests::kMaxOnTheirWay; ++i) requests.Reported(at + 800ms, true);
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
