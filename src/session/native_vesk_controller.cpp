/*
 * Keeps a session's job and unlock state in step with a controller core that does the actual
 * streaming. Loads and starts are judged by the log: the last row sequence is noted before the
 * call, and a refusal is any later row carrying one of the known catalogue keys. Each sample then
 * reads the core, lets the log reader move the session by the new rows, applies line errors, lost
 * links, time-outs and completion in that order, and copies the result into the snapshot. All of
 * this works on one Impl, without locks, so calls must not overlap. Whoever pauses, stops or
 * unlocks through the core has to report it here too, because those methods record the change and
 * send nothing.
 */
#include "session/native_vesk_controller.hpp"

#include <charconv>
#include <optional>
#include <stdexcept>
#include <utility>

#include "controller/cnc_controller.hpp"
#include "controller/i18n.hpp"
#include "diagnostics/serial_flight.hpp"
#include "base/decimal_text.hpp"
#include "session/native_log_reader.hpp"
#include "session/session_state.hpp"
#include "session/temporary_program_file.hpp"
#include "session/unlock_phase.hpp"

namespace palvorin::driver {
namespace {

// Refusals of StartJob, recognised by the catalogue keys of their notes.
constexpr const char* kStartRefusals[] = {
    "log.start_not_connected", "log.start_no_gcode",       "log.start_stream_error", "log.start_already_running",
    "log.start_paused",        "log.start_waiting_response", "log.start_not_idle",
};
// Refusals of LoadGCode.
constexpr const char* kLoadRefusals[] = {"log.load_skipped", "log.open_file_failed", "log.load_out_of_memory"};

// Records a diagnostics note; the recorder's troubles never reach the caller.
void note(std::string_view event, std::string_view text) noexcept {
    // An exception leaving a noexcept function would end the process through std::terminate, so
    // everything is swallowed here. Arguments are built by the caller, outside this guard.
    try {
        serial_flight::note(event, text);
    } catch (...) {
    }
}

// The text after a row's first "<< ", or empty.
std::string_view incoming_payload(const ControllerLogEntry& row) {
    // The result is a view into the row's own text and must not outlive the row. With the text "<<
    // ok" the marker is at 0 and the view starts at 3, giving "ok".
    const std::string_view text = row.text;
    const auto marker = text.find("<< ");
    return marker == std::string_view::npos ? std::string_view{} : text.substr(marker + 3);
}

// Nine significant digits as "%.9g" prints them, in the classic locale.
std::string general_number(double value) {
    // 64 characters are ample: nine digits with sign, point and exponent take fewer than twenty.
    // 12.5 gives "12.5" and 1234567890 gives "1.23456789e+09".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
    return std::string(buffer, result.ptr);
}

std::string fixed_number(double value) { return fixed_text(value, 6); }

// Without the check a count of -1 would be cast to 18446744073709551615 in the snapshot.
std::uint64_t clipped(int count) { return count < 0 ? 0 : static_cast<std::uint64_t>(count); }

// Builds a status line in the style of a Grbl report from the core's state. The position is
// written as MPos even when the machine reported work coordinates; status_report_of keeps that
// distinction. A machine in "Idle" at 1.5, 0, -2 begins "<Idle|MPos:1.5,0,-2". The sample method
// also compares this text with the previous one to detect a change, so a field added here makes
// status events more frequent whenever that field moves.
std::string synthesized_status_line(const GrblState& state) {
    std::string line = "<" + state.state + "|MPos:";
    line += general_number(state.mpos[0]) + "," + general_number(state.mpos[1]) + "," + general_number(state.mpos[2]);
    line += "|WCO:";
    line += general_number(state.wco[0]) + "," + general_number(state.wco[1]) + "," + general_number(state.wco[2]);
    line += "|FS:" + std::to_string(state.feed) + "," + std::to_string(state.spindle);
    line += "|Ov:" + std::to_string(state.feed_override) + "," + std::to_string(state.rapid_override) + "," +
            std::to_string(state.spindle_override);
    // Pins and tool change appear just when there is something to report, so their arrival or
    // disappearance also counts as a changed line.
    if (!state.input_pins.empty()) line += "|Pn:" + state.input_pins;
    if (state.tool_change_reported) line += state.tool_change_active ? "|TC:1" : "|TC:0";
    line += ">";
    return line;
}

// Converts the same state into the structured report. Tool change and position are filled in when
// the machine reported them and otherwise keep the report's defaults, while the work offset is set
// every time. A position source other than "WPos" is taken as machine coordinates.
StatusReport status_report_of(const GrblState& state) {
    StatusReport report;
    report.state = state.state;
    if (state.tool_change_reported) report.tool_change = state.tool_change_active;
    report.work_offset = std::vector<double>{state.wco[0], state.wco[1], state.wco[2]};
    if (!state.reported_axes.empty()) {
        report.position = PositionReport{
            state.position_source == "WPos" ? CoordinateBasis::Work : CoordinateBasis::Machine,
            state.reported_axes,
        };
    }
    return report;
}

}  // namespace

// The state that all methods share. The controller is the source of facts, the session holds what
// has been concluded from them, and the remaining fields remember what the previous read or sample
// saw so that changes can be detected.
struct NativeVeskController::Impl {
    // Refused means the core would not take a program at this moment; Failed means this program
    // could not be opened, held or accepted. The execute method reports the first with a fixed
    // text and the second with the core's own message.
    enum class LoadOutcome { Loaded, Refused, Failed };

