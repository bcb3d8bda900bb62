/*
 * Turns the text log of the controller core into session events and changes of NativeSessionState.
 * Outgoing rows are remembered in sent_ and reported as "tx"; an incoming "ok" or "error:" is
 * paired with one of them, and other incoming rows are tested for startup banners, alarms and
 * notes in the current language. Rows at or before the caller's mark still feed sent_ and can
 * raise events, but only newer ones change the job, message or unlock. Rows must come in rising
 * sequence, and the returned cursor goes into the next call so that no row is handled twice.
 */
#include "session/native_log_reader.hpp"

#include <algorithm>

#include "controller/controller_reset_line.hpp"
#include "controller/i18n.hpp"
#include "session/acknowledgement_text.hpp"

namespace palvorin::driver {
namespace {

constexpr std::string_view kOutgoingMarker = ">> ";
constexpr std::string_view kIncomingMarker = "<< ";
// Rows shorter than this hold no direction marker and text.
constexpr std::size_t kShortestRow = 3;

// The row's text after its "[HH:MM:SS] " time prefix.
std::string_view without_time_prefix(std::string_view text) {
    // "[12:30:05] << ok" becomes "<< ok". Text that opens with a bracket but has no "] " is
    // returned whole.
    if (!text.empty() && text.front() == '[') {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) return text.substr(end + 2);
    }
    return text;
}

bool starts_with_prefix(std::string_view text, std::string_view prefix) {
    // An empty prefix must not match: starts_with would accept it for every text, so a catalogue
    // entry that is empty or begins with '%' would claim every row.
    return !prefix.empty() && text.starts_with(prefix);
}

// A reply may span several lines with the acknowledgement at its end: "[GC:G0]\nok" gives "ok".
std::string_view last_line(std::string_view payload) {
    const auto feed = payload.rfind('\n');
    return feed == std::string_view::npos ? payload : payload.substr(feed + 1);
}

bool is_acknowledgement(std::string_view line) { return line == "ok" || line.starts_with("error:"); }

// The marker that comes first decides the direction, so a "<< " inside a sent command does not
// make the row incoming. The payload is assigned only when the result is true.
bool is_incoming_row(const ControllerLogEntry& row, std::string_view& payload) {
    const std::string_view body = without_time_prefix(row.text);
    const auto in = body.find(kIncomingMarker);
    if (in == std::string_view::npos) return false;
    const auto out = body.find(kOutgoingMarker);
    if (out != std::string_view::npos && out < in) return false;
    payload = body.substr(in + kIncomingMarker.size());
    return true;
}

}  // namespace

std::string_view catalogue_prefix(const char* key) {
    const std::string_view text = I18n::T(key);
    // Only the fixed text before the first placeholder can be compared with a finished row: "Lost
    // %s" gives "Lost ". Without a '%' the whole text is kept.
    return text.substr(0, text.find('%'));
}

bool starts_with_catalogue_text(std::string_view text, const char* key) {
    return starts_with_prefix(text, catalogue_prefix(key));
}

bool is_catalogue_note(const ControllerLogEntry& row, std::string_view payload, const char* key,
                       std::string_view key_text) {
    // A row that carries a key is judged by the key alone, which holds in any language. The
    // translated text serves only rows without one.
    if (row.key != nullptr) return std::string_view(row.key) == key;
    return starts_with_prefix(payload, key_text);
}

bool is_catalogue_note(const ControllerLogEntry& row, std::string_view payload, const char* key) {
    return is_catalogue_note(row, payload, key, catalogue_prefix(key));
}

const NativeLogReader::Texts& NativeLogReader::texts() {
    const int language = I18n::GetLanguage();
    // Looking up the catalogue for each row would be wasteful, so the texts are kept until the
    // language changes. jog_cancel stays uncut because it is compared for equality, the others as
    // prefixes.
    if (texts_.language != language) {
        texts_.language = language;
        texts_.jog_cancel = I18n::T("log.jog_cancel");
        texts_.auto_paused_alarm = catalogue_prefix("log.auto_paused_alarm");
        texts_.serial_lost = catalogue_prefix("log.serial_lost");
        texts_.tool_change_failed = catalogue_prefix("log.tool_change_failed");
        texts_.response_without_command = catalogue_prefix("log.response_without_command");
        texts_.unlock_skipped = catalogue_prefix("log.unlock_skipped");
        texts_.controller_restarted = catalogue_prefix("log.controller_restarted");
    }
    return texts_;
}

