// The bridge recognises the core's notes by the catalogue key each log row
// carries, not by wording that a machine line could share.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller/i18n.hpp"
#include "session/native_log_reader.hpp"

namespace palvorin::driver {
namespace {

struct Raised {
    std::string kind;
    std::string text;
};

class NativeLogReaderKeys : public ::testing::Test {
protected:
    void machine(const std::string& direction, const std::string& text, int line = -1) {
        add(direction + text, line, ControllerLogEntry::kMachineText);
    }
    void note(const char* key, const std::string& text) { add("<< " + text, -1, key); }
    void add(const std::string& text, int line, const char* key) {
        rows_.push_back(ControllerLogEntry{++sequence_, "[10:11:12] " + text, line, key});
    }

    std::vector<Raised> read() {
        std::vector<Raised> raised;
        cursor_ = reader_.handle_rows(rows_, cursor_, 0, false, state_,
                                      [&raised](std::string_view kind, std::string_view text, int) {
                                          raised.push_back(Raised{std::string(kind), std::string(text)});
                                      });
        return raised;
    }

    static bool has(const std::vector<Raised>& raised, const std::string& kind, const std::string& text) {
        return std::any_of(raised.begin(), raised.end(),
                           [&](const Raised& r) { return r.kind == kind && r.text == text; });
    }

    NativeLogReader reader_;
    NativeSessionState state_;
    std::vector<ControllerLogEntry> rows_;
    std::uint64_t sequence_ = 0;
    std::uint64_t cursor_ = 0;
};

// A firmware message worded like the core's notes is machine text: it fails
// no job, and the answer after it still pairs with its command.
TEST_F(NativeLogReaderKeys, MachineLinesWordedLikeNotesAreNotNotes) {
    const std::vector<std::string> imitations = {
        Tf("log.serial_lost", "cable"),
        Tf("log.tool_change_failed", "jammed"),
        Tf("log.auto_paused_alarm"),
        Tf("log.controller_restarted"),
    };
    for (const std::string& imitation : imitations) {
        SCOPED_TRACE(imitation);
        state_.job_active = true;
        state_.job_state = JobState::Running;
        machine(">> ", "G1 X1", 0);
        machine("<< ", imitation);
        machine("<< ", "ok", 0);
        const std::vector<Raised> raised = read();
        EXPECT_TRUE(has(raised, "message", imitation));
        EXPECT_FALSE(has(raised, "fault", imitation));
        EXPECT_TRUE(has(raised, "ack", "ok -> G1 X1"));
        EXPECT_TRUE(state_.job_active);
    }
}

// A note is recognised by its key whatever its wording (another catalogue
// language, say); so is the core's warning after an answer it had no
// command for.
TEST_F(NativeLogReaderKeys, NotesAreRecognisedByTheirKey) {
    state_.job_active = true;
    state_.job_state = JobState::Running;
    machine(">> ", "G1 X1", 0);
    note("log.serial_lost", "Serielle Verbindung verloren: Kabel");
    std::vector<Raised> raised = read();
    EXPECT_TRUE(has(raised, "fault", "Serielle Verbindung verloren: Kabel"));
    EXPECT_FALSE(state_.job_active);
    EXPECT_EQ(state_.job_state, JobState::Failed);
    EXPECT_TRUE(reader_.sent().empty()) << "the lost link dropped the command in flight";

    machine(">> ", "$X");
    machine("<< ", "ok");
    note("log.response_without_command", "Antwort ohne Befehl: ok");
    raised = read();
    EXPECT_TRUE(has(raised, "message", "ok")) << "an answer the core had no command for pairs with nothing";
    EXPECT_FALSE(has(raised, "ack", "ok -> $X"));
}

// The note that the board restarted on its own, in another catalogue
// language, fails the job its banner ended.
TEST_F(NativeLogReaderKeys, TheRestartNoteIsRecognisedByItsKey) {
    const std::string german = "Die Steuerung hat sich von selbst neu gestartet";
    state_.job_active = true;
    state_.job_state = JobState::Running;
    machine(">> ", "G1 X1", 0);
    machine("<< ", "Grbl 1.1h ['$' for help]");
    note("log.controller_restarted", german);
    EXPECT_TRUE(has(read(), "fault", german));
    EXPECT_EQ(state_.job_state, JobState::Failed);
    EXPECT_EQ(state_.message, german);
}

}  // namespace
}  // namespace palvorin::driver
