#include "cli/machine_action.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>

#include "cli/action_failure.hpp"
#include "cli/command_line_files.hpp"
#include "cli/driver_version.hpp"
#include "cli/exit_codes.hpp"
#include "cli/file_actions.hpp"
#include "cli/interrupt_flag.hpp"
#include "cli/machine_stop.hpp"
#include "controller/cnc_controller.hpp"
#include "controller/cnc_streaming_policy.hpp"
#include "controller/gcode_parser.hpp"
#include "diagnostics/recorder_mode.hpp"
#include "diagnostics/serial_flight.hpp"
#include "gcode/program_normalization.hpp"
#include "session/job_state.hpp"
#include "session/machine_controller.hpp"
#include "session/native_log_reader.hpp"
#include "session/native_vesk_controller.hpp"
#include "session/serial_port_path.hpp"
#include "session/session_state.hpp"
#include "session/vesk_machine_controls.hpp"

namespace palvorin::driver {
namespace {

using Clock = std::chrono::steady_clock;

// A controller reset fails the action once the session has read the log
// rows before it: the alarm that caused it, if any, is the reason to tell.
constexpr std::chrono::milliseconds kResetReasonWait = 2 * NativeVeskController::kLogReadInterval;
static_assert(MachineActionTiming{}.stall_wait == CncController::kStopStallLimit);

std::filesystem::path diagnostics_directory() {
    const char* configured = std::getenv(kLogDirectoryVariable);
    if (configured && *configured) return configured;
    return std::filesystem::current_path() / kDefaultLogDirectory;
}

// Stops the diagnostics recorder when the action ends, on every path.
struct RecorderSession {
    RecorderSession() = default;
    ~RecorderSession() { serial_flight::shutdown(); }
    RecorderSession(const RecorderSession&) = delete;
    RecorderSession& operator=(const RecorderSession&) = delete;
};

// The session loop of one machine action, from the open port to its exit code.
class SessionLoop {
public:
    SessionLoop(const Options& options, std::string command, MachineController& controller,
                VeskMachineControls& controls, std::ostream& out, std::ostream& err, const MachineActionTiming& timing)
        : options_(options),
          command_(std::move(command)),
          command_text_(GCodeParser::PrepareCommand(command_)),
          controller_(controller),
          controls_(controls),
          core_(*controller.native()),
          out_(out),
          err_(err),
          timing_(timing) {}

    int run() {
        const Clock::time_point start = Clock::now();
        try {
            controller_.begin_session(start);
            now_ = Clock::now();
            while (!interrupt_requested()) {
                if (const std::optional<int> code = pass(start)) return *code;
                now_ = Clock::now();
            }
            // The machine first: the report may go nowhere (a closed pipe).
            cleanup(false);
            out_ << "Interrupted\n";
            return kExitInterrupted;
        } catch (const std::exception& error) {
            const std::string text = error.what();
            cleanup(false);
            err_ << "Machine connection/operation failed: " << text << '\n';
            return kExitMachineFailure;
        }
    }

private:
    // One pass of the loop: the exit code when the action has ended.
    std::optional<int> pass(Clock::time_point start) {
        if (options_.timeout && now_ - start >= std::chrono::seconds(*options_.timeout))
            throw std::runtime_error(kTimeoutExceededMessage);
        serial_flight::service_pulse(1);
        // Read before the tick: a reset counted here came after every line
        // the tick then samples, the alarm that may have caused it included.
        counters_ = core_.GetExchangeCounters();
        resets_seen_ = counters_.controller_resets;
        if (started_ && resets_seen_ != resets_before_ && !reset_seen_at_) reset_seen_at_ = now_;
        {
            serial_flight::Scope scope("cli.controller_tick", serial_flight::every_pass);
            controller_.tick(now_);
        }
        watch(print_events(controller_, snapshot_pending_, out_));
        if (unwatched()) return output_lost();
        if (const std::optional<std::string> failure = failure_of(controller_.snapshot())) return fail(*failure);
        watch_status_reports();

        if (controller_.fresh_status(now_)) {
            if (options_.mode == Mode::status) return finish();
            if (!started_) {
                if (!hand_over_since_) hand_over_since_ = now_;
                resets_before_ = resets_seen_ = core_.GetExchangeCounters().controller_resets;
                if (!hand_over()) {
                    if (now_ - *hand_over_since_ >= hand_over_limit()) throw std::logic_error(refusal());
                    pause();
                    return std::nullopt;
                }
                owned_ = started_ = true;
                handed_over_at_ = now_;
                watch(print_events(controller_, snapshot_pending_, out_));
                if (unwatched()) return output_lost();
                if (const std::optional<std::string> failure = failure_of(controller_.snapshot()))
                    return fail(*failure);
            }
        }

        if (started_ && options_.mode == Mode::run && controller_.snapshot().job == JobState::Complete)
            return finish();
        if (started_ && options_.mode == Mode::command && command_at_rest()) return finish();
        pause();
        return std::nullopt;
    }

