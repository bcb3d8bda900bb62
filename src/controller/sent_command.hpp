#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// One command written to the serial port and not yet acknowledged.
struct SentCommand {
    // Bytes written, "\n" included; counted in the receive window.
    int length = 0;
    bool job_line = false;
    // Came from the blocking queue.
    bool blocking = false;
    // Zero-based job line index for a job line, else -1.
    int line = -1;
    // Lines received while this was the oldest command in flight that were
    // neither status reports, acknowledgements nor recognised messages.
    std::vector<std::string> replies;
    // Exactly as written, "\n" included.
    std::string text;
    // The "$$" of a configuration read.
    bool config_export = false;
    // One setting assignment of a configuration write.
    bool config_write = false;
    // A framing move.
    bool frame = false;
    // A tool-change command that went through the tool-change barrier.
    bool tool_change = false;
    // A homing line ("$H", "$HX", ...), with what tells whether the board
    // is running it once it is the oldest unanswered line (BoardWatch): the
    // board stood when it went out; since when it is the oldest line; and
    // the first status request written since then that no report has
    // answered yet.
    bool homing = false;
    bool written_at_rest = false;
    std::chrono::steady_clock::time_point oldest_since{};
    std::optional<std::chrono::steady_clock::time_point> unanswered_query_at;
};
