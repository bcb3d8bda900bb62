// The send pump, acknowledgement handling, tool changes through the barrier
// and the job operations of the controller.

#include <algorithm>
#include <ctime>
#include <utility>

#include "controller/cnc_command_builder.hpp"
#include "controller/cnc_controller.hpp"
#include "controller/cnc_streaming_policy.hpp"
#include "controller/gcode_parser.hpp"
#include "controller/grbl_settings.hpp"
#include "controller/i18n.hpp"

namespace {

// An export is read back with its header in it, so ParseGrblConfigurationText has to accept these
// '#' lines for the export to complete.
constexpr const char* kConfigurationHeader = "# Brenvia Control GRBL machine configuration\n";

// Cuts the last character whatever it is, so callers pass lines that end in a line break: "M5\n"
// gives "M5". An empty text goes back as it is, because size() - 1 would wrap around.
std::string WithoutFinalCharacter(const std::string& text) {
    return text.empty() ? text : text.substr(0, text.size() - 1);
}

// Empty when the time cannot be converted. The formatted text has 19 characters and fits the
// buffer; strftime would give a length of 0 if it did not.
std::string LocalTimestamp() {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    char buffer[32] = {};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local));
}

}  // namespace

// ---- Send pump ---------------------------------------------------------------

void CncController::PumpLocked() {
    // A stop writes nothing but its feed hold and its reset.
    if (StopRunningLocked()) return;
    // The board resets: what it would get before it has is lost.
    if (own_reset) return;
    // Nothing goes into the hold of our pause: GRBL would keep it planned
    // for whatever cycle start comes next.
    if (paused_hold) return;
    // Each round writes at most one line and then passes all the gates again, since the line just
    // written may be one that nothing may follow. A blocking command ends the pass.
    for (;;) {
        if (ConnectSettlingLocked()) return;
        // This gate stands ahead of both queues, so a checkpoint that does not allow the stream
        // holds back blocking commands as well as job lines.
        if (checkpoint.active && !checkpoint.stream_allowed) return;
        if (barrier.IsAwaitingCompletion()) return;
        // A failed change, or one the board reports while no barrier of ours is active, stops all
        // writing until that state is cleared elsewhere.
        if (barrier.state == ToolChangeBarrier::Failed || (IsToolChangeInForce(grbl_state) && !barrier.IsActive())) {
            return;
        }
        // A single-step command is only written with nothing in flight and
        // nothing follows it until it is acknowledged: when one is in
        // flight, it is the oldest (and only) command. So is a homing line,
        // and one after which the board may reset itself.
        if (!in_flight.empty() && (in_flight.front().homing || in_flight.front().resets_board ||
                                   CncStreamingPolicy::RequiresSingleStep(in_flight.front().text))) {
            return;
        }

        if (!blocking_queue.empty()) {
            // Written one at a time with nothing else in flight. A halted
            // stream does not hold them back: the gates admit only
            // commands that are safe then (homing, unlocking), and a
            // halted job cannot go on without a stop or reload.
            if (IsJobStreaming(job_phase) || !in_flight.empty() || rx_fill != 0) return;
            // A copy, not a reference: the queue's entry is popped below, while the text is still
            // needed for the tool change note.
            const std::string command = blocking_queue.front();
            // The command stays at the front of its queue, and a later pass tries it again once a
            // new enough report shows the board at rest.
            if (CncStreamingPolicy::RunsOnlyAtRest(command) && !BoardAtRestLocked()) return;
            const bool tool_change = CncStreamingPolicy::IsToolChangeCommand(command);
            // The -1 says that no job line asked for this change, so a failure marks none. While
            // the barrier refuses, the command stays queued and is offered again on the next pass.
            if (tool_change && !PrepareToolChangeLocked(command, -1)) return;
            SentCommand sent;
            sent.blocking = true;
            sent.text = command;
            // Only the first "$$" after the request carries the export mark. The request is
            // cleared here, so a later "$$" is an ordinary listing.
            if (config_export_requested && command == "$$\n") {
                sent.config_export = true;
                config_export_requested = false;
            }
            // Tells the setting lines of a running configuration write from other system commands:
            // "$10=1\n" counts, while "$X\n" has only three characters and no '='. The mark
            // decides who handles a refusal.
            sent.config_write = configuration.state == OperationState::Running &&
                                configuration.operation == ConfigurationOperation::Write && command.size() > 3 &&
                                command.front() == '$' && command.find('=') != std::string::npos;
            sent.tool_change = tool_change;
            blocking_queue.pop_front();
            WriteTrackedLocked(std::move(sent));
            if (tool_change) ToolChangeSentLocked(WithoutFinalCharacter(command));
            return;
        }
        // Below the blocking queue on purpose: a halted stream still lets a homing or unlocking
        // command out, but no frame or job line.
        if (IsStreamHalted(job_phase)) return;
        // A blocking command is written with nothing else in flight, so one that is unanswered is
        // at the front.
        if (!in_flight.empty() && in_flight.front().blocking) return;

        if (!stream_queue.empty()) {
            const std::string& command = stream_queue.front();
            const int length = static_cast<int>(command.size());
            if (CncStreamingPolicy::RequiresSingleStep(command) && !in_flight.empty()) return;
            // Counts the bytes written and not yet answered. With 100 bytes outstanding, a line of
            // 20 goes out only if the window takes 120; otherwise it waits for answers to lower
            // rx_fill.
            if (length + rx_fill > kReceiveWindowBytes) return;
            SentCommand sent;
            sent.text = command;
            // The mark lets the answer count towards the frame's outstanding acknowledgements.
            sent.frame = frame_state == OperationState::Running;
            WriteTrackedLocked(std::move(sent));
            stream_queue.pop_front();
            continue;
        }

        // Job lines come last, after both queues have nothing to write. A line fed leads to
        // another round; a refusal to feed ends the pass.
        if (job_phase != JobPhase::Running || resume.HoldsLines() || !FeedJobLineLocked()) return;
    }
}

