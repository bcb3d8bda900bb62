/*
 * Checks estimate_gcode_time, which turns a list of commands into running totals of seconds, one
 * per command. Expected arc times are computed by the helpers from the same 0.1 mm chords, so they
 * can be compared closely. Programs that cannot be estimated are refused with
 * std::invalid_argument, and a cancelled run ends with std::runtime_error; both are checked by
 * message. The last test covers remaining(), which reads the totals back as time left.
 */
#include "gcode/gcode_time_estimate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/thrown_message.hpp"

using palvorin::driver::estimate_gcode_time;
using palvorin::driver::GcodeTimeEstimate;
using palvorin::test::thrown_message;

namespace {

constexpr double kPi = std::numbers::pi;
// An empty function, not one that returns false. Calling it would throw std::bad_function_call, so
// these tests also need the estimator to accept the absence of a predicate.
const std::function<bool()> kNeverCancelled;

// Returns the totals alone; a refusal passes through as an exception, which the tests below depend
// on.
std::vector<double> Cumulative(const std::vector<std::string>& commands) {
    return estimate_gcode_time(commands, kNeverCancelled).cumulative_seconds;
}

// Seconds for `length` millimetres at `rate` mm/min.
constexpr double Seconds(double length, double rate) { return length / rate * 60.0; }

// Length of the chord polygon of an arc of `radius` and `angle` cut into
// 0.1 mm pieces, as the estimator measures it.
double ChordLength(double radius, double angle) {
    // The piece count is rounded up, so no piece is longer than 0.1 mm. For radius 5 and half a
    // turn, 15.708 / 0.1 gives 158 pieces.
    const double n = std::ceil(radius * angle / 0.1);
    // Each of the n chords spans angle / n and is 2 * radius * sin(angle / (2n)) long.
    return 2.0 * radius * n * std::sin(angle / (2.0 * n));
}

// The expected values are running totals, so a command that takes no time repeats the value before
// it.
struct TotalCase {
    const char* name;
    std::vector<std::string> commands;
    std::vector<double> expected;  // cumulative seconds
};

void PrintTo(const TotalCase& c, std::ostream* os) { *os << c.name; }

// In the arc cases the current point starts at the origin, and I, J and K are measured from there
// until G90.1 makes them absolute. P counts turns with the partial one included: half a circle
// with P2 is 1.5 turns, or 3 pi. The helix combines the chord length in the plane with the rise of
// 3 as the two sides of a right angle.
class EstimateTotals : public ::testing::TestWithParam<TotalCase> {};

TEST_P(EstimateTotals, MatchKnownValues) {
    const TotalCase& c = GetParam();
    const GcodeTimeEstimate estimate = estimate_gcode_time(c.commands, kNeverCancelled);
    EXPECT_TRUE(estimate.error.empty());
    // Asserted before the loop, which uses one index for both lists.
    ASSERT_EQ(estimate.cumulative_seconds.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        // The tolerance grows with the value but stays at 1e-5 for an expected zero, where a
        // purely relative one would allow nothing.
        EXPECT_NEAR(estimate.cumulative_seconds[i], c.expected[i], 1e-5 * (1.0 + c.expected[i]))
            << "command " << i + 1 << " '" << c.commands[i] << "'";
    }
}

// Rapids, and feed moves without a feed or with F0, run at 2000 mm/min, so 100 mm take 3 s and 10
// mm take 0.3 s. G20 applies to the whole command even when F stands before it: 1 inch at 10
// inches per minute is 6 s. The diagonal 3, 4, 12 is 13 mm long and takes 12 s at F65. Writing a
// work offset does not change the current point, so the G0 Z10 after Z-72 still covers just 10 mm.
INSTANTIATE_TEST_SUITE_P(
    Programs, EstimateTotals,
    ::testing::Values(
        TotalCase{"FeedMove", {"G1 X10 F600"}, {1.0}},
        TotalCase{"RapidIgnoresFeed", {"G0 X100", "F600", "G0 X0"}, {3.0, 3.0, 6.0}},
        TotalCase{"LineWithoutFeed", {"G1 X10"}, {0.3}},
        TotalCase{"Inches", {"G20", "G1 X1 F10"}, {0.0, 6.0}},
        TotalCase{"InchFeedInSameLine", {"G1 F10 G20 X1"}, {6.0}},
        TotalCase{"Diagonal", {"G1 X3 Y4 Z12 F65"}, {12.0}},
        TotalCase{"FeedStaysInForce", {"G1 X10 F600", "G1 X20", "G0 X30", "G1 X40"}, {1.0, 2.0, 2.3, 3.3}},
        TotalCase{"ZeroFeedUsesDefault", {"G1 X10 F0"}, {0.3}},
        TotalCase{"Incremental", {"G91", "G0 X10", "G0 X10", "G90", "G0 X10"}, {0.0, 0.3, 0.6, 0.6, 0.9}},
        TotalCase{"NumbersAsWritten", {"G01 X+10. F600.", "G1.0 X.0"}, {1.0, 2.0}},
        TotalCase{"Dwell", {"G4 P2.5", "G4 P0"}, {2.5, 2.5}},
        TotalCase{"DwellDoesNotMove", {"G1 F600", "G4 P1 X10", "G1 X10"}, {0.0, 1.0, 2.0}},
        TotalCase{"WorkOffsetWrite", {"G10 L2 P1 Z-72", "G0 Z10"}, {0.0, 0.3}},
        // A coordinate write is no dwell even with G4 in the same command.
        TotalCase{"CoordinateWriteBeforeDwell", {"G10 G4 P1 L2"}, {0.0}},
        TotalCase{"ToolCommandsTakeNoTime",
                  {"G0 X100", "$KNIFE_REPL=#5", " $knife_release ", "G0 X0"},
                  {3.0, 3.0, 3.0, 6.0}},
        TotalCase{"AcceptedModesChangeNothing",
                  {"G1 X10 F600", "G54 G55.0 G59 G94 G17 G21 G90 M3 S1000 T1 N10", "M5 M7 M8 M9 M4 M2 M30"},
                  {1.0, 1.0, 1.0}},
        TotalCase{"NoMoveWithoutAxisWords", {"G1 F600", "G1", "S100", "N5", "G2 R5"}, {0, 0, 0, 0, 0}},
        TotalCase{"CentreWordsOnlyMoveArcs", {"G1 I5 J5"}, {0.0}},
        TotalCase{"HalfCircle", {"G2 X10 Y0 I5 J0"}, {Seconds(ChordLength(5.0, kPi), 2000.0)}},
        TotalCase{"FullCircleWithoutTarget", {"G2 I5 F600"}, {Seconds(ChordLength(5.0, 2.0 * kPi), 600.0)}},
        TotalCase{"ClockwiseQuarter", {"G2 X5 Y5 I5 J0 F600"}, {Seconds(ChordLength(5.0, kPi / 2.0), 600.0)}},
        TotalCase{"CounterClockwiseThreeQuarters",
                  {"G3 X5 Y5 I5 J0 F600"},
                  {Seconds(ChordLength(5.0, 1.5 * kPi), 600.0)}},
        // In the XZ plane G2 runs the other way round.
        TotalCase{"XzPlaneClockwise", {"G18 G2 X5 Z5 I5 K0 F600"}, {Seconds(ChordLength(5.0, 1.5 * kPi), 600.0)}},
        TotalCase{"YzPlaneClockwise", {"G19 G2 Y5 Z5 J5 K0 F600"}, {Seconds(ChordLength(5.0, kPi / 2.0), 600.0)}},
        TotalCase{"OneAndAHalfTurns", {"G2 X10 I5 P2 F600"}, {Seconds(ChordLength(5.0, 3.0 * kPi), 600.0)}},
        TotalCase{"Helix",
                  {"G2 X10 Y0 Z-3 I5 J0 F600"},
                  {Seconds(std::hypot(ChordLength(5.0, kPi), 3.0), 600.0)}},
        TotalCase{"AbsoluteArcCentre",
                  {"G0 X10", "G90.1", "G2 X20 I15 J0 F600", "G91.1", "G2 X0 I-10 F600"},
                  {0.3, 0.3, 0.3 + Seconds(ChordLength(5.0, kPi), 600.0),
                   0.3 + Seconds(ChordLength(5.0, kPi), 600.0),
                   0.3 + Seconds(ChordLength(5.0, kPi), 600.0) + Seconds(ChordLength(10.0, kPi), 600.0)}},
        // Chord 6 on radius 5: the positive radius takes the short way, the
        // negative one the long way.
        TotalCase{"ShortRadiusArc",
                  {"G2 X6 Y0 R5 F600"},
                  {Seconds(ChordLength(5.0, 2.0 * std::asin(0.6)), 600.0)}},
        TotalCase{"LongRadiusArc",
                  {"G3 X6 Y0 R-5 F600"},
                  {Seconds(ChordLength(5.0, 2.0 * kPi - 2.0 * std::asin(0.6)), 600.0)}},
        TotalCase{"RadiusHalfCircle", {"G2 X10 R5 F600"}, {Seconds(ChordLength(5.0, kPi), 600.0)}}));

TEST(EstimateGcodeTime, HalfCircleOfRadiusFiveIsCloseToFivePi) {
    // 158 chords of a radius-5 half circle fall short of 5 pi by less than
    // a thousandth of a millimetre.
    const std::vector<double> values = Cumulative({"G2 X10 Y0 I5 J0 F60"});
    ASSERT_EQ(values.size(), 1u);
    EXPECT_NEAR(values[0], 5.0 * kPi, 1e-3);
    // Chords lie inside their circle, so the sum must stay below the true arc length.
    EXPECT_LT(values[0], 5.0 * kPi);
}

TEST(EstimateGcodeTime, AsksToCancelBeforeEachCommandAndEvery256ArcSegments) {
    // Radius 50, half a turn: ceil(50 pi / 0.1) = 1571 segments, so the
    // predicate is asked at segments 256, 512, ..., 1536 (six times).
    int calls = 0;
    const std::function<bool()> count = [&calls] {
        ++calls;
        return false;
    };
    estimate_gcode_time({"G1 F600", "G2 X100 I50"}, count);
    // Two calls come from the two commands and six from the arc; a seventh would need segment
    // 1792, past the end at 1571.
    EXPECT_EQ(calls, 2 + 6);
}

TEST(EstimateGcodeTime, CancellationEndsTheEstimate) {
    int calls = 0;
    // Answers true on its third call only. Three short commands reach that call just before the
    // last of them.
    const std::function<bool()> third = [&calls] { return ++calls == 3; };
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { estimate_gcode_time({"G1 X1", "G1 X2", "G1 X3"}, third); }),
              "Estimate cancelled");
    // The predicate captures the counter by reference, so it has to start from zero again for the
    // second run.
    calls = 0;
    // Inside a long arc: before the command (1), then segment 256 (2), 512 (3).
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { estimate_gcode_time({"G2 I50"}, third); }),
              "Estimate cancelled");
    // The count stays at three, so nothing was asked again after the predicate had said yes.
    EXPECT_EQ(calls, 3);
}

