/*
 * Checks how a Checkpoint is built from prepared job lines, the index of the next line, positions,
 * a controller's [GC:] report of its modal state and an optional confirmed tool. The first test
 * follows good input into the fields of the record; the others change one input at a time and
 * expect an exception. Messages are compared in full, so their wording is part of what is tested.
 * The inputs pass several stages, job lines, report words, tool and finished record, and each
 * stage has its own messages.
 */
#include "checkpoint/checkpoint_boundary.hpp"

#include "checkpoint/record_fixtures.hpp"
#include "base/fingerprint.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using palvorin::driver::Checkpoint;
using palvorin::driver::checkpoint_from_boundary;
using palvorin::driver::exact_job_bytes;
using palvorin::driver::fingerprint_job;
using palvorin::test::thrown_message;

namespace {

// Five lines, so 5 is the largest index accepted as a boundary and 6 is refused.
const std::vector<std::string> kJob = {"G0 X0 Y0", "G1 X10 Y20 F1200", "G1 Z-1", "G1 X30", "G1 Y40"};
// A running state: spindle clockwise, flood coolant on, tool 2. The values differ from zero so
// that a field left unset shows up.
const std::string kReport = "[GC:G1 G54 G17 G21 G90 G94 M3 M8 T2 F1200 S12000]";
// A complete report with spindle and coolant off. Many of the refused reports further down are
// this one with a single word changed, added or left out.
const std::string kIdleReport = "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]";

// Keeps device, index, positions and auxiliary value fixed, so that a test varies only the report,
// the job or the tool.
Checkpoint capture(const std::string& report, const std::vector<std::string>& lines = kJob,
                   std::optional<int> tool = std::nullopt) {
    return checkpoint_from_boundary(lines, 3, "router-7", {10, 20, -1}, {-90, -80, -6}, report, {12.5}, tool);
}

TEST(CheckpointBoundary, RecordsTheJobPositionsAndModalState) {
    const Checkpoint c = capture(kReport);
    // The fingerprint covers the lines joined with a newline after each one, the last included;
    // without that final newline it would differ.
    EXPECT_EQ(c.job, fingerprint_job("G0 X0 Y0\nG1 X10 Y20 F1200\nG1 Z-1\nG1 X30\nG1 Y40\n"));
    EXPECT_EQ(c.device, "router-7");
    EXPECT_EQ(c.next, 3u);
    EXPECT_EQ(c.total, 5u);
    EXPECT_EQ(c.work, (std::array<double, 3>{10, 20, -1}));
    EXPECT_EQ(c.machine, (std::array<double, 3>{-90, -80, -6}));
    // Machine position minus work position, axis by axis: -90 - 10 = -100, -80 - 20 = -100 and -6
    // - (-1) = -5.
    EXPECT_EQ(c.offset, (std::array<double, 3>{-100, -100, -5}));
    EXPECT_EQ(c.aux, std::vector<double>{12.5});
    EXPECT_EQ(c.frame, "G54");
    EXPECT_EQ(c.motion, "G1");
    EXPECT_EQ(c.feed, 1200);
    EXPECT_EQ(c.speed, 12000);
    EXPECT_EQ(c.tool, 2);
    EXPECT_TRUE(c.spindle);
    EXPECT_TRUE(c.clockwise);
    EXPECT_TRUE(c.coolant);
    EXPECT_FALSE(c.mist);
    EXPECT_FALSE(c.confirm_tool);
    EXPECT_TRUE(c.stable);

    const Checkpoint idle = capture(kIdleReport);
    EXPECT_EQ(idle.motion, "G0");
    EXPECT_FALSE(idle.spindle);
    // M5 leaves clockwise at true, so the direction says nothing about whether the spindle turns;
    // read it together with spindle.
    EXPECT_TRUE(idle.clockwise);
    EXPECT_FALSE(idle.coolant);
    EXPECT_FALSE(idle.mist);
    EXPECT_EQ(idle.tool, 0);
    EXPECT_EQ(idle.feed, 0);
    EXPECT_EQ(idle.speed, 0);

    // Spellings that are also accepted: a tab and a blank around the words, a leading zero in G01
    // and an explicit plus. M7 and M8 may stand together and set mist and coolant both, whereas M9
    // with either of them is refused below.
    const Checkpoint other = capture("[GC:\tG01 G59 G17 G21 G90 G94 M4 M7 M8 T7 F+100.5 S+0 ]");
    EXPECT_EQ(other.motion, "G1");
    EXPECT_EQ(other.frame, "G59");
    EXPECT_TRUE(other.spindle);
    EXPECT_FALSE(other.clockwise);
    EXPECT_TRUE(other.mist);
    EXPECT_TRUE(other.coolant);
    EXPECT_EQ(other.tool, 7);
    EXPECT_EQ(other.feed, 100.5);
}

// A report is taken only if each modal group appears once, with a mode the checkpoint supports.
// Modes such as G20 or G91 are refused although they are well formed.
TEST(CheckpointBoundary, RefusesReportsItCannotRestoreFrom) {
    struct Case {
        std::string report;
        std::string message;
    };
    const std::string incomplete = "GC snapshot is incomplete or has incompatible coolant modes";
    const std::string unsupported_g = "Checkpoint does not support this GC coordinate/motion/feed mode";
    const std::string duplicate = "Duplicate GC modal group/parameter";
    const std::string not_one = "Expected one fresh complete [GC:] report";
    const std::string number = "Malformed finite GC modal number";
    // Which message appears shows how far a report got. Two reports on one line still start with
    // "[GC:" and end with "]", so they pass as one report and then fail on the joined word
    // "S0][GC:G0" as a bad number. "[GC: ]" is a report without words and thus incomplete, but the
    // same with 4092 blanks is 4097 bytes long and is not taken as a report at all. "F1e10" shows
    // that exponents are not accepted.
    const std::vector<Case> cases = {
        {"[GC:G0 G54 G17 G20 G90 G94 M5 M9 T0 F0 S0]", unsupported_g},
        {"[GC:G0 G54 G17 G21 G91 G94 M5 M9 T0 F0 S0]", unsupported_g},
        {"[GC:G0 G54 G18 G21 G90 G94 M5 M9 T0 F0 S0]", unsupported_g},
        {"[GC:G0 G54 G17 G21 G90 G93 M5 M9 T0 F0 S0]", unsupported_g},
        {"[GC:G2 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", unsupported_g},
        {"[GC:G0 G54.1 G17 G21 G90 G94 M5 M9 T0 F0 S0]", unsupported_g},
        {"[GC:G38.2 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", unsupported_g},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 F0 S0]", incomplete},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 T0 F0 S0]", incomplete},
        {"[GC:G0 G17 G21 G90 G94 M5 M9 T0 F0 S0]", incomplete},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M8 M9 T0 F0 S0]", incomplete},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M7 M9 T0 F0 S0]", incomplete},
        {"[GC: ]", incomplete},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F+-100 S0]", "Repeated GC numeric sign"},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F-100 S0]", "Negative GC feed rate"},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S-1]", "Negative GC spindle speed"},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T1.5 F0 S0]", "Invalid GC tool index"},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T-1 F0 S0]", "Invalid GC tool index"},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T1000001 F0 S0]", "Invalid GC tool index"},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0 X5]", "Unknown GC modal word"},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F S0]", "Malformed GC modal word"},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F+ S0]", number},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 Fabc S0]", number},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F1e10 S0]", number},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0][GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", number},
        {"[GC:G0 G54 G17 G21 G90 G94 M6 M9 T0 F0 S0]", "Unsupported M mode in GC snapshot"},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 F1 S0]", duplicate},
        {"[GC:G0 G1 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", duplicate},
        {"[GC:G0 G54 G55 G17 G21 G90 G94 M5 M9 T0 F0 S0]", duplicate},
        {"[GC:G0 G54 G17 G21 G21 G90 G94 M5 M9 T0 F0 S0]", duplicate},
        {"[GC:G0 G54 G17 G21 G90 G94 M3 M5 M9 T0 F0 S0]", duplicate},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M8 M8 T0 F0 S0]", duplicate},
        {kIdleReport + "\n", not_one},
        {kIdleReport + "\n" + kIdleReport, not_one},
        {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0", not_one},
        {"GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", not_one},
        {std::string("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0\0 F0 S0]", 44), not_one},
        {"[GC:]", not_one},
        {"[GC:" + std::string(4092, ' ') + "]", not_one},
        {"", not_one},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { capture(k.report); }), k.message) << k.report;
    }

    // 33 words are too many. The repeated F1 would also be a duplicate, so the expected message
    // shows that the count is tested first; it comes as a length_error, not an invalid_argument.
    std::string many = "[GC:";
    for (int i = 0; i < 33; ++i) many += "F1 ";
    many += "]";
    EXPECT_EQ(thrown_message<std::length_error>([&] { capture(many); }), "Too many GC modal words");
}

