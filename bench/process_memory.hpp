#pragma once

// Resident memory of a process as /proc reports it, for the benchmarks that
// measure what the code under test keeps.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace palvorin::bench {

inline constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/<process>/status given in kB ("VmRSS", "VmHWM"), in
// bytes; 0 when there is no such field or process.
inline std::uint64_t status_bytes(const std::string& field, const std::string& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

inline std::uint64_t status_bytes(const std::string& field, pid_t pid) {
    return status_bytes(field, std::to_string(pid));
}

// Makes this process's peak (VmHWM) start again from its resident size now.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How far `now` lies above `base`, in bytes; 0 when it does not (memory given
// back between the two readings).
inline double bytes_above(std::uint64_t now, std::uint64_t base) {
    return now > base ? static_cast<double>(now - base) : 0.0;
}

}  // namespace palvorin::bench
