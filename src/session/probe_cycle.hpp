#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/probe_request.hpp"
#include "session/stable_idle_policy.hpp"
#include "session/stable_idle_tracker.hpp"

namespace palvorin::driver {

// Thresholds of a probe cycle.
struct ProbePolicy {
    // Milliseconds a step may take (a probing move: its travel time on top);
    // positive.
    long long stage_timeout = 30000;
    // Stable Idle after each motion; its tolerance is also the tolerance of
    // the cycle's position checks.
    StableIdlePolicy idle;
};

// One measured contact.
struct ProbeResult {
    // The contact from the firmware's probe report, machine coordinates.
    double machine_x = 0.0;
    double machine_y = 0.0;
    double machine_z = 0.0;
    // Copied from the request.
    double target_x = 0.0;
    double target_y = 0.0;
    // The contact's work Z: 0 in first-contact mode, else machine Z minus the
    // request's work offset Z.
    double work_z = 0.0;
};

// The first three numbers (X, Y, Z) of a successful probe report
// "[PRB:x,y,z[,...]:1]" with 3 to 6 finite numbers; empty for anything else,
// a report of no contact (":0") included.
std::optional<std::array<double, 3>> probe_position(std::string_view line);

// The step machine of the exclusive probe operations: deploying the
// retractable probe on the rotary B axis, retracting it, and probing one
// point with G38.2. It decides the next command, checks every reply and
// status line against the interlocks (the B bottom-limit signal, the probe
// input, a stable Idle after each motion), reads the contact from the
// firmware's probe report, and fails with a precise message on any doubt:
// it never retries and never moves on its own to recover. It owns no I/O and
// no clock: the caller passes every line and the current steady time.
//
// Failures are latched in `state()` and `message()`; misuse throws. No lock:
// one thread uses it.
class ProbeCycle {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Operation : int { None = 0, Deploy = 1, Retract = 2, Probe = 3 };
    enum class State : int { Idle = 0, Starting = 1, Running = 2, Finished = 3, Failed = 4 };
    // What must hold, besides the "ok", before a step ends.
    enum class StepKind : int {
        Plain = 0,         // nothing
        Move = 1,          // a stable Idle
        Deploy = 2,        // B limit seen active, and a stable Idle
        Retract = 3,       // B limit seen inactive, and a stable Idle
        PrepareProbe = 4,  // an Idle report after the "ok" with the probe input clear
        Probe = 5,         // a finite successful contact, and a stable Idle
    };
    struct Step {
        std::string command;
        StepKind kind = StepKind::Plain;
    };

    // Longest probing move accepted (depth at the probing feed).
    static constexpr std::chrono::minutes kMaxProbeTravel{10};

    // Limits of a probe request.
    static constexpr double kMaxSafeZ = 1000.0;
    static constexpr double kMaxDepth = 1000.0;
    static constexpr double kMaxFeed = 100000.0;

    // Commands with a meaning of their own to the cycle.
    static constexpr const char* kDeployCommand = "G91B-50F2000";
    static constexpr const char* kRetractCommand = "G91B50F2000";

    // Misuse.
    static constexpr const char* kInvalidPolicy = "Probe stage timeout must be positive";
    static constexpr const char* kAlreadyDeployed = "B probe already has a recorded deployment";
    static constexpr const char* kBlindRetract = "No recorded B deployment; blind retract is forbidden";
    static constexpr const char* kInvalidRequest = "Invalid finite positive probe parameters";
    static constexpr const char* kFirstContactOffTarget =
        "First contact must be at the current XY; first lift is relative Z only";
    static constexpr const char* kTravelTooLong =
        "Probe travel takes longer than 10 minutes at this depth and feed; raise the feed or probe less deep";
    static constexpr const char* kAlreadyActive = "A probe operation is already active";
    static constexpr const char* kRecoveryRequired = "Confirm absolute modal recovery before a new cycle";
    static constexpr const char* kStrayAcknowledgement = "Probe ACK does not own an outstanding command";
    static constexpr const char* kModalOverrideWhileActive = "Cannot override modal state during an active probe";