TEST(CheckpointBoundary, JobLinesMustBeNormalizedAscii) {
    const std::string bad_line = "Checkpoint job must contain normalized nonempty ASCII command lines";
    // Each job has one flawed line: empty, with a control character, too long at 4097 bytes, or
    // with a byte outside printable ASCII. The last one is a two-byte UTF-8 letter, refused even
    // inside a comment.
    const std::vector<std::vector<std::string>> bad_jobs = {
        {"G0 X0", ""},           {"G0\tX0"},
        {"G0 X0\r"},             {"G0 X0\n"},
        {std::string(4097, 'G')}, {"G0 X0 (\x7f)"},
        {"G0 X0 (\xc3\xa9)"},
    };
    // Both entry points must refuse alike, or a job could be fingerprinted that cannot be saved.
    for (const auto& job : bad_jobs) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { exact_job_bytes(job); }), bad_line) << job.back();
        EXPECT_EQ(thrown_message<std::invalid_argument>(
                      [&] { checkpoint_from_boundary(job, 0, "d", {}, {}, kIdleReport, {}, {}); }),
                  bad_line);
    }
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { exact_job_bytes({}); }),
              "Checkpoint job command count is invalid");
    // 4096 bytes is the longest line accepted, one less than the refused line above.
    const std::string longest(4096, 'G');
    EXPECT_EQ(exact_job_bytes({longest, "M2"}), longest + "\nM2\n");

    EXPECT_EQ(
        thrown_message<std::out_of_range>([] { checkpoint_from_boundary(kJob, 6, "d", {}, {}, kIdleReport, {}, {}); }),
        "Checkpoint line lies beyond prepared job");
    // An index equal to the number of lines stands for a job with nothing left to run, and is
    // valid.
    EXPECT_EQ(checkpoint_from_boundary(kJob, 5, "d", {}, {}, kIdleReport, {}, {}).next, 5u);
}

