#include "cli/machine_action.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/command_line_files.hpp"
#include "cli/driver_version.hpp"
#include "cli/exit_codes.hpp"
#include "cli/file_actions.hpp"
#include "cli/interrupt_flag.hpp"
#include "controller/cnc_controller.hpp"
#include "diagnostics/recorder_mode.hpp"
#include "diagnostics/serial_flight.hpp"
#include "gcode/program_normalization.hpp"
#include "session/job_state.hpp"
#include "session/machine_controller.hpp"
#include "session/native_log_reader.hpp"
#include "session/serial_port_path.hpp"
#include "session/session_state.hpp"
#include "session/vesk_machine_controls.hpp"

namespace palvorin::driver {
namespace {

using Clock = std::chrono::steady_clock;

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
            out_ << "Interrupted\n";
            cleanup();
            return kExitInterrupted;
        } catch (const std::exception& error) {
            const std::string text = error.what();
            cleanup();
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
        {
            serial_flight::Scope scope("cli.controller_tick");
            controller_.tick(now_);
        }
        watch(print_events(controller_, snapshot_pending_, out_));

        const MachineSnapshot& snapshot = controller_.snapshot();
        if (snapshot.session == session_state::Disconnected || snapshot.job == JobState::Failed || command_failure_) {
            std::string message = command_failure_ ? *command_failure_ : snapshot.message;
            if (message.empty()) message = kNativeDisconnected;
            // A manual command that failed has nothing left to stop.
            if (command_failure_) owned_ = false;
            cleanup();
            err_ << "Machine operation failed: " << message << '\n';
            return kExitMachineFailure;
        }

        if (controller_.fresh_status(now_)) {
            if (options_.mode == Mode::status) return finish();
            if (!started_) {
                if (!hand_over_deadline_) hand_over_deadline_ = now_ + timing_.hand_over_wait;
                if (!hand_over()) {
                    if (now_ >= *hand_over_deadline_) throw std::logic_error(refusal());
                    pause();
                    return std::nullopt;
                }
                owned_ = started_ = true;
                watch(print_events(controller_, snapshot_pending_, out_));
            }
        }

        if (started_ && controller_.snapshot().job == JobState::Complete) return finish();
        if (started_ && options_.mode == Mode::command && !command_failure_ && core_.GetRxBufferFill() == 0 &&
            core_.CanSendMDICommand())
            return finish();
        pause();
        return std::nullopt;
    }

    // Hands the command or the program to the machine once it has nothing
    // in flight and accepts it; false while it does not.
    bool hand_over() {
        if (core_.GetRxBufferFill() != 0) return false;
        if (options_.mode == Mode::command) {
            if (command_ == "$H") return controls_.home(now_);
            if (command_ == "$X") return controls_.unlock(now_);
            return controls_.mdi(command_, now_);
        }
        if (!controls_.availability().start) return false;
        if (!controls_.start(now_)) throw std::logic_error(kStartUnavailableMessage);
        return true;
    }

    const char* refusal() const {
        return options_.mode == Mode::command ? kManualUnavailableMessage : kStartUnavailableMessage;
    }

    // A manual command fails with the machine's error reply or a fault
    // (an alarm) raised after it was handed over.
    void watch(const std::vector<MachineEvent>& events) {
        if (!started_ || options_.mode != Mode::command || command_failure_) return;
        for (const MachineEvent& event : events) {
            if (event.kind == "error-reply" || event.kind == "fault") {
                command_failure_ = event.text;
                return;
            }
        }
    }

    // The status action prints the snapshot once in all; the others print
    // the final one.
    int finish() {
        owned_ = false;
        if (options_.mode != Mode::status || snapshot_pending_) print_snapshot(controller_.snapshot(), out_);
        snapshot_pending_ = false;
        return kExitSuccess;
    }

    void pause() const { std::this_thread::sleep_for(timing_.pass_interval); }

    // Stops what this process started and has not finished: the job, or a
    // manual command still in flight (by a soft reset, as the job's stop does).
    void cleanup() {
        serial_flight::Scope scope("cli.cleanup");
        const Clock::time_point now = Clock::now();
        try {
            if (core_.IsConnected() && owned_) {
                if (controller_.active()) {
                    if (!controls_.stop(now) && controller_.active()) controller_.stop(now);
                } else if (options_.mode == Mode::command) {
                    controls_.soft_reset(now);
                }
            }
        } catch (const std::exception& error) {
            err_ << "Unable to stop the machine operation: " << error.what() << '\n';
        }
        owned_ = false;
        try {
            print_events(controller_, snapshot_pending_, out_);
        } catch (const std::exception&) {
        }
    }

    const Options& options_;
    const std::string command_;  // the prepared line of "--command"
    MachineController& controller_;
    VeskMachineControls& controls_;
    CncController& core_;
    std::ostream& out_;
    std::ostream& err_;
    const MachineActionTiming& timing_;
    Clock::time_point now_{};
    std::optional<Clock::time_point> hand_over_deadline_;
    std::optional<std::string> command_failure_;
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
    {
        // The recorder's writer thread must never take the loop's signals.
        InterruptsBlocked blocked;
        serial_flight::initialize(directory, recorder.recorder);
    }
    serial_flight::initialize_faults(directory, recorder.fault_capture);

    serial_flight::Scope session_scope("cli.session");
    serial_flight::note("driver_version", kDriverVersionText);
    serial_flight::note("startup", kStartupNote);
    // The folder of this run's recorder; empty while it is off.
    out << "Diagnostics: " << (serial_flight::enabled() ? serial_flight::directory().string() : std::string())
        << '\n';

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
        // again: the file may have changed since.
        if (!controls.load_program(std::make_shared<const std::vector<std::string>>(), program)) {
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
    if (!core.Connect(port, baud)) throw std::runtime_error(kOpenPortMessage);

    return SessionLoop(options, command, *controller, controls, out, err, timing).run();
}

}  // namespace palvorin::driver
