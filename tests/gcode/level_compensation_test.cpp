/*
 * Runs short G-code programs through compensate_linear_gcode and compares the returned lines with
 * literal text, so splitting, height correction and number format are pinned together. A case
 * builds a height map and options that hold the start position; units, distance mode and motion
 * mode have to come from the program's own lines. Refused input goes through expect_refusals,
 * which checks the exception type as well as its text. The last test uses no fixed text: it
 * compares the output for random moves with literal_split, a slower calculation of the same split.
 */
#include "gcode/level_compensation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using palvorin::driver::compensate_linear_gcode;
using palvorin::driver::LevelingOptions;
using palvorin::driver::LevelMap;

namespace {

using Lines = std::vector<std::string>;

// The grid starts at 0,0 and reaches (cols - 1) * step in X and (rows - 1) * step in Y, so 2 x 2
// points with step 10 cover 0 to 10 on both axes.
LevelMap flat_map(std::uint64_t rows, std::uint64_t cols, double step, double height) {
    return LevelMap(rows, cols, 0, 0, step, step, std::vector<double>(rows * cols, height));
}

// Fields not set here keep their defaults. Several tests lean on the default travel height of 3
// being switched on and on a default reference of 0.
LevelingOptions start_at(double x, double y, double z) {
    LevelingOptions options;
    options.initial_x = x;
    options.initial_y = y;
    options.initial_z = z;
    return options;
}

// Z goes from 5 to -1 and meets the travel height 3 at (3 - 5) / (-1 - 5) = 1/3 of the way, hence
// X3.333333. That point is not below the travel height and keeps its Z, while the end gets -1 +
// 0.5 = -0.5.
TEST(LevelCompensation, PlungeIsSplitWhereItCrossesTheTravelHeight) {
    const LevelMap map = flat_map(2, 2, 10, 0.5);
    const Lines out = compensate_linear_gcode({"G21", "G90", "G1 X10 Y0 Z-1 F300"}, map, start_at(0, 0, 5));
    EXPECT_EQ(out, (Lines{"G21", "G90", "G1 X3.333333 Y0.000000 Z3.000000 F300.000000",
                          "G1 X10.000000 Y0.000000 Z-0.500000"}));
}

TEST(LevelCompensation, GridCrossingOnAPieceEndIsKeptOnce) {
    const LevelMap map = flat_map(2, 3, 5, 0.0);
    const Lines out = compensate_linear_gcode({"G21 G90", "G1 X10 Z-1"}, map, start_at(0, 0, -1));
    EXPECT_EQ(out, (Lines{"G21 G90", "G1 X5.000000 Y0.000000 Z-1.000000", "G1 X10.000000 Y0.000000 Z-1.000000"}));
}

// Z stays at 5, above the travel height, so no map height is needed and nothing is split. Y-3
// shows it: the map begins at Y 0, and a cut there would be refused.
TEST(LevelCompensation, TravelMovesAreCopiedWithTheAxesTheyName) {
    const LevelMap map = flat_map(2, 2, 10, 0.5);
    const Lines out =
        compensate_linear_gcode({"g21", "g90", "g0 z5", "G0 X2.5 F1000 S0", "G1 Y-3 (leave)"}, map, start_at(0, 0, 5));
    EXPECT_EQ(out, (Lines{"G21", "G90", "G0 Z5.000000", "G0 X2.500000 F1000.000000 S0.000000", "G1 Y-3.000000"}));
}

TEST(LevelCompensation, CoordinatesHaveSixDecimalsRoundedLikePrintf) {
    // Ties at the seventh decimal (exact binary fractions) round to even;
    // tiny magnitudes print as 0 without a sign; large ones keep every digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0.0078125", "0.007812"},   {"0.0234375", "0.023438"}, {"-0.0078125", "-0.007812"},
        {"0.0000004", "0.000000"},   {"-0.0000004", "0.000000"}, {"-0.0000005", "-0.000000"},
        {"999999999.9999999", "1000000000.000000"}, {"-123.4567894", "-123.456789"},
        {"0.1", "0.100000"},         {"5", "5.000000"},
    };
    const LevelMap map = flat_map(2, 2, 10, 0);
    for (const auto& [word, expected] : cases) {
        const Lines out = compensate_linear_gcode({"G21", "G90", "G0 Y" + word}, map, start_at(0, 0, 5));
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[2], "G0 Y" + expected) << word;
        char printed[64];
        std::snprintf(printed, sizeof printed, "%.6f", std::strtod(word.c_str(), nullptr));
        // printf gives -0.000000 for -0.0000004, where the expected text has no sign, so smaller
        // magnitudes are left out of this cross-check. -0.0000005 sits on the limit, is still
        // compared and keeps its sign.
        if (std::fabs(std::strtod(word.c_str(), nullptr)) >= 5e-7) {
            EXPECT_EQ(expected, printed) << word;
        }
    }
}

