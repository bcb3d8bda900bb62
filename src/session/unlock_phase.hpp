#pragma once

namespace palvorin::driver {

// Values of MachineSnapshot::unlock_phase. Every value from 1 to 5 counts as
// an unlock in progress; 1, 2 and 5 are never set.
namespace unlock_phase {
inline constexpr int None = 0;
inline constexpr int Queued = 3;
// "$X" written and awaiting its acknowledgement.
inline constexpr int AwaitingAck = 4;
inline constexpr int Acknowledged = 6;
inline constexpr int Failed = 7;

inline constexpr bool in_progress(int phase) { return phase >= 1 && phase <= 5; }
}  // namespace unlock_phase

}  // namespace palvorin::driver
