/*
 * Sends one unacceptable cloud answer at a time through a real ToolpathService and HTTP adapter
 * and checks the text with which the job fails. The helpers build answers that would be accepted,
 * and each table row spoils one detail through the extra fields. The test scripts these answers
 * into a local ToolpathCloud, submits a request and reads events up to the final one. It also
 * counts downloads, which shows whether an answer was refused before or after a file was fetched.
 */
#include "base/fingerprint.hpp"
#include "cloud/toolpath_service.hpp"
#include "https/http_adapter.hpp"

#include "support/toolpath_cloud.hpp"
#include "support/toolpath_harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

const std::string kJobPath = "/v1/jobs/job-1";
const std::string kGcode = "G0 X1\n";

// Writes bytes as hex digits, two for each byte, so that an answer can carry bytes that a JSON
// string cannot, such as a lone 0xff.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Goes through unsigned char because plain char may be signed: 0xff would then be -1 and
        // index the digits out of range. As 255 it gives 15 and 15, so "ff".
        const auto value = static_cast<unsigned char>(c);
        out += digits[value >> 4];
        out += digits[value & 15];
    }
    return out;
}

// An answer sent byte for byte. It is needed for bodies that a json value cannot express: an
// object keeps one value for a repeated key, and dumping invalid UTF-8 throws.
json raw(int status, const std::string& bytes) { return {{"status", status}, {"hex", hex(bytes)}}; }

// A valid answer for a running job. Fields in extra replace those of the same name, so
// running({{"progress", -1}}) differs from a good answer in the progress alone.
json running(const json& extra = json::object()) {
    json answer = {{"jobId", "job-1"}, {"state", "running"}, {"progress", 10}};
    answer.update(extra);
    return answer;
}

// A manifest entry whose size and SHA-256 really belong to content. Serving other content, or
// replacing a field through extra, makes the entry wrong in one respect.
json entry(int tool, const std::string& content, const json& extra = json::object()) {
    json value = {{"toolId", tool},
                  {"fileType", "gcode"},
                  {"url", kJobPath + "/files/" + std::to_string(tool)},
                  {"bytes", content.size()},
                  {"sha256", fingerprint_job(content)}};
    value.update(extra);
    return value;
}

json succeeded(const std::vector<json>& outputs) {
    return {{"jobId", "job-1"}, {"state", "succeeded"}, {"progress", 100}, {"outputs", json(outputs)}};
}

// One row of the table. Rows that break the reservation still need a poll answer because the route
// is set up in any case. An empty file_one leaves the download route out.
struct Case {
    std::string what;
    json reserve;                // the reservation's answer
    json poll;                   // the first poll's answer
    std::vector<json> file_one;  // answers to GET .../files/1
    std::string message;         // expected text (a prefix for transport texts)
    bool prefix = false;
    std::size_t downloads = 0;   // GETs of .../files/1 expected
};

// The reservation for rows that spoil something later. It asks for no upload, so the service goes
// straight on to polling.
json accepted() { return cloud_json(202, {{"jobId", "job-1"}, {"state", "queued"}, {"progress", 0}}); }

