#pragma once

// The real palvorin-driver --serve for the benchmarks that run the whole
// service: logins go to a local HTTPS validation stub whose throwaway
// authority is trusted in this thread's mount namespace (root needed), and
// raw WebSocket clients (service_clients.hpp) talk to it.

#include "support/driver_service.hpp"
#include "support/https_stub.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_validator.hpp"

#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "service_clients.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace palvorin::bench {

// The validation stub, started once per program.
inline test::HttpsStub& validation_stub() {
    struct Peer {
        test::TempDir dir{"bench-validator"};
        test::HttpsStub stub{dir / "stub", {test::StubRoute("/validate", 200, test::kAcceptingValidation)},
                             test::StubMode::Tls, test::trusted_test_authority().loopback};
    };
    static Peer peer;
    return peer.stub;
}

// The main of these benchmarks: the authority trusted and the stub started
// before the first run.
inline int run_service_benchmarks(int argc, char** argv) {
    return run_benchmarks(argc, argv, [] {
        test::trusted_test_authority();
        validation_stub();
    });
}

// A benchmark comparing another build of the driver with this one (an
// earlier commit, built elsewhere) names its program in this variable;
// unset, this build's program runs.
inline constexpr const char* kOtherDriverVariable = "PALVORIN_BENCH_DRIVER";

// The service with its own home and temporary folders below `dir`, the
// recorder off and `environment` on top; waits for its listening line.
inline std::unique_ptr<test::DriverService> start_trusted_driver(const test::TempDir& dir,
                                                                 std::map<std::string, std::string> environment = {}) {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "tmp");
    environment["DRIVER_AUTH_URL"] = validation_stub().origin() + "/validate";
    environment["DRIVER_SERIAL_DIAGNOSTICS"] = "false";
    environment["HOME"] = (dir / "home").string();
    environment["TMPDIR"] = (dir / "tmp").string();
    const char* other = std::getenv(kOtherDriverVariable);
    auto driver = std::make_unique<test::DriverService>(dir.path(), environment, std::vector<std::string>{},
                                                        other ? std::string(other) : std::string());
    if (!driver->wait_listening()) throw std::runtime_error("the driver did not start: " + driver->output());
    return driver;
}

// Reads texts from `client` until one satisfies `match`; throws after `timeout`.
inline nlohmann::json until_message(RawClient& client, const std::function<bool(const nlohmann::json&)>& match,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto text = next_text(
            client, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!text) break;
        nlohmann::json message = nlohmann::json::parse(*text, nullptr, false);
        if (!message.is_discarded() && message.is_object() && match(message)) return message;
    }
    throw std::runtime_error("no expected message from the service");
}

// The reply (success or error) of that type.
inline nlohmann::json reply_of(RawClient& client, const std::string& type) {
    return until_message(client, [&](const nlohmann::json& m) {
        return m.value("type", "") == type && (m["status"] == "success" || m["status"] == "error");
    });
}

// Registers "bench-owner" on `owner` and connects the machine at `port`.
inline void register_and_connect(RawClient& owner, const std::string& port) {
    send_text(owner, R"({"action":"registerUserInfo","userId":"bench-owner"})");
    if (reply_of(owner, "DEVICE_REGISTER_USER_INFO")["status"] != "success") throw std::runtime_error("registration");
    send_text(owner, nlohmann::json{{"action", "connect"}, {"port", port}, {"baudRate", 115200}}.dump());
    const nlohmann::json ready = until_message(owner, [](const nlohmann::json& m) {
        return m.value("code", "") == "21000005" || m.value("type", "") == "DEVICE_CONNECT";
    });
    if (ready["code"] != "21000005") throw std::runtime_error("connect: " + ready.dump());
}

}  // namespace palvorin::bench
