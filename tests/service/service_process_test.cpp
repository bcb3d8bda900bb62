// The service as a whole: the real binary with its own log folder and port,
// Python's websockets client as the browser (it sends no Origin header) and
// a local HTTPS stub as the validation endpoint.
#include "support/driver_service.hpp"
#include "support/https_stub.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_validator.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
const std::string kClientScript = std::string(PALVORIN_SOURCE_DIR) + "/tests/service/service_client.py";
// The text is distinctive, so finding it in the logs or the output means that the service wrote
// the token there.
constexpr const char* kSentinelToken = "sentinel-token-8c41d7e2";

// getline drops the line ends, and a final newline adds no empty last entry. Empty text gives an
// empty list, so callers check before they index.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The JSON lines the client printed.
std::vector<json> client_lines(const ChildProcess& client) {
    std::vector<json> lines;
    for (const std::string& line : lines_of(client.output())) {
        // With exceptions off, a line that is not JSON comes back as discarded instead of
        // throwing. That matters because the tests poll this output while the client is still
        // running, when the last line may be half written.
        json parsed = json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) lines.push_back(parsed);
    }
    return lines;
}

// Gives the first line that reports a close code, or nothing while there is none. The tests poll
// on that and read the value only after the poll has succeeded.
std::optional<json> client_end(const ChildProcess& client) {
    for (const json& line : client_lines(client)) {
        if (line.contains("close_code")) return line;
    }
    return std::nullopt;
}

// The service must already be listening, as the client gets its URL at once. The output file is
// named after the mode, so two clients of the same mode in one folder would share a file. The
// token is passed as an argument even when it is empty.
std::unique_ptr<ChildProcess> start_client(const TempDir& dir, const DriverService& service, const std::string& mode,
                                           const std::string& token = {}) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{kPython, kClientScript, service.url(), mode, token}, dir / ("client-" + mode + ".txt"));
}

TEST(ServiceProcess, BannerTellsTheTruthAndTheRunLimitStopsInOrder) {
    struct Case {
        std::string diagnostics;
        // "<session>" stands in for a line whose path ending differs from run to run; the test
        // swaps in the real line before it compares.
        std::vector<std::string> head;  // the lines before the listening line
    };
    const Case cases[] = {
        {"", {"Diagnostics: <session>"}},
        {"false", {"Diagnostics: disabled"}},
        {"faults", {"Diagnostics: disabled", "Fault-only capture: not available in this build"}},
    };
    for (const Case& c : cases) {
        TempDir dir("palvorin-service-banner");
        DriverService service(dir.path(), {{"DRIVER_SERIAL_DIAGNOSTICS", c.diagnostics}, {"DRIVER_AUTH_URL", ""}},
                              {"--timeout", "1"});
        // An empty result is never equal to 0, so a service that has not ended in time fails here
        // just as a wrong exit code does.
        const std::optional<int> code = service.process().wait_for(60s);
        ASSERT_EQ(code, 0) << service.output();
        std::vector<std::string> expected = c.head;
        if (expected.front() == "Diagnostics: <session>") {
            const std::vector<std::string> out = lines_of(service.output());
            ASSERT_FALSE(out.empty());
            // rfind with start position 0 can match only at the very beginning, which makes this a
            // prefix check. Only the session's own ending is left open.
            ASSERT_EQ(out[0].rfind("Diagnostics: " + service.log_folder().string() + "/serial-session-", 0), 0u)
                << out[0];
            expected.front() = out[0];
        }
        const std::string port = std::to_string(service.port());
        // The braced list needs one element type to be deduced. The first two entries are strings
        // through concatenation, so the plain literals are wrapped in std::string to match them.
        for (const std::string& line :
             {"Palvorin WebSocket driver 1.18.22 listening at ws://localhost:" + port + "/ws",
              "Driver log: " + (service.log_folder() / "native-driver.log").string(),
              std::string("Toolpath service: https://toolpath.invalid (default)"),
              std::string("Toolpath connection: direct"),
              std::string("Toolpath authentication: account login token"),
              std::string("Machine control: vesk-cnc original CncController and IoThread"),
              std::string("Serial backend: vesk-cnc original serial library (50 ms native timeout; no host deadline)"),
              std::string("MQTT control: disabled (no MQTT broker configured)")}) {
            expected.push_back(line);
        }
        // The whole output is compared, so an extra, missing or reordered line fails, not just a
        // wrong one.
        EXPECT_EQ(lines_of(service.output()), expected) << c.diagnostics;
        const std::string log = read_file(service.log_folder() / "native-driver.log");
        // The space after the port closes the number: without it, 7500 would also match a longer
        // number that starts with the same digits.
        EXPECT_NE(log.find("service_started version=1.18.22 ws_port=" + port + " "), std::string::npos) << log;
        EXPECT_NE(log.find("serial_loop_ms=5 machine_trace=disabled"), std::string::npos) << log;
        EXPECT_NE(log.find(" service_stopped\n"), std::string::npos) << log;
        // Only the run with the empty setting has a session to look into; the other two report
        // diagnostics as disabled.
        if (c.diagnostics.empty()) {
            // About 200 idle passes: only the first one records its stages.
            const std::string records = all_file_contents(service.log_folder());
            std::size_t stages = 0;
            for (std::size_t at = records.find(R"("op":"service.controller_tick")"); at != std::string::npos;
                 at = records.find(R"("op":"service.controller_tick")", at + 1)) {
                ++stages;
            }
            // The run lasts one second and the log gives a loop of 5 ms, so 1000 / 5 makes about
            // 200 passes. Recording the stage on each pass would go far beyond this limit.
            EXPECT_LE(stages, 2u);
            // Nothing below the loop records on idle passes either.
            std::size_t all_stages = 0;
            for (std::size_t at = records.find(R"("event":"stage")"); at != std::string::npos;
                 at = records.find(R"("event":"stage")", at + 1)) {
                ++all_stages;
            }
            // The limit covers the stages of the whole run, start and shutdown included. One stage
            // per idle pass would already give about 200.
            EXPECT_LT(all_stages, 40u);
            // Staying quiet on idle passes must not silence the recorder altogether: the shutdown
            // is still recorded.
            EXPECT_NE(records.find(R"("op":"service.shutdown")"), std::string::npos);
        }
    }
}