std::vector<Case> cases() {
    // The object is level 1 and the 24 arrays inside it bring the depth to 25, one more than the
    // limit this row tests.
    const std::string nested = "{\"jobId\":\"job-1\",\"x\":" + std::string(24, '[') + std::string(24, ']') + "}";
    // One byte more than the 2,048 that a message may have.
    const std::string big_message(2049, 'm');
    const json ok_poll = cloud_json(200, running());
    // Rows follow the course of a job: reservation, poll, manifest, download. The two sizes in the
    // 256 MiB row add up to 268,435,457, one byte too many, so it expects 0 downloads although a
    // file is scripted. A body one byte too long fails the integrity check, whereas 8 MiB for a
    // 6-byte file is stopped by the size limit of the response.
    return {
        {"reservation answer not an object", cloud_text(202, "[1]"), ok_poll, {},
         "Toolpath JSON must be an object without duplicate fields"},
        {"duplicate keys", raw(202, R"({"jobId":"job-1","jobId":"job-2","state":"queued","progress":0})"), ok_poll,
         {}, "Toolpath JSON must be an object without duplicate fields"},
        {"25 levels", raw(202, nested), ok_poll, {}, "Toolpath JSON nesting exceeds limit"},
        {"unbalanced", raw(202, "{\"jobId\":\"job-1\"}}"), ok_poll, {}, "Malformed toolpath JSON"},
        {"job id with a slash", cloud_json(202, {{"jobId", "job/1"}}), ok_poll, {},
         "Toolpath service returned an invalid job ID"},
        {"job id of 129 characters", cloud_json(202, {{"jobId", std::string(129, 'j')}}), ok_poll, {},
         "Toolpath service returned an invalid job ID"},
        {"wrong upload URL",
         cloud_json(202, running({{"uploadRequired", true}, {"uploadReady", true}, {"uploadUrl", "/v1/jobs/job-2/input"}})),
         ok_poll, {}, "Toolpath upload identity/state is invalid"},
        {"answer of 262,145 bytes", accepted(), {{"status", 200}, {"fill", "x"}, {"size", 262145}}, {},
         "HTTP response exceeds size limit"},
        {"message of invalid UTF-8", accepted(),
         raw(200, "{\"jobId\":\"job-1\",\"state\":\"running\",\"progress\":1,\"message\":\"\xff\"}"), {},
         "Toolpath JSON must be an object without duplicate fields"},
        {"message with a NUL", accepted(), cloud_json(200, running({{"message", std::string("a\0b", 3)}})), {},
         "Toolpath response message exceeds limit or is invalid UTF-8"},
        {"message over 2,048 bytes", accepted(), cloud_json(200, running({{"message", big_message}})), {},
         "Toolpath response message exceeds limit or is invalid UTF-8"},
        {"message not a string", accepted(), cloud_json(200, running({{"message", 5}})), {},
         "Toolpath response message is invalid"},
        {"progress 100.5", accepted(), cloud_json(200, running({{"progress", 100.5}})), {},
         "Toolpath response progress is out of range"},
        {"progress -1", accepted(), cloud_json(200, running({{"progress", -1}})), {},
         "Toolpath response progress is out of range"},
        {"progress missing", accepted(), cloud_json(200, {{"jobId", "job-1"}, {"state", "running"}}), {},
         "Toolpath response progress is missing or invalid"},
        {"unknown state", accepted(), cloud_json(200, running({{"state", "paused"}})), {},
         "Toolpath response has an unknown task state"},
        {"answer about another job", accepted(), cloud_json(200, running({{"jobId", "job-2"}})), {},
         "Toolpath task response identity/state is invalid"},
        {"poll refused", accepted(), cloud_text(500, ""), {}, "Toolpath task polling returned HTTP 500"},
        {"three outputs", accepted(), cloud_json(200, succeeded({entry(1, kGcode), entry(2, kGcode), entry(1, kGcode)})),
         {}, "Toolpath succeeded without valid output files"},
        {"output of another job", accepted(),
         cloud_json(200, succeeded({entry(1, kGcode, {{"url", "/v1/jobs/job-2/files/1"}})})), {},
         "Toolpath output metadata, URL or size is invalid"},
        {"output on another host", accepted(),
         cloud_json(200, succeeded({entry(1, kGcode, {{"url", "http://other.invalid/v1/jobs/job-1/files/1"}})})), {},
         "Toolpath output metadata, URL or size is invalid"},
        {"side on a plain job", accepted(), cloud_json(200, succeeded({entry(1, kGcode, {{"side", "male"}})})), {},
         "Toolpath output metadata, URL or size is invalid"},
        {"tool 3", accepted(), cloud_json(200, succeeded({entry(3, kGcode)})), {}, "Toolpath output tool ID is invalid"},
        {"bytes as text", accepted(), cloud_json(200, succeeded({entry(1, kGcode, {{"bytes", "6"}})})), {},
         "Toolpath output manifest is invalid"},
        {"outputs over 256 MiB together", accepted(),
         cloud_json(200, succeeded({entry(1, kGcode, {{"bytes", 134217729}}), entry(2, kGcode, {{"bytes", 134217728}})})),
         {cloud_text(200, kGcode)}, "Toolpath output metadata, URL or size is invalid", false, 0},
        {"body one byte short", accepted(), cloud_json(200, succeeded({entry(1, kGcode + "!")})),
         {cloud_text(200, kGcode)}, "Toolpath output size/SHA-256 integrity verification failed", false, 1},
        {"body one byte long", accepted(), cloud_json(200, succeeded({entry(1, kGcode)})),
         {cloud_text(200, kGcode + "!")}, "Toolpath output size/SHA-256 integrity verification failed", false, 1},
        {"body far beyond its size", accepted(), cloud_json(200, succeeded({entry(1, kGcode)})),
         {{{"status", 200}, {"fill", "G"}, {"size", 8 << 20}}}, "HTTP response exceeds size limit", false, 1},
        {"wrong SHA-256", accepted(),
         cloud_json(200, succeeded({entry(1, kGcode, {{"sha256", fingerprint_job("G0 X2\n")}})})),
         {cloud_text(200, kGcode)}, "Toolpath output size/SHA-256 integrity verification failed", false, 1},
        {"G-code not UTF-8", accepted(), cloud_json(200, succeeded({entry(1, std::string("G0 \xff\n"))})),
         {raw(200, "G0 \xff\n")}, "Toolpath output is not valid UTF-8 G-code", false, 1},
        {"download refused", accepted(), cloud_json(200, succeeded({entry(1, kGcode)})), {cloud_text(410, "")},
         "Toolpath output download returned HTTP 410", false, 1},
        {"closed mid-body", accepted(), cloud_json(200, succeeded({entry(1, "G1 X1 Y1 Z1\n")})),
         {{{"status", 200}, {"text", "G1 X1 Y1 Z1\n"}, {"reset_after", 4}}}, "HTTP request failed: ", true, 1},
    };
}

