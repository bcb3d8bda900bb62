#pragma once

#include <cstdint>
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
    // A homing line ("$H", "$HX", ...): written alone and at rest, it is a
    // homing cycle until the board answers it.
    bool homing = false;
    // A line after whose answer the board may reset itself ("$RST=", "$C"):
    // nothing follows it until it is answered and, when the board resets,
    // its banner has come.
    bool resets_board = false;
    // The status requests written before it: GRBL answers them ahead of
    // this line's answer (it checks for them at the end of every line it
    // reads), or they were lost: that answer ends them all
    // (StatusRequests::EndUpTo).
    std::uint64_t requests_before = 0;
};
