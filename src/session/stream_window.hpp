#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "session/pending_command.hpp"
#include "session/transport.hpp"

namespace palvorin::driver {

// GRBL's character-counting flow control for the session's own streaming.
// An ordinary command is written (with its line feed) only while the
// controller's receive buffer has room for it, and stays counted until its
// "ok"/"error" reply is paired with it through `acknowledge`, oldest first.
// Realtime bytes are written outside the count. Once delivery can no longer
// be trusted (a short or failed write, a soft reset, `halt`) the window is
// halted: nothing ordinary is sent and no reply is paired until
// `reset_for_new_session`.
//
// Every accepted command is counted before it is written, so a command whose
// write failed stays counted. No exception of the transport leaves the
// window. No clock, no lock: one thread drives it; the transport is written
// synchronously.
class StreamWindow {
public:
    static constexpr std::size_t kMinimumCapacity = 2;
    static constexpr const char* kCapacityMessage = "Stream window must hold a command and newline";
    static constexpr const char* kRealtimeCommandMessage = "Use the realtime channel for realtime commands";
    static constexpr const char* kCommandTextMessage = "Ordinary commands must be one printable ASCII line";
    static constexpr const char* kCommandLengthMessage = "Command exceeds firmware receive window";
    static constexpr const char* kIdentifiersExhausted = "Command identifiers exhausted";
    static constexpr const char* kShortWrite = "Incomplete transport write; command delivery is uncertain";
    static constexpr const char* kWriteFailed = "Transport write failed; command delivery is uncertain: ";
    static constexpr const char* kUnknownWriteFailure = "Unknown transport failure; command delivery is uncertain";
    static constexpr const char* kResetRequested =
        "Controller reset requested; establish a new session before ordinary commands";

    // Throws std::invalid_argument kCapacityMessage when capacity < 2. The
    // transport is not owned and must outlive the window.
    StreamWindow(Transport& transport, std::size_t capacity);

    // The command's identifier when it was accepted and written completely;
    // empty when halted (nothing is checked then), when it does not fit now,
    // or when its write failed (the window is halted then). Throws
    // std::invalid_argument for an empty or realtime command, a control,
    // non-ASCII or realtime byte inside it, and std::length_error for a
    // command of `capacity` characters or more.
    std::optional<std::uint64_t> try_send(std::string_view command);
    // Removes and returns the oldest outstanding command; empty when halted
    // or when nothing is outstanding.
    std::optional<PendingCommand> acknowledge();
    // Writes one realtime byte outside the count; true when it was written.
    // A cycle start is refused while halted; a soft reset halts the window.
    bool send_realtime(std::uint8_t command);
    // Halts with `reason` unless already halted (the first reason stays).
    void halt(std::string_view reason);
    // Forgets everything outstanding and clears the halt; identifiers go on.
    void reset_for_new_session();

    std::size_t capacity() const { return capacity_; }
    std::size_t in_flight_bytes() const { return in_flight_bytes_; }
    // Outstanding commands, oldest first.
    const std::deque<PendingCommand>& outstanding() const { return outstanding_; }
    bool empty() const { return outstanding_.empty(); }
    bool halted() const { return halted_; }
    bool delivery_uncertain() const { return delivery_uncertain_; }
    const std::string& halt_reason() const { return halt_reason_; }

private:
    bool write_exact(std::string_view bytes);

    Transport& transport_;
    std::size_t capacity_;
    std::size_t in_flight_bytes_ = 0;
    std::uint64_t next_id_ = 1;
    std::deque<PendingCommand> outstanding_;
    bool halted_ = false;
    bool delivery_uncertain_ = false;
    std::string halt_reason_;
    // Command plus line feed, reused so that a send allocates nothing.
    std::string line_;
};

}  // namespace palvorin::driver