    // Why the action has failed, if it has.
    std::optional<std::string> failure_of(const MachineSnapshot& snapshot) const {
        if (snapshot.session == session_state::Disconnected)
            return snapshot.message.empty() ? std::string(kNativeDisconnected) : snapshot.message;
        if (command_failure_) return command_failure_;
        if (snapshot.job == JobState::Failed)
            return snapshot.message.empty() ? std::string(kJobEndedMessage) : snapshot.message;
        if (!started_) return std::nullopt;
        // A reset empties the firmware's buffers: neither the job's lines
        // nor the command's reply will ever come. A command that resets the
        // board once it has answered it ("$RST=", "$C" leaving check mode)
        // is done by that reset, not cut short.
        if (reset_seen_at_ && !(report_after_reply_ && CncStreamingPolicy::MayResetBoard(command_text_))) {
            if (now_ - *reset_seen_at_ < kResetReasonWait) return std::nullopt;
            return std::string(options_.mode == Mode::run ? kResetDuringJobMessage : kResetDuringCommandMessage);
        }
        if (options_.mode == Mode::run && !job_state_active(snapshot.job) && snapshot.job != JobState::Complete)
            return snapshot.message.empty() ? std::string(kJobEndedMessage) : snapshot.message;
        if (options_.mode == Mode::command && !command_written_ && now_ - handed_over_at_ >= hand_over_limit())
            return std::string(kCommandNotWrittenMessage);
        return std::nullopt;
    }

    // Standard output went away (a closed pipe) while the action drives the
    // machine: no one follows it any more. A status report has nothing to
    // stop and just goes nowhere.
    bool unwatched() const { return out_.fail() && options_.mode != Mode::status; }

    // What this process started is stopped, then the failure is told where
    // it still can be.
    int output_lost() {
        cleanup(false);
        // A terminal that hangs up fails the output and sends SIGHUP alike:
        // whichever the loop saw first, the action was interrupted.
        if (interrupt_requested()) {
            out_ << "Interrupted\n";
            return kExitInterrupted;
        }
        err_ << "Machine connection/operation failed: " << kOutputLostMessage << '\n';
        return kExitMachineFailure;
    }

    int fail(const std::string& message) {
        // A manual command that failed has nothing left to stop but what the
        // firmware may still hold; a failed job the same.
        owned_ = false;
        cleanup(true);
        err_ << "Machine operation failed: " << message << '\n';
        return kExitMachineFailure;
    }

    // The board's own silence fails the action: a status request of ours
    // left unanswered, with no report at all, past the silence limit and
    // the lost limits of kLostRequestsInARow requests lost on the link (the
    // controller asks five times a second while the board answers). How the controller paces its requests (one on its way at a
    // time; after a loss, once the newest's answer is overdue) never counts:
    // the silence runs from the first request written after the last
    // report. GRBL is silent while it homes, for as long as its homing cycle
    // takes (within the homing limit): its silence counts from the end of
    // the cycle, its answer or its alarm, not from the last report before it.
    void watch_status_reports() {
        if (core_.IsHoming()) {
            if (!homing_since_) homing_since_ = now_;
            const auto homing = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - *homing_since_);
            if (homing >= timing_.homing_silence_limit) {
                throw std::runtime_error(kStatusSilenceMessage + whole_seconds(homing) + " s");
            }
            return;
        }
        homing_since_.reset();
        // A lost status request is asked again only after several of the
        // link's round trips (the lost limit), and its answer takes one more.
        const std::chrono::milliseconds silence = core_.GetBoardSilence();
        const std::chrono::milliseconds limit = timing_.status_silence_limit +
                                                kLostRequestsInARow * core_.GetStatusLostLimit() +
                                                core_.GetLinkRoundTrip();
        if (silence >= limit) {
            throw std::runtime_error(kStatusSilenceMessage + whole_seconds(silence) + " s" + kStatusSilenceRoundTrip +
                                     std::to_string(core_.GetMeasuredRoundTrip().count()) + " ms)");
        }
    }

