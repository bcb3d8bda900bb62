// The status requests on their way to the board: one at a time; a lost one
// asked again after a limit that follows the link; a report that cannot be
// placed counted for the older request, never for a newer one, and no clock
// taking a request perhaps answered by such a report off the count (the
// next one goes out once its own answer is overdue); no request again while
// the board is silent by design (homing); a banner of the board's own
// restart ending nothing, and the banner of our own reset ending only the
// requests written before the reset, whenever it comes.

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
        OwnReset,      // our reset goes out: `expect` is unused
        OwnBanner,     // the banner of our last reset arrives
        Restart,       // the board restarted on its own: its banner arrives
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
    std::uint64_t before_reset = 0;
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
        case Step::OwnReset:
            before_reset = requests.Counts().status_queries;
            break;
        case Step::OwnBanner:
            requests.BannerReceived();
            requests.EndRequestsUpTo(before_reset);
            break;
        case Step::Restart:
            requests.BannerReceived();
            break;
        }
    }
    EXPECT_EQ(requests.Counts().answered, c.answered);
    EXPECT_EQ(requests.GetState(), c.state);
    EXPECT_EQ(requests.Link().Known(), c.link_known);
}

using S = Step;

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
        // newer: it counts for the older. The newer waits for a second.
        RequestCase{"LostThenAnsweredLate",
                    {{S::Ask, 0}, {S::MayAsk, 999, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000},
                     {S::Report, 1100, 1}, {S::MayAsk, 1300, 0}, {S::Report, 1150, 2}, {S::MayAsk, 1300, 1}},
                    2, State::None, true},
        // Lost for good: the one report answered the newer request. It
        // counts for the older all the same; the newer stays on its way. The
        // next request goes out once the newer one's own answer is overdue:
        // as long after the report as it went out after the older (1 s), and
        // a round trip (the first lost limit: the link is not measured yet).
        // That request's report counts for the newer one: one behind, never
        // ahead, and nothing is measured.
        RequestCase{"LostForGood",
                    {{S::Ask, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::Report, 1050, 1},
                     {S::MayAsk, 3049, 0}, {S::MayAsk, 3050, 1}, {S::Ask, 3050}, {S::Report, 3100, 2}},
                    2, State::PerhapsAnswered, false},
        // Neither answered: the limit doubles with the loss, and the older
        // ones stay on their way: each report counts for the oldest.
        RequestCase{"BothLost",
                    {{S::Ask, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::MayAsk, 2999, 0}, {S::MayAsk, 3000, 1},
                     {S::Ask, 3000}, {S::Report, 3100, 1}, {S::Report, 3150, 2}, {S::Report, 3200, 3}},
                    3, State::None, true},
        // A link whose replies take 2.5 s from the start: the first request
        // is taken for lost after 1 s, and its late answer never counts for
        // the request written after it, which is waited for.
        RequestCase{"ALinkSlowerThanTheFirstLimit",
                    {{S::Ask, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::Report, 2500, 1}, {S::MayAsk, 3499, 0},
                     {S::Report, 3500, 2}, {S::MayAsk, 3500, 1}},
                    2, State::None, true},
        // ... and one whose replies take 1.2 s: the late answer to the first
        // counts for it, and the newer one is still waited for once a second
        // has passed since it was written.
        RequestCase{"ALinkOf1200ms",
                    {{S::Ask, 0}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::Report, 1200, 1}, {S::MayAsk, 2200, 0},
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
                    {{S::Ask, 0}, {S::Restart, 10}, {S::MayAsk, 10, 0}, {S::Report, 20, 1}},
                    1, State::None, true},
        // ... and one lost in the restart is taken for lost as any other.
        RequestCase{"ARequestLostInARestart",
                    {{S::Ask, 0}, {S::Restart, 10}, {S::MayAsk, 1000, 1}, {S::Ask, 1000}, {S::Report, 1020, 1},
                     {S::MayAsk, 3019, 0}, {S::MayAsk, 3020, 1}},
                    1, State::PerhapsAnswered, false},
        // The banner of our own reset ends every request written before the
        // reset: none is answered now.
        RequestCase{"OurResetsBanner",
                    {{S::Ask, 0}, {S::OwnReset, 5}, {S::OwnBanner, 10}, {S::MayAsk, 10, 1}, {S::Report, 20, 0}},
                    0, State::None, false},
        // ... whenever it comes: a request written once the wait for it ran
        // out stays on its way, and the report after the banner answers it.
        RequestCase{"OurResetsLateBanner",
                    {{S::Report, 0, 0}, {S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::OwnReset, 310},
                     {S::MayAsk, 1300, 1}, {S::Ask, 2500}, {S::OwnBanner, 2600}, {S::MayAsk, 2700, 0},
                     {S::Report, 2800, 3}},
                    3, State::None, true},
        // A link whose replies slow down from 100 ms to 1.2 s and 2 s within
        // one round trip: every report counts for its own request, or an
        // older one, and once one arrives alone on its way the link is
        // measured again.
        RequestCase{"ADelayThatGrows",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::MayAsk, 1299, 0}, {S::MayAsk, 1300, 1},
                     {S::Ask, 1300}, {S::Report, 1500, 2}, {S::MayAsk, 2799, 0}, {S::MayAsk, 2800, 1},
                     {S::Ask, 2800}, {S::Report, 3300, 3}, {S::MayAsk, 3300, 1}, {S::Ask, 3300},
                     {S::Report, 4800, 4}, {S::MayAsk, 5299, 0}, {S::Report, 5300, 5}, {S::MayAsk, 5300, 1}},
                    5, State::None, true},
        // One that jumps from 100 ms to 3 s: the late answer counts for its
        // request, and the next request waits for the newer one's answer as
        // the steady link brings it, so the count is back in step.
        RequestCase{"ADelayThatJumps",
                    {{S::Ask, 0}, {S::Report, 100, 1}, {S::Ask, 300}, {S::Ask, 1300}, {S::Report, 3300, 2},
                     {S::MayAsk, 4299, 0}, {S::Report, 4300, 3}, {S::MayAsk, 4300, 1}},
                    3, State::None, true},
        // A board silent for seconds answers every request on its way with
        // one report (GRBL keeps one flag): status goes on within a couple
        // of lost limits, not a time that grows with the silence, and the
        // count stays behind.
        RequestCase{"OneReportAfterASilence",
                    {{S::Ask, 0}, {S::Ask, 1000}, {S::Ask, 3000}, {S::Ask, 7000}, {S::Report, 7100, 1},
                     {S::MayAsk, 9099, 0}, {S::MayAsk, 9100, 1}, {S::Ask, 9100}, {S::Report, 9150, 2},
                     {S::MayAsk, 10100, 1}},
                    2, State::PerhapsAnswered, false}),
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
