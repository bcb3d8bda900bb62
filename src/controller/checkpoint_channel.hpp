#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// One status report buffered for the checkpoint channel.
struct CheckpointStatusFrame {
    // The channel's status sequence number given to this report.
    std::uint64_t sequence = 0;
    // The whole report line, '<' and '>' included.
    std::string text;
};

// State of the controller's exclusive command channel for checkpoint work.
// Fields marked "snapshot" are filled in when the controller hands out a copy.
struct CheckpointChannel {
    // Most status reports buffered while the channel is active.
    static constexpr std::size_t kMaxFrames = 64;

    bool active = false;
    // Snapshot: connected and the port is open.
    bool connected = false;
    // Unsafe state, alarm, controller reset or cleared queues while active;
    // the snapshot also sets it when the job stream is halted.
    bool failed = false;
    // Snapshot: no command is awaiting acknowledgement.
    bool nothing_in_flight = false;
    // The job stream may go on while the channel is active.
    bool stream_allowed = false;
    // Snapshot: job lines written, acknowledged and loaded.
    int sent_lines = 0;
    int processed_lines = 0;
    int total_lines = 0;
    // One more for every status report received, active or not.
    std::uint64_t status_sequence = 0;
    std::string last_status;
    // Reports received while active, oldest first, at most kMaxFrames.
    std::vector<CheckpointStatusFrame> frames;
    std::chrono::steady_clock::time_point last_status_time{};
    bool reply_complete = false;
    // The reply ended with a line other than "ok".
    bool reply_error = false;
    // Reply lines of the last channel command, the final line included.
    std::vector<std::string> replies;
};