std::uint64_t NativeLogReader::handle_rows(const std::vector<ControllerLogEntry>& rows, std::uint64_t cursor,
                                           std::uint64_t mark, bool checkpoint_active, NativeSessionState& state,
                                           const NativeEventSink& emit) {
    std::uint64_t newest = cursor;
    // The gap test applies to the first unread row only. With cursor 10, a first row of 11 follows
    // on, while 14 shows that 11 to 13 are gone. A cursor of 0 means nothing was read before, so
    // there is no gap to judge.
    bool first = true;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const ControllerLogEntry& row = rows[index];
        if (row.sequence <= cursor) continue;
        // Rows dropped from the full log before this read may have held
        // answers: nothing still waiting can be paired reliably any more.
        if (first && cursor != 0 && row.sequence > cursor + 1) sent_.clear();
        first = false;
        handle_row(rows, index, row.sequence > mark, checkpoint_active, state, emit);
        newest = std::max(newest, row.sequence);
    }
    return newest;
}

// Forgets commands up to and including the given sequence, so a later reply cannot be paired with
// them.
void NativeLogReader::drop_answered_through(std::uint64_t sequence) {
    std::erase_if(sent_, [sequence](const SentCommand& command) { return command.sequence <= sequence; });
}

void NativeLogReader::handle_row(const std::vector<ControllerLogEntry>& rows, std::size_t index, bool newer,
                                 bool checkpoint_active, NativeSessionState& state, const NativeEventSink& emit) {
    const ControllerLogEntry& row = rows[index];
    const std::string_view body = without_time_prefix(row.text);
    if (body.size() < kShortestRow) return;
    const Texts& text = texts();
    // The flag links a startup banner to a restart note that follows it. An active job means a new
    // one has begun, and the old banner must not make it fail.
    if (state.job_active) banner_ended_job_ = false;

    const auto out = body.find(kOutgoingMarker);
    const auto in = body.find(kIncomingMarker);
    if (out != std::string_view::npos && (in == std::string_view::npos || out < in)) {
        const std::string_view payload = body.substr(out + kOutgoingMarker.size());
        if (payload == "Ctrl+X") {
            // A soft reset drops every command the core had in flight.
            sent_.clear();
            if (state.unlocking && newer) state.end_unlock(false, kUnlockCancelled);
        }
        // Realtime bytes are never answered: the core logs some of them by
        // name, and a byte it might log as it stands (an override, a coolant
        // toggle) is never answered either.
        const bool jog_cancel = row.key != nullptr ? std::string_view(row.key) == "log.jog_cancel"
                                                   : payload == text.jog_cancel;
        // These rows raise no "tx" and are not stored, since an entry that gets no answer could be
        // paired with the reply to another command. The last test covers single bytes below 0x20
        // and from 0x7F up: 0x90 is skipped, a lone "G" is kept.
        if (payload == "!" || payload == "?" || payload == "~" || payload == "Ctrl+X" || jog_cancel ||
            (payload.size() == 1 && (static_cast<unsigned char>(payload.front()) < 0x20 ||
                                     static_cast<unsigned char>(payload.front()) >= 0x7F))) {
            return;
        }
        sent_.push_back(SentCommand{std::string(payload), row.line, row.sequence});
        emit("tx", payload, row.line);
        return;
    }
    std::string_view payload;
    if (!is_incoming_row(row, payload)) return;

    const std::string_view last = last_line(payload);
    if (is_acknowledgement(last)) {
        // The core logs a reply it found no command for, then its warning.
        std::string_view next_payload;
        // The note counts only if it directly follows in sequence and is an incoming row itself. A
        // reply that ends the batch has no next row to test and is treated as solicited.
        const bool unsolicited =
            index + 1 < rows.size() && rows[index + 1].sequence == row.sequence + 1 &&
            is_incoming_row(rows[index + 1], next_payload) &&
            is_catalogue_note(rows[index + 1], next_payload, "log.response_without_command",
                              text.response_without_command);
        handle_acknowledgement(row, payload, last == "ok", unsolicited, newer, checkpoint_active, state, emit);
    } else if (payload.starts_with('<')) {
        emit("message", payload, -1);
    } else if (IsControllerResetLine(payload)) {
        sent_.clear();
        if (state.job_active && newer) {
            state.job_state = JobState::Stopped;
            state.job_active = false;
            // Stopped is provisional here: if a restart note follows, the job becomes Failed, and
            // this flag is how that later row knows the banner ended it.
            banner_ended_job_ = true;
        }
        if (state.unlocking && newer) state.end_unlock(false, kUnlockCancelled);
        emit("startup", payload, -1);
    } else {
        emit("message", payload, -1);
    }

    // After these rows the core holds no command in flight any more.
    const bool link_lost = is_catalogue_note(row, payload, "log.serial_lost", text.serial_lost);
    const bool tool_change_failed = is_catalogue_note(row, payload, "log.tool_change_failed", text.tool_change_failed);
    if (link_lost || tool_change_failed) {
        sent_.clear();
        if (state.unlocking && newer) state.end_unlock(false, payload);
    }
    if (state.unlocking && newer && is_catalogue_note(row, payload, "log.unlock_skipped", text.unlock_skipped)) {
        state.end_unlock(false, payload);
        emit("fault", payload, -1);
    }
    if (payload.starts_with("ALARM:") || link_lost || tool_change_failed ||
        is_catalogue_note(row, payload, "log.auto_paused_alarm", text.auto_paused_alarm)) {
        // An older row still raises the "fault" event but must not fail a job that started after
        // it.
        if (newer) {
            state.message = std::string(payload);
            if (state.job_active) {
                state.job_state = JobState::Failed;
                state.job_active = false;
            }
        }
        emit("fault", payload, -1);
    }
    if (is_catalogue_note(row, payload, "log.controller_restarted", text.controller_restarted)) {
        // The board restarted on its own and the core stopped it: the job
        // its banner ended failed, for this reason.
        if (newer) {
            state.message = std::string(payload);
            // The usual path is banner, Stopped, note, Failed. Without the flag, a job stopped for
            // another reason would also be turned into Failed by the note.
            if (state.job_active || (banner_ended_job_ && state.job_state == JobState::Stopped)) {
                state.job_state = JobState::Failed;
                state.job_active = false;
            }
        }
        banner_ended_job_ = false;
        emit("fault", payload, -1);
    }
}

