/*
 * Maps the text of one environment variable to the switches that choose which diagnostics start.
 */
#include "diagnostics/recorder_mode.hpp"

#include <cstdlib>
#include <string_view>

namespace palvorin::driver::serial_flight {

RecorderMode recorder_mode(const char* value) {
    RecorderMode mode;
    if (value == nullptr) return mode;
    const std::string_view text(value);
    // The comparison is case-sensitive, so "False" or "0" leaves the recorder on.
    if (text == "false" || text == "faults") mode.recorder = false;
    mode.fault_capture = text == "faults";
    return mode;
}

RecorderMode recorder_mode_from_environment() { return recorder_mode(std::getenv(kSerialDiagnosticsVariable)); }

}  // namespace palvorin::driver::serial_flight