    // Failures.
    static constexpr const char* kTimedOut = "Probe stage timed out; no automatic retry or recovery motion";
    static constexpr const char* kClockBackwards = "Probe receive clock moved backwards";
    static constexpr const char* kFirmwareFault = "Firmware fault during probe: ";
    static constexpr const char* kLimitBeforeDeploy = "B bottom limit is already active before deployment";
    static constexpr const char* kUncertainDeployment =
        "B deployment record is uncertain and BL:0 before retract; inspect the actuator instead of blind +50 "
        "recovery";
    static constexpr const char* kInputTriggered = "Probe input is already triggered";
    static constexpr const char* kWorkPositionChanged = "Initial probe work position changed";
    static constexpr const char* kOffsetInconsistent = "Initial probe machine/work Z offset is inconsistent";
    static constexpr const char* kLimitBeforeCommand = "B limit activated before the deployment command";
    static constexpr const char* kNoContact = "Probe did not return a finite successful contact";
    static constexpr const char* kWorkZOverflow = "Probe work-Z conversion overflowed";
    static constexpr const char* kTriggeredBeforeProbe = "Probe input triggered before G38.2";
    static constexpr const char* kRejected = "Firmware rejected probe command: ";

    // How long the probing move of `request` takes at its feed (depth at the
    // feed in mm/min), rounded up to whole milliseconds. The probing step's
    // deadline is this plus the stage time-out; a stream that bounds the
    // acknowledgement of the G38.2 line should add it the same way.
    // Meaningful for requests start_probe accepts.
    static std::chrono::milliseconds travel_time(const ProbeRequest& request);

    // Throws std::invalid_argument kInvalidPolicy when the stage time-out is
    // not positive, and the tracker's message for a bad idle policy.
    explicit ProbeCycle(ProbePolicy policy);

    // Throws std::logic_error kAlreadyDeployed when a deployment is recorded.
    void start_deploy(TimePoint now);
    // Throws std::logic_error kBlindRetract unless a deployment is recorded.
    void start_retract(TimePoint now);
    // Throws std::invalid_argument for a request out of its limits, off the
    // current XY in first-contact mode, or whose probing move would take
    // longer than kMaxProbeTravel.
    void start_probe(const ProbeRequest& request, TimePoint now);
    // Every start throws std::logic_error kAlreadyActive while a cycle runs
    // and kRecoveryRequired while absolute mode is not confirmed.

    // The next command to write, if one is due now.
    std::optional<std::string> take_command(TimePoint now);
    // The stage time-out check.
    void tick(TimePoint now);
    // The "ok" (true) or "error:" reply to the command handed out. Throws
    // std::logic_error kStrayAcknowledgement when no command awaits one.
    void on_ack(bool ok, TimePoint now);
    // A status or message line received while the operation runs.
    void on_response(std::string_view line, TimePoint now);
    // Fails a running cycle with `message`; otherwise nothing.
    void abort(std::string_view message);
    // A later "G90" or "G21 G90" was acknowledged. Throws std::logic_error
    // kModalOverrideWhileActive while a cycle runs.
    void confirm_absolute_mode();

    bool active() const { return state_ == State::Starting || state_ == State::Running; }
    bool finished() const { return state_ == State::Finished; }
    bool failed() const { return state_ == State::Failed; }
    State state() const { return state_; }
    Operation operation() const { return operation_; }
    const ProbeRequest& request() const { return request_; }
    const std::optional<ProbeResult>& result() const { return result_; }
    const std::string& message() const { return message_; }
    bool deployment_recorded() const { return deployment_recorded_; }
    bool absolute_recovery_required() const { return absolute_recovery_required_; }
    const std::vector<Step>& steps() const { return steps_; }
    std::size_t step_index() const { return step_index_; }
    // When the current stage times out.
    TimePoint deadline() const { return deadline_; }

private:
    void begin(Operation operation, TimePoint now);
    void fail_with(std::string message);
    bool timed_out(TimePoint now);
    void clear_step_flags();
    void start_running(TimePoint now);
    void prepare_probe_steps();
    void handle_starting(std::string_view line, const std::optional<StatusReport>& report, int limit_signal,
                         TimePoint now);
    void handle_running(std::string_view line, const std::optional<StatusReport>& report, int limit_signal,
                        TimePoint now);
    void try_finish_step(TimePoint now);
    std::chrono::milliseconds stage_timeout() const { return std::chrono::milliseconds(policy_.stage_timeout); }

    ProbePolicy policy_;
    StableIdleTracker tracker_;
    Operation operation_ = Operation::None;
    State state_ = State::Idle;
    ProbeRequest request_;
    std::vector<Step> steps_;
    std::size_t step_index_ = 0;
    bool outstanding_ = false;
    bool acknowledged_ = false;
    bool limit_reached_ = false;
    bool pin_clear_ = false;
    bool deployment_recorded_ = false;
    bool absolute_recovery_required_ = false;
    TimePoint deadline_{};
    TimePoint acknowledged_at_{};
    TimePoint last_response_{};
    bool last_response_known_ = false;
    std::optional<ProbeResult> result_;
    std::string message_;
};

}  // namespace palvorin::driver