// Rest needs three things: no line unanswered, a report asked for late enough, and an activity of
// Idle, Alarm or Checking in it. A held machine does not count, since it still has motion to
// finish.
bool CncController::BoardAtRestLocked() const {
    if (!in_flight.empty() || rx_fill != 0 || !stop.Unanswered().empty()) return false;
    // AnswerReceivedLocked and HoldOrCycleStartWrittenLocked move rest_report forward. Until that
    // report is in, the last known activity may date from before the motion.
    if (!status_requests.Has(rest_report)) return false;
    const BoardActivity activity = ActivityLocked();
    return activity == BoardActivity::Idle || activity == BoardActivity::Alarm ||
           activity == BoardActivity::Checking;
}

// Moves forward the report that BoardAtRestLocked waits for. The text is null when the answer
// matches no known line; such a line is taken as one that may have moved the machine.
void CncController::AnswerReceivedLocked(const std::string* text, bool ok) {
    // GRBL runs nothing of a line it refuses.
    if (!ok) return;
    const ReportAfter needed = status_requests.ReportAskedFromNow();
    // Already waiting for that report (most answers of a streaming job come
    // between two reports): the line need not be read.
    if (rest_report >= needed) return;
    if (text != nullptr && CncStreamingPolicy::LeavesMachineAtRest(*text)) return;
    rest_report = needed;
}

void CncController::LineAnswerPlacedLocked(const SentCommand& line) {
    // GRBL checks for status requests at the end of every line it reads,
    // before it answers the line: those written before it were answered
    // ahead of this answer, or lost.
    status_requests.EndUpTo(line.requests_before);
}

