#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controller/checkpoint_channel.hpp"

namespace palvorin::driver {

// Limits of a wait for rest, each with its message.
inline constexpr std::chrono::seconds kDrainStatusTimeout{10};
inline constexpr const char* kDrainNoFreshStatus = "No fresh status for 10000ms while draining";
inline constexpr std::chrono::seconds kDrainStableTimeout{60};
inline constexpr const char* kDrainNoWorkPosition = "Stable Idle has no complete fresh work position";
// Equal Idle reports that make a position stable, and how far apart (mm per
// axis) two positions may be to count as equal.
inline constexpr int kDrainStableReports = 3;
inline constexpr double kDrainPositionTolerance = 0.01;

inline constexpr const char* kDrainControllerLost = "Controller disconnected or failed while draining";
inline constexpr const char* kDrainUnsafeState = "Unsafe drain state: ";
inline constexpr const char* kDrainUnexpectedState = "Unexpected controller state while draining: ";

// Decides from the checkpoint channel's status reports when a machine that
// was told to stop has come to rest, and at which work position. A plain
// value object for one thread; the caller hands in every time point.
// Use: reset once, then sample with increasing `now` until it returns a
// position or throws; after a throw, reset before the next wait.
class CheckpointIdleWaiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Position = std::array<double, 3>;

    // Begins a wait: reports the channel already holds do not count.
    void reset(const CheckpointChannel& channel, TimePoint now);

    // Consumes the reports that are new in the snapshot (buffered frames
    // first) and returns the stable work position once it is known.
    // std::runtime_error with the messages above when the wait cannot
    // succeed; std::out_of_range for a position number beyond a double.
    std::optional<Position> sample(const CheckpointChannel& channel, TimePoint now);

private:
    std::optional<Position> step(const CheckpointChannel& channel, std::uint64_t sequence, const std::string& report,
                                 TimePoint now);
    void clear_run();

    std::uint64_t last_sequence_ = 0;
    TimePoint last_status_time_{};
    std::optional<TimePoint> stable_since_;
    int run_length_ = 0;
    std::string last_field_;
    std::optional<Position> last_position_;
};

}  // namespace palvorin::driver

namespace palvorin::driver::checkpoint_detail {

inline constexpr const char* kStatusNumberOutOfRange = "Status report number out of range: ";

// The first three numbers of the field `name` (matched without regard to
// case) of a status report: the field must begin the text or follow '|' or
// '<', and its third number must be followed by ',', '|', '>' or the end.
// Empty when there is no such field or a value is not finite;
// std::out_of_range for a number beyond the range of a double.
std::optional<std::array<double, 3>> field(std::string_view report, std::string_view name);

}  // namespace palvorin::driver::checkpoint_detail