    static std::string whole_seconds(std::chrono::milliseconds time) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count());
    }

    // How long the hand-over may be refused, and a handed-over command stay
    // unwritten: the hand-over wait, and the link's round trips that the
    // connection's own exchange and a command's write take, with the time a
    // lost status request takes to be asked again. Read on every pass: the
    // link is measured only once its reports come.
    std::chrono::milliseconds hand_over_limit() const {
        return timing_.hand_over_wait + core_.GetStatusLostLimit() + kHandOverRoundTrips * core_.GetLinkRoundTrip();
    }

    // Hands the command or the program to the machine once it has nothing
    // in flight, the connection's own exchange is over and it accepts it;
    // false while it does not. Before that exchange is over the controller
    // may still queue its build-information query: a job or command handed
    // over ahead of it would have the query written after it, counted in
    // what it leaves pending.
    bool hand_over() {
        if (core_.GetRxBufferFill() != 0) return false;
        if (options_.mode == Mode::command) {
            if (!core_.ConnectExchangeDone()) return false;
            if (command_ == "$H") return controls_.home(now_);
            if (command_ == "$X") return controls_.unlock(now_);
            return controls_.mdi(command_, now_);
        }
        // Asked after the start's availability: a machine that has just come
        // to rest may not have had its query queued when that was read.
        if (!controls_.availability().start || !core_.ConnectExchangeDone()) return false;
        // A start refused all the same is tried again, as any refusal, until
        // the hand-over limit has passed (a start the controller refused
        // with a logged reason fails the job, which the next pass reports).
        return controls_.start(now_);
    }

    const char* refusal() const {
        return options_.mode == Mode::command ? kManualUnavailableMessage : kStartUnavailableMessage;
    }

    // Follows the manual command through the events: written, then its own
    // reply. An error reply or a fault (an alarm) fails it; its "ok" starts
    // the wait for a status report that was asked for after that "ok".
    void watch(const std::vector<MachineEvent>& events) {
        if (!started_ || options_.mode != Mode::command || command_failure_) return;
        for (const MachineEvent& event : events) {
            if (event.kind == "tx" && event.text == command_text_) command_written_ = true;
            if (event.kind == "error-reply" || event.kind == "fault") {
                command_failure_ = event.text;
                return;
            }
            if (event.kind == "ack" && !report_after_reply_ &&
                split_acknowledgement(event.text, controller_.acknowledgement_order()).command == command_text_) {
                command_written_ = true;
                report_after_reply_ = core_.GetExchangeCounters().ReportAskedFromNow();
            }
        }
    }

    // The command's "ok" has arrived, and a status report requested after it
    // shows the machine at rest with nothing in flight.
    bool command_at_rest() const {
        if (!report_after_reply_ || command_failure_) return false;
        if (!core_.GetExchangeCounters().Has(*report_after_reply_)) return false;
        if (core_.GetRxBufferFill() != 0) return false;
        // "$SLP" rests in Sleep, which only a reset ends.
        return core_.CanSendMDICommand() || core_.GetBoardActivity() == BoardActivity::Sleeping;
    }

    // The status action prints the snapshot once in all; the others print
    // the final one.
    int finish() {
        owned_ = false;
        if (options_.mode != Mode::status) {
            // The snapshot of this pass may predate the report that ended the
            // action: take the final state from the controller now.
            controller_.tick(Clock::now());
            print_events(controller_, snapshot_pending_, out_);
        }
        if (options_.mode != Mode::status || snapshot_pending_) print_snapshot(controller_.snapshot(), out_);
        snapshot_pending_ = false;
        return kExitSuccess;
    }

    void pause() const { std::this_thread::sleep_for(timing_.pass_interval); }

    // The firmware still moves the machine or holds lines of ours: a cycle
    // start would run them. What the board does is the controller's one
    // answer (board_activity.hpp).
    bool machine_holds_work() const {
        const BoardActivity activity = core_.GetBoardActivity();
        return HoldsWork(activity) || (core_.GetRxBufferFill() != 0 && TakesLines(activity));
    }

    // Waits, at most `limit`, until `done` holds or the link is gone.
    template <class Condition>
    bool wait_for(std::chrono::milliseconds limit, Condition done) const {
        const Clock::time_point deadline = Clock::now() + limit;
        while (core_.IsConnected()) {
            if (done()) return true;
            if (Clock::now() >= deadline) return false;
            pause();
        }
        return false;
    }

    // Waits (at most `stall_wait`, and twice the link's round trip: the
    // request may wait for the answer to the one on its way) for a status
    // report asked for from now on: the state the loop saw last may be older
    // than what the firmware does. A board that homes sends none: the wait
    // ends as soon as the controller sees it homing.
    void refresh_status() {
        const ReportAfter report = core_.GetExchangeCounters().ReportAskedFromNow();
        wait_for(timing_.stall_wait + 2 * core_.GetLinkRoundTrip(),
                 [&] { return core_.GetExchangeCounters().Has(report) || core_.IsHoming(); });
    }

    // The machine stopped (stop_machine), the line saying so printed at once.
    std::optional<StopStatus> stop_machine() { return driver::stop_machine(controller_, out_, timing_.pass_interval); }

    // Brings what this process started to a standstill: the job or manual
    // command this process owns (time-out, interrupt, an error in the loop,
    // lost output) at once, with the controller's stop, which judges the
    // board from its hold on; a failed operation whose lines the firmware
    // may still hold once a status report asked for from now on tells it
    // does. A stop the controller already runs is waited for as its own:
    // the port is not closed under it. The machine comes first; what is
    // printed after may go nowhere.
    void cleanup(bool failed) {
        serial_flight::Scope scope("cli.cleanup");
        std::optional<StopStatus> stopped;
        try {
            if (core_.IsConnected() && (owned_ || core_.GetStopStatus().running())) {
                stopped = stop_machine();
            } else if (core_.IsConnected() && failed) {
                // GRBL answers no status request while it homes: there is no
                // fresher state to wait for, and homing is stopped at once.
                if (!core_.IsHoming()) refresh_status();
                if (machine_holds_work() || core_.GetStopStatus().running()) stopped = stop_machine();
            }
        } catch (const std::exception& error) {
            err_ << "Unable to stop the machine operation: " << error.what() << '\n';
        }
        owned_ = false;
        try {
            print_events(controller_, snapshot_pending_, out_);
            if (stopped) print_stop_end(*stopped, out_);
        } catch (const std::exception&) {
        }
    }

    const Options& options_;
    const std::string command_;       // the prepared line of "--command"
    const std::string command_text_;  // that line as the controller writes it
    MachineController& controller_;
    VeskMachineControls& controls_;
    CncController& core_;
    std::ostream& out_;
    std::ostream& err_;
    const MachineActionTiming& timing_;
    Clock::time_point now_{};
    // Since when the loop has tried to hand the command or program over.
    std::optional<Clock::time_point> hand_over_since_;
    Clock::time_point handed_over_at_{};
    std::optional<std::string> command_failure_;
    // The report asked for after the command's "ok" was seen.
    std::optional<ReportAfter> report_after_reply_;
    std::uint64_t resets_before_ = 0;
    // The controller's counters as the last pass began; its resets then,
    // and when one after the hand-over was first seen.
    ExchangeCounters counters_;
    std::uint64_t resets_seen_ = 0;
    std::optional<Clock::time_point> reset_seen_at_;
    // Since when the machine homes, while it does.
    std::optional<Clock::time_point> homing_since_;
    bool command_written_ = false;
    bool started_ = false;
    bool owned_ = false;
    bool snapshot_pending_ = true;
};

}  // namespace