// Classifies the line, writes it and records it as in flight. The pump and the answer handling
// rely on these marks, so a line written around this method would upset both the byte count and
// the matching of answers.
void CncController::WriteTrackedLocked(SentCommand sent) {
    sent.homing = CncStreamingPolicy::IsHomingCommand(sent.text);
    sent.resets_board = CncStreamingPolicy::MayResetBoard(sent.text);
    WriteCommandLocked(sent.text);
    // When this line is answered, LineAnswerPlacedLocked uses the count to close the status
    // requests written ahead of it.
    sent.requests_before = status_requests.Counts().status_queries;
    written_report = status_requests.ReportAskedFromNow();
    sent.length = static_cast<int>(sent.text.size());
    rx_fill += sent.length;
    AddLog(WithoutFinalCharacter(sent.text), true, sent.job_line ? sent.line : -1);
    // Kept in the order written, which is the order GRBL answers in: the next answer belongs to
    // the front entry. The move comes last because the log and the length still need the text.
    in_flight.push_back(std::move(sent));
}

void CncController::ToolChangeSentLocked(const std::string& command) {
    barrier.CommandSent(NowMs());
    // The next tool may have another length, so a height measured with the former one no longer
    // holds.
    probe_calibrated = false;
    NoteLocked("log.tool_change_sent", command);
}

// ---- Acknowledgements ----------------------------------------------------------

