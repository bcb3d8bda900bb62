/*
 * Checks how a stopped job is turned into a program that continues it. boundary() records the
 * stop, context_at() describes the machine as found later, and make_resume_program() combines both
 * with the job lines: approach moves, recorded modal state, descent, then the lines not yet run.
 * safe_restore_commands() yields the approach part by itself, so the table of context checks and
 * the number format test call it directly. Refusals are told apart by their exact message, which
 * also shows which check comes first.
 */
#include "checkpoint/resume_program.hpp"

#include "checkpoint/checkpoint_boundary.hpp"
#include "checkpoint/checkpoint_record_file.hpp"
#include "checkpoint/record_fixtures.hpp"
#include "base/fingerprint.hpp"
#include "support/scoped_locale.hpp"
#include "support/temp_dir.hpp"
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
using palvorin::driver::make_resume_program;
using palvorin::driver::RestoreContext;
using palvorin::driver::safe_restore_commands;
using palvorin::test::thrown_message;

namespace {

using Program = std::vector<std::string>;

// boundary() stops after three lines, so "G1 X30" and "G1 Y40" remain. Neither names Z or a feed:
// they cut correctly only if the position, F1200 and modal state are restored before them.
const Program kJob = {"G0 X0 Y0", "G1 X10 Y20 F1200", "G1 Z-1", "G1 X30", "G1 Y40"};
const std::string kReport = "[GC:G1 G54 G17 G21 G90 G94 M3 M8 T2 F1200 S12000]";
const std::string kMismatch = "Explicit checkpoint restore context is incomplete or mismatched";

// Stopped after line 3 at work (10, 20, -1), G54 offset (-100, -100, -5).
Checkpoint boundary(const std::string& report = kReport, std::array<double, 3> work = {10, 20, -1}) {
    // Machine position is work position plus offset: (10, 20, -1) becomes (-90, -80, -6).
    const std::array<double, 3> machine{work[0] - 100, work[1] - 100, work[2] - 5};
    return checkpoint_from_boundary(kJob, 3, "router-7", work, machine, report, {12.5}, std::nullopt);
}

// The machine as found at resume time: same frame, tool lifted to `z`.
RestoreContext context_at(double z, const Checkpoint& c = boundary()) {
    // The tool stands elsewhere than at the stop, yet machine minus work is still (-100, -100,
    // -5). That difference is what must agree with the checkpoint, not the position. From c just
    // the tool is taken, so a test with another work system has to set frame itself.
    RestoreContext x;
    x.job = fingerprint_job(exact_job_bytes(kJob));
    x.device = "router-7";
    x.frame = "G54";
    x.work = {0, 0, z};
    x.machine = {-100, -100, z - 5};
    x.aux = {12.5};
    x.tool = c.tool;
    x.coordinates_verified = true;
    x.operator_confirmed = true;
    x.idle_verified = true;
    return x;
}

TEST(ResumeProgram, RestoresModalStateAndDescendsUnderControl) {
    const Program program = make_resume_program(boundary(), kJob, context_at(5), 5);
    // The XY travel comes first, at the present height, and the descent comes after spindle and
    // coolant are on. M9 precedes M8 so that coolant starts from a known off state. The bare G1
    // puts back the recorded motion mode for remaining lines that might carry coordinates alone.
    const Program expected = {"G21",   "G90",           "G0 X10.000000 Y20.000000",
                              "G54",   "G17 G94",       "F1200.000000",
                              "S12000.000000",          "M3",
                              "M9",    "M8",            "G1 Z-1.000000 F1200.000000",
                              "G1",    "G1 X30",        "G1 Y40"};
    EXPECT_EQ(program, expected);

    // A tool lower than the safe height is lifted before any XY travel.
    const Program lifted = make_resume_program(boundary(), kJob, context_at(-3), 5);
    // Stops the test here if the list is too short, because the next lines index into it.
    ASSERT_GE(lifted.size(), 4u);
    EXPECT_EQ(lifted[2], "G0 Z5.000000");
    EXPECT_EQ(lifted[3], "G0 X10.000000 Y20.000000");

    // Within 0.01 below the safe height counts as there already.
    const Program near = make_resume_program(boundary(), kJob, context_at(4.995), 5);
    EXPECT_EQ(near[2], "G0 X10.000000 Y20.000000");

    // Travel never goes below the tool's present height.
    const Program high = make_resume_program(boundary(), kJob, context_at(30), 5);
    // At Z30 with a safe height of 5 no Z move is written before the travel; the whole way down is
    // left to the controlled G1 at index 10.
    EXPECT_EQ(high[2], "G0 X10.000000 Y20.000000");
    EXPECT_EQ(high[10], "G1 Z-1.000000 F1200.000000");
}

TEST(ResumeProgram, WritesSpindleCoolantAndFeedAsRecorded) {
    // Stopped above the work with everything off and no feed: no descent, no F.
    const Checkpoint idle = boundary("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", {10, 20, 8});
    // The tool is at Z1 and the safe height is 2, but the stop was at Z8, so the lift goes to the
    // highest of these, 8. That is already the recorded height, which is why no descent follows.
    RestoreContext x = context_at(1, idle);
    x.tool.reset();  // tool 0 without a magazine needs no confirmation
    const Program program = make_resume_program(idle, kJob, x, 2);
    const Program expected = {"G21", "G90", "G0 Z8.000000", "G0 X10.000000 Y20.000000", "G54", "G17 G94",
                              "S0.000000", "M5", "M9", "G0", "G1 X30", "G1 Y40"};
    EXPECT_EQ(program, expected);

    // The report lists M8 before M7, while the program writes M7 first, after the clearing M9.
    const Checkpoint ccw = boundary("[GC:G1 G55 G17 G21 G90 G94 M4 M8 M7 T2 F300.25 S9000]");
    RestoreContext y = context_at(5, ccw);
    // context_at() fills in G54; without this line the context would be refused as mismatched.
    y.frame = "G55";
    const Program both = make_resume_program(ccw, kJob, y, 5);
    // Skips G21, G90 and the XY move, and ends with the descent, before the motion word and the
    // remaining job lines.
    const Program modal(both.begin() + 3, both.begin() + 12);
    const Program expected_modal = {"G55", "G17 G94", "F300.250000", "S9000.000000", "M4", "M9", "M7", "M8",
                                    "G1 Z-1.000000 F300.250000"};
    EXPECT_EQ(modal, expected_modal);
}

TEST(ResumeProgram, RefusesARestartItCannotDoSafely) {
    // The stop at Z-1 lies below the safe height of 5, so a descent is needed and F0 cannot serve.
    // The idle case above passes with F0 because it has no descent.
    const Checkpoint no_feed = boundary("[GC:G1 G54 G17 G21 G90 G94 M5 M9 T2 F0 S0]");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { make_resume_program(no_feed, kJob, context_at(5), 5); }),
              "Recorded positive feed is required for controlled checkpoint descent");
    // F100 satisfies the feed check, which leaves S0 with a running spindle as the reason. S0
    // together with M5 is accepted above.
    const Checkpoint no_speed = boundary("[GC:G1 G54 G17 G21 G90 G94 M3 M9 T2 F100 S0]");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { make_resume_program(no_speed, kJob, context_at(5), 5); }),
              "Recorded positive spindle speed is required for restart");
    Checkpoint invalid = boundary();
    invalid.stable = false;
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { make_resume_program(invalid, kJob, context_at(5), 5); }),
              "Invalid checkpoint or missing drained stable-Idle boundary");
}

