/*
 * Drives one deploy, retract or probe operation as a list of commands sent one at a time. A start
 * call only arms the cycle; the first fitting Idle report given to on_response builds the step
 * list or fails the cycle. From then on take_command hands out a command, on_ack and on_response
 * gather its evidence in the step flags and the idle tracker, and try_finish_step advances once
 * that evidence is complete. The deployment record and the absolute-mode flag outlive a cycle and
 * decide which start is allowed next.
 */
#include "session/probe_cycle.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "gcode/decimal_text.hpp"
#include "gcode/parse_decimal.hpp"
#include "session/protocol_text.hpp"
#include "session/status_report_parser.hpp"

namespace palvorin::driver {
namespace {

constexpr std::string_view kProbeReportPrefix = "[PRB:";
// Lower bound that keeps line.back() and the cuts in probe_position defined. The shortest
// acceptable report, "[PRB:0,0,0:1]", has 13 characters, so none is lost.
constexpr std::size_t kMinimumProbeReport = 12;
constexpr std::size_t kMinimumProbeValues = 3;
constexpr std::size_t kMaximumProbeValues = 6;
// Decimals of every number the cycle writes.
constexpr int kCommandDecimals = 3;

// B limit signal of a line: 1 active, 0 inactive, -1 unknown.
constexpr int kSignalUnknown = -1;

// Takes the signal from a bare "B_LIMIT:" line or from the "BL" field of a status report. A
// repeated field or a value other than 0 or 1 stays unknown, which neither satisfies nor trips an
// interlock.
int limit_signal(std::string_view line) {
    if (line == "B_LIMIT:1") return 1;
    if (line == "B_LIMIT:0") return 0;
    const ReportField field = report_field(line, "BL");
    if (field.presence != ReportField::Presence::Unique) return kSignalUnknown;
    if (field.value == "1") return 1;
    if (field.value == "0") return 0;
    return kSignalUnknown;
}

// The probe input reads triggered ('P' among the "Pn" pins). A repeated
// "Pn" field cannot show the input clear, so it counts as triggered.
bool probe_input_triggered(std::string_view line) {
    const ReportField field = report_field(line, "Pn");
    if (field.presence == ReportField::Presence::Repeated) return true;
    // A report without "Pn" counts as clear; "Pn:XP" counts as triggered.
    return field.presence == ReportField::Presence::Unique && field.value.find('P') != std::string_view::npos;
}

bool finite_in(double value, double maximum) { return std::isfinite(value) && value > 0.0 && value <= maximum; }

// Exact match, so the deploy and retract commands do not count although they contain G91; the "G21
// G91" step ahead of them raises the recovery flag.
bool is_relative_mode_command(std::string_view command) { return command == "G91" || command == "G21 G91"; }

bool is_absolute_mode_command(std::string_view command) { return command == "G90" || command == "G21 G90"; }

std::string number(double value) { return fixed_text(value, kCommandDecimals); }

// The probing move's travel time: depth at the probing feed (mm/min).
double travel_milliseconds(const ProbeRequest& request) { return request.depth / request.feed * 60000.0; }

// Longest travel, in milliseconds, start_probe accepts.
constexpr double kMaxTravelMilliseconds =
    static_cast<double>(std::chrono::milliseconds(ProbeCycle::kMaxProbeTravel).count());

}  // namespace

std::optional<std::array<double, 3>> probe_position(std::string_view line) {
    if (line.size() < kMinimumProbeReport || line.substr(0, kProbeReportPrefix.size()) != kProbeReportPrefix ||
        line.back() != ']') {
        return std::nullopt;
    }
    // The last colon splits the values from the success flag: "[PRB:1,2,-3:1]" yields "1,2,-3" and
    // "1]". If the only colon is the prefix's own, at index 4, the next check refuses the line.
    const std::size_t colon = line.rfind(':');
    if (colon < kProbeReportPrefix.size() || line.substr(colon + 1) != "1]") return std::nullopt;
    std::string_view values = line.substr(kProbeReportPrefix.size(), colon - kProbeReportPrefix.size());
    std::array<double, 3> position{};
    std::size_t count = 0;
    for (;;) {
        const std::size_t comma = values.find(',');
        const std::string_view text = values.substr(0, comma);
        // An empty piece means a leading, doubled or trailing comma. The count test refuses a
        // seventh value.
        if (text.empty() || count == kMaximumProbeValues) return std::nullopt;
        double value = 0.0;
        const char* const last = text.data() + text.size();
        const DecimalParseResult parsed = parse_signed_decimal(text.data(), last, value);
        if (parsed.ec != std::errc{} || parsed.ptr != last || !std::isfinite(value)) return std::nullopt;
        // Values four to six must parse as well, but are then dropped.
        if (count < position.size()) position[count] = value;
        ++count;
        if (comma == std::string_view::npos) break;
        values.remove_prefix(comma + 1);
    }
    if (count < kMinimumProbeValues) return std::nullopt;
    return position;
}

// Depth 10 at feed 100 gives 10 / 100 * 60000 = 6000 ms.
std::chrono::milliseconds ProbeCycle::travel_time(const ProbeRequest& request) {
    const double travel = travel_milliseconds(request);
    // Written as a negation so that NaN also takes this branch and never reaches the integer cast.
    if (!(travel <= kMaxTravelMilliseconds)) return std::chrono::milliseconds(kMaxProbeTravel);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(travel)));
}

