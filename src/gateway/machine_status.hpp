#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/stop_status.hpp"

namespace palvorin::driver {

struct ControlAvailability;
struct MachineSnapshot;
struct VeskOperationResult;

// The note of a stop whose feed hold did not complete in time.
inline constexpr const char* kStopPositionMayBeLost =
    "the feed hold did not complete in time and the soft reset went out anyway: the machine position may be lost";
// The note of a stop that found the machine homing, which a feed hold does
// not stop.
inline constexpr const char* kStopHomingStopped =
    "the machine was homing: the soft reset went out at once, homing was stopped and the machine must be homed "
    "again";
// The note of a stop whose wait reached its cap with the tool magazine
// standing inside its change.
inline constexpr const char* kStopToolChangeCutOff =
    "the tool change did not end in time and the soft reset went out with the machine standing: the tool change was "
    "cut off, the machine keeps its position";
// The note of a stop that found the machine in Alarm.
inline constexpr const char* kStopFoundAlarm =
    "the machine was in Alarm: its position is not known, it must be homed or unlocked";
// The note of a stop during which the board restarted on its own.
inline constexpr const char* kStopBoardRestarted =
    "the controller restarted on its own: it was held and reset, its position is lost and it must be homed";
// The note of a stop whose soft reset the board never showed it took.
inline constexpr const char* kStopResetUnconfirmed =
    "the controller never showed that it took the soft reset: it may still hold the rest of the job";

// The browser's view of the machine session: small, pure conversions the
// gateway uses to build its status, progress and operation messages.

// Hours, minutes and seconds ("01:02:03"); hours grow beyond two digits;
// negative milliseconds give "00:00:00".
std::string duration_text(std::int64_t milliseconds);

// The 17 control flags, keyed as the browser expects them.
nlohmann::json control_flags(const ControlAvailability& availability);

// One probe, frame or configuration result.
nlohmann::json operation_result(const VeskOperationResult& result);

// The name and the text reported for an unlock phase of the session.
const char* unlock_phase_name(int phase);
const char* unlock_phase_text(int phase);

// The status state in upper case up to its first ':' ("Hold:0" gives
// "HOLD"); "DISCONNECTED" without a status report.
std::string machine_state_text(const MachineSnapshot& snapshot);

// The service log line of an ended stop of the machine: "machine_stop
// outcome=reset_unconfirmed note=" and kStopResetUnconfirmed (the board never
// showed it took the reset), "machine_stop outcome=restarted note=" and
// kStopBoardRestarted (the board restarted on its own during the stop),
// "machine_stop outcome=held" (reset at a standstill, position kept), "machine_stop
// outcome=hold_timed_out note=" and kStopPositionMayBeLost, "machine_stop
// outcome=alarm note=" and kStopFoundAlarm (reset in Alarm), "machine_stop
// outcome=homing_stopped note=" and kStopHomingStopped (reset while homing),
// "machine_stop outcome=tool_change_cut_off note=" and kStopToolChangeCutOff
// (reset standing inside a tool change that outlasted the wait), or
// "machine_stop outcome=interrupted" (the link or a reset ended it first).
std::string machine_stop_log_line(const StopStatus& stop);

// The service log line of a cancel that no status report confirmed within
// `wait` of its stop's end: "machine_cancel outcome=unconfirmed
// machine_state=" the state as the browser got it, and a note of the wait.
std::string cancel_unconfirmed_log_line(const std::string& machine_state, std::chrono::seconds wait);

// The text of the first "|Pn:" field of a raw status line; empty without one.
std::string trigger_pin(std::string_view raw_status);

// Whether `byte` is one GRBL handles as a real-time command and never puts
// into its line buffer: soft reset, '?', '!', '~' and 0x80-0xFF.
bool realtime_command_byte(int byte);

}  // namespace palvorin::driver
