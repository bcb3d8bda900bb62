// Program loading: a program file read, checked and estimated without the
// controller's lock, then installed as the job under it.

#include <new>
#include <stdexcept>
#include <fstream>
#include <string_view>

#include "base/stop_point.hpp"
#include "controller/cnc_controller.hpp"
#include "controller/cnc_streaming_policy.hpp"
#include "controller/gcode_parser.hpp"
#include "controller/i18n.hpp"
#include "controller/job_estimate.hpp"

// A program as read from its file, checked and estimated.
struct PreparedGCode {
    std::string path;
    bool opened = false;
    // The memory for the program could not be obtained.
    bool out_of_memory = false;
    // The job lines and the bounds.
    GCodeParser::ParseResult parsed;
    // Index of the first line that can never be written, -1 for none, and
    // the response recorded for it.
    int refused_line = -1;
    std::string refused_response;
    JobEstimate estimate;
};

// ---- Program loading ---------------------------------------------------------------

namespace {

// Reads, checks and estimates the program at `path` into `program` (no
// lock: nothing of a controller is touched). The file is read a block at a
// time and each prepared line goes straight into the job lines; the
// estimate reads them from there. On a worker, a stop point every MiB read
// and every 65,536 lines lets a stop end it early (WorkStopped).
void ReadProgram(const std::string& path, std::size_t memory_limit, PreparedGCode& program) {
    program.path = path;
    std::ifstream file(path, std::ios::binary);
    program.opened = static_cast<bool>(file);
    if (!program.opened) return;
    try {
        program.parsed = GCodeParser::Parse(file, true, true, JobLines(memory_limit));
        JobLines& lines = program.parsed.commands;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if ((i & palvorin::driver::kStopPointMask) == 0) palvorin::driver::stop_point();
            const std::string_view text = lines.Text(i);
            if (text.size() > CncController::kMaxCommandChars) {
                program.refused_response = Tf("log.command_too_long");
            } else if (CncStreamingPolicy::HasRealtimeByte(text)) {
                program.refused_response = CncController::kRealtimeByteMessage;
            } else {
                continue;
            }
            program.refused_line = static_cast<int>(i);
            break;
        }
        if (program.refused_line < 0) program.estimate = EstimateJobLines(lines);
    } catch (const std::bad_alloc&) {
        program.out_of_memory = true;
    } catch (const std::length_error&) {
        program.out_of_memory = true;
    }
}

}  // namespace

void CncController::LoadGCode(const std::string& path) {
    std::size_t memory_limit = JobLines::kUnlimited;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!CanLoadGCodeLocked()) {
            NoteLocked("log.load_skipped");
            return;
        }
        memory_limit = program_memory_limit;
    }
    // Reading, checking and estimating a large program takes a while: the
    // I/O thread and other callers keep the lock meanwhile.
    PreparedGCode program;
    ReadProgram(path, memory_limit, program);
    LoadPreparedGCode(program);
}

std::shared_ptr<PreparedGCode> CncController::PrepareGCode(const std::string& path) const {
    std::size_t memory_limit = JobLines::kUnlimited;
    {
        std::lock_guard<std::mutex> lock(mutex);
        memory_limit = program_memory_limit;
    }
    auto program = std::make_shared<PreparedGCode>();
    ReadProgram(path, memory_limit, *program);
    return program;
}

void CncController::LoadPreparedGCode(PreparedGCode& program) {
    if (program.out_of_memory) {
        // Give back what was obtained before saying so; the loaded program
        // and the machine are left as they were.
        JobLines().swap(program.parsed.commands);
        std::lock_guard<std::mutex> lock(mutex);
        NoteLocked("log.load_out_of_memory", program.path);
        return;
    }

    // The previous program's lines are freed after the lock is released:
    // for a large program that takes milliseconds.
    JobLines previous_lines;
    std::lock_guard<std::mutex> lock(mutex);
    // The state may have changed while the file was read.
    if (!CanLoadGCodeLocked()) {
        NoteLocked("log.load_skipped");
        return;
    }
    ResetJobForLoadLocked(previous_lines);
    if (!program.opened) {
        NoteLocked("log.open_file_failed", program.path);
        return;
    }
    InstallProgramLocked(program);
}

void CncController::ResetJobForLoadLocked(JobLines& previous_lines) {
    previous_lines.swap(job_lines);
    job_feed.Rewind(0);
    ClearPendingCommandsLocked();
    processed_lines = 0;
    elapsed_seconds = estimated_total_seconds = 0.0;
    unreported_completion.reset();
    has_bounds = false;
    program_refused = false;
    MoveJobLocked(JobEvent::Reset);
    ForgetFrameLocked();
    min_x = GCodeParser::kNoMinimum;
    max_x = GCodeParser::kNoMaximum;
    min_y = GCodeParser::kNoMinimum;
    max_y = GCodeParser::kNoMaximum;
}

void CncController::InstallProgramLocked(PreparedGCode& program) {
    job_lines.swap(program.parsed.commands);
    if (program.refused_line >= 0) {
        const auto refused = static_cast<std::size_t>(program.refused_line);
        job_lines.SetState(refused, JobLineState::Error);
        ++job_line_errors;
        job_lines.SetResponse(refused, program.refused_response);
        MoveJobLocked(JobEvent::Fault);
        program_refused = true;
        AddLog(FormatStreamError(program.refused_line + 1, program.refused_response), false, -1,
               "log.stream_error_line");
        return;
    }
    has_bounds = program.parsed.has_bounds;
    min_x = program.parsed.min_x;
    max_x = program.parsed.max_x;
    min_y = program.parsed.min_y;
    max_y = program.parsed.max_y;
    estimated_total_seconds = program.estimate.total_seconds;
    for (const preview::RefusedLine& refused : program.estimate.refusals) {
        AddLog(kEstimateSkippedLine + std::to_string(refused.line_index + 1) + ": " + refused.message, false, -1);
    }
    const JobEstimate& estimate = program.estimate;
    if (estimate.refusal_count > estimate.refusals.size()) {
        AddLog(kEstimateSkippedMore + std::to_string(estimate.refusal_count - estimate.refusals.size()), false, -1);
    }
}

