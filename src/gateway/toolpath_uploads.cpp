/*
 * Turns binary upload frames into toolpath generations. A frame holds a kind byte, a two-byte
 * metadata length, JSON metadata and the input; upload takes it apart and chunk joins the pieces
 * of a split input in the login's assembly. Whole and joined inputs then take one path:
 * start_off_loop checks the input on a worker, started applies the outcome on the loop, and
 * start_generation replaces the login's generation and offers the request to the service. Refusals
 * are thrown as exceptions, and upload or started turns them into an error message for the sending
 * connection. The assemblies and generations are shared with ToolpathResults, which can remove or
 * end them between these steps.
 */
#include "gateway/toolpath_uploads.hpp"

#include "base/fingerprint.hpp"
#include "base/utf8_validator.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/envelope.hpp"
#include "gateway/request_values.hpp"
#include "gcode/laser_summary.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace palvorin::driver {

namespace {

// One byte of kind and two bytes of metadata length.
constexpr std::size_t kFrameHeaderBytes = 3;
// Number of fingerprint characters kept as a trace id, for uploads and generations alike.
constexpr std::size_t kTraceIdLength = 32;

// Kinds 0 and 2 are SVG. Every other number, unknown ones included, is answered with the STL row.
std::pair<const char*, const char*> failure_row(int kind) {
    if (kind == 0 || kind == 2) return {"DEVICE_CONTROL_HANDLE_SVG", "23130001"};
    return {"DEVICE_CONTROL_HANDLE_STL_DATA", "23230002"};
}

// A missing member is false, but one that is not a boolean, null included, makes get<bool>()
// throw, and the upload is refused.
bool flag(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->get<bool>();
}

// An explicit null counts as absent, unlike in contains().
bool present(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && !found->is_null();
}

// The two arguments differ when the workflow members sit beside "toolConfig" in the metadata: the
// members are read from object, while the tool magazine that permits a tool change is looked for
// in config. A workflow that is present but not enabled passes.
void check_workflows(const nlohmann::json& object, const nlohmann::json& config) {
    if (present(object, "autoLevelingConfig")) {
        const nlohmann::json& leveling = object["autoLevelingConfig"];
        if (!leveling.is_object()) throw std::invalid_argument(kInvalidAutoLeveling);
        if (flag(leveling, "enabled")) throw std::logic_error(kAutoLevelingUnsupported);
    }
    if (present(object, "toolChangeConfiguration")) {
        const nlohmann::json& change = object["toolChangeConfiguration"];
        if (!change.is_object()) throw std::invalid_argument(kInvalidToolChange);
        if (flag(change, "enabled") && !present(config, "toolMagazine")) throw std::logic_error(kLegacyToolChange);
    }
}

bool whole_number(double value) { return std::floor(value) == value; }

// The bytes of chunk `index` when the assembly holds it already.
std::optional<std::string_view> stored_chunk(const Assembly& assembly, std::uint64_t index) {
    if (index < assembly.next_chunk) {
        // A joined chunk ends where the next one starts, and the last one at the end of the joined
        // input. With chunks of 100, 100 and 40 bytes, chunk 1 is bytes 100 to 199 and chunk 2
        // starts at 200 and runs to the end. The view holds only until joined changes.
        const std::uint64_t start = assembly.offsets[index];
        const std::uint64_t end = index + 1 < assembly.next_chunk ? assembly.offsets[index + 1] : assembly.joined.size();
        return std::string_view(assembly.joined).substr(start, end - start);
    }
    const auto early = assembly.early.find(index);
    if (early == assembly.early.end()) return std::nullopt;
    return std::string_view(early->second);
}

void append_chunk(Assembly& assembly, std::string_view chunk) {
    // The start is noted before the bytes are added. That keeps one offset for each joined chunk,
    // so offsets.size() equals next_chunk.
    assembly.offsets.push_back(assembly.joined.size());
    assembly.joined.append(chunk);
    ++assembly.next_chunk;
}

}  // namespace