TEST(EstimateGcodeTime, ArcSegmentBudgetCoversTheWholeProgram) {
    // 300 full turns of radius 100 need 1,884,956 segments; 18 more turns
    // (113,098) stay within 2,000,000, 20 more (125,664) do not.
    EXPECT_EQ(Cumulative({"G2 I100 P300", "G2 I100 P18"}).size(), 2u);
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { Cumulative({"G2 I100 P300", "G2 I100 P20"}); }),
              "Arc estimate complexity limit");
}

TEST(EstimateGcodeTime, CommandCountLimit) {
    // A dwell of zero adds no time, so the command count is the only limit in play.
    const std::vector<std::string> at_limit(500000, "G4 P0");
    EXPECT_EQ(Cumulative(at_limit).size(), 500000u);
    const std::vector<std::string> over_limit(500001, "G4 P0");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { Cumulative(over_limit); }), "Invalid command count");
    // An empty program is refused with the same message as one that is too long.
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { Cumulative({}); }), "Invalid command count");
}

TEST(EstimateGcodeTime, WordLimit) {
    std::string words = "G1";
    // G1 and 31 S words make exactly 32, the highest number accepted; the next one is refused.
    for (int i = 1; i < 32; ++i) words += " S1";
    EXPECT_EQ(Cumulative({words}).size(), 1u);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { Cumulative({words + " S1"}); }), "Too many words");
    // Words may follow one another without spaces.
    std::string packed;
    for (int i = 0; i < 33; ++i) packed += "S1";
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { Cumulative({packed}); }), "Too many words");
    // Cutting the first two characters removes one S1 and leaves 32 words, which shows that words
    // and not spaces are counted.
    EXPECT_EQ(Cumulative({packed.substr(2)}).size(), 1u);
}

