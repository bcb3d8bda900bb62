/*
 * Tests a waiter that decides when a controller has come to rest, and the reader it uses for
 * position triples in status reports. The waiter tests build a channel by hand, call reset once to
 * mark where the wait begins, and then call sample with a time of their own choosing, so nothing
 * sleeps. A sample ends in one of three ways: an empty optional means keep waiting, a position is
 * the settled work position, and a runtime_error ends the wait. The reader is checked against
 * fixed reports and then against a regular expression on random ones.
 */
#include "checkpoint/checkpoint_idle_waiter.hpp"

#include "checkpoint/record_fixtures.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using palvorin::driver::CheckpointIdleWaiter;
using palvorin::driver::checkpoint_detail::field;
using palvorin::test::thrown_message;
using Position = std::array<double, 3>;
using namespace std::chrono_literals;

const CheckpointIdleWaiter::TimePoint kStart{std::chrono::hours(1)};

// A controller that hands out one new status report per sample, 100 ms apart.
class Reports {
public:
    // Reset sees sequence 40, so the first report from next, number 41, counts as new. The frames
    // list is not filled here, which leaves last_status as the source of the report.
    Reports() {
        channel.connected = true;
        channel.status_sequence = 40;
        channel.last_status = "<Run|MPos:0,0,0|FS:0,0>";
        waiter.reset(channel, now);
    }

    std::optional<Position> next(const std::string& report) {
        // The number must rise before sampling, because a sample with an unchanged sequence counts
        // as no fresh report.
        ++channel.status_sequence;
        channel.last_status = report;
        now += 100ms;
        return waiter.sample(channel, now);
    }

    // Index of the first report that yields a position, -1 when none does.
    int first_result(const std::vector<std::string>& reports) {
        for (std::size_t i = 0; i < reports.size(); ++i) {
            if (next(reports[i])) return static_cast<int>(i);
        }
        // Reports after the first result are not fed in, so the waiter is left as that result left
        // it.
        return -1;
    }

    // Public so that a test can sample at a chosen time without handing out a new report.
    CheckpointChannel channel;
    CheckpointIdleWaiter waiter;
    CheckpointIdleWaiter::TimePoint now = kStart;
};

// Both reports carry the same numbers, so switching between them changes only the field name.
const std::string kIdleM = "<Idle|MPos:1.000,2.000,3.000|FS:0,0>";
const std::string kIdleW = "<Idle|WPos:1.000,2.000,3.000|FS:0,0>";

// The fifth report brings the offset, and the result is the machine position minus it: 1 - 0.5, 2
// - 0.5, 3 - 0.5.
TEST(CheckpointIdleWaiter, MachinePositionNeedsAnOffsetToGiveTheWorkPosition) {
    Reports r;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(r.next(kIdleM)) << i;
    EXPECT_EQ(r.next("<Idle|MPos:1.000,2.000,3.000|FS:0,0|WCO:0.5,0.5,0.5>"), (Position{0.5, 1.5, 2.5}));
}

TEST(CheckpointIdleWaiter, CountsEqualIdleReportsBeforeAnswering) {
    const std::string moved = "<Idle|WPos:1.000,2.000,3.020|FS:0,0>";
    const std::string nudged = "<Idle|WPos:1.000,2.000,3.005|FS:0,0>";
    struct Case {
        const char* name;
        std::vector<std::string> reports;
        int first_result;
    };
    // The expected index follows from a run of four. In the 0.02 case the report at index 2 begins
    // a new run, so indexes 2 to 5 make four and the answer comes at 5. A Run report at index 2 is
    // not part of a run itself, so counting begins at 3 and ends at 6.
    const std::vector<Case> cases = {
        {"four equal reports", {kIdleW, kIdleW, kIdleW, kIdleW}, 3},
        {"a move of 0.02 restarts the run", {kIdleW, kIdleW, moved, moved, moved, moved}, 5},
        {"a move of 0.005 does not", {kIdleW, kIdleW, nudged, nudged}, 3},
        {"a switch of field restarts the run", {kIdleM, kIdleM, kIdleW, kIdleW, kIdleW, kIdleW}, 5},
        {"a Run report empties the run", {kIdleW, kIdleW, "<Run|WPos:1,2,3>", kIdleW, kIdleW, kIdleW, kIdleW}, 6},
        {"Idle without position empties the run", {kIdleW, kIdleW, "<Idle|FS:0,0>", kIdleW, kIdleW, kIdleW, kIdleW}, 6},
        {"Jog and Home are no rest", {"<Jog|WPos:1,2,3>", "<Home|WPos:1,2,3>", "<Run|WPos:1,2,3>"}, -1},
    };
    for (const Case& c : cases) {
        Reports r;
        EXPECT_EQ(r.first_result(c.reports), c.first_result) << c.name;
    }
    Reports r;
    r.first_result({kIdleW, kIdleW, kIdleW});
    EXPECT_EQ(r.next(kIdleW), (Position{1, 2, 3}));
}

