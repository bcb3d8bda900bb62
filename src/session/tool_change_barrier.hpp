#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palvorin::driver {

// Where the session's tool-change gate stands. ReadyToSend exists only here:
// the barrier granted the send and the stream has not yet written it.
enum class ToolChangePhase : int {
    Idle = 0,
    Draining = 1,
    WaitingIdle = 2,
    ReadyToSend = 3,
    WaitingStart = 4,
    InProgress = 5,
    Confirming = 6,
    Failed = 7,
};

// The answer of `ToolChangeBarrier::before_send`.
enum class SendDecision : int {
    Pass = 0,  // send the command normally
    Hold = 1,  // do not send it now; ask again later
    Send = 2,  // send this tool-change command now; the barrier granted it
};

// Runs the session stream's tool-magazine commands through a private
// instance of the controller core's tool-change barrier: per command it
// decides whether to send, hold back or send the tool command now, tracks
// that one command (by the stream window's id) until the change completes,
// and turns the barrier's state into a phase and a failure text. The core's
// barrier sees only the status reports this adapter applies to its own
// GrblState; it is not shared with the controller core.
//
// Times are the caller's steady time points, handed to the barrier in whole
// milliseconds. Nothing throws after construction; a failure is latched in
// the phase and `failure` until `reset`. No lock: one thread uses it.
class ToolChangeBarrier {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr const char* kSentBeforeGrant = "Tool-change command sent before exclusive Idle barrier was ready";
    static constexpr const char* kConnectionLost = "Machine connection lost during tool change";

    ToolChangeBarrier();
    ~ToolChangeBarrier();
    ToolChangeBarrier(const ToolChangeBarrier&) = delete;
    ToolChangeBarrier& operator=(const ToolChangeBarrier&) = delete;

    // Asked for every command about to be written; `in_flight` tells whether
    // any other command is unacknowledged.
    SendDecision before_send(std::uint64_t id, std::string_view command, bool in_flight, TimePoint now);
    // The command with this id was written.
    void command_sent(std::uint64_t id, TimePoint now);
    // The command with this id was answered "ok" (true) or with an error.
    void command_processed(std::uint64_t id, bool ok, TimePoint now);
    void observe_status(std::string_view status_line, TimePoint now);
    void tick(TimePoint now, bool connected);
    // Fails the change (the first message of a failure stays).
    void fail(std::string_view message);
    void reset();
    // Re-derives the phase from the barrier's state.
    void synchronize();

    // The barrier waits for a written tool command to finish.
    bool awaiting_completion() const;
    // A command is tracked and its id is `id`.
    bool same_command(std::uint64_t id) const;
    // A tool-change command is tracked (it stays tracked once failed).
    bool active() const { return tracked_id_.has_value(); }
    bool failed() const { return phase_ == ToolChangePhase::Failed; }
    ToolChangePhase phase() const { return phase_; }
    const std::string& failure() const { return failure_; }
    std::optional<std::uint64_t> tracked_id() const { return tracked_id_; }
    const std::string& tracked_command() const { return tracked_command_; }

private:
    struct BarrierState;

    std::unique_ptr<BarrierState> barrier_;
    std::optional<std::uint64_t> tracked_id_;
    std::string tracked_command_;
    ToolChangePhase phase_ = ToolChangePhase::Idle;
    std::string failure_;
};

}  // namespace palvorin::driver
