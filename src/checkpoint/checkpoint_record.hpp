#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// A job stopped at a drained, stable-Idle boundary between two job lines.
// Member names follow the keys of the record file.
struct Checkpoint {
    std::int32_t version = 1;
    std::string job;     // fingerprint_job of the exact job text: 64 lowercase hex digits
    std::string device;  // 1 to 128 printable ASCII characters
    std::uint64_t next = 0;   // job lines completed before the boundary (index of the next line)
    std::uint64_t total = 0;  // job lines
    std::array<double, 3> work{0.0, 0.0, 0.0};
    std::array<double, 3> machine{0.0, 0.0, 0.0};
    std::array<double, 3> offset{0.0, 0.0, 0.0};  // machine - work, axis by axis
    std::vector<double> aux;                      // machine positions of up to three more axes
    std::string frame = "G54";
    std::string motion = "G1";
    double feed = 0.0;
    double speed = 0.0;
    std::int32_t tool = 0;
    bool spindle = false;
    bool clockwise = true;
    bool coolant = false;
    bool mist = false;
    bool confirm_tool = false;
    bool stable = false;

    bool operator==(const Checkpoint&) const = default;
};

// The machine and job at the moment of a resume.
struct RestoreContext {
    std::string job;
    std::string device;
    std::string frame;
    std::array<double, 3> work{0.0, 0.0, 0.0};
    std::array<double, 3> machine{0.0, 0.0, 0.0};
    std::vector<double> aux;
    std::optional<std::int32_t> tool;
    bool coordinates_verified = false;
    bool operator_confirmed = false;
    bool idle_verified = false;
};

// Record limits; each has its own refusal message in the implementation.
inline constexpr std::size_t kCheckpointMinBytes = 72;
inline constexpr std::size_t kCheckpointMaxBytes = 16384;
inline constexpr std::uint64_t kCheckpointMaxLines = 10'000'000;
inline constexpr std::size_t kCheckpointMaxDeviceLength = 128;
inline constexpr std::size_t kCheckpointMaxAuxAxes = 3;
inline constexpr double kCheckpointMaxMagnitude = 1e9;
inline constexpr std::int32_t kCheckpointMaxTool = 1'000'000;
inline constexpr double kCheckpointOffsetTolerance = 0.01;

// True for a finite value of magnitude at most kCheckpointMaxMagnitude: the
// rule for every coordinate, feed and speed of a record.
bool within_checkpoint_range(double value);

// Throws std::invalid_argument unless the record is complete and coherent.
void validate_checkpoint(const Checkpoint& checkpoint);

// The record file text ("PALVORIN_CHECKPOINT 1", one field per line, a
// SHA-256 line at the end). Validates first.
std::string encode_checkpoint(const Checkpoint& checkpoint);

// Checks size, checksum record and digest, reads every field, validates.
// Every refusal is std::invalid_argument; no partial record is returned.
Checkpoint decode_checkpoint(std::string_view bytes);

}  // namespace palvorin::driver
