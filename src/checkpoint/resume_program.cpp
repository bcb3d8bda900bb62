/*
 * Builds the G-code that takes a job up again from a saved checkpoint. make_resume_program first
 * checks that the job lines belong to the record, then lets safe_restore_commands validate the
 * record, compare the live context and write the travel moves; modal words, the descent and the
 * remaining lines follow. A refusal throws before anything is returned, so the caller gets a whole
 * program or none. Both functions take the travel height from one helper, so the descent is
 * measured from the height the travel used.
 */
#include "checkpoint/resume_program.hpp"

#include "checkpoint/checkpoint_boundary.hpp"
#include "base/decimal_text.hpp"
#include "base/fingerprint.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace palvorin::driver {
namespace {

constexpr const char* kContextMismatch = "Explicit checkpoint restore context is incomplete or mismatched";
constexpr const char* kFrameChanged = "Machine/work frame changed since checkpoint; restore is forbidden";
constexpr const char* kAuxChanged = "Auxiliary machine axis changed since checkpoint; restore is forbidden";
constexpr const char* kJobChanged = "Prepared resume job no longer matches saved checkpoint";
constexpr const char* kNoDescentFeed = "Recorded positive feed is required for controlled checkpoint descent";
constexpr const char* kNoSpindleSpeed = "Recorded positive spindle speed is required for restart";

constexpr int kCommandDecimals = 6;

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// A command word and its number, e.g. word("F", 1200) is "F1200.000000".
std::string word(std::string_view prefix, double value) {
    std::string text(prefix);
    text += fixed_text(value, kCommandDecimals, ZeroSign::Drop);
    return text;
}

bool context_matches(const Checkpoint& c, const RestoreContext& x, double safe_z, double tolerance) {
    // A record with no positive tool and no confirm_tool asks for nothing. Otherwise the context
    // must name the same tool: saved tool 2 passes only when x.tool holds 2, and an empty x.tool
    // fails.
    const bool tool_ok = (c.tool <= 0 && !c.confirm_tool) || (x.tool && *x.tool == c.tool);
    const bool positions_ok = std::all_of(x.work.begin(), x.work.end(), within_checkpoint_range) &&
                              std::all_of(x.machine.begin(), x.machine.end(), within_checkpoint_range);
    // Equal aux sizes let the caller walk both lists with one index, and next < total leaves at
    // least one line to run. A NaN tolerance has to be refused here, because every later ">
    // tolerance" test would then be false and let drift through.
    return x.coordinates_verified && x.operator_confirmed && x.idle_verified && x.job == c.job &&
           x.device == c.device && x.frame == c.frame && c.next < c.total && x.aux.size() == c.aux.size() &&
           tool_ok && positions_ok && within_checkpoint_range(safe_z) && std::isfinite(tolerance) && tolerance > 0.0;
}

// The height to travel at: never below the requested safe height, the tool's
// present height or the saved depth.
double travel_height(const Checkpoint& c, const RestoreContext& x, double safe_z) {
    // With safe_z 5, a present height of 12 and a saved depth of -1 this gives 12, so the tool is
    // not lowered before it travels.
    return std::max({safe_z, x.work[2], c.work[2]});
}

}  // namespace

std::vector<std::string> safe_restore_commands(const Checkpoint& checkpoint, const RestoreContext& context,
                                               double safe_z, double tolerance) {
    validate_checkpoint(checkpoint);
    if (!context_matches(checkpoint, context, safe_z, tolerance)) refuse(kContextMismatch);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // The offset is machine minus work position. Machine -100 and work 20 against a saved -120
        // give a drift of 0.
        const double drift = context.machine[axis] - context.work[axis] - checkpoint.offset[axis];
        if (std::fabs(drift) > tolerance) refuse(kFrameChanged);
    }
    for (std::size_t i = 0; i < context.aux.size(); ++i) {
        // NaN compares false with the tolerance, so it needs its own test to be refused.
        if (!std::isfinite(context.aux[i]) || std::fabs(context.aux[i] - checkpoint.aux[i]) > tolerance) {
            refuse(kAuxChanged);
        }
    }

    std::vector<std::string> commands{"G21", "G90"};
    const double safe = travel_height(checkpoint, context, safe_z);
    // The lift is a line of its own ahead of the XY move, so the tool rises before it goes
    // sideways. It is left out when the tool already stands at that height within the tolerance.
    if (safe > context.work[2] + tolerance) commands.push_back(word("G0 Z", safe));
    commands.push_back(word("G0 X", checkpoint.work[0]) + word(" Y", checkpoint.work[1]));
    return commands;
}

std::vector<std::string> make_resume_program(const Checkpoint& checkpoint, const std::vector<std::string>& lines,
                                             const RestoreContext& context, double safe_z) {
    const std::string text = exact_job_bytes(lines);
    // The size check also protects the copy at the end: with next < total, next is a valid index
    // into lines.
    if (fingerprint_job(text) != checkpoint.job || lines.size() != checkpoint.total ||
        job_uses_tool_magazine(lines) != checkpoint.confirm_tool) {
        refuse(kJobChanged);
    }

    std::vector<std::string> program = safe_restore_commands(checkpoint, context, safe_z, kResumeTolerance);

    // A travel height of 5 and a saved depth of -1.5 give 6.5. The saved depth takes part in the
    // maximum, so this is not negative; a feed is required only when there is a descent to make.
    const double descent = travel_height(checkpoint, context, safe_z) - checkpoint.work[2];
    const bool descend = descent > kResumeTolerance;
    if (descend && checkpoint.feed <= 0.0) refuse(kNoDescentFeed);
    if (checkpoint.spindle && checkpoint.speed <= 0.0) refuse(kNoSpindleSpeed);

    // Ten is the largest number of lines added between the restore moves and the job lines.
    program.reserve(program.size() + 10 + (lines.size() - checkpoint.next));
    program.push_back(checkpoint.frame);
    program.push_back("G17 G94");
    if (checkpoint.feed > 0.0) program.push_back(word("F", checkpoint.feed));
    // The speed goes out before M3 or M4, so the spindle starts at the recorded value.
    program.push_back(word("S", checkpoint.speed));
    program.push_back(!checkpoint.spindle ? "M5" : checkpoint.clockwise ? "M3" : "M4");
    // M9 switches off all coolant first; M7 and M8 then bring back just what was recorded.
    program.push_back("M9");
    if (checkpoint.mist) program.push_back("M7");
    if (checkpoint.coolant) program.push_back("M8");
    // The descent waits until spindle and coolant are set, so the tool does not enter the material
    // at a standstill.
    if (descend) program.push_back(word("G1 Z", checkpoint.work[2]) + word(" F", checkpoint.feed));
    // G1 above is modal. Without this line, job lines that carry no motion word would run as G1
    // instead of in the saved mode.
    program.push_back(checkpoint.motion);
    program.insert(program.end(), lines.begin() + static_cast<std::ptrdiff_t>(checkpoint.next), lines.end());
    return program;
}

}  // namespace palvorin::driver