// Returns a copy of the configuration that the caller may change. It is either the metadata itself
// or its "toolConfig" member, and the function throws on the first rule that is broken.
nlohmann::json generation_config(const nlohmann::json& metadata, bool from_tool_config) {
    nlohmann::json config = from_tool_config ? metadata.at("toolConfig") : metadata;
    if (!config.is_object()) throw std::invalid_argument(kConfigNotObject);
    const std::string& file_id = text(config, "fileId");
    if (file_id.empty() || file_id.size() > kMaxFileIdBytes || !strict_utf8(file_id)) {
        throw std::invalid_argument(kInvalidFileId);
    }
    // The file id outside "toolConfig" may be left out, but when given it has to match the one
    // inside.
    if (from_tool_config && metadata.contains("fileId") && text(metadata, "fileId") != file_id) {
        throw std::invalid_argument(kChunkFileIdDiffers);
    }
    check_workflows(config, config);
    // The workflow members may also be given beside "toolConfig", so the same refusals apply to
    // the outer object.
    if (from_tool_config && metadata.is_object()) check_workflows(metadata, config);
    const bool paired = paired_inlay(config);
    if (present(config, "toolMagazine")) {
        if (paired) throw std::invalid_argument(kInlayNeedsFiles);
        const nlohmann::json& magazine = config["toolMagazine"];
        if (!magazine.is_object()) throw std::invalid_argument(kMagazineNotObject);
        for (const char* slot : {"firstToolSlot", "secondToolSlot"}) {
            // Each slot is optional; one that is given must be a string, so an explicit null is
            // refused as well.
            if (magazine.contains(slot) && !magazine[slot].is_string()) throw std::invalid_argument(kSlotsNotText);
        }
    }
    if (paired) {
        // Without "inlayParameters" an empty object stands in, and every value below falls back to
        // its default.
        const nlohmann::json parameters = config.contains("inlayParameters") ? config["inlayParameters"]
                                                                              : nlohmann::json::object();
        if (!parameters.is_object()) throw std::invalid_argument(kInlayParametersNotObject);
        struct Default {
            const char* member;
            const char* parameter;
            double value;
        };
        // Maps the inlay's own parameter names to the general configuration members.
        // {"flatDiameter": 6} gives firstToolDiameter 6, while the other five take their defaults,
        // such as 10000 for spindleSpeed. Values the configuration already held under these
        // members are overwritten.
        static constexpr Default kDefaults[] = {
            {"firstToolDiameter", "flatDiameter", 3.175}, {"secondToolDiameter", "vDiameter", 3.175},
            {"spindleSpeed", "rpm", 10000.0},             {"feedRate", "feed", 500.0},
            {"zFeedRate", "plunge", 150.0},               {"depthPerPass", "stepdown", 0.5},
        };
        for (const Default& entry : kDefaults) {
            config[entry.member] = number(parameters, entry.parameter, entry.value, true);
        }
    }
    return config;
}

ToolpathUploads::ToolpathUploads(GatewayHost& host, ToolpathRecords& records, ToolpathResults& results,
                                 ToolpathService* service)
    : host_(host), records_(records), results_(results), service_(service) {}