    explicit Impl(CncController::Clock clock) : controller(std::move(clock)) {}

    CncController controller;
    NativeLogReader reader;
    NativeSessionState session;
    // Sequence of the newest log row already handed to the reader; equality with the core's last
    // sequence means there is nothing to copy.
    std::uint64_t row_cursor = 0;
    // Log sequence at the latest request. Rows up to it belong to earlier activity and must not
    // end the new job or unlock. Zero means that no such old rows are left unread.
    std::uint64_t mark = 0;
    // Job lines of the controller at the last queue read. Only their number
    // is kept: a copy of a large program would double its memory.
    std::size_t total_lines = 0;
    // The temporary file written by execute for the program now loaded. Paths given to load_file
    // are not stored here, so a user's own file is not deleted.
    std::filesystem::path program_file;
    std::string last_status_line;
    // Empty until the first read, which is therefore not held back by the interval.
    std::optional<Clock::time_point> last_log_read;
    std::optional<Clock::time_point> last_status_event;
    // Meaningful while an unlock is pending.
    Clock::time_point unlock_started{};
    // The line counters of the last "controller_snapshot" note, and its time.
    int last_sent = -1;
    int last_processed = -1;
    std::optional<Clock::time_point> last_snapshot_note;
    std::uint64_t load_count = 0;
    std::uint64_t run_count = 0;
    // State text of the last snapshot note that was written, not of the last sample.
    std::string last_state_text;
    int last_tool_change_state = 0;
    // Set by whatever may change the program or its line results, so that the next sample reads
    // the line data again.
    bool refresh_queue = true;
    std::uint64_t last_error_count = 0;
    // Starts false, so a first sample without a connection is not mistaken for a lost link.
    bool last_connected = false;

    // The key decides whether there was a refusal, because the text may be empty. The key points
    // to one of the string constants above and needs no ownership.
    struct Refusal {
        std::string text;
        const char* key = nullptr;
    };

    // The first row logged after `before` that is the note of one of the
    // keys: its payload and key; no key when there is none.
    Refusal first_refusal_after(std::uint64_t before, const auto& keys) const {
        // Rows form the outer loop, so the earliest matching row wins whatever the order of the
        // keys. The payload is copied into the result because it views a row that is gone once the
        // loop ends.
        for (const ControllerLogEntry& row : controller.GetLogEntriesAfter(before)) {
            const std::string_view payload = incoming_payload(row);
            for (const char* key : keys) {
                if (is_catalogue_note(row, payload, key)) return {std::string(payload), key};
            }
        }
        return {};
    }

