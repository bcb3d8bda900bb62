// Feeding the job: the step of the send pump that writes the program's next
// line, through the same write path as every other answered command.

#include "controller/cnc_controller.hpp"
#include "controller/cnc_streaming_policy.hpp"
#include "controller/i18n.hpp"

#include <string>
#include <string_view>

bool CncController::FeedJobLineLocked() {
    if (!job_feed.HasLineToWrite(job_lines.size())) {
        FinishingTestLocked();
        return false;
    }
    if (job_start_awaits_rest) {
        // Not before a report asked for after the last line that may have
        // set the machine moving (a jog, a move) shows it standing, nor
        // before one asked for after our last hold or cycle start: GRBL,
        // still jogging, would refuse the job's first line.
        if (motion_unconfirmed || driver_word) return false;
        job_start_awaits_rest = false;
    }
    if (grbl_state.state == "Alarm") {
        MoveJobLocked(JobEvent::Alarm);
        NoteLocked("log.auto_paused_alarm");
        return false;
    }
    const int index = job_feed.NextLine();
    const auto line = static_cast<std::size_t>(index);
    const std::string_view text = job_lines.Text(line);
    std::string command;
    command.reserve(text.size() + 1);
    command.append(text).push_back('\n');
    if (CncStreamingPolicy::RequiresSingleStep(command) && !in_flight.empty()) return false;
    // A homing, a setting, "$$", ...: only once every line before it is
    // answered and the board shows it stands at rest.
    if (CncStreamingPolicy::RunsOnlyAtRest(command) && !BoardAtRestLocked()) return false;
    const bool tool_change = CncStreamingPolicy::IsToolChangeCommand(command);
    if (tool_change && !PrepareToolChangeLocked(command, index)) return false;
    if (static_cast<int>(command.size()) + rx_fill > kReceiveWindowBytes) return false;

    SentCommand sent;
    sent.job_line = true;
    sent.line = index;
    sent.text = std::move(command);
    sent.tool_change = tool_change;
    WriteTrackedLocked(std::move(sent));
    job_lines.SetState(line, JobLineState::Sent);
    job_feed.LineWritten(CncStreamingPolicy::IsProgramEndCommand(text));
    if (tool_change) {
        // Nothing follows a tool change until the barrier lets it.
        ToolChangeSentLocked(std::string(text));
        return false;
    }
    return true;
}
