// A tab that stops reading during a carve, through the real WebSocket
// server: its socket buffers are kept small (the client's receive buffer,
// the server's send buffer), so what it does not take waits in the server's
// send queue of 256 messages. The carve is short enough that its command
// records (two per line, every one of which is sent) fit that queue, while
// one progress message per line would not: the tab stays connected and,
// reading again, gets every command record, the newest progress and the
// success.
#include "board_gateway.hpp"

#include "gateway/driver_websocket_gateway.hpp"
#include "link/websocket_server.hpp"
#include "session/machine_controller.hpp"
#include "controller/cnc_controller.hpp"

#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

// Lines of the carve: two command records each (about 240 messages), where
// one progress message per line more would pass the queue and what the
// small buffers hold.
constexpr int kLines = 110;
// Bytes of the client's receive buffer and of the server's send buffer.
constexpr int kSocketBuffer = 4096;
// The server's time runs this many times slower than the steady clock. The
// tab stops reading for the whole carve, which on a loaded machine can take
// longer than the server's send-stall limit in real time; what is tested
// here is the queue, not that limit.
constexpr int kServerTimeSlowdown = 20;

// The steady clock, slowed down from the moment it is made.
WebSocketServer::Clock slowed_clock() {
    const auto start = std::chrono::steady_clock::now();
    return [start] { return start + (std::chrono::steady_clock::now() - start) / kServerTimeSlowdown; };
}

// The service's loop in the test: the real server and the gateway on the
// simulated board, wired as the service host wires them.
struct ServedBoard {
    static SimulatedGrblOptions board_options() {
        SimulatedGrblOptions options = BoardGateway::board_options();
        // A one-second dwell takes 20 ms: each line is answered on its own.
        options.time_scale = 0.02;
        return options;
    }

    ServedBoard() : board(board_options()) {
        port = start_on_free_port(server);
        GatewayOutbound outbound;
        outbound.send_text = [this](std::uint64_t client, std::string_view text) { server.send_text(client, text); };
        outbound.close = [this](std::uint64_t client, std::uint16_t code, std::string_view reason) {
            server.close_client(client, code, reason);
        };
        outbound.send_binary = [this](std::uint64_t client, std::string_view bytes) {
            server.send_binary(client, bytes);
        };
        outbound.send_latest = [this](std::uint64_t client, std::string_view key, std::string_view text) {
            server.send_latest_text(client, key, text);
        };
        outbound.send_shared_binary = [this](std::uint64_t client, std::shared_ptr<const std::string> bytes) {
            server.send_binary(client, std::move(bytes));
        };
        GatewayAuthentication authentication;
        authentication.submit = [this](std::uint64_t client, const std::string&, const std::string&) {
            logins.push_back(GatewayAuthResult{client, true, ""});
            return true;
        };
        authentication.poll = [this] { return std::exchange(logins, {}); };
        authentication.cancel = [](std::uint64_t) {};
        authentication.allow_missing_origin = true;
        GatewayCallbacks callbacks;
        callbacks.list_ports = [] { return std::vector<std::string>{}; };
        callbacks.open = [this](const std::string& path, std::uint32_t baud) {
            if (!machine.native()->Connect(path, static_cast<int>(baud))) throw std::runtime_error("Could not open");
        };
        callbacks.close = [this] { machine.native()->Disconnect(); };
        callbacks.is_connected = [this] { return machine.native()->IsConnected(); };
        callbacks.wake = [this] { server.wake(); };
        gateway.emplace(std::move(outbound), machine, std::move(authentication), std::move(callbacks), "1.18.22",
                        tasks.path(), nullptr);
    }

    ~ServedBoard() { machine.native()->Disconnect(); }

    // One pass of the loop.
    void pass() {
        const auto now = std::chrono::steady_clock::now();
        machine.tick(now);
        for (WebSocketEvent& event : server.poll()) gateway->handle(std::move(event), now);
        gateway->tick(now);
        server.wait(std::chrono::milliseconds(1));
    }

    // Passes until `done` holds.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return poll_until([&] {
            pass();
            return done();
        }, timeout);
    }

    SimulatedGrbl board;
    WebSocketServer server{slowed_clock()};
    std::uint16_t port = 0;
    MachineController machine;
    TempDir tasks{"palvorin-stalled-tab"};
    std::vector<GatewayAuthResult> logins;
    std::optional<DriverWebSocketGateway> gateway;
};

// A browser tab on a raw socket with a small receive buffer.
struct Tab {
    Tab(ServedBoard& served) : served(served), client(served.port, kSocketBuffer) {}

