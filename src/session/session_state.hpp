#pragma once

namespace palvorin::driver {

// Values of MachineSnapshot::session. The bridge to the controller core uses
// Disconnected, Connecting and Ready only.
namespace session_state {
inline constexpr int Disconnected = 0;
// Waiting for a first fresh status report.
inline constexpr int Connecting = 1;
inline constexpr int Ready = 2;
// A soft reset was sent; waiting for the startup banner and a new status.
inline constexpr int Resetting = 3;
// A fault ended the session's usability; a reset or reconnect is needed.
inline constexpr int Faulted = 4;
}  // namespace session_state

}  // namespace palvorin::driver
