#pragma once

#include "checkpoint/checkpoint_record.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

inline constexpr std::size_t kCheckpointMaxLineBytes = 4096;
inline constexpr std::size_t kCheckpointMaxJobBytes = 268'435'456;  // 256 MiB
inline constexpr std::size_t kGcReportMinBytes = 6;
inline constexpr std::size_t kGcReportMaxBytes = 4096;
inline constexpr std::size_t kGcReportMaxWords = 32;

// The exact job text a checkpoint's `job` fingerprint covers: every line
// followed by one line feed. Lines must hold 1 to 4096 printable ASCII bytes.
// std::invalid_argument for a bad count or line, std::length_error above 256 MiB.
std::string exact_job_bytes(const std::vector<std::string>& lines);

// True when some line begins a tool-magazine job ("$KNIFE..." at its start).
bool job_uses_tool_magazine(const std::vector<std::string>& lines);

// The record of a job drained at line `next`, built from the positions, the
// controller's "[GC:...]" modal report and the auxiliary axes. Jobs using the
// tool magazine need `confirmed_tool`, which then replaces the reported T.
// Validates the result (the record encodes) before returning it.
Checkpoint checkpoint_from_boundary(const std::vector<std::string>& lines, std::size_t next,
                                    const std::string& device, const std::array<double, 3>& work,
                                    const std::array<double, 3>& machine, std::string_view gc_report,
                                    const std::vector<double>& aux, std::optional<int> confirmed_tool);

}  // namespace palvorin::driver