// A limit of 4 needs ceil(10 / 4) = 3 equal pieces, not 4, 4 and 2. At X 3.333333 the height is
// 0.333333, so Z becomes -1 + 0.333333 - 0.25 = -0.916667.
TEST(LevelCompensation, PiecesFollowTheSurfaceAndCarryFeedAndSpeedOnce) {
    // Height rises with X: 0 at X 0, 1 at X 10. Reference 0.25.
    const LevelMap map(2, 2, 0, 0, 10, 10, {0, 1, 0, 1});
    LevelingOptions options = start_at(0, 5, -1);
    options.reference_z = 0.25;
    options.max_segment_length = 4;
    const Lines out = compensate_linear_gcode({"G21", "G90", "G1 X10 F500 S9000"}, map, options);
    EXPECT_EQ(out, (Lines{"G21", "G90", "G1 X3.333333 Y5.000000 Z-0.916667 F500.000000 S9000.000000",
                          "G1 X6.666667 Y5.000000 Z-0.583333", "G1 X10.000000 Y5.000000 Z-0.250000"}));
}

TEST(LevelCompensation, WithoutTravelHeightEveryPointIsCorrected) {
    const LevelMap map = flat_map(2, 2, 10, 0.5);
    LevelingOptions options = start_at(0, 0, 5);
    options.travel_z_enabled = false;
    options.travel_z = std::numeric_limits<double>::quiet_NaN();  // ignored when switched off
    const Lines out = compensate_linear_gcode({"G21", "G90", "G0 X1 Z5"}, map, options);
    EXPECT_EQ(out, (Lines{"G21", "G90", "G0 X1.000000 Y0.000000 Z5.500000"}));
}

// Lines left empty once comments are gone vanish, so input and output indexes do not match. A line
// without motion keeps its N word, unlike the move line in the next test.
TEST(LevelCompensation, CopiesCleanedLinesAndToolChanges) {
    const LevelMap map = flat_map(2, 2, 10, 0);
    const Lines out = compensate_linear_gcode(
        {"  m3 s1000 ; spindle", "", "((((((((deep))))))))", "$knife_release", " $KNIFE_REPL=#0123456789 ",
         "(a)G90(b);c", "T2", "N10 G21"},
        map, start_at(0, 0, 5));
    EXPECT_EQ(out, (Lines{"M3 S1000", "$KNIFE_RELEASE", "$KNIFE_REPL=#0123456789", "G90", "T2", "N10 G21"}));
}

TEST(LevelCompensation, ModalWordsOfAMoveLineComeFirstAndLineNumbersAreDropped) {
    const LevelMap map = flat_map(2, 2, 10, 0);
    const Lines out = compensate_linear_gcode({"N1 G21 G90 G54 G17 G94 G0 Z4"}, map, start_at(0, 0, 5));
    EXPECT_EQ(out, (Lines{"G21", "G90", "G54", "G17", "G94", "G0 Z4.000000"}));
}

// The line meant to be refused goes last, because lines.back() labels a failure; for the same
// reason lines must not be empty.
struct Refusal {
    Lines lines;
    const char* message;
};

// invalid_argument, length_error and out_of_range are siblings under logic_error, so the first
// handler cannot swallow one of the others; those reach the second handler and are reported as the
// wrong type. Without the ADD_FAILURE after the call, accepted input would pass unnoticed.
template <typename Error>
void expect_refusals(const std::vector<Refusal>& cases, const LevelMap& map, const LevelingOptions& options) {
    for (const auto& c : cases) {
        try {
            compensate_linear_gcode(c.lines, map, options);
            ADD_FAILURE() << "accepted: " << c.lines.back();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.lines.back();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "wrong exception type for " << c.lines.back() << ": " << e.what();
        }
    }
}

