// The status requests on their way to the board: one at a time, a lost one
// asked again after the answer limit, a late answer to it never taken for
// the answer to the newer one, and no request again while the board is
// silent by design (homing).

#include "controller/status_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
using TimePoint = StatusRequests::TimePoint;

// One step of a case: what happens at `ms` (milliseconds since the start),
// and what is expected of it.
struct Step {
    enum Kind {
        Ask,        // a request is written (the caller asked MayAsk first)
        Report,     // a report arrives; `expect`: it answers the newest request
        MayAsk,     // `expect`: a request may be written now
        MayAskHoming,  // the same while the board homes
        Banner,     // the board restarted
    };
    Kind kind;
    int ms = 0;
    bool expect = false;
};

struct RequestCase {
    const char* name;
    std::vector<Step> steps;
    // At the end: answers counted, requests on their way.
    std::uint64_t answers;
    std::uint64_t on_way;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class StatusRequestSequence : public ::testing::TestWithParam<RequestCase> {};

TEST_P(StatusRequestSequence, AnswersOnlyTheNewestRequest) {
    const RequestCase& c = GetParam();
    StatusRequests requests;
    const TimePoint start{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const TimePoint at = start + std::chrono::milliseconds(step.ms);
        switch (step.kind) {
        case Step::Ask:
            requests.Asked(at);
            break;
        case Step::Report: {
            const bool answer = requests.Reported();
            EXPECT_EQ(answer, step.expect);
            if (answer) requests.Answered();
            break;
        }
        case Step::MayAsk:
            EXPECT_EQ(requests.MayAsk(at, false), step.expect);
            break;
        case Step::MayAskHoming:
            EXPECT_EQ(requests.MayAsk(at, true), step.expect);
            break;
        case Step::Banner:
            requests.Forget();
            break;
        }
    }
    EXPECT_EQ(requests.Counts().answers, c.answers);
    EXPECT_EQ(requests.Counts().requests_on_way, c.on_way);
}

using S = Step;

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusRequestSequence,
    ::testing::Values(
        // The next request waits for the answer to the last, however long
        // the poll interval has been passed (a slow link: one per round trip).
        RequestCase{"OneAtATime",
                    {{S::MayAsk, 0, true}, {S::Ask, 0}, {S::MayAsk, 201, false}, {S::MayAsk, 999, false},
                     {S::Report, 450, true}, {S::MayAsk, 450, true}},
                    1, 0},
        // A report nothing was asked for (sent on its own) answers nothing.
        RequestCase{"UnaskedReport", {{S::Report, 0, false}, {S::Ask, 10}, {S::Report, 20, true}, {S::Report, 30, false}},
                    1, 0},
        // Unanswered for the limit: lost, asked again. The next report may
        // be the late answer to the lost one: only the second answers the
        // newest.
        RequestCase{"LostThenAnsweredLate",
                    {{S::Ask, 0}, {S::MayAsk, 999, false}, {S::MayAsk, 1000, true}, {S::Ask, 1000},
                     {S::Report, 1100, false}, {S::MayAsk, 1300, false}, {S::Report, 1150, true},
                     {S::MayAsk, 1300, true}},
                    1, 0},
        // Lost for good: the one report answered the newer request, which the
        // limit passing without a second one settles; nothing is counted.
        RequestCase{"LostForGood",
                    {{S::Ask, 0}, {S::MayAsk, 1000, true}, {S::Ask, 1000}, {S::Report, 1050, false},
                     {S::MayAsk, 1999, false}, {S::MayAsk, 2000, true}, {S::Ask, 2000}, {S::Report, 2050, true}},
                    1, 0},
        // Neither answered: the older is forgotten, the newer taken for lost.
        RequestCase{"BothLost",
                    {{S::Ask, 0}, {S::MayAsk, 1000, true}, {S::Ask, 1000}, {S::MayAsk, 2000, true}, {S::Ask, 2000},
                     {S::Report, 2100, false}, {S::Report, 2150, true}},
                    1, 0},
        // GRBL answers nothing while it homes: the request waits for the
        // cycle's end, however long, and its one report answers it.
        RequestCase{"SilentWhileHoming",
                    {{S::Ask, 0}, {S::MayAskHoming, 30000, false}, {S::Report, 30000, true}, {S::MayAskHoming, 30001, true}},
                    1, 0},
        // A banner ends every request on its way: a report before it
        // answered the old one, one after it answers nothing asked.
        RequestCase{"BannerEndsTheRequest",
                    {{S::Ask, 0}, {S::Banner, 10}, {S::MayAsk, 10, true}, {S::Report, 20, false}},
                    0, 0}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// The answer that shows the board after "now": the next one with nothing on
// its way, the one after it while a request written before now is on its
// way (its answer was made before everything written from now on reached
// the board), and after a request taken for lost as well.
TEST(StatusRequests, AReportAskedFromNowIsTheAnswerToTheNextRequest) {
    StatusRequests requests;
    const TimePoint start{};
    EXPECT_EQ(requests.Counts().ReportAskedFromNow(), 1u);
    requests.Asked(start);
    const std::uint64_t needed = requests.Counts().ReportAskedFromNow();
    EXPECT_EQ(needed, 2u);
    ASSERT_TRUE(requests.Reported());
    requests.Answered();
    EXPECT_FALSE(requests.Counts().HasAnswer(needed)) << "the answer to the request written before";
    requests.Asked(start + 201ms);
    ASSERT_TRUE(requests.Reported());
    requests.Answered();
    EXPECT_TRUE(requests.Counts().HasAnswer(needed));

    requests.Asked(start + 500ms);
    ASSERT_TRUE(requests.MayAsk(start + 1500ms, false));
    requests.Asked(start + 1500ms);
    EXPECT_EQ(requests.Counts().ReportAskedFromNow(), requests.Counts().answers + 2);
}

}  // namespace
}  // namespace palvorin::test
