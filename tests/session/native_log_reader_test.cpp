#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/i18n.hpp"
#include "session/native_log_reader.hpp"

namespace palvorin::driver {
namespace {

struct Event {
    std::string kind;
    std::string text;
    int value;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << "{" << event.kind << ", " << event.text << ", " << event.value << "}";
}

// Feeds log rows, as the controller core writes them, to a reader.
class NativeLogReaderTest : public ::testing::Test {
protected:
    void out(const std::string& text, int line = -1) { add(">> " + text, line); }
    void in(const std::string& text, int line = -1) { add("<< " + text, line); }
    void add(const std::string& text, int line) {
        rows_.push_back(ControllerLogEntry{++sequence_, "[09:05:07] " + text, line});
    }

    // Handles the rows added since the last read; returns their events.
    std::vector<Event> read(bool checkpoint_active = false) {
        std::vector<Event> events;
        cursor_ = reader_.handle_rows(rows_, cursor_, mark_, checkpoint_active, state_,
                                      [&events](std::string_view kind, std::string_view text, int value) {
                                          events.push_back(Event{std::string(kind), std::string(text), value});
                                      });
        mark_ = 0;
        return events;
    }

    void start_job() {
        state_.job_active = true;
        state_.job_state = JobState::Running;
        mark_ = sequence_;
    }

    void request_unlock() {
        state_.unlocking = true;
        mark_ = sequence_;
    }

