// The status requests on their way to the board: one at a time while the
// count is in step; a lost one asked again after a limit that follows the
// link and backs off until a request is answered alone; a report that cannot
// be placed counted for the older request, never for a newer one, and no
// clock taking a request perhaps answered by such a report off the count;
// the count back in step at the answer to a line (GRBL answers the status
// requests written before a line ahead of the line's answer); no request
// again while the board is silent by design (homing); a start-up banner,
// ours or the board's own, ending nothing.

#include "controller/status_requests.hpp"

#include <gtest/gtest.h>

#include <string>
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
            requests.EndPerhapsAnsweredUpTo(before_line);
            break;
        case Step::Banner:
            requests.BannerReceived(at);
            break;
        case Step::Behind:
            EXPECT_EQ(requests.PerhapsAnsweredOnTheirWay(), step.expect);
            EXPECT_EQ(requests.MayBeBehind(), step.expect != 0);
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
        // A request no report may have answered yet stays on its way past a
        // line's answer: its report counts for it.
        RequestCase{"ARequestNotPerhapsAnsweredStaysPastALinesAnswer",
                    {{S::Ask, 0}, {S::Line, 10}, {S::LineAnswer, 20}, {S::MayAsk, 20, 0}, {S::Report, 30, 1}},
                    1, State::None, true},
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
        // older one; the requests back off until one is answered alone, and
        // the link is measured again.
        RequestCase{"ADelayThatGrows",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::MayAsk, 1299, 0}, {S::MayAsk, 1300, 1},
                     {S::Ask, 1300}, {S::Report, 1500, 2}, {S::MayAsk, 1599, 0}, {S::MayAsk, 1600, 1},
                     {S::Ask, 1600}, {S::Report, 3300, 3}, {S::MayAsk, 3599, 0}, {S::Report, 3600, 4},
                     {S::MayAsk, 3600, 1}},
                    4, State::None, true},
        // One that jumps from 100 ms to 3 s: the late answer counts for its
        // request; the next waits, backed off, and the one after is answered
        // alone: the link is measured.
        RequestCase{"ADelayThatJumps",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Report, 3300, 2},
                     {S::MayAsk, 3300, 1}, {S::Ask, 3300}, {S::Report, 4300, 3}, {S::MayAsk, 6299, 0},
                     {S::Report, 6300, 4}},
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
        // Reports that keep counting for an older request, however promptly
        // each comes after the newest, back off after the second: on a link
        // slower than measured, a request then goes out alone and measures it.
        RequestCase{"ReportsThatKeepCountingForAnOlderOneBackOff",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Report, 1400, 2},
                     {S::MayAsk, 1600, 1}, {S::Ask, 1600}, {S::Report, 1700, 3}, {S::MayAsk, 1900, 1},
                     {S::Ask, 1900}, {S::Report, 2000, 4}, {S::MayAsk, 2199, 0}, {S::MayAsk, 3899, 0},
                     {S::Report, 3900, 5}},
                    5, State::None, true},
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
                    11, State::None, true}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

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