    void open() {
        std::string request = upgrade_request();
        std::size_t sent = 0;
        ASSERT_TRUE(served.until([&] {
            sent += client.write_some(std::string_view(request).substr(sent));
            client.read_available();
            return sent == request.size() && client.take_http_reply().has_value();
        }));
        limit_server_send_buffer(client, kSocketBuffer);
    }

    void send(const std::string& opcode_payload, std::uint8_t opcode = 0x1) {
        const std::string frame = client_frame(opcode, opcode_payload);
        std::size_t sent = 0;
        ASSERT_TRUE(served.until([&] {
            sent += client.write_some(std::string_view(frame).substr(sent));
            return sent == frame.size();
        }));
    }

    // Reads (passing the loop meanwhile) until a text satisfies `match`, the
    // server closes, or the time is up.
    std::optional<json> until(const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::optional<json> found;
        served.until([&] {
            client.read_available();
            while (auto frame = client.take_frame()) {
                if (frame->opcode == 0x8) closed = true;
                if (frame->opcode != 0x1) continue;
                json message = json::parse(frame->payload, nullptr, false);
                if (!message.is_object()) continue;
                received.push_back(message);
                if (!found && match(message)) found = message;
            }
            return found.has_value() || closed || client.at_eof();
        }, timeout);
        return found;
    }

    std::optional<json> reply(const std::string& type) {
        return until([&](const json& m) { return m.value("type", "") == type && m.value("status", "") != "progress"; });
    }

    ServedBoard& served;
    RawClient client;
    std::vector<json> received;
    bool closed = false;
};

// The task G-code frame of the carve: kind 1, then the program.
std::string dwells_frame() {
    std::string frame(1, '\x01');
    for (int i = 0; i < kLines; ++i) frame += "G4 P1\n";
    return frame;
}

TEST(GatewayStalledTab, ATabThatStopsReadingDuringAShortCarveStaysAndMissesNothingButOldProgress) {
    ServedBoard served;
    Tab tab(served);
    tab.open();
    ASSERT_FALSE(HasFatalFailure());
    tab.send(json{{"type", "auth"}, {"token", "tok-stalled-tab"}}.dump());
    tab.send(json{{"action", "registerUserInfo"}, {"userId", "owner"}}.dump());
    ASSERT_TRUE(tab.reply("DEVICE_REGISTER_USER_INFO"));
    tab.send(dwells_frame(), 0x2);
    const auto saved = tab.reply("GCODE_FILE_SAVED");
    ASSERT_TRUE(saved) << json(tab.received).dump();
    tab.send(json{{"action", "connect"}, {"port", served.board.device_path()}, {"baudRate", 115200}}.dump());
    ASSERT_TRUE(tab.until([](const json& m) { return m.value("code", "") == "21000005"; }))
        << json(tab.received).dump();
    // Counted before the carve: its first lines may run before its reply.
    const std::size_t before = served.board.executed_lines().size();
    tab.send(json{{"action", "carve"}}.dump());
    const auto carve = tab.reply("DEVICE_CONTROL_CARVE");
    ASSERT_TRUE(carve && (*carve)["code"] == "23300001") << json(tab.received).dump();

    // The tab stops reading; the job runs to its end meanwhile.
    ASSERT_TRUE(served.until([&] {
        return served.board.executed_lines().size() >= before + kLines &&
               served.machine.snapshot().job == JobState::Complete;
    }, std::chrono::seconds(60)));
    // What the job's end set off is published, and (if the tab's queue
    // overflowed) the connection ended.
    for (int pass = 0; pass < 200; ++pass) served.pass();

    // Reading again: still connected, every command's completion, the final
    // progress, then the success.
    const std::size_t read_before = tab.received.size();
    const auto success = tab.until([](const json& m) { return m.value("type", "") == "CARVE_SUCCESS"; });
    ASSERT_TRUE(success) << "closed: " << tab.closed << ", read after the stall: "
                         << tab.received.size() - read_before;
    EXPECT_FALSE(tab.closed);
    // It is served again at once; the last records of the job may follow
    // its success.
    tab.send(json{{"action", "checkDriverVersion"}}.dump());
    EXPECT_TRUE(tab.reply("APP_VERSION"));
    int completions = 0;
    std::optional<json> last_progress;
    for (const json& message : tab.received) {
        const std::string type = message.value("type", "");
        if (type == "MACHINE_COMMAND_COMPLETE" && message["data"]["command"]["commandString"] == "G4 P1") {
            ++completions;
        }
        if (type == "CARVE_PROGRESS") last_progress = message;
    }
    EXPECT_EQ(completions, kLines) << "no command record is dropped";
    ASSERT_TRUE(last_progress);
    EXPECT_EQ((*last_progress)["data"]["progress"], 100.0) << last_progress->dump();
}

}  // namespace