void ToolpathUploads::upload(std::uint64_t connection, std::string& frame, GatewayTime now, std::uint64_t receive_ms,
                             const std::string& scope, const std::string& token) {
    // Read before all the checks so that the handler below can choose its error row. An empty
    // frame counts as kind 0 here and is refused by the length check.
    const int kind = frame.empty() ? 0 : static_cast<unsigned char>(frame.front());
    try {
        if (scope.empty()) throw std::logic_error(kAuthenticateForToolpaths);
        if (!service_) throw std::logic_error(kToolpathNotConfigured);
        if (!host_.binary_delivery()) throw std::logic_error(kBinaryDeliveryMissing);
        if (host_.task_files_locked()) throw std::logic_error(kToolpathMachineActive);
        // Has to come before the length bytes are read, and it also keeps the subtraction below
        // from wrapping round.
        if (frame.size() < kFrameHeaderBytes || frame.size() > kMaxToolpathFrameBytes) {
            throw std::invalid_argument(kInvalidFrameLength);
        }
        // The length is big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300, so the metadata is
        // bytes 3 to 302 and the input starts at 303. The casts stop a byte of 0x80 or more from
        // being read as negative where char is signed.
        const std::size_t metadata_length = static_cast<std::size_t>(static_cast<unsigned char>(frame[1])) << 8 |
                                            static_cast<unsigned char>(frame[2]);
        // Metadata that fills the rest of the frame passes here and is refused further down for
        // its empty input.
        if (metadata_length < 1 || metadata_length > frame.size() - kFrameHeaderBytes) {
            throw std::invalid_argument(kInvalidMetadataLength);
        }
        const nlohmann::json metadata =
            parse_request(std::string_view(frame).substr(kFrameHeaderBytes, metadata_length));
        bool from_tool_config = false;
        bool chunked = kind == 2;
        if (metadata.is_object()) {
            // The chunk members come as a pair or not at all; one alone would leave it open
            // whether the frame is whole.
            if (metadata.contains("chunkIndex") != metadata.contains("totalChunks")) {
                throw std::invalid_argument(kChunkMembersApart);
            }
            // For kind 0 the metadata is the configuration itself, and "toolConfig" and the chunk
            // members do not change how the frame is handled. Kind 2 is always chunked, and other
            // kinds are when they carry a chunk index.
            from_tool_config = kind != 0 && metadata.contains("toolConfig");
            chunked = chunked || (kind != 0 && metadata.contains("chunkIndex"));
        }
        nlohmann::json config = generation_config(metadata, from_tool_config);
        const std::size_t input_offset = kFrameHeaderBytes + metadata_length;
        const std::size_t input_size = frame.size() - input_offset;
        if (input_size == 0) throw std::invalid_argument(kEmptyChunk);
        // This limits one frame. For a chunked upload the sum over its chunks is checked again in
        // chunk.
        if (input_size > kMaxToolpathInputBytes) throw std::invalid_argument(kInputTooLarge);
        if (chunked) {
            chunk(connection, frame, input_offset, kind, metadata, std::move(config), now, receive_ms, scope, token);
            return;
        }
        start_off_loop(whole_input(connection, kind, kind == 0 ? "svg" : "stl", frame, input_offset,
                                   std::move(config), now, receive_ms, scope, token));
    } catch (const std::exception& failure) {
        const auto [type, code] = failure_row(kind);
        host_.send(connection, error_response(type, code, failure.what()));
    }
}

