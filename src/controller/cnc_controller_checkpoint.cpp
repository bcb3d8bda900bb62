// The checkpoint command channel: an exclusive mode in which one checkpoint
// operation talks to the firmware command by command.

#include <stdexcept>

#include "controller/cnc_controller.hpp"
#include "controller/i18n.hpp"

namespace {

// SendCheckpointCommand adds the newline itself, so a break inside the text would turn one command
// into two with a single reply expected. 0x18 is GRBL's soft reset, which acts at once even in the
// middle of a line.
bool IsChannelCommandText(const std::string& text) {
    if (text.empty() || text.size() > CncController::kMaxCommandChars) return false;
    return text.find_first_of("\r\n\x18") == std::string::npos;
}

}  // namespace

bool CncController::BeginCheckpoint(bool during_job) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!PortConnectedLocked() || checkpoint.active || IsStreamHalted(job_phase) || barrier.IsActive() ||
        IsToolChangeInForce(grbl_state)) {
        return false;
    }
    // During a job the stream must be running and not paused. Otherwise there must be no job,
    // nothing pending and an Idle machine.
    if (during_job) {
        if (!IsJobStreaming(job_phase) || IsJobPaused(job_phase)) return false;
    } else if (IsJobStreaming(job_phase) || IsJobPaused(job_phase) || PendingCommandsLocked() || !IdleLocked()) {
        return false;
    }
    // The status counter outlives the channel reset, so someone comparing sequence numbers does
    // not see it fall back to its default.
    const std::uint64_t sequence = checkpoint.status_sequence;
    checkpoint = CheckpointChannel{};
    checkpoint.status_sequence = sequence;
    checkpoint.active = true;
    if (during_job) {
        // With every job line already written there is nothing to hold back, and the job's phase
        // is left alone.
        checkpoint.stream_allowed = job_feed.WroteAll(job_lines.size());
        if (!checkpoint.stream_allowed) MoveJobLocked(JobEvent::StreamHeld);
    }
    checkpoint_reply_pending = false;
    return true;
}

CheckpointChannel CncController::GetCheckpointChannel() const {
    std::lock_guard<std::mutex> lock(mutex);
    // The job and link fields are filled into the copy under the same lock, so the snapshot agrees
    // with itself.
    CheckpointChannel copy = checkpoint;
    copy.connected = PortConnectedLocked();
    copy.failed = checkpoint.failed || IsStreamHalted(job_phase);
    copy.nothing_in_flight = in_flight.empty();
    copy.sent_lines = job_feed.NextLine();
    copy.processed_lines = processed_lines;
    copy.total_lines = static_cast<int>(job_lines.size());
    return copy;
}

bool CncController::SendCheckpointCommand(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    // One command at a time: both the in-flight list and the previous reply must be settled, or a
    // reply could be credited to the wrong command.
    if (!checkpoint.active || !PortConnectedLocked() || !in_flight.empty() || checkpoint_reply_pending ||
        StopRunningLocked()) {
        return false;
    }
    // The answers to the line ends of the connect are still on their way.
    if (ConnectSettlingLocked()) return false;
    if (!IsChannelCommandText(text)) return false;
    SentCommand sent;
    sent.text = text + "\n";
    try {
        WriteTrackedLocked(std::move(sent));
    } catch (const std::exception& error) {
        // A lost link like any other: the connection ends, the channel is
        // failed through the clearing of the pending commands.
        HandleSerialFailureLocked(error.what());
        throw;
    } catch (...) {
        HandleSerialFailureLocked(Tf("log.serial_write_unknown"));
        throw;
    }
    // The old reply is cleared under the lock that covered the write, so GetCheckpointChannel
    // cannot show it as the answer to the new command.
    checkpoint.replies.clear();
    checkpoint.reply_complete = false;
    checkpoint.reply_error = false;
    checkpoint_reply_pending = true;
    return true;
}

void CncController::EndCheckpoint() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!checkpoint.active) return;
    // Commands queued while the stream was held are dropped here and do not go out once the
    // channel closes.
    if (!checkpoint.stream_allowed) {
        MoveJobLocked(JobEvent::ChannelEnded);
        unreported_completion.reset();
        blocking_queue.clear();
        stream_queue.clear();
    }
    checkpoint.active = false;
}