// The commands before the last one serve as set-up; the message is expected from the program as a
// whole.
struct RefusalCase {
    std::vector<std::string> commands;
    std::string message;
};

// Labels a case by its last command, so the list must not be empty.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << palvorin::test::case_name(c.commands.back()); }

class EstimateRefusals : public ::testing::TestWithParam<RefusalCase> {};

// A lower-case e is no token at all, whereas E is split off as a word of its own. X1E400 is
// therefore refused for the word E and not for the size of its number.
TEST_P(EstimateRefusals, RefuseWithMessage) {
    const RefusalCase& c = GetParam();
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { Cumulative(c.commands); }), c.message);
}

// The padded command has 127 characters, one more than allowed. A radius arc fails when its end
// equals its start, or when the radius cannot span the distance: 10 mm need at least R5, so R4 is
// refused. The 32 dwells add up to 319,999,968 s, while 31 would give 309,999,969 s, which is
// below the 315,360,000 s that the random test takes as the highest total.
INSTANTIATE_TEST_SUITE_P(
    Commands, EstimateRefusals,
    ::testing::Values(
        RefusalCase{{"G1 X1" + std::string(122, ' ')}, "Oversized command"},
        RefusalCase{{"$H"}, "Unsupported G-code token"}, RefusalCase{{"g1 x1"}, "Unsupported G-code token"},
        RefusalCase{{"G1\tX1"}, "Unsupported G-code token"},
        RefusalCase{{"G1 X1e5"}, "Unsupported G-code token"},
        RefusalCase{{std::string("G1\0", 3)}, "Unsupported G-code token"},
        // The whole command is split before any word is applied.
        RefusalCase{{"G28 $"}, "Unsupported G-code token"},
        RefusalCase{{"X+-5"}, "Repeated numeric sign"}, RefusalCase{{"X--5"}, "Repeated numeric sign"},
        RefusalCase{{"X++5"}, "Repeated numeric sign"}, RefusalCase{{"X5-"}, "Invalid numeric word"},
        RefusalCase{{"X1.2.3"}, "Invalid numeric word"}, RefusalCase{{"X20000000"}, "Invalid numeric word"},
        RefusalCase{{"X"}, "Invalid numeric word"}, RefusalCase{{"X+"}, "Invalid numeric word"},
        RefusalCase{{"X."}, "Invalid numeric word"}, RefusalCase{{"X1E400"}, "Unsupported word for time estimate"},
        RefusalCase{{"G1 X1 E5"}, "Unsupported word for time estimate"},
        RefusalCase{{"O100"}, "Unsupported word for time estimate"},
        RefusalCase{{"G28"}, "Unsupported G mode for time estimate"},
        RefusalCase{{"G54.1"}, "Unsupported G mode for time estimate"},
        RefusalCase{{"G92 X0"}, "Unsupported G mode for time estimate"},
        RefusalCase{{"G-1"}, "Unsupported G mode for time estimate"},
        RefusalCase{{"M6"}, "Unpredictable machine operation"},
        RefusalCase{{"M0"}, "Unpredictable machine operation"},
        RefusalCase{{"M2.5"}, "Unpredictable machine operation"},
        RefusalCase{{"G1 A10"}, "Rotary-axis estimate unavailable"},
        // The first failing word decides.
        RefusalCase{{"G28 A1"}, "Unsupported G mode for time estimate"},
        RefusalCase{{"A1 G28"}, "Rotary-axis estimate unavailable"},
        RefusalCase{{"G1 X1 F-5"}, "Negative feed"},
        RefusalCase{{"G10 L20 P0 X0"}, "Unsupported coordinate write"},
        RefusalCase{{"G10 L2 P2 Z0"}, "Unsupported coordinate write"},
        RefusalCase{{"G10 P1 Z0"}, "Unsupported coordinate write"},
        RefusalCase{{"G4"}, "Invalid dwell"}, RefusalCase{{"G4 P-1"}, "Invalid dwell"},
        RefusalCase{{"X10"}, "Motion mode is unknown"},
        RefusalCase{{"G3 X0 Y0 R5"}, "Invalid radius arc"}, RefusalCase{{"G2 X10 R4"}, "Invalid radius arc"},
        RefusalCase{{"G2 X10"}, "Arc has no center or radius"},
        // A centre word outside the plane leaves the centre on the start.
        RefusalCase{{"G2 X10 K5"}, "Invalid arc radius"},
        RefusalCase{{"G2 X10 I5 P0"}, "Invalid arc turns"}, RefusalCase{{"G2 X10 I5 P1.5"}, "Invalid arc turns"},
        RefusalCase{{"G2 X10 I5 P1001"}, "Invalid arc turns"},
        RefusalCase{{"G2 I1000 P1000"}, "Arc estimate complexity limit"},
        RefusalCase{{"G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999",
                     "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999",
                     "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999",
                     "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999",
                     "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999", "G4 P9999999",
                     "G4 P9999999", "G4 P9999999"},
                    "Estimated time outside display limits"},
        RefusalCase{{"G1 X10000000 F0.0000001"}, "Estimated time outside display limits"}));