TEST(LevelCompensation, RefusesWhatItCannotCompensate) {
    // Several programs, such as G1 X1 X2, lack G21 and G90 but expect the message about the word
    // itself, so word checks have to come before the check for missing modes. Some entries mark
    // the far side of a limit: 1000000001 is refused here, while 999999999.9999999 passes the
    // rounding test.
    const std::vector<Refusal> cases = {
        {{"G1 X1"}, "A move requires explicit G21, G90 and a known G0/G1 motion mode"},
        {{"G21", "G90", "X1"}, "A move requires explicit G21, G90 and a known G0/G1 motion mode"},
        {{"G21", "G2 X1 Y1 I1"}, "Leveling supports G21/G90 linear moves only; unsupported G mode: 2.000000"},
        {{"G20"}, "Leveling supports G21/G90 linear moves only; unsupported G mode: 20.000000"},
        {{"G21", "G90", "G1 X1 M3"}, "Separate M/T commands from motion when applying leveling"},
        {{"G21", "G90", "G1 X1 T1"}, "Separate M/T commands from motion when applying leveling"},
        {{"M7"}, "Unsupported M command in leveling input"},
        {{"M3.5"}, "Unsupported M command in leveling input"},
        {{"G1 X1 X2"}, "Repeated G-code axis"},
        {{"G0 G1 X1"}, "Multiple motion modes on one line"},
        {{"(((((((((deep)))))))))"}, "Excessive nested G-code comment"},
        {{"G1 X1)"}, "Unmatched G-code comment delimiter"},
        {{"G1 (X1"}, "Unclosed G-code comment"},
        {{"G1\rX1"}, "Control byte in G-code"},
        {{"G1 X1 \xC3\xA9"}, "Non-ASCII G-code word"},
        {{"$H"}, "Only explicit tool-change commands may occur in leveled G-code"},
        {{"$KNIFE_REPL=#12345678901"}, "Only explicit tool-change commands may occur in leveled G-code"},
        {{"$KNIFE_REPL = #1"}, "Only explicit tool-change commands may occur in leveled G-code"},
        {{"G1 #1"}, "Unsupported G-code token"},
        {{"G1 X+-1"}, "Repeated G-code numeric sign"},
        {{"G1 X"}, "Invalid G-code number"},
        {{"G1 X1.2.3"}, "Invalid G-code number"},
        {{"G1 X1000000001"}, "Invalid G-code number"},
        {{"G1 X" + std::string(400, '9')}, "Invalid G-code number"},
        {{"T-1"}, "Invalid tool/line number"},
        {{"N1.5 G21"}, "Invalid tool/line number"},
        {{"F0"}, "Invalid repeated/nonpositive feed rate"},
        {{"F1 F2"}, "Invalid repeated/nonpositive feed rate"},
        {{"S-1"}, "Invalid repeated/negative spindle speed"},
        {{"G1 A5"}, "Unsupported axis/macro/parameter in leveling input"},
    };
    expect_refusals<std::invalid_argument>(cases, flat_map(2, 2, 10, 0), start_at(0, 0, 5));
}

TEST(LevelCompensation, RefusesOversizedInputAndOutput) {
    const LevelMap map = flat_map(2, 2, 10, 0);
    std::string many_words;
    // 33 words take just 66 bytes, so the byte limit is not what refuses this line. A repeated S
    // is an invalid_argument elsewhere, so the word count has to be noticed first.
    for (int i = 0; i < 33; ++i) many_words += "S1";
    expect_refusals<std::length_error>({{{std::string(4097, 'G')}, "G-code line exceeds 4096 bytes"},
                                        {{std::string(1 << 20, ' ')}, "G-code line exceeds 4096 bytes"},
                                        {{many_words}, "Too many G-code words"}},
                                       map, start_at(0, 0, 5));

    // Z 0 lies below the travel height, so these moves are cut into pieces of length 1. Two copied
    // lines plus three pieces make 5, over the limit of 4, and the message names the move. In the
    // second program three lines are already out when G21 and G90 of the last line add two more,
    // so it names the job.
    LevelingOptions limited = start_at(0, 0, 0);
    limited.max_output_lines = 4;
    limited.max_segment_length = 1;
    expect_refusals<std::length_error>(
        {{{"G21", "G90", "G1 X3"}, "Compensated move exceeds output-line limit"},
         {{"G21 G90", "G1 X1", "G1 X2", "G21 G90 G1 X3"}, "Compensated job exceeds output-line limit"}},
        map, limited);

    // A start far away needs an absurd number of pieces: refused before any work.
    expect_refusals<std::length_error>({{{"G21", "G90", "G1 X0 Z-1"}, "Compensated move exceeds output-line limit"}},
                                       map, start_at(1e300, 0, 0));
}