    NativeLogReader reader_;
    NativeSessionState state_;
    std::vector<ControllerLogEntry> rows_;
    std::uint64_t sequence_ = 0;
    std::uint64_t cursor_ = 0;
    std::uint64_t mark_ = 0;
};

TEST_F(NativeLogReaderTest, PairsAcknowledgementsWithTheCommandsTheyAnswer) {
    out("G1 X1", 0);
    in("ok", 0);
    out("$$");
    in("$0=10\n$1=25\nok");
    out("G1 X2", 1);
    in("error:20", 1);
    const std::vector<Event> expected = {
        {"tx", "G1 X1", 0},
        {"ack", "ok -> G1 X1", 0},
        {"tx", "$$", -1},
        {"ack", "$0=10\n$1=25\nok -> $$", -1},
        {"tx", "G1 X2", 1},
        {"error-reply", "error:20 -> G1 X2", 1},
    };
    EXPECT_EQ(read(), expected);
    EXPECT_TRUE(reader_.sent().empty());
    EXPECT_EQ(cursor_, sequence_);
}

TEST_F(NativeLogReaderTest, RealtimeBytesNeverEnterThePairing) {
    out("G1 X1", 0);
    out("!");
    out("~");
    out("?");
    out("Ctrl+X");
    out(I18n::T("log.jog_cancel"));
    out(std::string(1, static_cast<char>(0x91)));  // an override byte, if logged
    out(std::string(1, static_cast<char>(0x18)));
    out("G1 X2", 1);
    in("ok", 1);
    const std::vector<Event> events = read();
    // Ctrl+X dropped the first line; the realtime rows raise nothing.
    const std::vector<Event> expected = {
        {"tx", "G1 X1", 0},
        {"tx", "G1 X2", 1},
        {"ack", "ok -> G1 X2", 1},
    };
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(reader_.sent().empty());
}

TEST_F(NativeLogReaderTest, ADroppedCommandDoesNotShiftLaterPairings) {
    // The core dropped "G38.2 Z-10" from its in-flight list (an alarm during
    // a probe); its "ok" arrives with no command and is reported as such.
    out("G38.2 Z-10");
    in("ALARM:5");
    in("ok");
    in(Tf("log.response_without_command", "ok"));
    out("$X");
    in("[MSG:Caution: Unlocked]\nok");
    const std::vector<Event> events = read();
    ASSERT_GE(events.size(), 5u);
    // The alarm is a message and a fault; the stray "ok" only a message.
    EXPECT_EQ(events[3], (Event{"message", "ok", -1}));
    EXPECT_EQ(events.back(), (Event{"ack", "[MSG:Caution: Unlocked]\nok -> $X", -1}));
}

TEST_F(NativeLogReaderTest, CommandsWrittenBeforeTheAnsweredOneAreForgotten) {
    out("G1 X1", 0);
    out("G1 X2", 1);
    out("G1 X3", 2);
    read();
    // The acknowledgement of line 1 shows that line 0 will never be answered.
    in("ok", 1);
    EXPECT_EQ(read(), (std::vector<Event>{{"ack", "ok -> G1 X2", 1}}));
    ASSERT_EQ(reader_.sent().size(), 1u);
    EXPECT_EQ(reader_.sent().front().text, "G1 X3");
}

TEST_F(NativeLogReaderTest, CommandsAnsweredWhileNothingWasInFlightAreDropped) {
    out("$H");
    out("G0 X1");
    read();
    const std::uint64_t quiet = sequence_;
    out("G0 X2");
    read();
    reader_.drop_answered_through(quiet);
    ASSERT_EQ(reader_.sent().size(), 1u);
    EXPECT_EQ(reader_.sent().front().text, "G0 X2");
}

TEST_F(NativeLogReaderTest, RowsLostBetweenReadsClearThePairing) {
    out("G0 X1");
    read();
    sequence_ += 5;  // rows the full log dropped before this read
    out("G0 X2");
    in("ok");
    EXPECT_EQ(read(), (std::vector<Event>{{"tx", "G0 X2", -1}, {"ack", "ok -> G0 X2", -1}}));
}

TEST_F(NativeLogReaderTest, ClassifiesIncomingRows) {
    in("<Idle|MPos:0,0,0>");
    in("[MSG:Reset to continue]");
    in("Grbl 1.1h ['$' for help]");
    in("ok");
    const std::vector<Event> expected = {
        {"message", "<Idle|MPos:0,0,0>", -1},
        {"message", "[MSG:Reset to continue]", -1},
        {"startup", "Grbl 1.1h ['$' for help]", -1},
        {"message", "ok", -1},
    };
    EXPECT_EQ(read(), expected);
}

TEST_F(NativeLogReaderTest, ShortAndUnmarkedRowsAreIgnored) {
    add("", -1);
    add(">>", -1);
    add("no marker", -1);
    EXPECT_TRUE(read().empty());
    EXPECT_EQ(cursor_, sequence_);
}

TEST_F(NativeLogReaderTest, FaultTextsFailANewerJob) {
    const std::string faults[] = {
        "ALARM:1",
        Tf("log.auto_paused_alarm"),
        Tf("log.serial_lost", "timeout"),
        Tf("log.tool_change_failed", "Tool change timed out"),
        Tf("log.controller_restarted"),
    };
    for (const std::string& fault : faults) {
        start_job();
        in(fault);
        EXPECT_EQ(read(), (std::vector<Event>{{"message", fault, -1}, {"fault", fault, -1}})) << fault;
        EXPECT_EQ(state_.job_state, JobState::Failed) << fault;
        EXPECT_FALSE(state_.job_active) << fault;
        EXPECT_EQ(state_.message, fault);
    }
}

TEST_F(NativeLogReaderTest, RowsOlderThanTheRequestDoNotEndTheJob) {
    in("ALARM:1");
    out("G1 X1", 0);
    start_job();  // the mark covers both rows
    in("error:9", 0);  // but this one is newer
    const std::vector<Event> events = read();
    EXPECT_EQ(events.back(), (Event{"fault", "error:9", -1}));
    EXPECT_EQ(state_.message, "error:9");
    EXPECT_EQ(state_.job_state, JobState::Failed);

    start_job();
    mark_ = sequence_ + 1;  // an older alarm row still to be read
    in("ALARM:1");
    EXPECT_EQ(read(), (std::vector<Event>{{"message", "ALARM:1", -1}, {"fault", "ALARM:1", -1}}));
    EXPECT_TRUE(state_.job_active);
}

TEST_F(NativeLogReaderTest, ErrorReplyDuringACheckpointDoesNotFailTheJob) {
    out("$RCP=SAVE");
    start_job();
    in("error:8");
    read(/*checkpoint_active=*/true);
    EXPECT_TRUE(state_.job_active);
    EXPECT_EQ(state_.job_state, JobState::Running);
}

TEST_F(NativeLogReaderTest, BannerStopsTheJobAndForgetsCommands) {
    out("G1 X1", 0);
    start_job();
    in("Grbl 1.1h ['$' for help]");
    in("ok");
    const std::vector<Event> events = read();
    EXPECT_EQ(events.back(), (Event{"message", "ok", -1}));
    EXPECT_EQ(state_.job_state, JobState::Stopped);
    EXPECT_FALSE(state_.job_active);
}

// The board restarted on its own mid-job: its banner ends the job, and the
// core's note that it stopped the restarted board (right after that banner,
// or once its own hold and reset are done) fails it with the note's text.
TEST_F(NativeLogReaderTest, TheRestartNoteFailsTheJobTheBannerEnded) {
    const std::string banner = "Grbl 1.1h ['$' for help]";
    const std::string note = Tf("log.controller_restarted");
    const struct {
        const char* name;
        bool note_after_the_stop;
    } cases[] = {{"note right after the banner", false}, {"note after the core's stop", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state_ = NativeSessionState{};
        reader_.clear();
        start_job();
        out("G1 X1", 0);
        in(banner);
        if (c.note_after_the_stop) {
            // The core holds the restarted board, asks for a report, resets it.
            out("G1 X2", 1);
            read();
            EXPECT_EQ(state_.job_state, JobState::Stopped);
            EXPECT_FALSE(state_.job_active);
            out("!");
            out("?");
            in("<Hold:0|MPos:0.000,0.000,0.000|FS:0,0>");
            out("Ctrl+X");
            in(banner);
        }
        in(note);
        const std::vector<Event> events = read();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2], (Event{"message", note, -1}));
        EXPECT_EQ(events.back(), (Event{"fault", note, -1}));
        EXPECT_EQ(state_.job_state, JobState::Failed);
        EXPECT_FALSE(state_.job_active);
        EXPECT_EQ(state_.message, note);
    }
}

// A job that ended before the board restarted (stopped at the operator's
// request) stays as it ended; the note is still the session's last fault.
TEST_F(NativeLogReaderTest, TheRestartNoteLeavesAJobThatEndedBeforeIt) {
    start_job();
    out("G1 X1", 0);
    read();
    state_.job_active = false;
    state_.job_state = JobState::Stopped;
    mark_ = sequence_;
    in("Grbl 1.1h ['$' for help]");
    in(Tf("log.controller_restarted"));
    EXPECT_EQ(read().back(), (Event{"fault", Tf("log.controller_restarted"), -1}));
    EXPECT_EQ(state_.job_state, JobState::Stopped);
    EXPECT_EQ(state_.message, Tf("log.controller_restarted"));
}

TEST_F(NativeLogReaderTest, UnlockEndsWithItsAcknowledgement) {
    request_unlock();
    out("$X");
    in("[MSG:Caution: Unlocked]\nok");
    read();
    EXPECT_FALSE(state_.unlocking);
    EXPECT_TRUE(state_.unlock_acknowledged);
    EXPECT_TRUE(state_.message.empty());
}

TEST_F(NativeLogReaderTest, UnlockFailures) {
    const struct {
        const char* name;
        std::vector<std::pair<bool, std::string>> rows;  // outgoing?, text
        std::string message;
    } cases[] = {
        {"error reply", {{true, "$X"}, {false, "error:9"}}, "error:9"},
        {"refused by the core", {{false, Tf("log.unlock_skipped")}}, Tf("log.unlock_skipped")},
        {"soft reset", {{true, "$X"}, {true, "Ctrl+X"}}, kUnlockCancelled},
        {"controller reset", {{true, "$X"}, {false, "Grbl 1.1h ['$' for help]"}}, kUnlockCancelled},
        {"link lost", {{true, "$X"}, {false, Tf("log.serial_lost", "gone")}}, Tf("log.serial_lost", "gone")},
    };
    for (const auto& c : cases) {
        state_ = NativeSessionState{};
        reader_.clear();
        request_unlock();
        for (const auto& [outgoing, text] : c.rows) outgoing ? out(text) : in(text);
        read();
        EXPECT_FALSE(state_.unlocking) << c.name;
        EXPECT_FALSE(state_.unlock_acknowledged) << c.name;
        EXPECT_EQ(state_.message, c.message) << c.name;
    }
}

TEST(CatalogueTextTest, ComparesTheTextUpToItsFirstPlaceholder) {
    EXPECT_TRUE(starts_with_catalogue_text("Cannot start: machine is Alarm, not Idle.", "log.start_not_idle"));
    EXPECT_TRUE(starts_with_catalogue_text(Tf("log.start_no_gcode"), "log.start_no_gcode"));
    EXPECT_FALSE(starts_with_catalogue_text("Cannot start", "log.start_no_gcode"));
    // An unknown key is its own text.
    EXPECT_TRUE(starts_with_catalogue_text("no.such.key here", "no.such.key"));
    EXPECT_FALSE(starts_with_catalogue_text("anything", "%s"));
}

}  // namespace
}  // namespace palvorin::driver
