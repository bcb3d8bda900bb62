// Toolpath generation through the whole program: the real binary with its
// toolpath service pointed at the scripted cloud, logins through the trusted
// validation stub, and Python websockets clients as the browsers.
#include "base/fingerprint.hpp"
#include "support/child_process.hpp"
#include "support/driver_service.hpp"
#include "support/poll_until.hpp"
#include "support/toolpath_bodies.hpp"
#include "support/toolpath_cloud.hpp"
#include "support/trusted_validator.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
const std::string kClientScript = std::string(PALVORIN_SOURCE_DIR) + "/tests/service/toolpath_client.py";
// The validator stub has one route with one fixed reply for both tokens, so the token text is what
// separates the two logins in the checks that "other" received nothing.
const std::string kToken = "maker-token-3f9a61";
const std::string kOtherToken = "other-token-77c2d0";

std::string job_path(const std::string& job) { return "/v1/jobs/" + job; }

// The path built here must equal the file route handed to add_job, or the download has no scripted
// reply. Tool 2 of job-c with side male gives /v1/jobs/job-c/files/male/2; without a side that
// segment drops out, as in /v1/jobs/job-a/files/2. Size and fingerprint come from the content
// itself, so they match the body served.
json output(int tool, const std::string& type, const std::string& job, const std::string& content,
            const std::string& side = {}) {
    const std::string file = job_path(job) + "/files/" + (side.empty() ? "" : side + "/") + std::to_string(tool);
    json entry = {{"toolId", tool},
                  {"fileType", type},
                  {"url", file},
                  {"bytes", content.size()},
                  {"sha256", palvorin::driver::fingerprint_job(content)}};
    if (!side.empty()) entry["side"] = side;
    return entry;
}

// One job of the cloud: reserved, uploaded, one running poll, then its outputs.
void add_job(std::vector<CloudRoute>& routes, const std::string& job, const std::vector<json>& outputs,
             const std::vector<std::pair<std::string, std::string>>& files) {
    routes.push_back({"PUT", job_path(job) + "/input",
                      {cloud_json(202, {{"jobId", job}, {"state", "queued"}, {"progress", 5}})}});
    // The replies are meant to be used in turn: one poll sees 40 percent with a short 50 ms retry
    // hint, the next sees the finished outputs.
    routes.push_back({"GET",
                      job_path(job),
                      {cloud_json(200, {{"jobId", job}, {"state", "running"}, {"progress", 40}, {"retryAfterMs", 50}}),
                       cloud_json(200, {{"jobId", job}, {"state", "succeeded"}, {"progress", 100},
                                        {"outputs", outputs}})}});
    for (const auto& [path, content] : files) routes.push_back({"GET", path, {cloud_text(200, content)}});
    routes.push_back({"DELETE", job_path(job), {cloud_text(404, "")}});
}

json reserved(const std::string& job) {
    return cloud_json(202, {{"jobId", job}, {"state", "queued"}, {"progress", 0}, {"uploadRequired", true},
                            {"uploadReady", true}, {"uploadUrl", job_path(job) + "/input"}});
}

// Frames can hold bytes that are not valid UTF-8, on which nlohmann's dump throws, so the plan
// carries them as hex. The unsigned cast matters where char is signed: 0xFE would be -2 and index
// before the digit table, while as unsigned it gives f, then e.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// Takes two digits at a time, so "01fe" becomes the bytes 0x01 and 0xFE. An odd last digit is
// dropped, and a pair such as "zz" makes std::stoi throw.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Layout: one kind byte, the metadata length in two bytes with the high one first, the JSON text,
// then the input up to the end of the message. Metadata of 300 bytes is announced as 0x01 0x2C.
// With 16 bits for the length, metadata must not exceed 65535 bytes.
std::string frame(int kind, const json& metadata, const std::string& input) {
    const std::string text = metadata.dump();
    std::string bytes(1, static_cast<char>(kind));
    bytes.push_back(static_cast<char>(text.size() >> 8));
    bytes.push_back(static_cast<char>(text.size() & 0xFF));
    return bytes + text + input;
}