void CncController::HandleAcknowledgementLocked(const std::string& line) {
    // Answers are matched in a fixed order: connect line ends, then lines cleared by a stop, then
    // lines in flight. An error, or an answer while something is in flight, is not offered to the
    // connect count.
    if (in_flight.empty() && line == "ok" && ConnectAnswerLocked()) {
        // The answer to a line end written on connect: nothing moves.
        AddLog(line, false, -1);
        return;
    }
    if (!stop.Unanswered().empty()) {
        // A line the stop's hold cleared, older than any line in flight:
        // placed.
        AddLog(line, false, -1);
        // Must come before StopLineAnsweredLocked, which pops the entry this pointer refers to.
        AnswerReceivedLocked(&stop.Unanswered().front().text, line == "ok");
        StopLineAnsweredLocked();
        return;
    }
    if (in_flight.empty()) {
        AddLog(line, false, -1);
        AnswerReceivedLocked(nullptr, line == "ok");
        NoteLocked("log.response_without_command", line);
        return;
    }
    const bool ok = line == "ok";
    // Taken out before anything else is judged: the laser start, the activity and the finishing
    // test below must see in_flight without the line just answered.
    SentCommand command = std::move(in_flight.front());
    in_flight.pop_front();
    LineAnswerPlacedLocked(command);
    AnswerReceivedLocked(&command.text, ok);

    std::string response;
    // Joins what the board printed for this line with its final answer: replies "a" and "b" and an
    // "ok" give "a\nb\nok".
    for (const std::string& reply : command.replies) {
        if (!response.empty()) response += '\n';
        response += reply;
    }
    if (!command.replies.empty()) response += '\n';
    response += line;
    AddLog(response, false, command.job_line ? command.line : -1);

    // A negative fill would let the pump write more than the window allows. With a fill of 5 and a
    // line of 7, the count goes to 0 and the mismatch is noted.
    if (rx_fill < command.length) {
        rx_fill = 0;
        NoteLocked("log.rx_underflow");
    } else {
        rx_fill -= command.length;
    }

    // A Home the last report showed tells of a cycle that has ended.
    if (command.homing) {
        board_watch.HomingAnswered();
        status_requests.SilenceEnded(Now());
    }
    if (ok && command.resets_board) {
        // A restore, or "$C" leaving check mode: the board resets once it
        // has answered. Nothing goes out, status requests included, until
        // its banner has come (or the banner's time), as after our own reset.
        const bool resets = CncStreamingPolicy::AsGrblTakesIt(command.text) != "$C" ||
                            std::any_of(command.replies.begin(), command.replies.end(),
                                        [](const std::string& reply) { return reply.find("Disabled") != std::string::npos; }) ||
                            ActivityLocked() == BoardActivity::Checking;
        // While own_reset is set the pump writes nothing. A "$C" that enters check mode starts no
        // such wait: no reply says "Disabled" and the board was not seen checking before.
        if (resets) own_reset = PendingReset{status_requests.Counts().status_queries, Now(), false};
    }

    FinishConfigurationCommandLocked(command, ok, line);
    // A refused setting line changed nothing on the board, so only accepted ones alter what the
    // stop's hold wait knows.
    if (ok) LearnWrittenSettingLocked(command.text);

    if (ok && CncStreamingPolicy::MaySetMachineMoving(command.text)) {
        // The machine may move from now on, whatever the last report said.
        motion_unconfirmed = true;
        // ConfirmMotionLocked clears the doubt only on a report at least this new that shows the
        // machine standing.
        motion_report = status_requests.ReportAskedFromNow();
    }

    if (ok && CncCommandBuilder::IsLaserOnCommand(command.text)) {
        laser_on = true;
    } else if (CncCommandBuilder::IsLaserOffCommand(command.text)) {
        if (command.blocking && spindle_off_pending) {
            spindle_off_pending = false;
            // The spindle did not stop: report it as turning.
            if (!ok) spindle_on = true;
        }
        // A refused laser off leaves laser_on as it was, and a start that waited for it does not
        // begin the job.
        if (!ok) {
            MoveJobLocked(JobEvent::LaserOff);
        } else {
            laser_on = false;
            // StartJob queued this M5 because the laser was on. Its "ok" carries the start on, but
            // conditions may have changed meanwhile, so the job begins only with nothing pending,
            // no tool change and the board idle.
            if (job_phase == JobPhase::Starting) {
                MoveJobLocked(JobEvent::LaserOff);
                if (blocking_queue.empty() && stream_queue.empty() && in_flight.empty() && rx_fill == 0 &&
                    !barrier.IsActive() && !IsToolChangeInForce(grbl_state) && IdleLocked()) {
                    BeginJobLocked();
                }
            }
        }
    }

    const bool valid_job_line =
        command.job_line && command.line >= 0 && static_cast<std::size_t>(command.line) < job_lines.size();
    if (valid_job_line) {
        const auto index = static_cast<std::size_t>(command.line);
        job_lines.SetState(index, ok ? JobLineState::Processed : JobLineState::Error);
        if (!ok) ++job_line_errors;
        job_lines.SetResponse(index, std::move(response));
        // Counts answered lines, refused ones included, so progress stays in step with the
        // program.
        ++processed_lines;
        if (!ok) {
            MoveJobLocked(JobEvent::Fault);
            // The board may still run lines it accepted earlier, so it is held. With a barrier
            // active the hold is left to FailToolChangeLocked, reached further down, and is not
            // sent twice.
            if (!barrier.IsActive()) SendRealtimeCmdLocked('!');
            AddLog(FormatStreamError(command.line + 1, line) + " [" + std::string(job_lines.Text(index)) + "]", false,
                   -1, "log.stream_error_line");
        }
    } else if (command.blocking && !command.config_write) {
        // A refusal drops the commands queued behind this one, as they may depend on it.
        // Configuration writes do not come here: their errors are collected and the remaining
        // settings still go out.
        if (!ok) {
            blocking_queue.clear();
            FailProbeLocked(Tf("log.probe_rejected", line));
            NoteLocked("log.blocking_command_failed", line);
        } else if (probe.state == OperationState::Running) {
            // An "ok" to a motion line means GRBL took it, not that the motion is over. With two
            // outstanding, the first answer leaves one, and the second starts the wait for Idle.
            if (probe_acks_remaining > 0 && --probe_acks_remaining == 0) probe_waiting_idle = true;
        }
    } else if (command.frame) {
        if (!ok) {
            stream_queue.clear();
            FailFrameLocked();
        } else if (frame_state == OperationState::Running) {
            // As with the probe, the last acknowledgement only starts the wait for Idle. The check
            // for more than zero keeps a count already used up from starting it again.
            if (frame_acks_remaining > 0 && --frame_acks_remaining == 0) frame_waiting_idle = true;
        }
    }

    if (command.tool_change) {
        barrier.CommandAcknowledged(ok, NowMs());
        CheckToolChangeLocked();
        if (!ok) return;
    } else if (!ok) {
        // Any refused line fails a tool change in progress, even if the line is not the change
        // command itself.
        if (barrier.IsActive()) FailToolChangeLocked(line);
        return;
    }
    FinishingTestLocked();
}