std::vector<MachineEvent> print_events(MachineController& controller, bool& snapshot_pending, std::ostream& out) {
    std::vector<MachineEvent> events = controller.drain_events();
    for (const MachineEvent& event : events) {
        if (event.kind == "status") {
            // Until the session is ready the status is the connection's own
            // placeholder, not the machine's.
            if (snapshot_pending && controller.snapshot().session == session_state::Ready) {
                print_snapshot(controller.snapshot(), out);
                snapshot_pending = false;
            }
            continue;
        }
        out << '[' << event.kind << "] " << event.text << '\n';
    }
    return events;
}

void print_snapshot(const MachineSnapshot& snapshot, std::ostream& out) {
    if (!snapshot.raw_status.empty()) out << snapshot.raw_status << '\n';
    out << "Job " << job_state_name(snapshot.job) << ": acknowledged " << snapshot.acknowledged_lines << '/'
        << snapshot.total_lines << ", sent " << snapshot.sent_lines << ", pending bytes " << snapshot.pending_bytes
        << '\n';
    if (snapshot.probe_points != 0) out << "Probe points " << snapshot.probed_points << '/' << snapshot.probe_points << '\n';
    if (!snapshot.message.empty()) out << "Error: " << snapshot.message << '\n';
}

int run_machine(const Options& options, std::ostream& out, std::ostream& err, const MachineActionTiming& timing) {
    const std::filesystem::path directory = diagnostics_directory();
    const serial_flight::RecorderMode recorder = serial_flight::recorder_mode_from_environment();
    RecorderSession recorder_session;
    // The session's folder is made once the port is open: an action refused
    // before that (options, files, a port name or a port that cannot be
    // opened) leaves nothing in the log folder.
    serial_flight::initialize_held(directory, recorder.recorder);
    serial_flight::initialize_faults(directory, recorder.fault_capture);

    serial_flight::Scope session_scope("cli.session");
    serial_flight::note("driver_version", kDriverVersionText);
    serial_flight::note("startup", kStartupNote);
    // The recorder's folder is named once it exists (below); while the
    // recorder is off the line names nothing.
    const bool recording = serial_flight::enabled();
    if (!recording) out << "Diagnostics: \n";

    std::string command;
    std::string program;
    switch (options.mode) {
    case Mode::console:
        throw std::invalid_argument(kConsoleRefusal);
    case Mode::scan_level:
        throw std::invalid_argument(kScanLevelRefusal);
    case Mode::command: {
        const std::vector<std::string> lines = normalize_gcode(options.command, kCommandLineReceiveWindow);
        if (lines.size() != 1) throw std::invalid_argument(kOneCommandMessage);
        command = lines.front();
        break;
    }
    case Mode::run:
        program = read_file(options.input);
        break;
    default:
        break;
    }
    if (options.baud > static_cast<std::uint32_t>(INT_MAX)) throw std::invalid_argument(kBaudRangeMessage);
    const int baud = static_cast<int>(options.baud);

    ConsoleInterruptHandler interrupt_handler;
    out << std::unitbuf;

    std::unique_ptr<MachineController> controller;
    {
        // The controller's I/O thread inherits the blocked signals.
        InterruptsBlocked blocked;
        controller = std::make_unique<MachineController>();
    }
    VeskMachineControls controls(*controller);
    controls.set_connection_info(options.port, baud);
    CncController& core = *controller->native();

    if (options.mode == Mode::run) {
        // Loads the very text that was read and checked above, not the path
        // again: the file may have changed since. The text is handed over:
        // once it is in the temporary program file the controller's job
        // lines are the only copy of the program.
        if (!controls.load_program(std::make_shared<const std::vector<std::string>>(), std::move(program))) {
            const std::string& reason = controller->snapshot().message;
            throw std::runtime_error(reason.empty() ? std::string(kLoadProgramMessage)
                                                    : std::string(kLoadProgramMessage) + ": " + reason);
        }
        // A line holding a realtime byte never gets here: the controller
        // refuses it when it loads the program. Nothing to run would never
        // start and never finish.
        if (controller->snapshot().total_lines == 0) throw std::invalid_argument(kNoExecutableCommandMessage);
    }

    out << "Connecting " << options.port << " at " << options.baud
        << " (original vesk-cnc controller and serial library)\n";
    const std::string port = normalize_serial_port(options.port);
    core.SetStopStallLimit(timing.stall_wait);
    if (!core.Connect(port, baud)) {
        const std::optional<SerialOpenProblem> problem = core.GetOpenProblem();
        if (!problem) throw ActionFailure(kOpenPortMessage);
        throw ActionFailure(std::string(kOpenPortMessage) + ": " + DescribeSerialOpenProblem(*problem, kListPortsHint));
    }
    {
        // The recorder's writer thread must never take the loop's signals.
        InterruptsBlocked blocked;
        serial_flight::keep_session();
    }
    if (recording) out << "Diagnostics: " << serial_flight::directory().string() << '\n';

    return SessionLoop(options, command, *controller, controls, out, err, timing).run();
}

}  // namespace palvorin::driver