ProbeCycle::ProbeCycle(ProbePolicy policy) : policy_(policy), tracker_(policy.idle) {
    if (policy_.stage_timeout <= 0) throw std::invalid_argument(kInvalidPolicy);
    // Placeholders that request() returns until a probe start is accepted.
    request_.safe_z = 5.0;
    request_.depth = 10.0;
    request_.feed = 100.0;
}

void ProbeCycle::start_deploy(TimePoint now) {
    // The record is made when the deploy command is handed out, so a deploy that failed after that
    // point still blocks a second one until a retract finishes.
    if (deployment_recorded_) throw std::logic_error(kAlreadyDeployed);
    begin(Operation::Deploy, now);
}

void ProbeCycle::start_retract(TimePoint now) {
    if (!deployment_recorded_) throw std::logic_error(kBlindRetract);
    begin(Operation::Retract, now);
}

void ProbeCycle::start_probe(const ProbeRequest& request, TimePoint now) {
    const bool finite_positions = std::isfinite(request.current_x) && std::isfinite(request.current_y) &&
                                  std::isfinite(request.current_z) && std::isfinite(request.target_x) &&
                                  std::isfinite(request.target_y) && std::isfinite(request.work_offset_z);
    if (!finite_positions || !finite_in(request.safe_z, kMaxSafeZ) || !finite_in(request.depth, kMaxDepth) ||
        !finite_in(request.feed, kMaxFeed)) {
        throw std::invalid_argument(kInvalidRequest);
    }
    if (request.first_contact && (std::fabs(request.target_x - request.current_x) > policy_.idle.tolerance ||
                                  std::fabs(request.target_y - request.current_y) > policy_.idle.tolerance)) {
        throw std::invalid_argument(kFirstContactOffTarget);
    }
    // Depth 1000 at feed 100 takes exactly 600000 ms and is accepted; at feed 99 it is refused.
    if (!(travel_milliseconds(request) <= kMaxTravelMilliseconds)) throw std::invalid_argument(kTravelTooLong);
    // begin throws while a cycle is active, so it must come before the assignment; otherwise a
    // refused start would overwrite the running cycle's request.
    begin(Operation::Probe, now);
    request_ = request;
}