TEST(CheckpointBoundary, ToolMagazineJobsNeedTheConfirmedTool) {
    // The "$KNIFE" at the start of the first line is what makes the caller's confirmed tool
    // compulsory.
    const std::vector<std::string> magazine = {"$KNIFE_REPL=#5", "G0 X0", "G1 X1 F100"};
    const std::string unconfirmed =
        "Custom KNIFE jobs require actual current-tool confirmation; GC T alone is insufficient";
    const Checkpoint c = capture(kReport, magazine, 5);
    EXPECT_TRUE(c.confirm_tool);
    EXPECT_EQ(c.tool, 5);  // replaces the reported T2
    // No tool, a negative one and one above the range get the same message: the reported T2 is not
    // used in their place.
    for (const std::optional<int> tool : {std::optional<int>{}, std::optional<int>{-1}, std::optional<int>{1000001}}) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { capture(kReport, magazine, tool); }), unconfirmed);
    }

    // Only an exact "$KNIFE" at the start of a line makes a magazine job.
    EXPECT_FALSE(capture(kReport, {"$knife_repl=#5", "G0 X0 ($KNIFE)", "G1 X1 F100"}).confirm_tool);
    // For an ordinary job a confirmed tool is optional, but if given it must equal the reported
    // one: 2 agrees with T2, 3 does not.
    EXPECT_EQ(capture(kReport, kJob, 2).tool, 2);
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { capture(kReport, kJob, 3); }),
              "Confirmed tool differs from fresh firmware GC tool");
}

// Positions, device and auxiliary values are not judged one by one with messages of their own.
// They meet a check of the finished record, so the five cases share one message.
TEST(CheckpointBoundary, TheRecordIsValidatedBeforeItIsReturned) {
    const std::string invalid = "Invalid checkpoint or missing drained stable-Idle boundary";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In order: an empty device, one of 129 characters, a coordinate that is not a number,
    // positions that make an offset of 6e8 - (-6e8) = 1.2e9, and four auxiliary values.
    const std::vector<std::function<Checkpoint()>> cases = {
        [] { return checkpoint_from_boundary(kJob, 1, "", {}, {}, kReport, {}, {}); },
        [] { return checkpoint_from_boundary(kJob, 1, std::string(129, 'd'), {}, {}, kReport, {}, {}); },
        [nan] { return checkpoint_from_boundary(kJob, 1, "d", {nan, 0, 0}, {}, kReport, {}, {}); },
        [] { return checkpoint_from_boundary(kJob, 1, "d", {-6e8, 0, 0}, {6e8, 0, 0}, kReport, {}, {}); },
        [] { return checkpoint_from_boundary(kJob, 1, "d", {}, {}, kReport, {1, 2, 3, 4}, {}); },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(thrown_message<std::invalid_argument>(cases[i]), invalid) << "case " << i;
    }
}

}  // namespace
