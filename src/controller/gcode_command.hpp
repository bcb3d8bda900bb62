#pragma once

#include <string>

// One line of the loaded program (a job line).
struct GCodeCommand {
    // 1-based position of the line in the program.
    int number = 0;
    // The prepared line, without a line end.
    std::string text;
    // "Pending", "Sent", "Processed" or "Error".
    std::string state = "Pending";
    // Acknowledgement text (reply lines each followed by "\n", then the "ok"
    // or "error:" line), or the error message recorded for the line.
    std::string response;
    // Estimated run time from the program start to the end of this line.
    double cumulative_seconds = 0.0;
};