// Arms a cycle without sending anything; a finished or failed one may be replaced. The deadline
// set here bounds the wait for a usable Idle report.
void ProbeCycle::begin(Operation operation, TimePoint now) {
    if (active()) throw std::logic_error(kAlreadyActive);
    if (absolute_recovery_required_) throw std::logic_error(kRecoveryRequired);
    operation_ = operation;
    state_ = State::Starting;
    steps_.clear();
    step_index_ = 0;
    clear_step_flags();
    result_.reset();
    message_.clear();
    tracker_.reset();
    last_response_known_ = false;
    deadline_ = now + stage_timeout();
}

// Forgets the evidence of one step. result_ is left out because the contact must survive the steps
// that follow the probing move.
void ProbeCycle::clear_step_flags() {
    outstanding_ = false;
    acknowledged_ = false;
    limit_reached_ = false;
    pin_clear_ = false;
}

// Leaves the steps and step_index_ in place, so a caller can still see which command the cycle
// stopped at.
void ProbeCycle::fail_with(std::string message) {
    message_ = std::move(message);
    state_ = State::Failed;
    tracker_.reset();
}

// Reaching the deadline exactly counts as late. Returns true only on the call that latches the
// failure, so callers must check the state as well.
bool ProbeCycle::timed_out(TimePoint now) {
    if (active() && now >= deadline_) {
        fail_with(kTimedOut);
        return true;
    }
    return false;
}

void ProbeCycle::start_running(TimePoint now) {
    state_ = State::Running;
    deadline_ = now + stage_timeout();
}

// With first_contact the lift is relative to the current Z, since no work zero exists yet;
// otherwise safe_z is an absolute work height.
void ProbeCycle::prepare_probe_steps() {
    const ProbeRequest& r = request_;
    steps_.clear();
    if (r.first_contact) {
        steps_.push_back({"G21 G91", StepKind::Plain});
        steps_.push_back({"G0 Z" + number(r.safe_z), StepKind::Move});
        steps_.push_back({"G90", StepKind::Plain});
    } else {
        steps_.push_back({"G21 G90", StepKind::Plain});
        // Skipped when the tool is already at or above safe_z, so this step never lowers it before
        // the XY move.
        if (r.current_z < r.safe_z) steps_.push_back({"G0 Z" + number(r.safe_z), StepKind::Move});
        steps_.push_back({"G0 X" + number(r.target_x) + " Y" + number(r.target_y), StepKind::Move});
    }
    steps_.push_back({"G91", StepKind::PrepareProbe});
    steps_.push_back({"G38.2 Z-" + number(r.depth) + " F" + number(r.feed), StepKind::Probe});
    // Must precede the final lift: with the stopping point of the probing move as Z0, that lift
    // ends safe_z above it.
    if (r.first_contact) steps_.push_back({"G92 Z0", StepKind::Plain});
    steps_.push_back({"G90", StepKind::Plain});
    steps_.push_back({"G0 Z" + number(r.safe_z), StepKind::Move});
}

std::optional<std::string> ProbeCycle::take_command(TimePoint now) {
    if (timed_out(now) || state_ != State::Running || outstanding_ || step_index_ >= steps_.size()) {
        return std::nullopt;
    }
    const Step& step = steps_[step_index_];
    outstanding_ = true;
    deadline_ = now + stage_timeout();
    // With the default stage time-out, a 6000 ms travel leaves 36 s.
    if (step.kind == StepKind::Probe) {
        // The probing move itself may legitimately take its whole travel
        // time before the firmware answers; start_probe bounded it.
        deadline_ += travel_time(request_);
    }
    // Both records are made at hand-out, not at the "ok": if the reply is lost, the controller may
    // still have executed the command. A cycle failing from here on blocks new starts until
    // confirm_absolute_mode.
    if (is_relative_mode_command(step.command)) absolute_recovery_required_ = true;
    if (step.command == kDeployCommand) deployment_recorded_ = true;
    return step.command;
}

void ProbeCycle::tick(TimePoint now) { timed_out(now); }

