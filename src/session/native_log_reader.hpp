#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/controller_log_entry.hpp"
#include "session/job_state.hpp"

namespace palvorin::driver {

// The session state that the controller core's log rows move.
struct NativeSessionState {
    // A job started by the bridge has not ended.
    bool job_active = false;
    JobState job_state = JobState::Idle;
    // Last refusal or fault text.
    std::string message;
    // An unlock request awaits the acknowledgement of its "$X".
    bool unlocking = false;
    // How the last unlock request ended: true when its "$X" was answered "ok".
    bool unlock_acknowledged = false;

    // Ends the pending unlock request; a non-empty `reason` becomes the message.
    void end_unlock(bool acknowledged, std::string_view reason) {
        unlocking = false;
        unlock_acknowledged = acknowledged;
        if (!reason.empty()) message = std::string(reason);
    }
};

// Raises one session event: kind, text, program line index or -1.
using NativeEventSink = std::function<void(std::string_view kind, std::string_view text, int value)>;

// Texts of unlock requests that end without their acknowledgement.
inline constexpr const char* kUnlockCancelled = "Unlock was cancelled before the controller acknowledged it";
inline constexpr const char* kNativeDisconnected = "Native controller disconnected";

// Turns the controller core's operation-log rows into session events and
// moves the job and unlock state by them. It pairs every acknowledgement row
// with the command it answers: commands written to the machine are kept in
// the order of their rows until answered. Realtime bytes never get an answer
// and never enter that list; commands the core dropped without an answer
// (soft reset, start-up banner, lost link, failed tool change, a reply that
// the core found no command for, rows lost between two reads) are forgotten,
// so that one lost answer cannot shift every later pairing. The core's own
// notes (lost link, failed tool change, refusals) are recognised by the
// catalogue key their row carries, never by wording. The note that the board
// restarted on its own (and was stopped) is the job's fault and its reason.
class NativeLogReader {
public:
    struct SentCommand {
        std::string text;
        int line = -1;              // job line index, or -1
        std::uint64_t sequence = 0;  // sequence of its log row
    };

    // Handles the rows whose sequence is above `cursor`, oldest first. A row
    // above `mark` is newer than the last load, start, stop or unlock
    // request and may end the job or the unlock that the request began.
    // Returns the sequence of the newest row handled (`cursor` when none).
    std::uint64_t handle_rows(const std::vector<ControllerLogEntry>& rows, std::uint64_t cursor,
                              std::uint64_t mark, bool checkpoint_active, NativeSessionState& state,
                              const NativeEventSink& emit);

    // The core had nothing in flight after its row `sequence` was written:
    // commands of rows up to it that are still unanswered never will be.
    void drop_answered_through(std::uint64_t sequence);

    void clear() {
        sent_.clear();
        banner_ended_job_ = false;
    }
    const std::deque<SentCommand>& sent() const { return sent_; }

private:
    void handle_row(const std::vector<ControllerLogEntry>& rows, std::size_t index, bool newer,
                    bool checkpoint_active, NativeSessionState& state, const NativeEventSink& emit);
    void handle_acknowledgement(const ControllerLogEntry& row, std::string_view payload, bool ok,
                                bool unsolicited, bool newer, bool checkpoint_active,
                                NativeSessionState& state, const NativeEventSink& emit);
    // Takes the command that an acknowledgement row of job line `line` (or
    // -1) answers; commands written before it are dropped.
    bool take_answered(int line, SentCommand& command);

    // Catalogue texts rows without a key are recognised by, cut at their
    // first '%', for the catalogue language they were taken in.
    struct Texts {
        int language = -1;
        std::string jog_cancel;
        std::string auto_paused_alarm;
        std::string serial_lost;
        std::string tool_change_failed;
        std::string response_without_command;
        std::string unlock_skipped;
        std::string controller_restarted;
    };
    const Texts& texts();

    std::deque<SentCommand> sent_;
    Texts texts_;
    // A start-up banner ended the job (as stopped) and no job ran since: the
    // core's note that the board restarted on its own, which follows that
    // banner (at once, or once the core has stopped the machine), fails it.
    bool banner_ended_job_ = false;
};

// The text of `key` in the current catalogue language cut at its first '%'.
std::string_view catalogue_prefix(const char* key);

// True when `text` begins with the text of `key` cut at its first '%' (and
// that prefix is not empty).
bool starts_with_catalogue_text(std::string_view text, const char* key);

// True when `row` is the core's note `key`: by the key the row carries. Only
// a row that records no origin (ControllerLogEntry::key null) is recognised
// by the beginning of its `payload`, `key_text` (the catalogue text of `key`
// cut at its first '%').
bool is_catalogue_note(const ControllerLogEntry& row, std::string_view payload, const char* key,
                       std::string_view key_text);
bool is_catalogue_note(const ControllerLogEntry& row, std::string_view payload, const char* key);

}  // namespace palvorin::driver
