/*
 * Turns the manifest of a succeeded job into checked G-code texts. plan_output judges one manifest
 * entry by itself; download compares the entries with each other, adds up their sizes, and only
 * when the whole list has passed fetches the files one after another. A body must match its
 * declared size and hash before it is kept. A failure at any point throws, so the caller gets the
 * complete sorted set or nothing.
 */
#include "base/fingerprint.hpp"
#include "cloud/toolpath_service_impl.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

using nlohmann::json;

// Two sides with two tools each. With exactly four entries, valid sides and tools, and no repeated
// pair, each combination is present once.
constexpr std::size_t kInlayOutputs = 4;
constexpr std::size_t kMaxPlainOutputs = 2;
constexpr std::size_t kSha256HexLength = 64;
constexpr const char* kMetadataInvalid = "Toolpath output metadata, URL or size is invalid";

struct PlannedOutput {
    std::int32_t toolId = 0;
    std::string fileType;
    std::string url;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string side;
};

// Requires one exact spelling, because download compares the hash as text and an upper-case digit
// would not match a lower-case one.
bool lowercase_hex(const std::string& text) {
    return text.size() == kSha256HexLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

PlannedOutput plan_output(const json& entry, const std::string& job_id, bool inlay) {
    const auto member = [&](const char* key) { return entry.find(key); };
    if (!entry.is_object() || member("toolId") == entry.end() || !member("toolId")->is_number_integer() ||
        member("fileType") == entry.end() || !member("fileType")->is_string() || member("url") == entry.end() ||
        !member("url")->is_string() || member("bytes") == entry.end() || !member("bytes")->is_number_unsigned() ||
        member("sha256") == entry.end() || !member("sha256")->is_string())
        throw std::runtime_error("Toolpath output manifest is invalid");
    const json& tool = *member("toolId");
    // Compared in the type the JSON library stored, before narrowing to 32 bits: 4294967297 could
    // otherwise become 1 and pass for the first tool.
    const bool tool_ok = tool.is_number_unsigned() ? tool.get<std::uint64_t>() == 1 || tool.get<std::uint64_t>() == 2
                                                   : tool.get<std::int64_t>() == 1 || tool.get<std::int64_t>() == 2;
    if (!tool_ok) throw std::runtime_error("Toolpath output tool ID is invalid");
    PlannedOutput output;
    output.toolId = tool.get<std::int32_t>();
    output.fileType = member("fileType")->get<std::string>();
    output.url = member("url")->get<std::string>();
    output.bytes = member("bytes")->get<std::uint64_t>();
    output.sha256 = member("sha256")->get<std::string>();
    const auto side = member("side");
    // An absent side reads as empty, which plain jobs need; a side that is not a string makes
    // get() throw.
    output.side = side == entry.end() ? std::string() : side->get<std::string>();

    bool valid = true;
    if (inlay) {
        valid = (output.side == "female" || output.side == "male") &&
                output.fileType == (output.toolId == 1 ? "roughing" : "finishing");
    } else {
        valid = output.side.empty() &&
                (output.fileType == "gcode" || output.fileType == "roughing" || output.fileType == "finishing");
    }
    // The path is rebuilt from the job and must match exactly, so a manifest cannot send the
    // download elsewhere. For job `ab12`, tool 1 of the female side is
    // `/v1/jobs/ab12/files/female/1`, and tool 2 of a plain job is `/v1/jobs/ab12/files/2`.
    const std::string url = "/v1/jobs/" + job_id + "/files/" + (inlay ? output.side + "/" : std::string()) +
                            std::to_string(output.toolId);
    if (!valid || output.url != url || output.bytes < 1 || !lowercase_hex(output.sha256))
        throw std::runtime_error(kMetadataInvalid);
    return output;
}

}  // namespace

std::vector<ToolpathOutput> ToolpathService::Impl::download(const json& answer, const std::string& job_id,
                                                           const HttpCancelPredicate& cancel,
                                                           const std::string& token, const std::string& trace_id,
                                                           std::int32_t& last_status, bool inlay) {
    const auto listed = answer.find("outputs");
    if (listed == answer.end() || !listed->is_array() ||
        (inlay ? listed->size() != kInlayOutputs : listed->empty() || listed->size() > kMaxPlainOutputs))
        throw std::runtime_error("Toolpath succeeded without valid output files");

    // Every entry is checked, and the declared sizes are added up, before
    // anything is fetched: a manifest cannot make the driver hold more than
    // the largest G-code text it can deliver.
    std::vector<PlannedOutput> planned;
    std::set<std::pair<std::string, std::int32_t>> seen;
    std::uint64_t total = 0;
    for (const json& entry : *listed) {
        PlannedOutput output = plan_output(entry, job_id, inlay);
        if (!seen.emplace(output.side, output.toolId).second) throw std::runtime_error(kMetadataInvalid);
        // Subtracts instead of adding, so that a huge declared size cannot wrap. total stays
        // within the limit, so the difference does not go below zero: with a limit of 100 and 70
        // planned, 30 fits and 31 is refused.
        if (output.bytes > kMaxToolpathOutputTotalBytes - total) throw std::runtime_error(kMetadataInvalid);
        total += output.bytes;
        planned.push_back(std::move(output));
    }

    std::vector<ToolpathOutput> outputs;
    for (PlannedOutput& output : planned) {
        // One byte beyond the declared size is accepted so that a body that
        // is one byte long fails the integrity check rather than the transport.
        // The time-out grows with the declared size: a 100 MiB output needs
        // about 42 s over a 20 Mbit/s line.
        ToolpathHttpResponse response =
            http("GET", output.url, "", output.bytes + 1, cancel, token, trace_id, "", false, output.bytes);
        // Stored before the test, so the caller's trace can show the HTTP status of the failing
        // download.
        last_status = response.status;
        if (response.status != 200)
            throw std::runtime_error("Toolpath output download returned HTTP " + std::to_string(response.status));
        if (response.body.size() != output.bytes || fingerprint_job(response.body) != output.sha256)
            throw std::runtime_error("Toolpath output size/SHA-256 integrity verification failed");
        if (!strict_utf8(response.body)) throw std::runtime_error("Toolpath output is not valid UTF-8 G-code");
        outputs.push_back(ToolpathOutput{output.toolId, std::move(output.fileType), std::move(response.body),
                                         std::move(output.side)});
    }
    // Makes the result independent of the manifest's order: female before male, and tool 1 before
    // tool 2 within a side.
    std::sort(outputs.begin(), outputs.end(), [](const ToolpathOutput& a, const ToolpathOutput& b) {
        return a.side != b.side ? a.side < b.side : a.toolId < b.toolId;
    });
    return outputs;
}

}  // namespace palvorin::driver