TEST(ServiceProcess, StartFailuresExitTwoBeforeListening) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string message;
    };
    const std::string port_message = "DRIVER_WS_PORT must be an integer between 1024 and 65535";
    // Each case spoils one setting and expects the message that belongs to it. "API-KEY" is
    // refused while "api-key" is a known mode, so the mode is case-sensitive. The known mode then
    // fails in its own way when the key is empty.
    const Case cases[] = {
        {{{"DRIVER_WS_PORT", "80"}}, port_message},
        {{{"DRIVER_WS_PORT", "70000"}}, port_message},
        {{{"DRIVER_WS_PORT", "8080x"}}, port_message},
        {{{"DRIVER_WS_PORT", "abc"}}, port_message},
        {{{"DRIVER_AUTH_URL", "http://127.0.0.1/validate"}},
         "Remote authentication requires an HTTPS URL without fragments/control bytes"},
        {{{"HOME", ""}}, "Cannot locate persistent checkpoint directory"},
        {{{"DRIVER_TOOLPATH_AUTH_MODE", "API-KEY"}}, "Invalid toolpath authentication mode"},
        {{{"DRIVER_TOOLPATH_AUTH_MODE", "api-key"}, {"DRIVER_TOOLPATH_API_KEY", ""}},
         "Toolpath api-key mode requires DRIVER_TOOLPATH_API_KEY"},
        {{{"DRIVER_TOOLPATH_URL", "http://192.168.1.2"}},
         "Unencrypted toolpath HTTP is restricted to localhost/127.0.0.1/[::1]"},
    };
    for (const Case& c : cases) {
        TempDir dir("palvorin-service-refused");
        std::map<std::string, std::string> environment = {{"DRIVER_AUTH_URL", ""}};
        // The case's values are written over the base ones, so the case with its own
        // DRIVER_AUTH_URL replaces the empty default.
        for (const auto& [name, value] : c.environment) environment[name] = value;
        DriverService service(dir.path(), environment);
        // Nothing asks the service to stop here, and no run limit is set. It has to end by itself,
        // with code 2.
        EXPECT_EQ(service.process().wait_for(60s), 2) << c.message;
        const std::string output = service.output();
        // The usage hint must follow the message directly, so the full text up to the line end is
        // checked.
        EXPECT_NE(output.find(c.message + "\nRun --help for usage.\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("listening"), std::string::npos) << output;
    }
}

TEST(ServiceProcess, ToolpathAndRelaySettingsReachTheBanner) {
    TempDir dir("palvorin-service-settings");
    // A relay file that cannot be read disables MQTT control and the service
    // runs on; api-key mode names the service key, never the key itself.
    DriverService service(dir.path(),
                          {{"DRIVER_AUTH_URL", ""},
                           {"DRIVER_SERIAL_DIAGNOSTICS", "false"},
                           {"DRIVER_RELAY_CONFIG", (dir / "no-such.properties").string()},
                           {"DRIVER_TOOLPATH_URL", "http://127.0.0.1:9/api"},
                           {"DRIVER_TOOLPATH_AUTH_MODE", "api-key"},
                           {"DRIVER_TOOLPATH_API_KEY", "service-key-5d1f"}},
                          {"--timeout", "1"});
    ASSERT_EQ(service.process().wait_for(60s), 0) << service.output();
    const std::string output = service.output();
    // The newline added to each text in the loop pins the end of the line. It is what tells "MQTT
    // control: disabled" from the longer banner line that goes on with "(no MQTT broker
    // configured)".
    for (const std::string line : {"Toolpath service: http://127.0.0.1:9/api (environment)",
                                   "Toolpath connection: direct", "Toolpath authentication: legacy service key",
                                   "MQTT configuration could not be loaded; MQTT control is disabled.",
                                   "MQTT control: disabled"}) {
        EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << "\n" << output;
    }
    const std::string log = read_file(service.log_folder() / "native-driver.log");
    EXPECT_NE(log.find("mqtt_config_failed control_disabled"), std::string::npos) << log;
    EXPECT_NE(log.find(" toolpath_url=http://127.0.0.1:9/api config=environment "), std::string::npos) << log;
    // The key must appear neither on the console nor in any file of the log folder, even though
    // api-key mode is in use.
    EXPECT_EQ(output.find("service-key-5d1f"), std::string::npos);
    EXPECT_EQ(all_file_contents(service.log_folder()).find("service-key-5d1f"), std::string::npos);
}

TEST(ServiceProcess, ConnectionWithoutOriginIsRefusedWithoutAnAuthUrl) {
    TempDir dir("palvorin-service-no-origin");
    DriverService service(dir.path(), {{"DRIVER_AUTH_URL", ""}});
    ASSERT_TRUE(service.wait_listening()) << service.output();
    const auto client = start_client(dir, service, "idle");
    // The assertion ends the test when no close was reported, so the value read on the next line
    // is there.
    ASSERT_TRUE(poll_until([&] { return client_end(*client).has_value(); }, 60s)) << client->output();
    // The comparison covers the whole object, code and reason alike. 1008 is the WebSocket close
    // code for a policy violation.
    EXPECT_EQ(*client_end(*client), json({{"close_code", 1008}, {"close_reason", "Unsupported authentication origin"}}));
    // Refused at once: no version reply went out first.
    for (const json& line : client_lines(*client)) EXPECT_FALSE(line.contains("recv")) << line;
}

TEST(ServiceProcess, LoginThroughTheConfiguredValidatorAnswersQueuedRequestsInOrder) {
    TempDir dir("palvorin-service-login");
    // The validator starts first because its URL goes into the service's environment. Being
    // declared earlier, it is also destroyed after the service and the client.
    const std::unique_ptr<TrustedValidator> trusted = TrustedValidator::start(dir.path(), StubRoute("/validate", 200, kAcceptingValidation));
    ASSERT_TRUE(trusted);
    DriverService service(dir.path(), {{"DRIVER_AUTH_URL", trusted->url()}});
    ASSERT_TRUE(service.wait_listening()) << service.output();

    const auto client = start_client(dir, service, "login", kSentinelToken);
    ASSERT_TRUE(poll_until([&] { return client_end(*client).has_value(); }, 90s))
        << client->output() << service.output();
    std::vector<json> replies;
    bool pong = false;
    for (const json& line : client_lines(*client)) {
        if (!line.contains("recv")) continue;
        const std::string text = line["recv"];
        // "pong" is plain text, and json::parse would throw on it. It is taken out before parsing,
        // so the test proves that it arrived but not at which place among the replies.
        if (text == "pong") {
            pong = true;
            continue;
        }
        replies.push_back(json::parse(text));
    }
    EXPECT_TRUE(pong);
    // The checks below index up to replies[5], so a wrong count has to end the test here. Fixed
    // indexes are also what proves the order of the answers.
    ASSERT_EQ(replies.size(), 6u) << client->output();
    EXPECT_EQ(replies[0]["type"], "APP_VERSION");
    EXPECT_EQ(replies[1], json::parse(R"({"code":"20000001","data":null,"status":"success","type":"OTHER"})"));
    EXPECT_EQ(replies[2]["type"], "DEVICE_REGISTER_USER_INFO");
    EXPECT_EQ(replies[2]["status"], "success");
    EXPECT_EQ(replies[3], json::parse(R"({"code":"20000002","data":{"version":"1.18.22"},"status":"success","type":"APP_VERSION"})"));
    EXPECT_EQ(replies[4]["type"], "DEVICE_CONTROL_SERIALS");
    EXPECT_TRUE(replies[4]["data"]["ports"].is_array());
    EXPECT_EQ(replies[5]["code"], "20010002");

    const std::vector<StubRequest> requests = trusted->stub->requests();
    // One login leads to exactly one validation request, and the token travels in the
    // Authorization header as it is, with no scheme word before it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>(kSentinelToken));

    // This service runs without a limit, so the signal ends it. The log is read only after the
    // exit, when nothing more can be added to it.
    service.process().send_signal(SIGTERM);
    EXPECT_EQ(service.process().wait_for(30s), 0) << service.output();
    const std::string log = read_file(service.log_folder() / "native-driver.log");
    EXPECT_NE(log.find("ws_event client=1 action= type=auth"), std::string::npos) << log;
    EXPECT_NE(log.find("ws_response client=1 type=OTHER code=20000001 status=success"), std::string::npos) << log;
    // The token shows nowhere: not in the log, the recorder's files or the output.
    EXPECT_EQ(all_file_contents(service.log_folder()).find(kSentinelToken), std::string::npos);
    EXPECT_EQ(service.output().find(kSentinelToken), std::string::npos);
    // Passes with browser events record their stages.
    EXPECT_NE(all_file_contents(service.log_folder()).find(R"("op":"service.request_dispatch")"), std::string::npos);
}

TEST(ServiceProcess, InterruptDuringAHangingValidationEndsAtOnceWithCloseFrames) {
    TempDir dir("palvorin-service-interrupt");
    const std::unique_ptr<TrustedValidator> trusted = TrustedValidator::start(dir.path(), StubRoute("/validate").silent());
    ASSERT_TRUE(trusted);
    // Both runs share one stub, whose requests add up. The first run therefore waits for a total
    // of 1 and the second for 2; waiting for 1 again would return at once on the old request.
    std::size_t validations = 0;
    for (const int signal : {SIGTERM, SIGINT}) {
        // Each run gets its own folder, so the log and client output checked below cannot come
        // from the run before.
        TempDir run("palvorin-service-interrupt-run");
        DriverService service(run.path(), {{"DRIVER_AUTH_URL", trusted->url()}});
        ASSERT_TRUE(service.wait_listening()) << service.output();
        const auto client = start_client(run, service, "hang", kSentinelToken);
        // The stub has received the request but stays silent, so the signal is sent while the
        // validation is still pending.
        ASSERT_TRUE(trusted->stub->wait_for_requests(++validations, 60s)) << client->output();

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(service.process().send_signal(signal));
        const std::optional<int> code = service.process().wait_for(30s);
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_EQ(code, 0) << signal << service.output();
        // The 30 s above only cap a hang. This tighter limit shows that shutdown does not sit out
        // the unanswered validation.
        EXPECT_LT(took, 2s) << signal;
        // The client is a separate process and may print its close line after the service has
        // gone, so the test polls instead of reading once.
        ASSERT_TRUE(poll_until([&] { return client_end(*client).has_value(); }, 30s)) << client->output();
        // The code is the same 1008 as for a refused origin; the reason text is what tells a
        // shutdown from a refusal.
        EXPECT_EQ(*client_end(*client), json({{"close_code", 1008}, {"close_reason", "Driver shutting down"}}))
            << signal;
        const std::string log = read_file(service.log_folder() / "native-driver.log");
        EXPECT_NE(log.find("ws_close client=1 code=1008 reason=Driver shutting down"), std::string::npos) << log;
        EXPECT_NE(log.find(" service_stopped\n"), std::string::npos) << log;
    }
}

// MQTT mode registers through the same rules: another user's userId is
// refused there, and the connection gains no right on the local machine.
TEST(ServiceProcess, AnotherUsersIdIsRefusedInMqttMode) {
    TempDir dir("palvorin-service-mqtt-user");
    const std::unique_ptr<TrustedValidator> trusted =
        TrustedValidator::start(dir.path(), StubRoute("/validate", 200, kAcceptingValidation));
    ASSERT_TRUE(trusted);
    // The validation URL stays set along with MQTT mode, so registration there still has a
    // validator to answer for the tokens.
    DriverService service(dir.path(), {{"DRIVER_AUTH_URL", trusted->url()}, {"DRIVER_MQTT_ENABLED", "true"}});
    ASSERT_TRUE(service.wait_listening()) << service.output();
    ChildProcess client({kPython, std::string(PALVORIN_SOURCE_DIR) + "/tests/service/mqtt_mode_client.py",
                         service.url(), "token-owner-51aa", "token-intruder-77bc", "owner-7", "cnc-remote-1"},
                        dir / "client.txt");
    // This client is not followed by its close code. The test waits until the quoted word "done"
    // shows up in its output and only then sorts the lines.
    ASSERT_TRUE(poll_until([&] { return client.output().find("\"done\"") != std::string::npos; }, 90s))
        << client.output() << service.output();
    std::vector<json> replies;
    std::vector<json> owner;
    for (const json& line : client_lines(client)) {
        if (line.contains("owner")) {
            EXPECT_EQ(line["owner"]["status"], "success") << line;
        }
        // Here "recv" is compared as JSON directly, unlike in the login test, where it holds text
        // that must be parsed first. Lines of the two connections go into separate lists, so each
        // list keeps its own order.
        if (line.contains("recv")) replies.push_back(line["recv"]);
        if (line.contains("owner_recv")) owner.push_back(line["owner_recv"]);
    }
    ASSERT_EQ(replies.size(), 5u) << client.output();
    // The refused registration is compared as a whole object: it carries null data, so nothing
    // about the user comes back with the error.
    EXPECT_EQ(replies[0], json({{"status", "error"}, {"type", "DEVICE_REGISTER_USER_INFO"}, {"code", "20030001"},
                                {"data", nullptr}}));
    EXPECT_EQ(replies[1]["code"], "21010001");
    EXPECT_EQ(replies[2]["status"], "error");
    EXPECT_EQ(replies[3]["status"], "error");
    // The message shows that the refused connection still counts as unregistered when it turns to
    // the machine.
    EXPECT_EQ(replies[3]["message"], "Register user info before accessing the machine");
    EXPECT_EQ(replies[4]["status"], "error");
    EXPECT_EQ(replies[4]["code"], "21030001");
    // The owner's own userId holds in MQTT mode and back in local mode, where
    // it passes the registration gate (the machine is simply not connected).
    ASSERT_EQ(owner.size(), 3u) << client.output();
    EXPECT_EQ(owner[0]["code"], "21000001");
    EXPECT_EQ(owner[1]["code"], "21000002");
    // An unregistered connection is told to register first, as in replies[3]. Getting the device
    // error instead means that the owner came past that check.
    EXPECT_EQ(owner[2]["message"], "Device not connected");
}

}  // namespace
