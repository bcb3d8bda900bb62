#pragma once

#include "gateway/gateway_host.hpp"
#include "gateway/toolpath_records.hpp"
#include "gateway/toolpath_results.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace palvorin::driver {

inline constexpr const char* kAuthenticateForToolpaths = "Authenticate before generating toolpaths";
inline constexpr const char* kToolpathNotConfigured = "Toolpath HTTPS service is not configured";
inline constexpr const char* kBinaryDeliveryMissing = "Toolpath binary result delivery is not configured";
inline constexpr const char* kToolpathMachineActive = "Cannot generate or replace toolpaths while the machine is active";
inline constexpr const char* kInvalidFrameLength = "Invalid toolpath binary frame length";
inline constexpr const char* kInvalidMetadataLength = "Invalid toolpath metadata length";
inline constexpr const char* kChunkMembersApart = "Both chunkIndex and totalChunks are required for chunked uploads";
inline constexpr const char* kConfigNotObject = "Tool configuration must be an object";
inline constexpr const char* kInvalidFileId = "fileId must contain 1..255 valid UTF-8 bytes";
inline constexpr const char* kChunkFileIdDiffers = "Chunk fileId differs from tool configuration";
inline constexpr const char* kInvalidAutoLeveling = "Invalid autoLevelingConfig";
inline constexpr const char* kAutoLevelingUnsupported =
    "Automatic leveling generation workflow is not yet supported; disable autoLevelingConfig.enabled";
inline constexpr const char* kInvalidToolChange = "Invalid toolChangeConfiguration";
inline constexpr const char* kLegacyToolChange =
    "Legacy coordinate-based automatic tool change is unsupported; configure toolMagazine instead";
inline constexpr const char* kInlayNeedsFiles = "Paired inlay requires separate cutter files";
inline constexpr const char* kMagazineNotObject = "toolMagazine must be an object";
inline constexpr const char* kSlotsNotText = "Tool magazine slots must be strings";
inline constexpr const char* kInlayParametersNotObject = "inlayParameters must be an object";
inline constexpr const char* kEmptyChunk = "Empty toolpath upload chunk";
inline constexpr const char* kInputTooLarge = "Toolpath input exceeds 100 MiB";
inline constexpr const char* kInvalidChunkNumbers = "Invalid chunkIndex/totalChunks (maximum 256 chunks)";
inline constexpr const char* kChunkFlagsDisagree = "Chunk boundary flags disagree with chunkIndex";
inline constexpr const char* kChunkZeroFirst = "Receive chunk 0 before subsequent chunks for this user and fileId";
inline constexpr const char* kGenerationCapacity = "Toolpath generation capacity reached";
inline constexpr const char* kChunkMetadataChanged = "Chunk metadata changed during upload";
inline constexpr const char* kDuplicateChunk = "Duplicate chunk has different content";
inline constexpr const char* kChunkQuota =
    "Chunked toolpath exceeds its 100 MiB limit or process 1 GiB input quota";
inline constexpr const char* kSvgNotUtf8 = "SVG is not valid UTF-8";
inline constexpr const char* kInputSize = "Toolpath input must contain 1 byte..100 MiB";
inline constexpr const char* kProcessQuota = "Toolpath input exceeds the process 1 GiB input quota";
inline constexpr const char* kSupersededByRequest = "Superseded by a newer toolpath generation request";
inline constexpr const char* kSupersededByChunks = "Superseded by a newer chunked toolpath upload";
inline constexpr const char* kRequestRefused =
    "Toolpath request does not meet the toolpath service's field rules";

// The validated tool configuration of a toolpath upload's metadata (its
// "toolConfig" member when `from_tool_config`, else the metadata itself).
nlohmann::json generation_config(const nlohmann::json& metadata, bool from_tool_config);

// Toolpath upload frames (kinds 0, 2, 3, 4): checks them, assembles chunked
// uploads per login and starts one generation per login at the service.
class ToolpathUploads {
public:
    ToolpathUploads(GatewayHost& host, ToolpathRecords& records, ToolpathResults& results, ToolpathService* service);

    // One frame of `connection`, whose login is `scope` (empty: not
    // authenticated) with login token `token`. The frame is consumed: its
    // input moves on into the assembly or the request. Every failure is
    // answered to the connection.
    void upload(std::uint64_t connection, std::string& frame, GatewayTime now, std::uint64_t receive_ms,
                const std::string& scope, const std::string& token);

private:
    // A whole design input on its way to the service: what the background
    // worker checks and what the loop then needs to start its generation.
    struct Start {
        std::uint64_t connection = 0;
        int frame_kind = 0;  // selects the error reply
        std::string design;  // "svg" or "stl"
        // The input after `cut` bytes that are removed first (a whole
        // frame's header: cut off the loop, in place).
        std::string input;
        std::size_t cut = 0;
        nlohmann::json config;
        GatewayTime now{};
        std::string scope;
        std::string token;
        std::string trace_id;
        std::uint64_t browser_upload_ms = 0;
        // The input of the login's chunked upload with this trace id, which
        // must still be the login's when the check is over; empty for a
        // frame that was the whole input.
        std::string assembly_trace;
        // A single chunk's progress message follows the start.
        bool single_chunk = false;
    };
    struct Checked;

    // A frame that holds the whole input after its first `input_offset` bytes.
    static Start whole_input(std::uint64_t connection, int kind, const std::string& design, std::string& frame,
                             std::size_t input_offset, nlohmann::json config, GatewayTime now,
                             std::uint64_t receive_ms, const std::string& scope, const std::string& token);

    void chunk(std::uint64_t connection, std::string& frame, std::size_t input_offset, int kind,
               const nlohmann::json& metadata, nlohmann::json config, GatewayTime now, std::uint64_t receive_ms,
               const std::string& scope, const std::string& token);
    // Checks the input off the loop (every byte: strict UTF-8, the laser
    // summary), then starts the generation on the loop; the connection's
    // later requests wait for it.
    void start_off_loop(Start start);
    void started(Start& start, Checked& checked);
    // Starts a generation for the login from a checked input; throws on a refusal.
    void start_generation(const std::string& scope, const std::string& kind, std::string input,
                          nlohmann::json laser, nlohmann::json config, GatewayTime now, const std::string& token,
                          std::string trace_id, std::uint64_t browser_upload_ms);

    GatewayHost& host_;
    ToolpathRecords& records_;
    ToolpathResults& results_;
    ToolpathService* service_;
};

}  // namespace palvorin::driver
