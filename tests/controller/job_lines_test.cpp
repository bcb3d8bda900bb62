// The compact job-line store: each accessor answers what the line's
// GCodeCommand record holds.

#include "controller/job_lines.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace {

// Appends in the given order, so the position of a text in the list is its line index in the
// store.
JobLines LinesOf(const std::vector<std::string>& texts) {
    JobLines lines;
    for (const std::string& text : texts) lines.Append(text);
    return lines;
}

// Indexes count from 0 but the number in a record counts from 1, so index 0 reads back as number
// 1. The empty text is kept as a line of its own; skipping it would shift the numbers of the lines
// after it.
TEST(JobLines, FreshLinesArePendingWithoutResponseOrSeconds) {
    const JobLines lines = LinesOf({"G21", "", "G1 X10 Y5 F300"});
    ASSERT_EQ(lines.size(), 3u);
    const std::vector<GCodeCommand> commands = lines.Commands();
    const std::vector<std::string> texts = {"G21", "", "G1 X10 Y5 F300"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(commands[i].number, static_cast<int>(i) + 1);
        EXPECT_EQ(commands[i].text, texts[i]);
        EXPECT_EQ(commands[i].state, "Pending");
        EXPECT_EQ(commands[i].response, "");
        EXPECT_EQ(commands[i].cumulative_seconds, 0.0);
    }
    // With no failed line FirstError returns the line count, one past the last index, so compare
    // it with size() before using it as an index.
    EXPECT_EQ(lines.FirstError(), 3u) << "no line failed";
    EXPECT_TRUE(JobLines().Commands().empty());
}

TEST(JobLines, StatesAndResponsesReadBackAsTheyWereSet) {
    struct Case {
        JobLineState state;
        const char* state_text;
        std::string response;
    };
    // The responses cover a plain "ok", errors, free text and several lines. "ok\n" must keep its
    // line break and not be taken for "ok".
    const std::vector<Case> cases = {
        {JobLineState::Pending, "Pending", ""},
        {JobLineState::Sent, "Sent", ""},
        {JobLineState::Processed, "Processed", "ok"},
        {JobLineState::Processed, "Processed", "[MSG:Pgm End]\nok"},
        {JobLineState::Error, "Error", "error:20"},
        {JobLineState::Error, "Error", "Command exceeds the 127-byte send window."},
        {JobLineState::Processed, "Processed", "ok\n"},
    };
    JobLines lines;
    for (std::size_t i = 0; i < cases.size(); ++i) lines.Append("G0 X" + std::to_string(i));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        lines.SetState(i, cases[i].state);
        lines.SetResponse(i, cases[i].response);
    }
    // Reading starts only after each line has been set, so a response that spilled over into a
    // neighbour's would show here.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const GCodeCommand command = lines.Command(i);
        EXPECT_EQ(command.state, cases[i].state_text) << i;
        EXPECT_EQ(command.response, cases[i].response) << i;
        EXPECT_EQ(command.text, "G0 X" + std::to_string(i)) << "the text is untouched by state changes";
    }
}

// Alternates between long, short and empty responses on one line. Nothing of an earlier one may
// remain, and setting an empty one clears it.
TEST(JobLines, ResponsesReplaceEachOther) {
    JobLines lines = LinesOf({"G0 X1"});
    lines.SetResponse(0, "[MSG:a]\nerror:2");
    lines.SetResponse(0, "ok");
    EXPECT_EQ(lines.Response(0), "ok");
    lines.SetResponse(0, "error:9");
    EXPECT_EQ(lines.Response(0), "error:9");
    lines.SetResponse(0, "");
    EXPECT_EQ(lines.Response(0), "");
    lines.SetResponse(0, "[MSG:b]\nok");
    EXPECT_EQ(lines.Response(0), "[MSG:b]\nok");
}

TEST(JobLines, ResetAndStartAtALine) {
    JobLines lines = LinesOf({"G0 X1", "G0 X2", "G0 X3", "G0 X4"});
    for (std::size_t i = 0; i < 4; ++i) {
        lines.SetState(i, JobLineState::Processed);
        lines.SetResponse(i, i == 1 ? "[MSG:x]\nok" : "ok");
    }
    // Puts a failed line into the store before the reset, so that FirstError returning 4, the line
    // count, shows that the reset forgets it.
    lines.SetState(3, JobLineState::Error);
    lines.ResetAll();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines.State(i), JobLineState::Pending);
        EXPECT_EQ(lines.Response(i), "");
    }
    EXPECT_EQ(lines.FirstError(), 4u);
    lines.MarkProcessedBefore(2);
    EXPECT_EQ(lines.Command(0).state, "Processed");
    EXPECT_EQ(lines.Command(1).state, "Processed");
    EXPECT_EQ(lines.Command(2).state, "Pending");
    EXPECT_EQ(lines.Command(1).response, "");
}

// The lowest failed index counts, not the latest failure: after 4 fails, a failure at 1 takes
// over. Once 1 is no longer failed the answer must return to 4, and with no failure left it is 6,
// the line count.
TEST(JobLines, FirstErrorFollowsTheStates) {
    JobLines lines = LinesOf({"a", "b", "c", "d", "e", "f"});
    lines.SetState(4, JobLineState::Error);
    EXPECT_EQ(lines.FirstError(), 4u);
    lines.SetState(1, JobLineState::Error);
    EXPECT_EQ(lines.FirstError(), 1u);
    lines.SetState(1, JobLineState::Processed);
    EXPECT_EQ(lines.FirstError(), 4u) << "the next failed line takes its place";
    lines.SetState(4, JobLineState::Pending);
    EXPECT_EQ(lines.FirstError(), 6u);
}

TEST(JobLines, CumulativeSecondsOnceAllocated) {
    JobLines lines = LinesOf({"G0 X1", "G0 X2"});
    // Reading is allowed before AllocateSeconds and gives 0. The test allocates before it sets
    // values.
    EXPECT_EQ(lines.CumulativeSeconds(1), 0.0);
    lines.AllocateSeconds();
    lines.SetCumulativeSeconds(0, 0.25);
    lines.SetCumulativeSeconds(1, 1.5);
    EXPECT_EQ(lines.Command(0).cumulative_seconds, 0.25);
    EXPECT_EQ(lines.Command(1).cumulative_seconds, 1.5);
}

// A store that may not grow beyond its limit fails as an allocation would.
TEST(JobLines, GrowingBeyondTheMemoryLimitFailsAsAnAllocation) {
    JobLines lines(64 * 1024);
    // Asks for 1 MiB against a limit of 64 KiB. The failed request must leave the store usable, as
    // the appends below go on with the same object.
    EXPECT_THROW(lines.ReserveText(1024 * 1024), std::bad_alloc);
    const std::string text(100, 'X');
    // 10000 texts of 100 bytes are 1,000,000 bytes against a limit of 65,536, so an append has to
    // fail well before the loop ends.
    EXPECT_THROW(
        {
            for (int i = 0; i < 10000; ++i) lines.Append(text);
        },
        std::bad_alloc);
    EXPECT_LE(lines.ReservedBytes(), 64u * 1024u);
    EXPECT_GT(lines.size(), 0u) << "lines before the limit were kept";
    // The append that failed must not leave a half-added line: each index below size() still has
    // to return its complete text.
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines.Text(i), text);
}

}  // namespace