// Runs each row with its own cloud, clock and service, so no answers or request counts carry over
// to the next.
TEST(ToolpathAnswersTest, EveryUnacceptableAnswerFailsTheJobWithItsText) {
    TempDir dir("toolpath-answers");
    const auto table = cases();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Case& c = table[i];
        SCOPED_TRACE(c.what);
        // The DELETE route answers 404, so a failed job that the service cancels in the cloud is
        // settled at once instead of being polled for confirmation.
        std::vector<CloudRoute> routes = {{"POST", "/v1/jobs/reserve", {c.reserve}},
                                          {"GET", kJobPath, {c.poll}},
                                          {"DELETE", kJobPath, {cloud_text(404, "")}}};
        if (!c.file_one.empty()) routes.push_back({"GET", kJobPath + "/files/1", c.file_one});
        // Each cloud gets its own directory, numbered by row.
        ToolpathCloud cloud(dir / ("cloud-" + std::to_string(i)), routes);
        ScriptedTiming timing;
        // Declared after the cloud and the timing, so it is destroyed first, while the server and
        // the clock it works with still exist.
        ToolpathService service(make_macos_http_adapter(cloud.origin(), "", ""), true, timing.timing());
        ToolpathRequest request = toolpath_request(30 + i);
        ASSERT_TRUE(submit_when_free(service, request));
        const auto events = events_until_final(service, 30 + i);
        ASSERT_FALSE(events.empty());
        // The earlier events are progress, and the failure with its text is in the last one.
        const ToolpathEvent& final_event = events.back();
        EXPECT_EQ(final_event.kind, kToolpathFailed);
        // Transport errors end in text that depends on the system, so only their fixed beginning
        // is compared; the full message is printed on failure.
        if (c.prefix) {
            EXPECT_EQ(final_event.message.substr(0, c.message.size()), c.message) << final_event.message;
        } else {
            EXPECT_EQ(final_event.message, c.message);
        }
        // Checked for each row: 0 means the manifest was refused before a file was requested, 1
        // that the download was not tried again.
        EXPECT_EQ(cloud.count("GET", kJobPath + "/files/1"), c.downloads);
    }
}

}  // namespace