void ProbeCycle::on_ack(bool ok, TimePoint now) {
    timed_out(now);
    // A reply arriving after a failure is swallowed; in other states a reply nobody waits for is
    // misuse and throws.
    if (state_ == State::Failed) return;
    if (state_ != State::Running || !outstanding_ || acknowledged_) throw std::logic_error(kStrayAcknowledgement);
    const std::string& command = steps_[step_index_].command;
    if (!ok) {
        fail_with(kRejected + command);
        return;
    }
    acknowledged_ = true;
    acknowledged_at_ = now;
    // Idle reports seen before the "ok" may predate the motion, so stability is counted afresh.
    tracker_.reset();
    if (is_absolute_mode_command(command)) absolute_recovery_required_ = false;
    try_finish_step(now);
}

void ProbeCycle::on_response(std::string_view line, TimePoint now) {
    if (!active() || timed_out(now)) return;
    // Equal times are allowed; only a step backwards fails.
    if (last_response_known_ && now < last_response_) {
        fail_with(kClockBackwards);
        return;
    }
    last_response_ = now;
    last_response_known_ = true;
    if (line.size() >= 6 && (line.substr(0, 6) == "ALARM:" || line.substr(0, 6) == "error:")) {
        fail_with(kFirmwareFault + std::string(line));
        return;
    }
    const std::optional<StatusReport> report = parse_status_report(line);
    const int signal = limit_signal(line);
    if (state_ == State::Starting) {
        handle_starting(line, report, signal, now);
    } else {
        handle_running(line, report, signal, now);
    }
}

namespace {

// Deploy and retract insist on a report that states its tool_change value, and it must be false; a
// probe also accepts a report without one.
bool idle_candidate(const std::optional<StatusReport>& report, ProbeCycle::Operation operation) {
    if (!report || report->state != "Idle" || !report->position) return false;
    if (report->tool_change.value_or(false)) return false;
    if (operation != ProbeCycle::Operation::Probe && !report->tool_change) return false;
    return true;
}

}  // namespace

void ProbeCycle::handle_starting(std::string_view line, const std::optional<StatusReport>& report, int signal,
                                 TimePoint now) {
    // An unsuitable line is ignored, not failed; the cycle waits for a better one until the
    // deadline.
    if (!idle_candidate(report, operation_)) return;
    switch (operation_) {
        case Operation::Deploy:
            if (signal == kSignalUnknown) return;
            if (signal == 1) {
                fail_with(kLimitBeforeDeploy);
                return;
            }
            steps_ = {{"G21 G91", StepKind::Plain}, {kDeployCommand, StepKind::Deploy}, {"G90", StepKind::Plain}};
            break;
        case Operation::Retract:
            if (signal == kSignalUnknown) return;
            if (signal == 0) {
                fail_with(kUncertainDeployment);
                return;
            }
            steps_ = {{"G21 G91", StepKind::Plain}, {kRetractCommand, StepKind::Retract}, {"G90", StepKind::Plain}};
            break;
        case Operation::Probe: {
            if (probe_input_triggered(line)) {
                fail_with(kInputTriggered);
                return;
            }
            const PositionReport& position = *report->position;
            const double tolerance = policy_.idle.tolerance;
            // A work position is compared on all three axes. For a machine position only Z can be
            // checked, as the request carries no X or Y offset: machine -40 with offset -45
            // matches a current_z of 5.
            if (position.basis == CoordinateBasis::Work) {
                if (!(std::fabs(position.axes[0] - request_.current_x) <= tolerance) ||
                    !(std::fabs(position.axes[1] - request_.current_y) <= tolerance) ||
                    !(std::fabs(position.axes[2] - request_.current_z) <= tolerance)) {
                    fail_with(kWorkPositionChanged);
                    return;
                }
            } else if (!(std::fabs(position.axes[2] - request_.work_offset_z - request_.current_z) <= tolerance)) {
                fail_with(kOffsetInconsistent);
                return;
            }
            prepare_probe_steps();
            break;
        }
        case Operation::None:
            return;
    }
    start_running(now);
}