// The context keeps the fingerprint of kJob throughout, so the refusals come from comparing the
// checkpoint with the lines passed in. The edited line is one that has not run yet, and it counts
// all the same. A total of 4 still exceeds the three lines done, so a plain range check would not
// notice it.
TEST(ResumeProgram, AChangedJobIsRefused) {
    const std::string changed = "Prepared resume job no longer matches saved checkpoint";
    Program edited = kJob;
    edited[4] = "G1 Y41";
    Program longer = kJob;
    longer.push_back("M2");
    Checkpoint magazine_flag = boundary();
    magazine_flag.confirm_tool = true;
    Checkpoint shorter_total = boundary();
    shorter_total.total = 4;

    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { make_resume_program(boundary(), edited, context_at(5), 5); }),
              changed);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { make_resume_program(boundary(), longer, context_at(5), 5); }),
              changed);
    EXPECT_EQ(
        thrown_message<std::invalid_argument>([&] { make_resume_program(magazine_flag, kJob, context_at(5), 5); }),
        changed);
    EXPECT_EQ(
        thrown_message<std::invalid_argument>([&] { make_resume_program(shorter_total, kJob, context_at(5), 5); }),
        changed);
    Program tabbed = kJob;
    // A tab breaks the normalized form, which is reported with its own message instead of as a
    // changed job.
    tabbed[0] = "G0\tX0 Y0";
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { make_resume_program(boundary(), tabbed, context_at(5), 5); }),
              "Checkpoint job must contain normalized nonempty ASCII command lines");
}