TEST(CheckpointIdleWaiter, UnsafeAndUnknownStatesEndTheWait) {
    const std::string unsafe = palvorin::driver::kDrainUnsafeState;
    const std::string unexpected = palvorin::driver::kDrainUnexpectedState;
    // The message is a prefix plus the state word, with a sub-state such as ":0" cut off. State
    // words are case sensitive, and a report without one gives the bare prefix.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<Hold:0|MPos:1,2,3|FS:0,0>", unsafe + "Hold"},
        {"<Door:1|MPos:1,2,3>", unsafe + "Door"},
        {"<Alarm|MPos:1,2,3>", unsafe + "Alarm"},
        {"<Check|MPos:1,2,3>", unsafe + "Check"},
        {"<Sleep>", unsafe + "Sleep"},
        {"<Disconnected>", unsafe + "Disconnected"},
        {"<Queue|MPos:1,2,3>", unexpected + "Queue"},
        {"<idle|MPos:1,2,3>", unexpected + "idle"},
        {"<", unexpected},
        {"", unexpected},
    };
    for (const auto& [report, message] : cases) {
        Reports r;
        r.next(kIdleW);
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { r.next(report); }), message) << report;
    }
}

TEST(CheckpointIdleWaiter, ReplaysBufferedFramesAndRestartsAfterALostReport) {
    auto frames = [](std::initializer_list<std::uint64_t> numbers) {
        std::vector<CheckpointStatusFrame> list;
        // Frames already consumed must be skipped: an unsafe state there would throw.
        for (const std::uint64_t n : numbers) list.push_back({n, n <= 4 ? "<Alarm|WPos:0,0,0>" : kIdleW});
        return list;
    };
    CheckpointChannel channel;
    channel.connected = true;
    channel.status_sequence = 4;

    CheckpointIdleWaiter complete;
    complete.reset(channel, kStart);
    channel.frames = frames({3, 4, 5, 6, 7, 8});
    channel.status_sequence = 8;
    EXPECT_EQ(complete.sample(channel, kStart + 1s), (Position{1, 2, 3}));

    CheckpointIdleWaiter gap;
    // The sequence goes back to 4 before reset; otherwise reset would take 8 as already consumed
    // and frames 5 to 8 would be skipped.
    channel.status_sequence = 4;
    gap.reset(channel, kStart);
    channel.frames = frames({3, 4, 5, 6, 8});
    channel.status_sequence = 8;
    EXPECT_FALSE(gap.sample(channel, kStart + 1s));  // 8 starts a new run
    EXPECT_FALSE(gap.sample(channel, kStart + 2s));  // nothing new
    // Frame 8 comes again and must not count twice: 8, 8, 9, 10 would already be a run of four and
    // give a position one sample early.
    channel.frames = frames({8, 9, 10});
    channel.status_sequence = 10;
    EXPECT_FALSE(gap.sample(channel, kStart + 3s));  // run of three: the clock starts
    channel.frames = frames({9, 10, 11});
    channel.status_sequence = 11;
    EXPECT_EQ(gap.sample(channel, kStart + 4s), (Position{1, 2, 3}));
}

TEST(CheckpointIdleWaiter, GivesUpWithoutFreshReportsOrWorkPosition) {
    Reports silent;
    silent.next(kIdleW);
    const auto last = silent.now;
    // Sampling directly leaves the sequence alone, so only time passes. The limit is inclusive:
    // 9999 ms still waits, 10 s throws.
    EXPECT_FALSE(silent.waiter.sample(silent.channel, last + 9999ms));
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { silent.waiter.sample(silent.channel, last + 10s); }),
              palvorin::driver::kDrainNoFreshStatus);

    // Machine positions only: stable, but no work position for 60 s.
    Reports stable;
    stable.first_result({kIdleM, kIdleM, kIdleM});
    // The third equal report starts the 60 s clock. The loop's last report comes at 59.9 s and the
    // next one lands exactly on 60 s. Steady fresh reports keep the 10 s limit from firing first.
    const auto since = stable.now;
    while (stable.now + 100ms < since + 60s) EXPECT_FALSE(stable.next(kIdleM));
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { stable.next(kIdleM); }), palvorin::driver::kDrainNoWorkPosition);
}