TEST(EstimateGcodeTime, CommandOf126CharactersIsRead) {
    // 5 + 121 = 126 characters, the longest command accepted. One millimetre at 2000 mm/min takes
    // 0.03 s, so the trailing spaces change nothing.
    EXPECT_EQ(Cumulative({"G1 X1" + std::string(121, ' ')}), std::vector<double>{0.03});
}

TEST(EstimateGcodeTime, ArbitraryCommandsGiveAValidEstimateOrARefusal) {
    // The fixed seed repeats the same commands on each run with a given standard library. Another
    // library may draw different ones, since the distributions are not fixed by the standard.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pick(0, 255);
    std::uniform_int_distribution<int> length(0, 60);
    // The digits 0 to 3 appear twice, which makes them more frequent and gives small, accepted
    // mode numbers a better chance.
    const std::string alphabet = "GXYZIJKRPFMSN0123456789.- +0123";
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> commands(3);
        for (std::string& command : commands) {
            command.resize(static_cast<std::size_t>(length(random)));
            for (char& c : command) {
                const int b = pick(random);
                // 240 of the 256 values pick from the alphabet. The other sixteen are used as raw
                // bytes above ASCII, so about one character in sixteen is foreign to G-code.
                c = b < 240 ? alphabet[static_cast<std::size_t>(b) % alphabet.size()] : static_cast<char>(b);
            }
        }
        // Sets a motion mode and a feed first; otherwise a command with bare axis words would be
        // refused for its unknown mode and never reach the time calculation.
        commands.insert(commands.begin(), "G1 F100");
        try {
            const std::vector<double> values = Cumulative(commands);
            ASSERT_EQ(values.size(), commands.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Whatever was accepted must give a usable total: no NaN or infinity, nothing
                // negative and nothing above the display limit. A refusal is just as valid, but
                // only as std::invalid_argument; another exception type fails the test.
                EXPECT_TRUE(std::isfinite(values[i]) && values[i] >= 0.0 && values[i] <= 315360000.0);
                if (i > 0) {
                    // A total may stay equal for a command without duration, but it can never go
                    // down.
                    EXPECT_GE(values[i], values[i - 1]);
                }
            }
        } catch (const std::invalid_argument&) {
        }
    }
}