// Indexes count from zero. This wrapper goes with the kind 3 frames of the plan; its kind 0 frames
// carry the bare configuration instead.
json chunk(int index, int total, const json& config) {
    return {{"chunkIndex", index}, {"totalChunks", total}, {"toolConfig", config}};
}

struct Received {
    std::map<std::string, std::vector<json>> texts;
    std::map<std::string, std::vector<std::string>> binaries;
    bool done = false;
    std::string timeout;
};

// Parses the client's output from the beginning on each call, so it can be polled while the script
// is still writing. A half-written last line becomes a discarded value and is read complete by a
// later call.
Received received(const ChildProcess& client) {
    Received result;
    std::istringstream lines(client.output());
    for (std::string line; std::getline(lines, line);) {
        const json value = json::parse(line, nullptr, false);
        if (value.is_discarded()) continue;
        if (value.contains("done")) result.done = true;
        if (value.contains("timeout")) result.timeout = value.dump();
        if (value.contains("recv")) {
            // The browser's message is JSON inside a JSON string and needs a second parse;
            // dropping non-objects lets of_type look up keys directly.
            const json text = json::parse(value["recv"].get<std::string>(), nullptr, false);
            if (text.is_object()) result.texts[value["conn"]].push_back(text);
        }
        // The map entry is created by the first binary message, so a connection that got none has
        // no key at all.
        if (value.contains("binary")) result.binaries[value["conn"]].push_back(unhex(value["binary"]));
    }
    return result;
}

