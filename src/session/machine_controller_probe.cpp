// Exclusive probe operations and level scans of MachineController (transport
// mode), and the strict position queries they rely on.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "session/machine_controller.hpp"
#include "session/stream_engine.hpp"

namespace palvorin::driver {
namespace {

// Works out the tool's position from the last status report and starts probe operations and level
// scans from it. A report carries either machine or work coordinates, and the work offset converts
// between them; without the offset the converted position stays unknown. The operations share one
// path: check that the session is available, arm the engine's probe, set scan_running, then call
// begin_probe_operation, which clears the job state and pumps at once. That order matters because
// the pump acts on what was armed before it.
constexpr double kPositionTolerance = 0.01;
constexpr std::uint64_t kMinScanLines = 2;
constexpr std::uint64_t kMaxScanLines = 10000;
constexpr std::uint64_t kMaxScanPoints = 10000;

constexpr const char* kNoProbePosition = "Probing requires verified current work coordinates";
constexpr const char* kProbeAwayFromPosition = "Probe request does not match the current work position";
constexpr const char* kInvalidScan = "Invalid bounded leveling scan parameters";
constexpr const char* kScanNeedsOffset = "Level scan requires known work coordinates and a reported WCO";
constexpr const char* kFirstContactAway = "First-contact zero requires current XY at the first grid point";
constexpr const char* kPositionUnknown = "Machine position is unknown";
constexpr const char* kAuxiliaryOffsets = "Auxiliary machine axes need matching work offsets";

// The finite test is needed besides the comparison, as infinity is greater than zero.
bool positive(double value) { return std::isfinite(value) && value > 0.0; }

// One NaN or infinite axis voids the whole position, so callers don't get a partly valid one.
std::optional<std::array<double, 3>> finite3(const std::array<double, 3>& values) {
    for (const double value : values) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    return values;
}

}  // namespace

// ---- Strict positions ------------------------------------------------------------------

std::optional<std::array<double, 3>> MachineController::strict_work_position() const {
    if (!engine_ || !snapshot_.status || !snapshot_.status->position) return std::nullopt;
    const PositionReport& position = *snapshot_.status->position;
    if (position.axes.size() < 3) return std::nullopt;
    std::array<double, 3> work{position.axes[0], position.axes[1], position.axes[2]};
    // Work is machine minus offset: machine X 120 with offset 100 gives 20. A report already in
    // work coordinates needs no offset.
    if (position.basis == CoordinateBasis::Machine) {
        const std::optional<std::vector<double>>& offset = engine().work_offset;
        if (!offset || offset->size() < 3) return std::nullopt;
        for (std::size_t i = 0; i < 3; ++i) work[i] -= (*offset)[i];
    }
    return finite3(work);
}

std::optional<std::array<double, 3>> MachineController::strict_machine_position() const {
    if (!engine_ || !snapshot_.status || !snapshot_.status->position) return std::nullopt;
    const PositionReport& position = *snapshot_.status->position;
    if (position.axes.size() < 3) return std::nullopt;
    std::array<double, 3> machine{position.axes[0], position.axes[1], position.axes[2]};
    // The reverse conversion: work X 20 with offset 100 gives machine X 120.
    if (position.basis == CoordinateBasis::Work) {
        const std::optional<std::vector<double>>& offset = engine().work_offset;
        if (!offset || offset->size() < 3) return std::nullopt;
        for (std::size_t i = 0; i < 3; ++i) machine[i] += (*offset)[i];
    }
    return finite3(machine);
}

std::vector<double> MachineController::auxiliary_machine_position() const {
    // Throws instead of returning an empty list, because empty is the valid answer for a machine
    // with no axes after Z.
    if (!engine_ || !snapshot_.status || !snapshot_.status->position) throw std::logic_error(kPositionUnknown);
    const PositionReport& position = *snapshot_.status->position;
    std::vector<double> aux;
    if (position.axes.size() <= 3) return aux;
    const std::optional<std::vector<double>>& offset = engine().work_offset;
    // The offset must cover every reported axis, since the loop reads it up to the last one. Four
    // axes in work coordinates need four offsets; in machine coordinates they need none.
    if (position.basis == CoordinateBasis::Work && (!offset || offset->size() < position.axes.size())) {
        throw std::logic_error(kAuxiliaryOffsets);
    }
    for (std::size_t i = 3; i < position.axes.size(); ++i) {
        aux.push_back(position.axes[i] + (position.basis == CoordinateBasis::Work ? (*offset)[i] : 0.0));
    }
    return aux;
}

std::optional<LevelMap> MachineController::level_map() const {
    if (!engine_) return std::nullopt;
    return engine().level_map;
}

// ---- Probe operations ---------------------------------------------------------------------

void MachineController::begin_probe_operation(TimePoint now) {
    // Expects the caller to have armed e.probe already. Program lines, flights, tool change state
    // and any checkpoint run are dropped, so nothing of an earlier job is streamed between probe
    // commands.
    StreamEngine& e = engine();
    e.boundary_reached = false;
    e.program.clear();
    e.flights.clear();
    e.reset_tool_change();
    e.idle.reset();
    e.end_checkpoint_run();
    e.send_limit = 0;
    begin_running(0);
    e.probe_active = true;
    // Keeps the offset as it was at the start, since work_offset itself may change with later
    // reports.
    e.probe_start_work_offset = e.work_offset;
    event("probe", "Exclusive probe operation started; awaiting fresh interlock status", -1);
    pump(now);
}

void MachineController::deploy_probe(TimePoint now) {
    if (!engine_) throw std::logic_error(kDeployProbeRefusal);
    step_time_ = now;
    require_available(now, false);
    engine().probe.start_deploy(now);
    // Marks this as a single action; a value left over from a scan would make it look like a grid
    // point.
    engine().scan_running = false;
    begin_probe_operation(now);
}

void MachineController::retract_probe(TimePoint now) {
    if (!engine_) throw std::logic_error(kRetractProbeRefusal);
    step_time_ = now;
    require_available(now, false);
    engine().probe.start_retract(now);
    engine().scan_running = false;
    begin_probe_operation(now);
}

void MachineController::probe_point(const ProbeRequest& request, TimePoint now) {
    if (!engine_) throw std::logic_error(kProbePointRefusal);
    step_time_ = now;
    require_available(now, false);
    const std::optional<std::array<double, 3>> work = strict_work_position();
    if (!work) throw std::logic_error(kNoProbePosition);
    // The request states where its maker believes the tool stands, and all three axes must agree
    // with the report. A difference of 0.02 in Z alone is enough to refuse it.
    if (std::fabs(request.current_x - (*work)[0]) > kPositionTolerance ||
        std::fabs(request.current_y - (*work)[1]) > kPositionTolerance ||
        std::fabs(request.current_z - (*work)[2]) > kPositionTolerance) {
        throw std::invalid_argument(kProbeAwayFromPosition);
    }
    engine().probe.start_probe(request, now);
    engine().scan_running = false;
    begin_probe_operation(now);
    // Set after begin_probe_operation, because begin_running inside it starts the counters at 0.
    snapshot_.probe_points = 1;
}

void MachineController::scan_level(const LevelScanPlan& plan, TimePoint now) {
    if (!engine_) throw std::logic_error(kScanLevelRefusal);
    step_time_ = now;
    require_available(now, false);
    StreamEngine& e = engine();
    // Dividing the limit avoids a product that could overflow, and the earlier test for at least 2
    // columns rules out division by zero. 100 by 100 passes; 101 by 100 fails because 10000 / 100
    // is 100.
    const bool lines_ok = plan.rows >= kMinScanLines && plan.rows <= kMaxScanLines && plan.columns >= kMinScanLines &&
                          plan.columns <= kMaxScanLines && plan.rows <= kMaxScanPoints / plan.columns;
    if (!lines_ok || !positive(plan.safe_height) || !positive(plan.depth) || !positive(plan.feed)) {
        throw std::invalid_argument(kInvalidScan);
    }
    const std::optional<std::array<double, 3>> work = strict_work_position();
    // The offset is required even when reports are in work coordinates, because its Z value goes
    // into the request and the scan state below.
    if (!work || !e.work_offset || e.work_offset->size() < 3) throw std::logic_error(kScanNeedsOffset);
    // The grid's own rules (finite origin and steps) are checked by a trial map.
    LevelMap trial(plan.rows, plan.columns, plan.min_x, plan.min_y, plan.x_step, plan.y_step,
                   std::vector<double>(plan.rows * plan.columns, 0.0));
    (void)trial;
    // A scan that zeroes on first contact must start with the tool over the first grid point;
    // other scans may start elsewhere.
    if (plan.first_contact && (std::fabs((*work)[0] - plan.min_x) > kPositionTolerance ||
                               std::fabs((*work)[1] - plan.min_y) > kPositionTolerance)) {
        throw std::invalid_argument(kFirstContactAway);
    }
    ProbeRequest request;
    request.current_x = (*work)[0];
    request.current_y = (*work)[1];
    request.current_z = (*work)[2];
    // The request covers the first grid point alone; the plan and point_index stored below hold
    // what the other points need.
    request.target_x = plan.min_x;
    request.target_y = plan.min_y;
    request.safe_z = plan.safe_height;
    request.depth = plan.depth;
    request.feed = plan.feed;
    request.first_contact = plan.first_contact;
    request.work_offset_z = (*e.work_offset)[2];
    e.probe.start_probe(request, now);
    // The scan state is filled in before begin_probe_operation, whose pump may already read it.
    e.scan_plan = plan;
    e.scan_running = true;
    e.point_index = 0;
    e.scan_work_offset_z = (*e.work_offset)[2];
    // NaN marks a point not measured yet, which 0 could not do, as it is a possible height. A grid
    // of 3 by 4 gets 12 entries.
    e.heights.assign(plan.rows * plan.columns, std::numeric_limits<double>::quiet_NaN());
    // Drops the earlier map at the start, so level_map() doesn't offer old heights while the new
    // scan runs.
    e.level_map.reset();
    begin_probe_operation(now);
    snapshot_.probe_points = plan.rows * plan.columns;
}

}  // namespace palvorin::driver
