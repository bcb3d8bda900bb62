#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace palvorin::driver {

inline constexpr const char* kAuthUrlVariable = "DRIVER_AUTH_URL";
inline constexpr const char* kMachineTraceVariable = "DRIVER_MACHINE_TRACE";
// The loop's longest pause between passes: it goes on at once when a browser
// connection has bytes to take or to send, the machine took in lines, or a
// worker has a result (WebSocketServer::wait).
inline constexpr std::chrono::milliseconds kServiceLoopPause{5};
// How long the shutdown waits for the browsers to take their close frames.
inline constexpr std::chrono::seconds kServiceCloseGrace{1};
// How long the shutdown waits at first for the stop of a moving machine
// (feed hold, then the soft reset once it stands) to end before it closes
// the port: the longest stop of one hold (CncController::kLongestStop: up
// to 20 s for a machine that keeps slowing down after its hold and twice
// the round trip of a link whose replies come late, 2.5 s, for the report
// that shows it standing; 2 s for the reset's banner, and twice that round
// trip for the banner and the report after it) and 1 s of margin. A
// stop that holds again (the board restarted on its own) or resets again
// (its reset did not arrive), or one on a slower link, is followed further,
// within its own bound (CncController::GetStopTimeLeft).
inline constexpr std::chrono::seconds kShutdownStopWait{33};

// The background service of palvorin-driver ("--serve", or no argument):
// opens the service log and the diagnostics recorder in log_directory(),
// builds the authentication service, the WebSocket server, the machine
// session and the browser gateway, prints the banner (whose first line names
// the port), and runs the loop (at least every 5 ms) until `should_stop` returns true or
// `run_limit_seconds` have passed. Returns 0 after the orderly shutdown;
// start-up failures and failures of the loop leave as exceptions after
// everything built so far has been stopped.
int run_websocket_service(const std::string& version, const std::function<bool()>& should_stop,
                          std::optional<std::uint64_t> run_limit_seconds);

}  // namespace palvorin::driver