void ProbeCycle::handle_running(std::string_view line, const std::optional<StatusReport>& report, int signal,
                                TimePoint now) {
    // Stands before the outstanding_ test so that it also covers the gaps between commands, up to
    // the hand-out of the deploy command.
    if (operation_ == Operation::Deploy && signal == 1 && !deployment_recorded_) {
        fail_with(kLimitBeforeCommand);
        return;
    }
    if (!outstanding_) return;
    const StepKind kind = steps_[step_index_].kind;
    // The contact may arrive before the "ok"; it is kept in either order.
    if (kind == StepKind::Probe && line.substr(0, kProbeReportPrefix.size()) == kProbeReportPrefix) {
        const std::optional<std::array<double, 3>> contact = probe_position(line);
        if (!contact) {
            fail_with(kNoContact);
            return;
        }
        ProbeResult measured{(*contact)[0], (*contact)[1], (*contact)[2], request_.target_x, request_.target_y, 0.0};
        if (!request_.first_contact) measured.work_z = measured.machine_z - request_.work_offset_z;
        if (!std::isfinite(measured.work_z)) {
            fail_with(kWorkZOverflow);
            return;
        }
        result_ = measured;
    } else if (kind == StepKind::Deploy && signal != kSignalUnknown) {
        // Follows the latest known signal, so a limit that drops out again withdraws the evidence.
        limit_reached_ = signal == 1;
    } else if (kind == StepKind::Retract && signal != kSignalUnknown) {
        limit_reached_ = signal == 0;
    }
    // A report bearing the same time as the "ok" is not counted, as it could describe the state
    // before the motion.
    if (acknowledged_ && acknowledged_at_ < now && report) {
        if (operation_ == Operation::Probe || report->tool_change) {
            tracker_.observe(line, now);
        } else {
            // A report without tool_change breaks the run of Idle reports for deploy and retract.
            tracker_.reset();
        }
        if (kind == StepKind::PrepareProbe && idle_candidate(report, operation_)) {
            if (probe_input_triggered(line)) {
                fail_with(kTriggeredBeforeProbe);
                return;
            }
            pin_clear_ = true;
        }
    }
    try_finish_step(now);
}

// Called after the "ok" and after running lines, because the evidence can complete with either.
void ProbeCycle::try_finish_step(TimePoint now) {
    if (state_ != State::Running || !acknowledged_) return;
    bool done = false;
    switch (steps_[step_index_].kind) {
        case StepKind::Plain:
            done = true;
            break;
        case StepKind::Move:
            done = tracker_.stable();
            break;
        case StepKind::Deploy:
        case StepKind::Retract:
            done = limit_reached_ && tracker_.stable();
            break;
        case StepKind::PrepareProbe:
            done = pin_clear_;
            break;
        case StepKind::Probe:
            done = result_.has_value() && tracker_.stable();
            break;
    }
    if (!done) return;
    ++step_index_;
    clear_step_flags();
    // Stops the Idle run that ended this step from also ending the next motion.
    tracker_.reset();
    deadline_ = now + stage_timeout();
    if (step_index_ == steps_.size()) {
        state_ = State::Finished;
        // Dropped only once the closing G90 is acknowledged; a failed retract keeps the record, so
        // it can be tried again.
        if (operation_ == Operation::Retract) deployment_recorded_ = false;
    }
}

// Only latches the failure; no command goes to the controller.
void ProbeCycle::abort(std::string_view message) {
    if (active()) fail_with(std::string(message));
}

// Takes the caller's word: nothing here checks that a G90 was acknowledged.
void ProbeCycle::confirm_absolute_mode() {
    if (active()) throw std::logic_error(kModalOverrideWhileActive);
    absolute_recovery_required_ = false;
}

}  // namespace palvorin::driver