// Table test: each row changes an otherwise accepted set of inputs, and the first row proves that
// the unchanged set passes. A machine value of 2e9 would also shift the frame, yet the general
// mismatch is expected, so the range check has to run before the frame comparison.
TEST(ResumeProgram, TheRestoreContextMustBeCompleteAndMatch) {
    // Comparisons with NaN are false, so a test such as "difference > tolerance" would let it
    // through; the NaN rows guard against that.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(RestoreContext&, Checkpoint&, double& safe_z, double& tolerance)> change;
        std::string message;  // empty: accepted
    };
    const std::string frame = "Machine/work frame changed since checkpoint; restore is forbidden";
    const std::string aux = "Auxiliary machine axis changed since checkpoint; restore is forbidden";
    const std::vector<Case> cases = {
        {"as found", [](auto&, auto&, auto&, auto&) {}, ""},
        {"coordinates not verified", [](RestoreContext& x, auto&, auto&, auto&) { x.coordinates_verified = false; },
         kMismatch},
        {"not confirmed", [](RestoreContext& x, auto&, auto&, auto&) { x.operator_confirmed = false; }, kMismatch},
        {"idle not verified", [](RestoreContext& x, auto&, auto&, auto&) { x.idle_verified = false; }, kMismatch},
        {"other job", [](RestoreContext& x, auto&, auto&, auto&) { x.job = fingerprint_job("G0\n"); }, kMismatch},
        {"other device", [](RestoreContext& x, auto&, auto&, auto&) { x.device = "router-8"; }, kMismatch},
        {"other frame", [](RestoreContext& x, auto&, auto&, auto&) { x.frame = "G55"; }, kMismatch},
        {"aux count", [](RestoreContext& x, auto&, auto&, auto&) { x.aux.clear(); }, kMismatch},
        {"tool unknown", [](RestoreContext& x, auto&, auto&, auto&) { x.tool.reset(); }, kMismatch},
        {"other tool", [](RestoreContext& x, auto&, auto&, auto&) { x.tool = 3; }, kMismatch},
        {"NaN work", [nan](RestoreContext& x, auto&, auto&, auto&) { x.work[0] = nan; }, kMismatch},
        {"machine beyond 1e9", [](RestoreContext& x, auto&, auto&, auto&) { x.machine[1] = 2e9; }, kMismatch},
        {"infinite safe height", [](auto&, auto&, double& s, auto&) { s = INFINITY; }, kMismatch},
        {"zero tolerance", [](auto&, auto&, auto&, double& t) { t = 0; }, kMismatch},
        {"NaN tolerance", [nan](auto&, auto&, auto&, double& t) { t = nan; }, kMismatch},
        {"nothing left to run", [](auto&, Checkpoint& c, auto&, auto&) { c.next = c.total; }, kMismatch},
        {"frame moved 0.02", [](RestoreContext& x, auto&, auto&, auto&) { x.machine[1] += 0.02; }, frame},
        {"frame moved 0.005", [](RestoreContext& x, auto&, auto&, auto&) { x.machine[1] += 0.005; }, ""},
        {"aux moved 0.02", [](RestoreContext& x, auto&, auto&, auto&) { x.aux[0] += 0.02; }, aux},
        {"aux moved 0.005", [](RestoreContext& x, auto&, auto&, auto&) { x.aux[0] -= 0.005; }, ""},
        {"aux NaN", [nan](RestoreContext& x, auto&, auto&, auto&) { x.aux[0] = nan; }, aux},
    };
    for (const auto& k : cases) {
        // Built anew for each row, so that one change cannot leak into the next.
        Checkpoint c = boundary();
        RestoreContext x = context_at(5);
        double safe_z = 5;
        // Rows that move an axis by 0.02 exceed this and those with 0.005 stay within it.
        double tolerance = 0.01;
        k.change(x, c, safe_z, tolerance);
        const auto run = [&] { return safe_restore_commands(c, x, safe_z, tolerance); };
        if (k.message.empty()) {
            EXPECT_EQ(run(), (Program{"G21", "G90", "G0 X10.000000 Y20.000000"})) << k.name;
        } else {
            EXPECT_EQ(thrown_message<std::invalid_argument>(run), k.message) << k.name;
        }
    }
}

TEST(ResumeProgram, NumbersAreFixedSixDecimalsInAnyLocale) {
    const palvorin::test::ScopedLocale german("de_DE.utf8");
    if (!german.active()) GTEST_SKIP() << "no decimal-comma locale installed";
    // Six decimals turn -0.0000001 into zero and 1234.5678906 into 1234.567891. Output that
    // followed the locale would put a comma in the number, which is not a G-code decimal point.
    const Checkpoint c = boundary(kReport, {-0.0000001, 1234.5678906, -1});
    RestoreContext x = context_at(5);
    const Program restore = safe_restore_commands(c, x, 5, 0.01);
    // A value that rounds to zero carries no sign.
    EXPECT_EQ(restore.back(), "G0 X0.000000 Y1234.567891");
}

// Compares the resulting programs, so whatever the resume needs from the checkpoint must survive
// saving and loading.
TEST(ResumeProgram, ASavedRecordResumesTheSameJob) {
    palvorin::test::TempDir dir;
    const auto path = dir / "job.checkpoint";
    palvorin::driver::save_checkpoint(path, boundary());
    const Checkpoint loaded = palvorin::driver::load_checkpoint(path);
    EXPECT_EQ(make_resume_program(loaded, kJob, context_at(5), 5),
              make_resume_program(boundary(), kJob, context_at(5), 5));
}

}  // namespace