void NativeLogReader::handle_acknowledgement(const ControllerLogEntry& row, std::string_view payload, bool ok,
                                             bool unsolicited, bool newer, bool checkpoint_active,
                                             NativeSessionState& state, const NativeEventSink& emit) {
    if (unsolicited) {
        // The core had nothing in flight: whatever still waits here is stale.
        sent_.clear();
        emit("message", payload, -1);
        return;
    }
    SentCommand command;
    // A reply without a matching command is passed on as a message, so its text is not lost.
    if (take_answered(row.line, command)) {
        emit(ok ? "ack" : "error-reply", join_acknowledgement(command.text, payload, AcknowledgementOrder::ReplyFirst),
             row.line);
        if (command.text == "$X" && state.unlocking && newer) state.end_unlock(ok, ok ? "" : payload);
    } else {
        emit("message", payload, -1);
    }
    // An error ends the job even when no command was matched to it. During a checkpoint run the
    // job is left alone and the "error-reply" event is the only trace.
    if (!ok && state.job_active && newer && !checkpoint_active) {
        state.message = std::string(payload);
        state.job_state = JobState::Failed;
        state.job_active = false;
        emit("fault", payload, -1);
    }
}

bool NativeLogReader::take_answered(int line, SentCommand& command) {
    // GRBL answers in the order of writing, so a command written before the
    // one answered now will never get an answer of its own.
    const auto match = std::find_if(sent_.begin(), sent_.end(), [line](const SentCommand& sent) {
        return line >= 0 ? sent.line == line : sent.line < 0;
    });
    if (match == sent_.end()) return false;
    // The command must be moved out before the erase, which removes the matched entry too and
    // invalidates the iterator.
    command = std::move(*match);
    sent_.erase(sent_.begin(), match + 1);
    return true;
}

}  // namespace palvorin::driver