void ToolpathUploads::chunk(std::uint64_t connection, std::string& frame, std::size_t input_offset, int kind,
                            const nlohmann::json& metadata, nlohmann::json config, GatewayTime now,
                            std::uint64_t receive_ms, const std::string& scope, const std::string& token) {
    const double index_value = number(metadata, "chunkIndex", 0.0, false);
    const double total_value = number(metadata, "totalChunks", 0.0, false);
    // The range is settled while the numbers are still doubles, because converting one that does
    // not fit an integer is undefined. NaN fails whole_number, and an infinite index fails the
    // comparison with the total. For a total of 4 the indexes 0 to 3 pass and 4 is refused.
    if (index_value < 0 || !whole_number(index_value) || total_value < 1 ||
        total_value > static_cast<double>(kMaxToolpathChunks) || !whole_number(total_value) ||
        index_value >= total_value) {
        throw std::invalid_argument(kInvalidChunkNumbers);
    }
    const auto index = static_cast<std::uint64_t>(index_value);
    const auto total = static_cast<std::uint64_t>(total_value);
    // Both flags are optional but must agree with the numbers when given: of 4 chunks, isLast may
    // be true only for index 3.
    if ((metadata.contains("isFirst") && metadata["isFirst"].get<bool>() != (index == 0)) ||
        (metadata.contains("isLast") && metadata["isLast"].get<bool>() != (index + 1 == total))) {
        throw std::invalid_argument(kChunkFlagsDisagree);
    }
    const std::string design = kind == 2 ? "svg" : "stl";
    const std::string file_id = config["fileId"];
    // A lone chunk is already the whole input and needs no assembly. single_chunk makes started
    // send the progress message that chunk would otherwise have sent.
    if (total == 1) {
        Start start = whole_input(connection, kind, design, frame, input_offset, std::move(config), now, receive_ms,
                                  scope, token);
        start.single_chunk = true;
        start_off_loop(std::move(start));
        return;
    }
    auto found = records_.assemblies.find(scope);
    // An assembly whose input is being checked takes no more chunks: a
    // chunk 0 begins a new one.
    if (found == records_.assemblies.end() || found->second.file_id != file_id || found->second.complete) {
        // With no assembly to join, only chunk 0 can begin one. The capacity checks that follow
        // may throw as well, and they come before the running generation is cancelled, so an
        // upload refused here leaves it alone.
        if (index != 0) throw std::logic_error(kChunkZeroFirst);
        if (records_.generation_count(scope) >= kMaxBusyToolpathScopes) throw std::logic_error(kGenerationCapacity);
        host_.require_scope_capacity(scope);
        const auto generation = records_.generations.find(scope);
        if (generation != records_.generations.end() && generation->second.active) {
            if (service_) service_->cancel(generation->second.id);
            results_.generation_failed(scope, generation->second, kSupersededByChunks);
        }
        // A chunked upload gives up the login's stored files as soon as it begins, whereas a whole
        // upload keeps them until start_generation.
        host_.clear_files(scope);
        Assembly assembly;
        assembly.kind = kind;
        assembly.file_id = file_id;
        assembly.tool_config = config;
        assembly.total_chunks = total;
        assembly.last_chunk = now;
        // This id does two jobs: it becomes the generation's trace id, and it lets started tell
        // this assembly from a later one of the same login.
        assembly.trace_id = fingerprint_job(host_.gateway_instance_id() + "/upload/" + std::to_string(host_.next_sequence()))
                                .substr(0, kTraceIdLength);
        // Set back by the time the first frame took to arrive: with a receive time of 800 ms the
        // upload counts as begun 800 ms before now.
        assembly.started = now - std::chrono::milliseconds(receive_ms);
        found = records_.assemblies.insert_or_assign(scope, std::move(assembly)).first;
    }
    Assembly& assembly = found->second;
    // Every chunk repeats the kind, the total and the configuration, and all have to equal those
    // of the first.
    if (assembly.kind != kind || assembly.total_chunks != total || assembly.tool_config != config) {
        throw std::invalid_argument(kChunkMetadataChanged);
    }
    const std::string_view input = std::string_view(frame).substr(input_offset);
    // A chunk sent twice with the same bytes is harmless: nothing is added, but it renews the idle
    // time and is answered with progress again. Different bytes under the same index are refused.
    if (const std::optional<std::string_view> stored = stored_chunk(assembly, index)) {
        if (*stored != input) throw std::invalid_argument(kDuplicateChunk);
    } else {
        const std::uint64_t held = records_.input_bytes();
        // Two limits apply: the sum of this upload's chunks and the input held in the records
        // altogether. Both are tested before the chunk is stored, so a refusal leaves the assembly
        // unchanged.
        if (assembly.bytes + input.size() > kMaxToolpathInputBytes || held > kToolpathProcessQuota ||
            held + input.size() > kToolpathProcessQuota) {
            throw std::invalid_argument(kChunkQuota);
        }
        assembly.bytes += input.size();
        if (index == assembly.next_chunk) {
            if (index == 0) {
                // Browsers send chunks of one size: room for all of them at
                // once, so the joined input is never copied to grow (pages
                // not yet written cost nothing).
                assembly.joined.reserve(std::min<std::uint64_t>(input.size() * total, kMaxToolpathInputBytes));
            }
            append_chunk(assembly, input);
            // Chunks that came too early are joined once the gap closes. If 0, 2 and 3 are here,
            // next_chunk is 1; when 1 arrives, 2 and 3 follow it in this loop and next_chunk ends
            // at 4.
            for (auto early = assembly.early.find(assembly.next_chunk); early != assembly.early.end();
                 early = assembly.early.find(assembly.next_chunk)) {
                append_chunk(assembly, early->second);
                assembly.early.erase(early);
            }
        } else {
            // An early chunk keeps the frame's own buffer with the header cut off, which spares a
            // second buffer. The view input is no longer valid after this erase.
            frame.erase(0, input_offset);
            assembly.early.emplace(index, std::move(frame));
        }
    }
    assembly.last_chunk = now;
    // Counts joined and early chunks together: with 0 and 2 of 4 present this is 1 + 1, reported
    // as 50 percent.
    const std::uint64_t received = assembly.next_chunk + assembly.early.size();
    host_.send(connection, response(kStatusProgress, "FILE_UPLOAD_PROGRESS", "23040001",
                                    nlohmann::json{{"fileId", file_id},
                                                   {"traceId", assembly.trace_id},
                                                   {"chunk", index + 1},
                                                   {"totalChunks", total},
                                                   {"progress", static_cast<double>(received) * 100.0 /
                                                                    static_cast<double>(total)}}));
    if (assembly.next_chunk < total) return;
    // Complete: the assembly (and its bytes) stays, so the login is busy,
    // until the joined input has been checked.
    const auto waited = now > assembly.started
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(now - assembly.started).count()
                            : 0;
    // Set before the input leaves, so that a later chunk sees the assembly as finished and has to
    // begin a new one at 0.
    assembly.complete = true;
    Start start;
    start.connection = connection;
    start.frame_kind = kind;
    start.design = design;
    start.input = std::move(assembly.joined);
    start.config = assembly.tool_config;
    // The arrival of the last chunk becomes the generation's start, so the upload time does not
    // count towards its time limit.
    start.now = now;
    start.scope = scope;
    start.token = token;
    start.trace_id = assembly.trace_id;
    start.browser_upload_ms = static_cast<std::uint64_t>(waited);
    // A non-empty value marks the start as a chunked one; started uses it to find the assembly
    // again.
    start.assembly_trace = assembly.trace_id;
    // A moved-from string has no defined content, so it is set to empty explicitly.
    assembly.joined = std::string();
    start_off_loop(std::move(start));
}