TEST(GcodeTimeEstimate, RemainingAfterProcessedCommands) {
    const GcodeTimeEstimate estimate = estimate_gcode_time({"G1 X10 F600", "G1 X20", "G4 P2"}, kNeverCancelled);
    ASSERT_EQ(estimate.cumulative_seconds, (std::vector<double>{1.0, 2.0, 4.0}));
    // The argument is the number of commands already processed, and the result is the last total
    // minus the total reached so far. With none done all 4 s remain, after one 4 - 1 = 3, and from
    // the third on nothing, even for a count far past the end.
    EXPECT_DOUBLE_EQ(estimate.remaining(0), 4.0);
    EXPECT_DOUBLE_EQ(estimate.remaining(1), 3.0);
    EXPECT_DOUBLE_EQ(estimate.remaining(2), 2.0);
    EXPECT_DOUBLE_EQ(estimate.remaining(3), 0.0);
    EXPECT_DOUBLE_EQ(estimate.remaining(1000), 0.0);

    // An estimate with an error reports no time left even though it holds totals, so the error
    // text decides before the list is read.
    GcodeTimeEstimate failed;
    failed.error = "Time estimation failed";
    failed.cumulative_seconds = {5.0};
    EXPECT_DOUBLE_EQ(failed.remaining(0), 0.0);
    // Without any totals there is no last element to read, and the answer must be zero.
    EXPECT_DOUBLE_EQ(GcodeTimeEstimate{}.remaining(0), 0.0);
}

}  // namespace