TEST(LevelCompensation, RefusesPointsOutsideTheMap) {
    expect_refusals<std::out_of_range>({{{"G21", "G90", "G1 Z-1"}, "Cutting coordinate lies outside the measured level map"}},
                                       flat_map(2, 2, 10, 0), start_at(-1, 0, 5));
}

// Heights and reference are finite, so map and options are both accepted. The overflow arises in
// the sum: -1 + big - (-big) exceeds the largest double.
TEST(LevelCompensation, RefusesNonFiniteResults) {
    const double big = std::numeric_limits<double>::max();
    LevelingOptions options = start_at(0, 0, 0);
    options.reference_z = -big;
    expect_refusals<std::invalid_argument>({{{"G21", "G90", "G1 Z-1"}, "Non-finite compensated coordinate"}},
                                           LevelMap(2, 2, 0, 0, 1, 1, {big, big, big, big}), options);
}

TEST(LevelCompensation, RefusesInvalidOptions) {
    const LevelMap map = flat_map(2, 2, 10, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each entry changes one field of the defaults, and the last check of this test shows the
    // defaults being accepted, so that field alone causes the refusal.
    std::vector<LevelingOptions> cases(8);
    cases[0].initial_x = nan;
    cases[1].reference_z = std::numeric_limits<double>::infinity();
    cases[2].travel_z = nan;
    cases[3].max_segment_length = -1;
    cases[4].max_segment_length = nan;
    cases[5].max_output_lines = 0;
    cases[6].max_output_lines = 10'000'001;
    cases[7].max_output_lines = 1;  // fewer than the two input lines
    for (const auto& options : cases) {
        try {
            compensate_linear_gcode({"G21", "G90"}, map, options);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid bounded leveling options");
        }
    }
    EXPECT_TRUE(compensate_linear_gcode({}, map, LevelingOptions{}).empty());
}

// The plain reading of the splitting rule: every inner grid line is tested
// for every move and the fractions are sorted. The compensation must produce
// exactly the same lines.
Lines literal_split(const LevelMap& map, const LevelingOptions& o, double x0, double y0, double z0, double x1,
                    double y1, double z1) {
    const double L = std::min({map.x_step(), map.y_step(), o.max_segment_length > 0 ? o.max_segment_length : 1e300});
    const double dx = x1 - x0, dy = y1 - y0;
    // A plunge has hypot 0 and would get no end point without the minimum of one piece.
    const double n = std::max(std::ceil(std::hypot(dx, dy) / L), 1.0);
    std::vector<double> t;
    for (double k = 1; k <= n; ++k) t.push_back(k / n);
    if (dx != 0) {
        for (std::uint64_t u = 1; u + 1 < map.cols(); ++u) {
            const double f = (map.min_x() + static_cast<double>(u) * map.x_step() - x0) / dx;
            if (f > 0 && f < 1) t.push_back(f);
        }
    }
    if (dy != 0) {
        for (std::uint64_t u = 1; u + 1 < map.rows(); ++u) {
            const double f = (map.min_y() + static_cast<double>(u) * map.y_step() - y0) / dy;
            if (f > 0 && f < 1) t.push_back(f);
        }
    }
    if (o.travel_z_enabled && z1 != z0) {
        const double f = (o.travel_z - z0) / (z1 - z0);
        if (f > 0 && f < 1) t.push_back(f);
    }
    std::sort(t.begin(), t.end());
    std::vector<double> kept;
    for (double f : t) {
        // Of two fractions closer than 1e-12 the smaller survives. This merges a grid line with a
        // piece end that rounding has moved slightly apart.
        if (kept.empty() || f - kept.back() > 1e-12) kept.push_back(f);
    }
    const auto fmt = [](double v) {
        if (std::fabs(v) < 5e-7) v = 0;
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.6f", v);
        return std::string(buffer);
    };
    Lines out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // The fraction 1 may have been dropped in favour of one just below it, and x0 + (x1 - x0)
        // need not equal x1 in floating point. Taking the target itself keeps the end exact and
        // stops map.height from refusing a point rounded across the border.
        const bool last = i + 1 == kept.size();
        const double x = last ? x1 : x0 + dx * kept[i];
        const double y = last ? y1 : y0 + dy * kept[i];
        double z = z0 + (z1 - z0) * kept[i];
        if (!o.travel_z_enabled || z < o.travel_z) z = z + map.height(x, y) - o.reference_z;
        out.push_back("G1 X" + fmt(x) + " Y" + fmt(y) + " Z" + fmt(z));
    }
    return out;
}