    // `prepared`: the program of `path` as CncController::PrepareGCode read it.
    LoadOutcome load(const std::filesystem::path& path, PreparedGCode* prepared = nullptr) {
        serial_flight::Scope scope("NativeVeskController::load_file");
        // A refusal at this gate leaves the session, its message, the mark and the counters as
        // they were, so a job in progress is undisturbed.
        if (!controller.CanLoadGCode()) return LoadOutcome::Refused;
        serial_flight::archive_program(path);
        // Taken directly before the call, so that an old refusal still in the log is not blamed on
        // this load.
        const std::uint64_t before = controller.GetLastLogSequence();
        if (prepared != nullptr) {
            controller.LoadPreparedGCode(*prepared);
        } else {
            controller.LoadGCode(path.string());
        }
        // Counts attempts that passed the gate, including those found below to have failed; it
        // labels the diagnostics notes.
        ++load_count;
        note("program_loaded", "load=" + std::to_string(load_count));
        refresh_queue = true;
        // The reset comes before the search for a refusal, since clearing the message afterwards
        // would erase the reason stored there.
        session.job_active = false;
        session.job_state = JobState::Idle;
        session.message.clear();
        // Rows logged up to the end of the load, such as late answers of an earlier job, can no
        // longer end what follows.
        mark = controller.GetLastLogSequence();

        Refusal refusal = first_refusal_after(before, kLoadRefusals);
        if (refusal.key != nullptr) {
            // Compares the characters, not the pointers. A skipped load is a matter of timing and
            // gives Refused; the other two keys concern the file or memory and give Failed.
            const bool gate = std::string_view(refusal.key) == "log.load_skipped";
            session.message = std::move(refusal.text);
            return gate ? LoadOutcome::Refused : LoadOutcome::Failed;
        }
        // The lines read here are the ones the next sample would read again:
        // nothing moves them before a start.
        last_error_count = controller.GetJobLineErrorCount();
        total_lines = controller.GetJobLineCount();
        refresh_queue = false;
        // A line the core cannot ever write fails the whole program.
        GCodeCommand failed;
        if (controller.GetFirstErrorJobLine(failed)) {
            session.message = std::move(failed.response);
            return LoadOutcome::Failed;
        }
        return LoadOutcome::Loaded;
    }