TEST(CheckpointIdleWaiter, ALostControllerEndsTheWaitEvenWithFramesPending) {
    for (const bool failed : {false, true}) {
        CheckpointChannel channel;
        channel.connected = true;
        CheckpointIdleWaiter waiter;
        waiter.reset(channel, kStart);
        // Each pass sets one sign of loss alone: first disconnected but not failed, then failed
        // but still connected.
        channel.connected = !failed ? false : true;
        channel.failed = failed;
        channel.frames = {{1, kIdleW}};
        channel.status_sequence = 1;
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { waiter.sample(channel, kStart); }),
                  palvorin::driver::kDrainControllerLost);
        channel.frames.clear();
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { waiter.sample(channel, kStart); }),
                  palvorin::driver::kDrainControllerLost);
    }
}

TEST(StatusField, ReadsTheFirstCompleteTriple) {
    struct Case {
        std::string report;
        std::string name;
        std::optional<Position> expected;
    };
    const std::vector<Case> cases = {
        {"<Idle|MPos:1,2,3,4|FS:0,0>", "MPos", Position{1, 2, 3}},
        {"<Idle|MPos:1,2>", "MPos", std::nullopt},
        {"<Idle|XMPos:1,2,3>", "MPos", std::nullopt},
        {"mpos:1,2,3", "MPos", Position{1, 2, 3}},
        {"<Idle|WPOS:1e2,-2.5,+.5>", "WPos", Position{100, -2.5, 0.5}},
        {"<Idle|MPos:1,2,3x|MPos:4,5,6>", "MPos", Position{4, 5, 6}},
        {"<Idle|WCO:0.5,0.5,0.5>", "WCO", Position{0.5, 0.5, 0.5}},
        {"<Idle|WCO:1.,2.,3.>", "WCO", Position{1, 2, 3}},
        {"<Idle|WCO:1,2,3e>", "WCO", std::nullopt},
        {"<Idle|MPos :1,2,3>", "MPos", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(field(c.report, c.name), c.expected) << c.report;
    // The text is a well-formed number but too large for a double, so the reader throws instead of
    // returning nothing.
    EXPECT_THROW(field("<Idle|MPos:1e999,2,3>", "MPos"), std::out_of_range);
}

// The field reader as the waiter defines it, with the regular expression.
std::regex reference_field(const std::string& name) {
    // The inner groups do not capture, so each number adds one group and match[1] to match[3] are
    // the coordinates. "3." and ".5" pass, while "." and "4e" do not.
    const std::string num = "([+-]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)(?:[eE][+-]?\\d+)?)";
    // The name goes into the pattern unescaped, so it must not contain characters special to
    // regular expressions.
    return std::regex("(?:^|[|<])" + name + ":" + num + "," + num + "," + num + "(?:[,|>]|$)",
                      std::regex::ECMAScript | std::regex::icase);
}

std::optional<Position> reference_read(const std::string& report, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(report, match, pattern)) return std::nullopt;
    return Position{std::stod(match[1]), std::stod(match[2]), std::stod(match[3])};
}

TEST(StatusField, MatchesTheRegularExpressionItReplaces) {
    const std::vector<std::string> starts = {"<", "|", "", "x", "<Idle|"};
    const std::vector<std::string> names = {"MPos", "mpos", "WPos", "WPOS", "XMPos", "WCO", "Mpos "};
    const std::vector<std::string> numbers = {"1", "-2.5", "+.5", "3.", "1e3", "2E-2", "4e", ".", "", "-", "07"};
    const std::vector<std::string> gaps = {",", ",", ",", ":", ", ", ""};
    const std::vector<std::string> ends = {"", "|", ">", ",", "]", "x", "|FS:0,0>"};
    // The seed is fixed, but the distribution and the order of the pick calls within one sum
    // depend on the toolchain, so the reports can differ between builds.
    std::mt19937 random(99);
    auto pick = [&random](const auto& from) {
        // The list must not be empty, or size() - 1 would wrap around.
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const std::vector<std::string> fields = {"MPos", "WPos", "WCO"};
    std::vector<std::regex> references;
    for (const std::string& name : fields) references.push_back(reference_field(name));
    int found = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string report;
        // Builds one to three segments, so a broken triple can be followed by a good one.
        for (int segment = i % 3; segment >= 0; --segment) {
            report += pick(starts) + pick(names) + ":" + pick(numbers) + pick(gaps) + pick(numbers) + pick(gaps) +
                      pick(numbers) + pick(ends);
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const auto expected = reference_read(report, references[f]);
            ASSERT_EQ(field(report, fields[f]), expected) << report << " / " << fields[f];
            found += expected ? 1 : 0;
        }
    }
    // Without this the loop could pass with both readers finding nothing in every report.
    EXPECT_GT(found, 100);
}

}  // namespace