void CncController::FinishConfigurationCommandLocked(const SentCommand& command, bool ok, const std::string& line) {
    // An export is settled by one answer, from the replies gathered with it. A write is settled
    // over many answers, one for each setting line.
    if (command.config_export) {
        config_export_requested = false;
        if (!ok) {
            configuration.state = OperationState::Failed;
            configuration.text.clear();
            configuration.error = line;
            return;
        }
        std::string settings_text;
        // Lines are rebuilt from the parsed number and value, so other output does not reach the
        // text: number 110 with value 500.000 becomes "$110=500.000".
        for (const std::string& reply : command.replies) {
            GrblMachineSetting setting;
            if (ParseGrblSettingLine(reply, setting)) {
                settings_text.append(1, '$').append(std::to_string(setting.number)).append("=").append(setting.value);
                settings_text += '\n';
            }
        }
        // An "ok" without a single readable setting counts as a failed export, not as an empty
        // configuration.
        if (settings_text.empty()) {
            configuration.text.clear();
            configuration.state = OperationState::Failed;
            configuration.error = Tf("log.config_export_empty");
            return;
        }
        configuration.text = kConfigurationHeader;
        configuration.text += "# Exported: " + LocalTimestamp() + "\n";
        configuration.text += "# Port: " + port + "\n";
        configuration.text += "# Baudrate: " + std::to_string(baud) + "\n\n";
        configuration.text += settings_text;
        std::string error;
        // Reading the finished text back fills the settings list and proves that the export can be
        // parsed; only then is it reported as completed.
        if (ParseGrblConfigurationText(configuration.text, configuration.settings, error)) {
            configuration.state = OperationState::Completed;
            configuration.processed = 1;
            configuration.error.clear();
        } else {
            configuration.state = OperationState::Failed;
            configuration.error = error;
        }
        return;
    }
    if (command.config_write) {
        // Refused settings count too, otherwise the total would not be reached. With a total of 3
        // and one refusal, the third answer ends the write as Failed, because the error text is
        // not empty.
        configuration.processed += 1;
        if (!ok) {
            if (!configuration.error.empty()) configuration.error += '\n';
            // One line for each refusal, without the command's line break: "$10=1\n" answered by
            // "error:3" gives "$10=1: error:3".
            configuration.error += command.text.substr(0, command.text.find('\n')) + ": " + line;
        }
        if (configuration.processed >= configuration.total && configuration.state == OperationState::Running) {
            configuration.state = configuration.error.empty() ? OperationState::Completed : OperationState::Failed;
        }
    }
}

void CncController::FinishingTestLocked() {
    // An empty in_flight alone does not end the job: the feed may have lines left, a checkpoint
    // may hold the stream, or a tool change may be open. The machine may also still be moving, so
    // completion is a separate step.
    if (!IsJobStreaming(job_phase) || !in_flight.empty()) return;
    if (job_feed.HasLineToWrite(job_lines.size())) return;
    if (checkpoint.active && !checkpoint.stream_allowed) return;
    if (barrier.IsActive()) return;
    MoveJobLocked(JobEvent::AllLinesAnswered);
}

void CncController::CompleteJobLocked() {
    // Taken afresh, since PollStatusLocked refreshes the time only once per poll interval. It is
    // measured in whole milliseconds: 61234 ms become 61.234 s.
    elapsed_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Now() - job_start).count()) / 1000.0;
    // Kept until ConsumeJobCompletion fetches it. A new job, a failed tool change or a reset that
    // forgets job progress drops it first.
    unreported_completion = elapsed_seconds;
    MoveJobLocked(JobEvent::Complete);
}

// ---- Tool changes ----------------------------------------------------------------