// Takes over the whole frame and notes where the input begins, leaving the cut to the worker. Both
// trace members stay empty, which tells started that there is no assembly and start_generation to
// make a trace id.
ToolpathUploads::Start ToolpathUploads::whole_input(std::uint64_t connection, int kind, const std::string& design,
                                                   std::string& frame, std::size_t input_offset, nlohmann::json config,
                                                   GatewayTime now, std::uint64_t receive_ms, const std::string& scope,
                                                   const std::string& token) {
    Start start;
    start.connection = connection;
    start.frame_kind = kind;
    start.design = design;
    start.input = std::move(frame);
    start.cut = input_offset;
    start.config = std::move(config);
    start.now = now;
    start.scope = scope;
    start.token = token;
    start.browser_upload_ms = receive_ms;
    return start;
}

// What the worker hands back: the input as checked and its laser summary,
// or the text that refuses it.
struct ToolpathUploads::Checked {
    std::string input;
    // Stays null unless the job turns out to be a laser job.
    nlohmann::json laser;
    // Empty means that the input passed.
    std::string failure;
};

void ToolpathUploads::start_off_loop(Start start) {
    // Read first, because the closure below moves start away and the order in which call arguments
    // are evaluated is not fixed.
    const std::uint64_t connection = start.connection;
    host_.run_off_loop(connection, [this, start = std::move(start)]() mutable -> BackgroundWork::Apply {
        auto checked = std::make_shared<Checked>();
        try {
            // In place: the input is never copied.
            start.input.erase(0, start.cut);
            // SVG is text and has to be valid UTF-8; an STL may be binary and is not tested for
            // it.
            if (start.design == "svg" && !strict_utf8(start.input)) throw std::invalid_argument(kSvgNotUtf8);
            if (start.input.empty() || start.input.size() > kMaxToolpathInputBytes) {
                throw std::invalid_argument(kInputSize);
            }
            // An SVG job with no cutter, both diameters missing, zero or negative, is summarised
            // as a laser job. A first diameter of 3.175 with a second of 0 is enough to skip this.
            if (start.design == "svg" && number(start.config, "firstToolDiameter", 0.0, true) <= 0 &&
                number(start.config, "secondToolDiameter", 0.0, true) <= 0) {
                checked->laser = summarize_laser_svg(start.input);
            }
            checked->input = std::move(start.input);
        } catch (const std::exception& failure) {
            checked->failure = failure.what();
        }
        // After a refusal the input is still here; it is freed on the worker instead of travelling
        // back to the loop.
        start.input = std::string();
        // Shared so that the returned closure can be copied without copying the configuration or
        // the input.
        auto shared = std::make_shared<Start>(std::move(start));
        return [this, shared, checked] { started(*shared, *checked); };
    });
}