    void read_log(Clock::time_point now, bool forced, const Emit& emit) {
        // Skips a read that comes too soon. After a read at 100 ms, one at 149 ms is skipped and
        // one at 150 ms goes ahead. A time before the last read also goes ahead, so a clock that
        // steps back cannot block the log.
        if (!forced && last_log_read && now >= *last_log_read && now - *last_log_read < kLogReadInterval) return;
        serial_flight::Scope scope("native.GetLogs", serial_flight::every_pass);
        last_log_read = now;
        // Read before the rows: when nothing was in flight at that moment,
        // every command whose row came earlier has been answered or dropped.
        const std::uint64_t quiet_through = controller.GetLastLogSequence();
        // Must follow the sequence read above. In the opposite order, a command sent between the
        // two reads would have its row counted as quiet and be forgotten while its answer is still
        // due.
        const bool nothing_in_flight = controller.GetRxBufferFill() == 0;
        // The log holds up to a thousand rows: copy it only when a row was
        // added since the last read.
        if (quiet_through != row_cursor) {
            // May also return rows newer than quiet_through; they are handled now but are outside
            // the range dropped below.
            const std::vector<ControllerLogEntry> rows = controller.GetLogEntriesAfter(row_cursor);
            const bool checkpoint_active = controller.GetCheckpointChannel().active;
            row_cursor = reader.handle_rows(rows, row_cursor, mark, checkpoint_active, session, emit);
        }
        // Everything up to the mark has now been handled, so whatever is read next is newer than
        // the request.
        mark = 0;
        // Comes after the rows are handled, so that answers among them are paired with their
        // commands before the leftovers are dropped.
        if (nothing_in_flight) reader.drop_answered_through(quiet_through);
    }
};

NativeVeskController::NativeVeskController() : NativeVeskController(std::function<Clock::time_point()>{}) {}

NativeVeskController::NativeVeskController(std::function<Clock::time_point()> clock)
    : impl_(std::make_unique<Impl>(std::move(clock))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it. The body runs before the
// controller is destroyed.
NativeVeskController::~NativeVeskController() {
    remove_temporary_program(impl_->program_file);
}

CncController& NativeVeskController::native() { return impl_->controller; }
const CncController& NativeVeskController::native() const { return impl_->controller; }
// The reference is to the live session text, which later calls and samples change; copy it to keep
// it.
const std::string& NativeVeskController::message() const { return impl_->session.message; }

bool NativeVeskController::load_file(const std::filesystem::path& path) {
    return impl_->load(path) == Impl::LoadOutcome::Loaded;
}

// Shares all checks and resets with load_file. The path is still needed, because the program file
// is archived for diagnostics from it.
bool NativeVeskController::load_prepared_file(const std::filesystem::path& path, PreparedGCode& program) {
    return impl_->load(path, &program) == Impl::LoadOutcome::Loaded;
}

void NativeVeskController::execute(std::vector<std::string> lines) {
    serial_flight::Scope scope("NativeVeskController::execute");
    std::string content;
    // Each line gets its own newline, the last one included: "G0 X1" and "M2" become "G0
    // X1\nM2\n".
    for (const std::string& line : lines) {
        content += line;
        content += '\n';
    }
    const std::filesystem::path file = write_temporary_program(kProgramFilePrefix, content, kSaveInputError);
    const Impl::LoadOutcome outcome = impl_->load(file);
    // The new file is removed on failure, while the file of the previous execute stays until a
    // load has succeeded.
    if (outcome != Impl::LoadOutcome::Loaded) {
        remove_temporary_program(file);
        if (outcome == Impl::LoadOutcome::Failed && !impl_->session.message.empty()) {
            throw std::logic_error(impl_->session.message);
        }
        throw std::logic_error(kCannotLoad);
    }
    // The old file goes and the new one is recorded before the start is tried. If the start then
    // throws, the new file still has an owner and is removed by the next successful execute or the
    // destructor.
    remove_temporary_program(impl_->program_file);
    impl_->program_file = file;
    if (!impl_->controller.CanStartJob()) throw std::logic_error(kCannotStart);
    if (!start_job(0)) throw std::logic_error(impl_->session.message);
}

// Starts the job and infers success from the absence of a refusal row, so the session becomes
// Running here without waiting for the machine to move.
bool NativeVeskController::start_job(int start_line) {
    serial_flight::Scope scope("NativeVeskController::start_job");
    Impl& impl = *impl_;
    ++impl.run_count;
    note("job_start_attempt", "load=" + std::to_string(impl.load_count) + " run=" + std::to_string(impl.run_count));
    const std::uint64_t before = impl.controller.GetLastLogSequence();
    // Unlike load, which marks after its call, this marks before it: rows logged by the start
    // itself count as newer and may end the job.
    impl.mark = before;
    if (start_line < 1) {
        impl.controller.StartJob();
    } else if (!impl.controller.StartJobAtLine(start_line)) {
        return false;
    }
    Impl::Refusal refusal = impl.first_refusal_after(before, kStartRefusals);
    if (refusal.key != nullptr) {
        impl.session.job_active = false;
        impl.session.job_state = JobState::Failed;
        impl.session.message = std::move(refusal.text);
        impl.refresh_queue = true;
        note("job_start_rejected", impl.session.message);
        return false;
    }
    impl.session.job_active = true;
    impl.session.job_state = JobState::Running;
    note("job_start_returned", "controller StartJob returned without a newly logged refusal");
    impl.session.message.clear();
    impl.refresh_queue = true;
    return true;
}

// Without an active job the report is ignored, so a late pause or resume cannot turn a stopped,
// failed or completed job back into a live one.
void NativeVeskController::job_paused(bool paused) {
    if (!impl_->session.job_active) return;
    impl_->session.job_state = paused ? JobState::Paused : JobState::Running;
}

// Records a stop that has already been made. The pending unlock is remembered first because its
// flag is cleared along the way, and the message is cleared before end_unlock writes the reason
// for the cancellation.
void NativeVeskController::job_stopped() {
    serial_flight::Scope scope("NativeVeskController::job_stopped");
    Impl& impl = *impl_;
    const bool was_unlocking = impl.session.unlocking;
    impl.session.job_active = false;
    impl.session.job_state = JobState::Stopped;
    impl.session.message.clear();
    // Commands sent before the stop will get no answer; left in the list, they would be paired
    // with the answers to later commands.
    impl.reader.clear();
    impl.session.unlocking = false;
    // The reset dropped the "$X" before its answer: the unlock did not happen.
    if (was_unlocking) impl.session.end_unlock(false, kUnlockCancelled);
    impl.refresh_queue = true;
    impl.mark = impl.controller.GetLastLogSequence();
}

// Begins the wait for the acknowledgement. The mark keeps earlier rows from settling this request,
// and the given time starts the time-out checked in sample, so both must use the same clock.
void NativeVeskController::unlocking_requested(Clock::time_point now) {
    Impl& impl = *impl_;
    impl.session.unlocking = true;
    impl.session.unlock_acknowledged = false;
    impl.session.message.clear();
    impl.unlock_started = now;
    impl.mark = impl.controller.GetLastLogSequence();
}

// True while the core has bytes in flight or an unlock, probe, frame or configuration run is
// pending. The unlock has its own test because its flag lasts until a sample has read the answer
// or timed out, which can be after the buffer has emptied.
bool NativeVeskController::has_manual_operation() const {
    const CncController& c = impl_->controller;
    return c.GetRxBufferFill() > 0 || impl_->session.unlocking || c.GetZProbeResult().state == OperationState::Running ||
           c.GetFrameResult() == OperationState::Running ||
           c.GetMachineConfigurationResult().state == OperationState::Running;
}

// The order of steps matters. Log rows come first because they may end the job or unlock and give
// the reason; the later checks then act on what is still open. The "last" fields are updated after
// every comparison that uses them, and the snapshot is filled at the end so that it shows the
// outcome of this pass.
void NativeVeskController::sample(MachineSnapshot& snapshot, Clock::time_point now, const Emit& emit) {
    serial_flight::Scope scope("NativeVeskController::sample", serial_flight::every_pass);
    Impl& impl = *impl_;
    CncController& c = impl.controller;

    GrblState state;
    {
        serial_flight::Scope get_state("native.GetState", serial_flight::every_pass);
        state = c.GetState();
    }
    const bool connected = c.IsConnected();
    const ToolChangeStatus tool_change = c.GetToolChangeStatus();

    if (tool_change.state != impl.last_tool_change_state) {
        emit("tool-change", tool_change.command + " stage=" + std::to_string(tool_change.state), -1);
    }

    // A change of connection forces the read, so that rows explaining a lost link are seen before
    // the disconnect is handled below.
    impl.read_log(now, connected != impl.last_connected, emit);

    const int sent = c.GetSentLines();
    const int processed = c.GetProcessedLines();
    // The program's lines are looked at only when a line may have turned
    // "Error" or the program changed, not at every step of a running job:
    // the number of lines changes only with a load, and the core counts
    // every line it marks "Error". Only the count and the first failed line
    // are read, never a copy of the program.
    const std::uint64_t error_count = c.GetJobLineErrorCount();
    if (impl.refresh_queue || tool_change.state != impl.last_tool_change_state ||
        error_count != impl.last_error_count) {
        impl.last_error_count = error_count;
        GCodeCommand failed;
        bool has_failed = false;
        {
            serial_flight::Scope get_queue("native.GetQueue");
            impl.total_lines = c.GetJobLineCount();
            has_failed = c.GetFirstErrorJobLine(failed);
        }
        impl.refresh_queue = false;
        // A failed line matters to a running job or to a program loaded but not started. After a
        // stop, fault or completion the session keeps its own message. Without an active job the
        // text is stored but no fault is raised.
        if (has_failed && (impl.session.job_active || impl.session.job_state == JobState::Idle)) {
            impl.session.message = failed.response;
            if (impl.session.job_active) {
                impl.session.job_state = JobState::Failed;
                impl.session.job_active = false;
                emit("fault", failed.response, -1);
            }
        }
    }

    // A new state or connection is noted at once. Counters alone wait for the interval: after a
    // note at 3000 ms, further progress is noted from 4000 ms on.
    const bool counters_changed = sent != impl.last_sent || processed != impl.last_processed;
    const bool state_changed = state.state != impl.last_state_text || connected != impl.last_connected;
    const bool progress_due = !impl.last_snapshot_note || now < *impl.last_snapshot_note ||
                              now - *impl.last_snapshot_note >= kSnapshotNoteInterval;
    if (serial_flight::enabled() && (state_changed || (counters_changed && progress_due))) {
        // Building the text can itself throw, outside the guard in note. The remembered state and
        // counters are updated after the note, so a failure leaves them to be compared again on
        // the next pass.
        try {
            std::string text = "load=" + std::to_string(impl.load_count) + " run=" + std::to_string(impl.run_count) +
                               " state=" + state.state + " connected=" + (connected ? "1" : "0") +
                               " sent=" + std::to_string(sent) + " processed=" + std::to_string(processed) +
                               " total=" + std::to_string(impl.total_lines) +
                               " wpos=" + fixed_number(state.wpos[0]) + "," + fixed_number(state.wpos[1]) + "," +
                               fixed_number(state.wpos[2]);
            note("controller_snapshot", text);
            impl.last_state_text = state.state;
            impl.last_sent = sent;
            impl.last_processed = processed;
            impl.last_snapshot_note = now;
        } catch (...) {
        }
    }

    // Updated this late because both the event and the line check above compare with the previous
    // value.
    impl.last_tool_change_state = tool_change.state;

    // Runs once for each lost link, on the first sample that sees it. If the log rows already
    // ended the job and the unlock, nothing is open here and no second fault is raised.
    if (impl.last_connected && !connected) {
        // Nothing the core had in flight will be answered now.
        impl.reader.clear();
        const bool job_lost = impl.session.job_active;
        const bool unlock_lost = impl.session.unlocking;
        if (job_lost) {
            impl.session.job_state = JobState::Failed;
            impl.session.job_active = false;
        }
        // The empty reason leaves the message alone, so a cause found earlier survives; the
        // general disconnect text below fills in when there is none.
        if (unlock_lost) impl.session.end_unlock(false, "");
        if (job_lost || unlock_lost) {
            if (impl.session.message.empty()) impl.session.message = kNativeDisconnected;
            emit("fault", impl.session.message, -1);
        }
    }
    impl.last_connected = connected;

    if (impl.session.unlocking) {
        // A time before the start restarts the wait. Otherwise an unlock requested at 5000 ms
        // fails at 15000 ms, unless the log read above has already settled it.
        if (now < impl.unlock_started) {
            impl.unlock_started = now;
        } else if (now - impl.unlock_started >= kUnlockAcknowledgementTimeout) {
            impl.session.end_unlock(false, kUnlockNotAcknowledged);
            emit("fault", kUnlockNotAcknowledged, -1);
        }
    }

    double seconds = 0.0;
    // Checked after the faults, so a confirmed completion replaces a job state set earlier in this
    // pass.
    if (c.ConsumeJobCompletion(seconds)) {
        impl.session.job_state = JobState::Complete;
        impl.session.job_active = false;
        emit("completed", "Native controller confirmed job completion", -1);
        note("job_completed", "native completion consumed");
    }

    // The connection is tested first, so a leftover state text cannot make a disconnected machine
    // look ready.
    snapshot.session = !connected                   ? session_state::Disconnected
                       : state.state == "Connecting" ? session_state::Connecting
                                                     : session_state::Ready;
    snapshot.job = impl.session.job_state;
    snapshot.message = impl.session.message;
    snapshot.total_lines = impl.total_lines;
    snapshot.sent_lines = clipped(sent);
    snapshot.acknowledged_lines = clipped(processed);
    snapshot.pending_bytes = clipped(c.GetRxBufferFill());
    // The result is written just when the phase moves on from AwaitingAck. The caller must
    // therefore pass a snapshot that keeps its phase between samples; a cancelled or timed-out
    // unlock ends as Failed.
    if (impl.session.unlocking) {
        snapshot.unlock_phase = unlock_phase::AwaitingAck;
    } else if (snapshot.unlock_phase == unlock_phase::AwaitingAck) {
        snapshot.unlock_phase = impl.session.unlock_acknowledged ? unlock_phase::Acknowledged : unlock_phase::Failed;
    }

    snapshot.status = status_report_of(state);
    std::string line = synthesized_status_line(state);
    snapshot.raw_status = line;
    // An unchanged line is repeated once the interval has passed: last sent at 1000 ms, it goes
    // out again from 1200 ms. A clock that steps back also makes it due.
    const bool due = !impl.last_status_event || now < *impl.last_status_event ||
                     now - *impl.last_status_event >= kStatusEventInterval;
    if (line != impl.last_status_line || due) {
        // The line is moved from here, so the snapshot took its copy earlier and the event below
        // uses the stored text.
        impl.last_status_line = std::move(line);
        impl.last_status_event = now;
        emit("status", impl.last_status_line, -1);
    }
}

}  // namespace palvorin::driver