bool CncController::PrepareToolChangeLocked(const std::string& text, int line) {
    // A barrier left complete by the change before is cleared, so that this command opens a change
    // of its own.
    if (barrier.state == ToolChangeBarrier::Complete) barrier.Reset();
    // The pump may offer the same command many times while it waits. An active barrier keeps the
    // recorded command and line, and the note is not repeated.
    if (!barrier.IsActive()) {
        tool_change_command = GCodeParser::PrepareCommand(text);
        tool_change_line = line;
        tool_change_complete_logged = false;
        NoteLocked("log.tool_change_wait");
    }
    return barrier.BeforeSend(!in_flight.empty(), NowMs());
}

void CncController::CheckToolChangeLocked() {
    barrier.CheckTimeout(NowMs());
    // The barrier stays in its final state between calls, so each outcome has a flag that lets it
    // be handled once.
    if (barrier.state == ToolChangeBarrier::Complete && !tool_change_complete_logged) {
        tool_change_complete_logged = true;
        NoteLocked("log.tool_change_complete");
    } else if (barrier.state == ToolChangeBarrier::Failed && !tool_change_failure_handled) {
        FailToolChangeLocked(barrier.failure);
    }
}

void CncController::FailToolChangeLocked(const std::string& message) {
    if (tool_change_failure_handled) return;
    // Copied because the message may be a reference to the barrier's own failure text, and the
    // line and command are members that clearing the pending commands may reset.
    const std::string kept_message = message;
    const int kept_line = tool_change_line;
    const std::string kept_command = tool_change_command;
    ClearPendingCommandsLocked();
    barrier.Fail(kept_message);
    tool_change_command = kept_command;
    tool_change_failure_handled = true;
    MoveJobLocked(JobEvent::Fault);
    unreported_completion.reset();
    probe_calibrated = false;
    // The line is -1 when the change came from the blocking queue; then no job line is marked or
    // counted as an error.
    if (kept_line >= 0 && static_cast<std::size_t>(kept_line) < job_lines.size()) {
        job_lines.SetState(static_cast<std::size_t>(kept_line), JobLineState::Error);
        ++job_line_errors;
        job_lines.SetResponse(static_cast<std::size_t>(kept_line), kept_message);
    }
    NoteLocked("log.tool_change_failed", kept_message);
    // Lines the board took earlier would otherwise run on. PauseJob relies on this hold too when a
    // pause falls into an open tool change.
    SendRealtimeCmdLocked('!');
}

// ---- Job operations ------------------------------------------------------------------

void CncController::BeginJobLocked() {
    checkpoint = CheckpointChannel{};
    checkpoint_reply_pending = false;
    job_feed.Rewind(0);
    processed_lines = 0;
    elapsed_seconds = 0.0;
    unreported_completion.reset();
    job_lines.ResetAll();
    job_start = Now();
    // The state word that let the job start may be a report made before a
    // line or hold of ours took effect: the first line waits for the board
    // at rest.
    job_start_awaits_rest = true;
    MoveJobLocked(JobEvent::Begin);
}

void CncController::StartJob() {
    std::lock_guard<std::mutex> lock(mutex);
    if (checkpoint.active) return;
    // The first reason that applies is the one the operator is told, so the checks go from the
    // missing connection to commands still waiting for an answer.
    const char* refusal = nullptr;
    if (!PortConnectedLocked()) {
        refusal = "log.start_not_connected";
    } else if (job_lines.empty()) {
        refusal = "log.start_no_gcode";
    } else if (IsStreamHalted(job_phase) || program_refused) {
        refusal = "log.start_stream_error";
    } else if (IsJobStreaming(job_phase)) {
        refusal = "log.start_already_running";
    } else if (IsJobPaused(job_phase)) {
        refusal = "log.start_paused";
    } else if (PendingCommandsLocked()) {
        refusal = "log.start_waiting_response";
    }
    if (refusal != nullptr) {
        NoteLocked(refusal);
        return;
    }
    if (!IdleLocked()) {
        NoteLocked("log.start_not_idle", grbl_state.state);
        return;
    }
    // The job must not begin with the laser lit. The M5 goes out through the blocking queue, and
    // HandleAcknowledgementLocked begins the job on its "ok".
    if (laser_on) {
        MoveJobLocked(JobEvent::Start);
        blocking_queue.push_back("M5\n");
        return;
    }
    BeginJobLocked();
}