void ToolpathUploads::started(Start& start, Checked& checked) {
    try {
        if (start.assembly_trace.empty()) {
            // A whole upload discards the login's chunked one, whatever comes of it.
            records_.assemblies.erase(start.scope);
        } else {
            // Cancelled, timed out, abandoned or replaced meanwhile: dropped.
            const auto found = records_.assemblies.find(start.scope);
            // The flag and the trace id together show that this is still the assembly the input
            // came from. A replacement is either incomplete or carries another id, and the outcome
            // is then dropped without a message.
            if (found == records_.assemblies.end() || !found->second.complete ||
                found->second.trace_id != start.assembly_trace) {
                return;
            }
            // Erased before the outcome is looked at, so a refused input also frees the login, and
            // before start_generation compares the input's size with the bytes still held.
            records_.assemblies.erase(found);
        }
        if (!checked.failure.empty()) throw std::invalid_argument(checked.failure);
        // Checked again because the machine may have started while the worker was busy.
        if (host_.task_files_locked()) throw std::logic_error(kToolpathMachineActive);
        // A copy, since the configuration is moved into start_generation before the progress
        // message needs the id.
        const std::string file_id = start.config["fileId"];
        start_generation(start.scope, start.design, std::move(checked.input), std::move(checked.laser),
                         std::move(start.config), start.now, start.token, std::move(start.trace_id),
                         start.browser_upload_ms);
        // Sent only once the generation has been accepted, so a refused single chunk gets its
        // error and no progress.
        if (start.single_chunk) {
            host_.send(start.connection, response(kStatusProgress, "FILE_UPLOAD_PROGRESS", "23040001",
                                                  nlohmann::json{{"fileId", file_id},
                                                                 {"chunk", 1},
                                                                 {"totalChunks", 1},
                                                                 {"progress", 100.0}}));
        }
    } catch (const std::exception& failure) {
        const auto [type, code] = failure_row(start.frame_kind);
        host_.send(start.connection, error_response(type, code, failure.what()));
    }
}

// Each refusal is thrown before the login's previous generation, its files or its record are
// touched. A rejected upload therefore leaves a running generation going.
void ToolpathUploads::start_generation(const std::string& scope, const std::string& kind, std::string input,
                                       nlohmann::json laser, nlohmann::json config, GatewayTime now,
                                       const std::string& token, std::string trace_id,
                                       std::uint64_t browser_upload_ms) {
    if (records_.generation_count(scope) >= kMaxBusyToolpathScopes) throw std::logic_error(kGenerationCapacity);
    host_.require_scope_capacity(scope);
    const std::uint64_t held = records_.input_bytes();
    // The first test keeps the subtraction from wrapping round. With a quota of 100 and 70 held,
    // an input of 30 passes and one of 31 is refused.
    if (held > kToolpathProcessQuota || input.size() > kToolpathProcessQuota - held) {
        throw std::invalid_argument(kProcessQuota);
    }
    Generation record;
    record.id = host_.next_sequence();
    // A chunked upload keeps the trace id it has already shown in its progress messages; a whole
    // one gets an id made from the instance and the sequence number.
    record.trace_id = trace_id.empty() ? fingerprint_job(host_.gateway_instance_id() + "/" + std::to_string(record.id))
                                             .substr(0, kTraceIdLength)
                                       : std::move(trace_id);
    record.kind = kind;
    record.file_id = config["fileId"];
    record.active = true;
    // Taken before the input moves into the request. ToolpathResults sets it back to 0 when the
    // generation ends.
    record.input_bytes = input.size();
    record.started = now;
    record.laser = std::move(laser);
    ToolpathRequest request;
    request.id = record.id;
    request.kind = kind;
    // Serialized while config is still intact; it is moved into the record below, where the
    // results code reads it.
    request.toolConfig = serialize_envelope(config);
    request.fileId = record.file_id;
    request.token = token;
    request.traceId = record.trace_id;
    // A chunked upload may take longer than the service accepts as a
    // figure (256 chunks up to a minute apart); the figure is capped, not
    // the job refused for good.
    request.browserUploadMs = std::min(browser_upload_ms, kMaxToolpathBrowserUploadMs);
    request.input = std::move(input);
    // A request the service would refuse for good fails now rather than
    // being offered again for half an hour.
    if (!toolpath_request_acceptable(request)) throw std::invalid_argument(kRequestRefused);
    record.tool_config = std::move(config);

    const auto previous = records_.generations.find(scope);
    // The old generation is cancelled at the service and its browsers are told why before the new
    // record takes its place in the map.
    if (previous != records_.generations.end() && previous->second.active) {
        if (service_) service_->cancel(previous->second.id);
        results_.generation_failed(scope, previous->second, kSupersededByRequest);
    }
    host_.clear_files(scope);
    Generation& stored = records_.generations.insert_or_assign(scope, std::move(record)).first->second;
    // The request is attached to the record in the map, not to the local one, because it has to
    // outlive this call. If the service does not take it now, it stays there and the tick offers
    // it again.
    stored.request = std::move(request);
    stored.submitted = service_ && service_->submit(*stored.request);
    if (stored.submitted) stored.request.reset();
    // Published after the submit, so the browsers' first stage message describes the record as it
    // is stored.
    results_.publish(scope, results_.stage(stored));
}

}  // namespace palvorin::driver
