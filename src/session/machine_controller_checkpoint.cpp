// Checkpoint runs, capture and resume of MachineController (transport mode),
// and the engine's state queries for the operation facade.
#include <cmath>
#include <stdexcept>

#include "checkpoint/checkpoint_boundary.hpp"
#include "checkpoint/resume_program.hpp"
#include "gcode/program_normalization.hpp"
#include "session/machine_controller.hpp"
#include "session/session_state.hpp"
#include "session/stream_engine.hpp"

namespace palvorin::driver {
namespace {

// Runs a program up to a chosen line, turns the state of the standing machine into a checkpoint,
// and later starts a program rebuilt from one. execute_to_checkpoint starts the job with the
// boundary as its send limit, reach_boundary records time and positions, and capture_checkpoint
// compares the present machine with that record. The shared state is the StreamEngine's boundary
// fields and its last $G reply, so the order is run, boundary, $G, capture. resume_checkpoint
// needs no earlier run: it takes the saved checkpoint and the full program from the caller.
constexpr double kBoundaryTolerance = 0.01;
// The dwell after a spindle start on resume: the spindle reaches its speed
// before the tool descends into the work.
constexpr const char* kSpindleDwell = "G4 P2";

constexpr const char* kBoundaryOutside = "Checkpoint boundary must be inside the normalized program";
constexpr const char* kNoBoundary = "Checkpoint requires a drained physical boundary and a fresh explicit $G query";
constexpr const char* kUnknownCoordinates = "Checkpoint requires known work and machine coordinates";
constexpr const char* kMoved = "Machine moved after the checkpoint boundary";
constexpr const char* kAuxCountChanged = "Auxiliary axis count changed after checkpoint boundary";
constexpr const char* kAuxMoved = "Auxiliary axis moved after the checkpoint boundary";
constexpr const char* kResumeNotReady =
    "Resume requires known coordinates and a fresh completed $G query with stable Idle";

// The limit itself still counts as equal: 10.000 and 10.008 match, 10.000 and 10.020 do not. A NaN
// on either side compares false and so counts as moved.
bool within(double a, double b) { return std::fabs(a - b) <= kBoundaryTolerance; }

// A time stamp later than now is refused as well as one that is too old; an age of exactly
// kFreshness still passes.
bool fresh(StreamEngine::TimePoint time, StreamEngine::TimePoint now) {
    return now >= time && now - time <= StreamEngine::kFreshness;
}

bool starts_spindle(const std::string& line) {
    // The resume builder writes the spindle start as a line of its own.
    return line == "M3" || line == "M4";
}

}  // namespace

// ---- Engine queries -------------------------------------------------------------------------

bool MachineController::session_fault_latched() const { return engine_ && engine().session_fault; }
// Testing engine_ first answers false in bridge mode without calling engine(); the queries below
// follow the same pattern.
bool MachineController::job_fault_latched() const { return engine_ && engine().job_fault; }
bool MachineController::window_busy() const { return engine_ && !engine().window.empty(); }
bool MachineController::delivery_uncertain() const { return engine_ && engine().window.delivery_uncertain(); }
bool MachineController::tool_change_active() const { return engine_ && engine().adapter.active(); }
bool MachineController::tool_change_failed() const { return engine_ && engine().adapter.failed(); }
bool MachineController::tool_change_awaiting_completion() const {
    return engine_ && engine().adapter.awaiting_completion();
}
// A status report without the tool change field counts as no tool change.
bool MachineController::tool_change_reported() const {
    return engine_ && snapshot_.status && snapshot_.status->tool_change.value_or(false);
}

void MachineController::set_auxiliary_flags(bool auxiliary, bool motion) {
    if (!engine_) return;
    engine().auxiliary = auxiliary;
    engine().motion_auxiliary = motion;
}

// ---- Checkpoint runs -------------------------------------------------------------------------

void MachineController::execute_to_checkpoint(const std::vector<std::string>& lines, std::uint64_t boundary,
                                              TimePoint now) {
    if (!engine_) throw std::logic_error(kCheckpointStreamRefusal);
    step_time_ = now;
    // The checks come before the engine's fields are touched, so a refused call leaves the
    // previous program copy and boundary in place.
    validate_program(lines, policy_.receive_window);
    // The boundary counts the lines before the stop, and at least one line must remain after it: a
    // program of 100 lines accepts 1 to 99.
    if (boundary < 1 || boundary >= lines.size()) throw std::invalid_argument(kBoundaryOutside);
    require_available(now, false);
    StreamEngine& e = engine();
    // The whole program is kept, including the lines after the boundary, because
    // capture_checkpoint builds its record from it once the run has stopped.
    e.program_copy = lines;
    // Keeps the boundary of an earlier run from satisfying capture_checkpoint before this run has
    // reached its own.
    e.boundary_reached = false;
    e.boundary_line = boundary;
    start_job(lines, now, false, boundary, 0);
}

void MachineController::reach_boundary(TimePoint now) {
    StreamEngine& e = engine();
    e.boundary_reached = true;
    // This time separates a $G reply taken at the stop from one that arrived while lines were
    // still running.
    e.boundary_time = now;
    // The acknowledged count replaces the requested boundary, so the record is cut where the
    // controller confirmed the program.
    e.boundary_line = snapshot_.acknowledged_lines;
    e.boundary_work = strict_work_position();
    e.boundary_machine = strict_machine_position();
    e.boundary_aux = auxiliary_machine_position();
    event("checkpoint-boundary", "Drained physical boundary reached; query $G before checkpoint-save", -1);
}

// Changes nothing in the session, so a refused capture can be tried again after a newer status
// report or $G reply.
Checkpoint MachineController::capture_checkpoint(const std::string& device, TimePoint now, int tool) const {
    if (!engine_) throw std::logic_error(kCheckpointCaptureRefusal);
    const StreamEngine& e = engine();
    const bool status_ok = e.has_status && fresh(e.last_status_time, now) && snapshot_.status &&
                           snapshot_.status->state == "Idle" && !tool_change_reported();
    // The $G reply must be both recent and no older than the boundary. With the boundary at 100.0
    // s, a reply from 99.5 s is refused however fresh it is, since lines acknowledged later may
    // have changed the modal state.
    const bool ready = snapshot_.session == session_state::Ready && !job_active() && e.window.empty() && status_ok &&
                       e.boundary_reached && e.idle.stable() && e.boundary_machine && e.gc_received &&
                       e.gc_time >= e.boundary_time && fresh(e.gc_time, now);
    if (!ready) throw std::logic_error(kNoBoundary);
    const std::optional<std::array<double, 3>> work = strict_work_position();
    const std::optional<std::array<double, 3>> machine = strict_machine_position();
    if (!work || !machine) throw std::logic_error(kUnknownCoordinates);
    const std::array<double, 3>& bm = *e.boundary_machine;
    bool same = within((*machine)[0], bm[0]);
    // Work and machine positions are both compared because a new work zero shifts the first while
    // the second stands still. If no work position was known at the boundary, the machine position
    // alone decides.
    if (e.boundary_work) {
        const std::array<double, 3>& bw = *e.boundary_work;
        same = same && within((*work)[0], bw[0]) && within((*machine)[1], bm[1]) && within((*work)[1], bw[1]) &&
               within((*machine)[2], bm[2]) && within((*work)[2], bw[2]);
    } else {
        same = same && within((*machine)[1], bm[1]) && within((*machine)[2], bm[2]);
    }
    if (!same) throw std::logic_error(kMoved);
    const std::vector<double> aux = auxiliary_machine_position();
    // Equal sizes are required first, as the loop below indexes both lists with one counter.
    if (aux.size() != e.boundary_aux.size()) throw std::logic_error(kAuxCountChanged);
    for (std::size_t i = 0; i < aux.size(); ++i) {
        if (!within(aux[i], e.boundary_aux[i])) throw std::logic_error(kAuxMoved);
    }
    // A negative tool means that none was given; 0 is passed on as a tool number.
    return checkpoint_from_boundary(e.program_copy, e.boundary_line, device, *work, *machine, e.gc_reply, aux,
                                    tool >= 0 ? std::optional<int>(tool) : std::nullopt);
}

void MachineController::resume_checkpoint(const Checkpoint& checkpoint, const std::vector<std::string>& lines,
                                          const std::string& device, double safe_z, TimePoint now,
                                          bool operator_confirmed, int tool) {
    if (!engine_) throw std::logic_error(kCheckpointResumeRefusal);
    step_time_ = now;
    // Everything that can refuse the resume runs before the engine's fields change, down to the
    // second validate_program call below.
    validate_program(lines, policy_.receive_window);
    require_available(now, false);
    StreamEngine& e = engine();
    const std::optional<std::array<double, 3>> work = strict_work_position();
    const std::optional<std::array<double, 3>> machine = strict_machine_position();
    // Unlike capture, this asks for a recent $G reply without comparing it with a boundary time,
    // because the resume may happen in a session that reached no boundary.
    const bool ready = e.has_status && fresh(e.last_status_time, now) && work && machine && e.gc_received &&
                       fresh(e.gc_time, now) && e.idle.stable();
    if (!ready) throw std::logic_error(kResumeNotReady);
    const std::vector<double> aux = auxiliary_machine_position();
    const std::optional<int> confirmed = tool >= 0 ? std::optional<int>(tool) : std::nullopt;
    // Describes the present machine with the same function that made the saved checkpoint, so its
    // job and frame reach the resume builder in the same form as the saved ones.
    const Checkpoint present =
        checkpoint_from_boundary(lines, static_cast<std::size_t>(checkpoint.next), device, *work, *machine,
                                 e.gc_reply, aux, confirmed);
    RestoreContext context;
    context.job = present.job;
    context.frame = present.frame;
    context.device = device;
    context.work = *work;
    context.machine = *machine;
    context.aux = aux;
    context.tool = confirmed;
    // This and idle_verified can be set outright because the ready test above has already demanded
    // both positions and a stable idle. The operator's confirmation is passed on as the caller
    // gave it.
    context.coordinates_verified = true;
    context.operator_confirmed = operator_confirmed;
    context.idle_verified = true;
    const std::vector<std::string> built = make_resume_program(checkpoint, lines, context, safe_z);
    // checkpoint.next is the number of lines already done, and the builder's output ends with the
    // remaining ones. With 100 lines and next at 40, 60 belong to the job; if 68 were built, the
    // first 8 are restoration.
    const std::size_t job_lines = lines.size() - static_cast<std::size_t>(checkpoint.next);
    const std::size_t restoration_lines = built.size() - job_lines;
    std::vector<std::string> program;
    program.reserve(built.size() + 1);
    std::size_t restoration = 0;
    for (std::size_t i = 0; i < built.size(); ++i) {
        program.push_back(built[i]);
        // An M3 or M4 in the remaining job lines gets no extra dwell; those lines are copied as
        // they are.
        if (i < restoration_lines) {
            ++restoration;
            if (starts_spindle(built[i])) {
                program.emplace_back(kSpindleDwell);
                // The dwell counts as restoration too. In the example above, one spindle start
                // raises 8 to 9; without this, the last restoration line would be taken for a job
                // line.
                ++restoration;
            }
        }
    }
    // Checks the program again in its final form, since the restoration lines and the dwell were
    // not in the caller's lines.
    validate_program(program, policy_.receive_window);
    // Capture is refused from here on until a new checkpoint run reaches its boundary.
    e.boundary_reached = false;
    e.program_copy.clear();
    start_job(std::move(program), now, false, 0, restoration);
    event("resume",
          "Explicit checkpoint resume started; restoration waits for ACK and physical Idle, then normal streaming "
          "resumes",
          -1);
}

}  // namespace palvorin::driver