// Applies the same refusals as StartJob but answers with false instead of a note. The line is
// counted from 0, so a program of 10 lines takes 0 to 9.
bool CncController::StartJobAtLine(int line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (checkpoint.active || !PortConnectedLocked() || IsStreamHalted(job_phase) || program_refused ||
        IsJobStreaming(job_phase) || IsJobPaused(job_phase) || job_lines.empty() || PendingCommandsLocked() ||
        !IdleLocked()) {
        return false;
    }
    if (line < 0 || static_cast<std::size_t>(line) >= job_lines.size()) return false;
    BeginJobLocked();
    job_feed.Rewind(line);
    processed_lines = line;
    job_lines.MarkProcessedBefore(static_cast<std::size_t>(line));
    return true;
}

// Reports each completion once. The caller's value is left untouched when there is none.
bool CncController::ConsumeJobCompletion(double& seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!unreported_completion) return false;
    seconds = *unreported_completion;
    unreported_completion.reset();
    return true;
}

std::vector<GCodeCommand> CncController::GetQueue() const {
    std::lock_guard<std::mutex> lock(mutex);
    return job_lines.Commands();
}

std::vector<std::string> CncController::GetJobLineTexts(std::size_t first, std::size_t count) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> texts;
    // The count is limited by what is left, so a huge one cannot overflow the sum: 10 lines, first
    // 8 and count 5 give an end of 10. A first beyond the program gives an empty result.
    const std::size_t end = first < job_lines.size() ? first + std::min(count, job_lines.size() - first) : first;
    texts.reserve(end - first);
    for (std::size_t line = first; line < end; ++line) texts.emplace_back(job_lines.Text(line));
    return texts;
}

std::size_t CncController::GetJobLineCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return job_lines.size();
}

bool CncController::GetFirstErrorJobLine(GCodeCommand& line) const {
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t first = job_lines.FirstError();
    // An index at or past the end means that no line has failed; the caller's line then stays as
    // it was.
    if (first >= job_lines.size()) return false;
    line = job_lines.Command(first);
    return true;
}

void CncController::SetProgramMemoryLimit(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    program_memory_limit = bytes;
}

std::uint64_t CncController::GetJobLineErrorCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return job_line_errors;
}

int CncController::GetSentLines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return job_feed.NextLine();
}

int CncController::GetProcessedLines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return processed_lines;
}

int CncController::GetRxBufferFill() const {
    std::lock_guard<std::mutex> lock(mutex);
    // The driver's own count of unanswered bytes, not a figure reported by the board.
    return rx_fill;
}

ExchangeCounters CncController::GetExchangeCounters() const {
    std::lock_guard<std::mutex> lock(mutex);
    return status_requests.Counts();
}

double CncController::GetElapsedSeconds() const {
    std::lock_guard<std::mutex> lock(mutex);
    return elapsed_seconds;
}

double CncController::GetEstimatedRemainingSeconds() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (job_lines.empty()) return 0.0;
    double done = 0.0;
    // With 3 lines processed, the time done is the cumulative time at index 2. The estimate
    // follows the program's lines and not the clock, so it stands still while a long line runs.
    if (processed_lines >= 1 && static_cast<std::size_t>(processed_lines) <= job_lines.size()) {
        done = job_lines.CumulativeSeconds(static_cast<std::size_t>(processed_lines - 1));
    }
    const double remaining = estimated_total_seconds - done;
    return remaining > 0.0 ? remaining : 0.0;
}

bool CncController::GetBoundingBox(float& out_min_x, float& out_max_x, float& out_min_y, float& out_max_y) const {
    std::lock_guard<std::mutex> lock(mutex);
    // Without bounds the four outputs are left unchanged, so the caller has to check the result
    // before using them.
    if (!has_bounds) return false;
    out_min_x = min_x;
    out_max_x = max_x;
    out_min_y = min_y;
    out_max_y = max_y;
    return true;
}