std::vector<json> of_type(const Received& got, const std::string& conn, const std::string& type) {
    std::vector<json> found;
    const auto texts = got.texts.find(conn);
    if (texts == got.texts.end()) return found;
    for (const json& text : texts->second) {
        if (text.value("type", "") == type) found.push_back(text);
    }
    return found;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs three jobs in sequence on one login: a chunked upload, a magazine job and a paired inlay.
// The validator and the cloud start first because the service gets their addresses through its
// environment.
TEST(ToolpathProcess, ChunkedUploadsResultsAndReplayThroughTheService) {
    TempDir dir("palvorin-toolpath-process");
    const std::unique_ptr<TrustedValidator> trusted =
        TrustedValidator::start(dir.path(), StubRoute("/validate", 200, kAcceptingValidation));
    ASSERT_TRUE(trusted);

    // Reservations are answered in list order, so the order of the plan decides the ids: the
    // chunked upload gets job-a, the magazine job job-b, the inlay job-c.
    std::vector<CloudRoute> routes = {
        {"POST", "/v1/jobs/reserve", {reserved("job-a"), reserved("job-b"), reserved("job-c")}}};
    add_job(routes, "job-a", {output(1, "roughing", "job-a", kRoughBody), output(2, "finishing", "job-a", kFinishBody)},
            {{job_path("job-a") + "/files/1", kRoughBody}, {job_path("job-a") + "/files/2", kFinishBody}});
    add_job(routes, "job-b", {output(1, "roughing", "job-b", kRoughBody), output(2, "finishing", "job-b", kFinishBody)},
            {{job_path("job-b") + "/files/1", kRoughBody}, {job_path("job-b") + "/files/2", kFinishBody}});
    std::vector<json> inlay_outputs;
    std::vector<std::pair<std::string, std::string>> inlay_files;
    for (const std::string side : {"female", "male"}) {
        for (const int tool : {1, 2}) {
            const std::string& body = tool == 1 ? kRoughBody : kFinishBody;
            inlay_outputs.push_back(output(tool, tool == 1 ? "roughing" : "finishing", "job-c", body, side));
            inlay_files.emplace_back(job_path("job-c") + "/files/" + side + "/" + std::to_string(tool), body);
        }
    }
    add_job(routes, "job-c", inlay_outputs, inlay_files);
    ToolpathCloud cloud(dir / "cloud", routes);

    fs::create_directories(dir / "tmp");
    DriverService service(dir.path(), {{"DRIVER_AUTH_URL", trusted->url()},
                                       {"DRIVER_TOOLPATH_URL", cloud.origin()},
                                       {"DRIVER_SERIAL_DIAGNOSTICS", "false"},
                                       {"TMPDIR", (dir / "tmp").string()}});
    ASSERT_TRUE(service.wait_listening()) << service.output();

    const json config = {{"fileId", "part-1"}, {"firstToolDiameter", 3.175}, {"secondToolDiameter", 1}};
    json magazine = config;
    magazine["fileId"] = "part-2";
    magazine["toolMagazine"] = {{"firstToolSlot", "A"}, {"secondToolSlot", "B"}};
    const json inlay = {{"fileId", "inlay-3"}, {"operation", "v_inlay"}, {"inlaySide", "both"}};
    // The middle part starts with a NUL, so its length is given explicitly; built from the bare
    // literal, the string would be empty.
    const std::string parts[] = {"solid part\n  facet normal 0 0 1\n", std::string("\x00\x01\xfe\xff", 4),
                                 "endsolid part\n"};
    // Chunks go out as 0, 2, 1 over two connections of one login, and the waits between them fix
    // that order. Connection a3 opens only after a2 has its results, so what it receives is a
    // replay. Counts are running totals per connection: a1 holds 2 binaries after the first job, 2
    // + 1 = 3 after the second and 3 + 4 = 7 at the end.
    const json plan = json::array({
        {{"open", "a1"}, {"token", kToken}},
        {{"open", "a2"}, {"token", kToken}},
        {{"open", "other"}, {"token", kOtherToken}},
        {{"binary", "a1"}, {"hex", hex(frame(3, chunk(0, 3, config), parts[0]))}},
        {{"wait", "a1"}, {"type", "FILE_UPLOAD_PROGRESS"}},
        {{"binary", "a2"}, {"hex", hex(frame(3, chunk(2, 3, config), parts[2]))}},
        {{"wait", "a2"}, {"type", "FILE_UPLOAD_PROGRESS"}},
        {{"binary", "a1"}, {"hex", hex(frame(3, chunk(1, 3, config), parts[1]))}},
        {{"wait", "a1"}, {"type", "CNC_STAGE"}, {"stage", "complete"}},
        {{"wait", "a2"}, {"type", "GCODE_FILE_SAVED"}, {"count", 2}},
        {{"binaries", "a2"}, {"count", 2}},
        {{"open", "a3"}, {"token", kToken}},
        {{"binaries", "a3"}, {"count", 2}},
        {{"binary", "a1"}, {"hex", hex(frame(0, magazine, "<svg viewBox=\"0 0 10 10\"/>"))}},
        {{"wait", "a1"}, {"type", "CNC_STAGE"}, {"stage", "complete"}, {"count", 2}},
        {{"binaries", "a1"}, {"count", 3}},
        {{"binary", "a1"}, {"hex", hex(frame(0, inlay, "<svg/>"))}},
        {{"wait", "a1"}, {"type", "CNC_STAGE"}, {"stage", "complete"}, {"count", 3}},
        {{"binaries", "a1"}, {"count", 7}},
    });
    const fs::path plan_file = dir / "plan.json";
    // The temporary stream closes at the end of this statement, so the plan is written out before
    // the client starts.
    std::ofstream(plan_file) << plan.dump();
    ChildProcess client({kPython, kClientScript, service.url(), plan_file.string()}, dir / "client.txt");
    ASSERT_TRUE(poll_until([&] { return received(client).done; }, 150s)) << client.output() << service.output();
    const Received got = received(client);
    ASSERT_TRUE(got.timeout.empty()) << got.timeout << "\n" << client.output();

    // The cloud received exactly the bytes sent, joined in chunk order.
    const std::string input = parts[0] + parts[1] + parts[2];
    std::vector<CloudRequest> uploads;
    for (const CloudRequest& request : cloud.requests()) {
        if (request.method == "PUT") uploads.push_back(request);
    }
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].path, "/v1/jobs/job-a/input");
    EXPECT_EQ(uploads[0].body_length, static_cast<long long>(input.size()));
    // The length is 32 + 4 + 14 = 50 bytes however the chunks are joined, so only the fingerprint
    // would reveal them joined in arrival order 0, 2, 1.
    EXPECT_EQ(uploads[0].body_sha256, palvorin::driver::fingerprint_job(input));

    // Both browsers of the login got both results; the files on disk hold them.
    const fs::path tasks = dir / "tmp" / "palvorin-driver-tasks";
    const auto saved = of_type(got, "a2", "GCODE_FILE_SAVED");
    ASSERT_GE(saved.size(), 2u);  // finishing, roughing of the first result
    EXPECT_EQ(saved[0]["data"]["fileType"], "finishing");
    const std::vector<std::string>& two = got.binaries.at("a2");
    ASSERT_GE(two.size(), 2u);
    // std::string(1, 6) is one byte of value 6. With "part-1" the prefix has 7 bytes, and the
    // substr calls take one more to include the tool byte.
    const std::string prefix_a = std::string(1, 6) + "part-1";
    EXPECT_EQ(two[0].substr(0, prefix_a.size() + 1), prefix_a + '\x01');
    EXPECT_EQ(two[1].substr(0, prefix_a.size() + 1), prefix_a + '\x02');
    // Only the tail is compared: other text may precede the cloud's body, as long as it ends with
    // a newline.
    EXPECT_TRUE(two[0].ends_with("\n" + kRoughBody));
    EXPECT_TRUE(two[1].ends_with("\n" + kFinishBody));
    EXPECT_EQ(got.binaries.at("a1").size(), 7u);
    // The browser that came later got the same messages again.
    EXPECT_EQ(std::vector<std::string>(got.binaries.at("a3").begin(), got.binaries.at("a3").begin() + 2),
              std::vector<std::string>(two.begin(), two.begin() + 2));
    // The magazine job: one composed file.
    const std::string prefix_b = std::string(1, 6) + "part-2" + '\x01';
    EXPECT_EQ(got.binaries.at("a1")[2], prefix_b + kMagazineJob);
    // The paired inlay: four files with their sides, no GCODE_FILE_SAVED.
    const std::string prefix_c = std::string(1, 7) + "inlay-3";
    // The literals begin with a NUL and need their explicit length of 3. The last two bytes run 1
    // 1, 1 2, 2 1, 2 2, in step with the cloud's list of female, then male, with tools 1 and 2 in
    // each.
    const std::string sides[] = {std::string("\x00\x01\x01", 3), std::string("\x00\x01\x02", 3),
                                 std::string("\x00\x02\x01", 3), std::string("\x00\x02\x02", 3)};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got.binaries.at("a1")[3 + i].substr(0, prefix_c.size() + 3), prefix_c + sides[i]) << i;
    }
    EXPECT_EQ(of_type(got, "a1", "GCODE_FILE_SAVED").size(), 3u);
    // On disk: the inlay's four files (they replaced the earlier ones), each
    // exactly the text its binary message carried.
    std::multiset<std::string> delivered;
    for (std::size_t i = 3; i < 7; ++i) delivered.insert(got.binaries.at("a1")[i].substr(prefix_c.size() + 3));
    // Directory iteration has no defined order, and both sides are made from the same two bodies;
    // a multiset ignores order but still counts repeats, which a set would merge.
    std::multiset<std::string> stored;
    for (const auto& entry : fs::directory_iterator(tasks)) {
        if (entry.path().extension() == ".gc") stored.insert(read(entry.path()));
    }
    EXPECT_EQ(stored, delivered);
    // The other login saw none of it.
    EXPECT_TRUE(got.binaries.find("other") == got.binaries.end());
    EXPECT_TRUE(of_type(got, "other", "CNC_STAGE").empty());

    // SIGTERM must lead to a regular exit with status 0 within 30 seconds, not to death by the
    // signal.
    service.process().send_signal(SIGTERM);
    EXPECT_EQ(service.process().wait_for(30s), 0) << service.output();
}

}  // namespace
