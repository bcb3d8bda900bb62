#pragma once

#include "cloud/toolpath_service.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palvorin::driver {

// Limits of toolpath uploads.
inline constexpr std::size_t kMaxToolpathChunks = 256;
inline constexpr std::size_t kMaxToolpathMetadataBytes = 65'535;
inline constexpr std::size_t kMaxToolpathFrameBytes = 3 + kMaxToolpathMetadataBytes + kMaxToolpathInputBytes;
inline constexpr std::uint64_t kToolpathProcessQuota = 1'073'741'824;
inline constexpr std::size_t kMaxBusyToolpathScopes = 4;
inline constexpr std::size_t kMaxFileIdBytes = 255;
inline constexpr std::chrono::seconds kChunkIdleLimit{60};
inline constexpr std::chrono::seconds kBrowserAbsenceLimit{15};
inline constexpr std::chrono::minutes kGenerationLimit{30};

using GatewayTime = std::chrono::steady_clock::time_point;

// A chunked upload in progress, one per login.
struct Assembly {
    int kind = 0;
    std::string file_id;
    nlohmann::json tool_config;
    std::uint64_t total_chunks = 0;
    std::uint64_t bytes = 0;
    // Chunks 0..next_chunk-1, joined as they arrive in order; offsets[i] is
    // where chunk i starts. Chunks that arrive early wait in `early`.
    std::string joined;
    std::vector<std::uint64_t> offsets;
    std::uint64_t next_chunk = 0;
    std::map<std::uint64_t, std::string> early;
    GatewayTime last_chunk{};
    std::string trace_id;
    GatewayTime started{};
    // Every chunk is in: the joined input is being checked off the loop and
    // its generation starts when that is done. The login stays busy
    // meanwhile; a new chunk 0 replaces the assembly.
    bool complete = false;
};

// The generation of a login, kept after its end so that it can be replayed.
struct Generation {
    std::uint64_t id = 0;
    std::string trace_id;
    nlohmann::json detail = nlohmann::json::object();
    std::string message;
    nlohmann::json trace;
    std::string kind;
    std::string file_id;
    nlohmann::json tool_config = nlohmann::json::object();
    nlohmann::json laser;
    bool active = false;
    bool submitted = false;
    bool abandoned = false;
    std::uint64_t input_bytes = 0;
    double progress = 0;
    std::string error;
    GatewayTime started{};
    std::optional<ToolpathRequest> request;
    std::vector<std::pair<int, std::string>> outputs;  // cutter identity, file type
};

// The toolpath bookkeeping of every login.
struct ToolpathRecords {
    std::map<std::string, Assembly> assemblies;
    std::map<std::string, Generation> generations;
    // When the last browser of a login with toolpath work went away.
    std::map<std::string, GatewayTime> abandoned;

    bool generating(const std::string& scope) const {
        const auto found = generations.find(scope);
        return found != generations.end() && found->second.active;
    }
    // A chunked upload or an active generation.
    bool busy(const std::string& scope) const { return assemblies.contains(scope) || generating(scope); }
    bool holds(const std::string& scope) const {
        return assemblies.contains(scope) || generations.contains(scope);
    }
    // Busy logins other than `scope`.
    std::size_t generation_count(const std::string& scope) const {
        std::size_t count = 0;
        for (const auto& [key, assembly] : assemblies) count += key != scope;
        for (const auto& [key, record] : generations) {
            count += key != scope && record.active && !assemblies.contains(key);
        }
        return count;
    }
    // Design input held in assemblies and active generations.
    std::uint64_t input_bytes() const {
        std::uint64_t total = 0;
        for (const auto& [key, assembly] : assemblies) total += assembly.bytes;
        for (const auto& [key, record] : generations) total += record.active ? record.input_bytes : 0;
        return total;
    }
};

}  // namespace palvorin::driver