TEST(LevelCompensation, DirectGridCrossingsMatchTheExhaustiveSearch) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0, 1);
    // Awkward origin and steps so that fractions land on rounding edges.
    const std::uint64_t rows = 37, cols = 53;
    std::vector<double> heights(rows * cols);
    for (auto& h : heights) h = unit(rng) - 0.5;
    const LevelMap map(rows, cols, -3.3, 1.7, 0.3, 0.7, heights);
    LevelingOptions options;
    options.reference_z = 0.1;
    int checked = 0;
    for (int i = 0; i < 3000; ++i) {
        // lo tells the axes apart: X starts at -3.3 and takes the step 0.3, Y starts at 1.7 and
        // takes 0.7. A new origin or step for the map has to be repeated here.
        const auto coord = [&](double lo, double hi) {
            // Every third point lies exactly on a grid line.
            if (i % 3 == 0) {
                const auto steps = static_cast<int>(unit(rng) * ((hi - lo) / (lo < 0 ? 0.3 : 0.7)));
                return lo + steps * (lo < 0 ? 0.3 : 0.7);
            }
            return lo + unit(rng) * (hi - lo);
        };
        // Coordinates go through their printed form, as a program's words do.
        const auto word = [](double v) {
            char text[64];
            std::snprintf(text, sizeof text, "%.25f", v);
            return std::string(text);
        };
        const double x0 = coord(map.min_x(), map.x_max()), y0 = coord(map.min_y(), map.y_max());
        // Reusing a start coordinate reaches the dx == 0 and dy == 0 branches; when i is a
        // multiple of 77 both hold and the move is vertical.
        const std::string tx = word(i % 7 == 0 ? x0 : coord(map.min_x(), map.x_max()));
        const std::string ty = word(i % 11 == 0 ? y0 : coord(map.min_y(), map.y_max()));
        const std::string tz = word(unit(rng) * 8 - 4);
        const double x1 = std::strtod(tx.c_str(), nullptr), y1 = std::strtod(ty.c_str(), nullptr);
        const double z0 = unit(rng) * 8 - 4, z1 = std::strtod(tz.c_str(), nullptr);
        options.initial_x = x0;
        options.initial_y = y0;
        options.initial_z = z0;
        options.max_segment_length = i % 2 ? 0 : 0.05 + unit(rng);
        const std::string move = "G1 X" + tx + " Y" + ty + " Z" + tz;
        Lines program = compensate_linear_gcode({"G21", "G90", move}, map, options);
        // G21 and G90 come back as two lines that literal_split does not produce. Moves with both
        // ends at or above the travel height are skipped next, since they are copied and not
        // split.
        program.erase(program.begin(), program.begin() + 2);
        // The command line's words round-trip, so the reference sees the same target.
        if (options.travel_z_enabled && z0 >= options.travel_z && z1 >= options.travel_z) continue;
        ASSERT_EQ(program, literal_split(map, options, x0, y0, z0, x1, y1, z1)) << move << " from " << x0 << "," << y0;
        ++checked;
    }
    // Z is drawn from -4 to 4, so about one move in 64 has both ends at 3 or above and is skipped.
    // The bound catches a change that leaves the loop little to compare.
    EXPECT_GT(checked, 2000);
}

}  // namespace
