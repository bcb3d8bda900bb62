#pragma once

namespace palvorin::driver::serial_flight {

// Environment variable that switches the serial diagnostics recorder.
inline constexpr const char* kSerialDiagnosticsVariable = "DRIVER_SERIAL_DIAGNOSTICS";

// What the command line and the service host start: the exact values "false"
// and "faults" switch the recorder off ("faults" asks for the fault-only
// capture instead); any other value, and no value, switch it on.
struct RecorderMode {
    bool recorder = true;       // for initialize(directory, recorder)
    bool fault_capture = false;  // for initialize_faults(directory, fault_capture)
};

// The mode for a value of the variable; nullptr when it is not set.
RecorderMode recorder_mode(const char* value);

// The mode from DRIVER_SERIAL_DIAGNOSTICS of this process.
RecorderMode recorder_mode_from_environment();

}  // namespace palvorin::driver::serial_flight
