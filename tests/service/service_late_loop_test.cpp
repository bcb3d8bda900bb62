// The real service whose loop runs late during a carve, as on a loaded
// machine: the test holds the service's loop thread between two passes while
// the machine's I/O thread streams on, so that the owner's tab gets, in the
// one pass after the hold, the records of every line carved meanwhile. A tab
// that reads keeps its machine however many there are, and a tab that closed
// meanwhile is logged as closed, not as a failed delivery.
#include "session/native_vesk_controller.hpp"

#include "support/loop_hold.hpp"
#include "support/poll_until.hpp"
#include "support/service_machine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int kOwner = 0;
// The service numbers its connections from 1: the owner's tab is the only one.
const std::string kOwnerConnection = "client=1 ";
// Moves carved while the loop is held. Each gives the owner two records (the
// command sent and its completion): together well over the 256 messages of
// a connection's send queue, and still within what the queue and the socket
// of a tab that reads hold between them (the tab may get no processor time
// during that one pass).
constexpr int kHeldMoves = 180;

std::string move(int i) { return "G1 X" + std::to_string(i) + " F3000"; }

// "G21", "G90" and the numbered moves.
std::string program(int moves) {
    std::string text = "G21\nG90\n";
    for (int i = 1; i <= moves; ++i) text += move(i) + "\n";
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string service_log(ServiceMachine& m) { return read_file(m.service().log_folder() / "native-driver.log"); }

// The service log once it holds `line` (its writer is a thread of its own);
// nothing when it does not within two minutes.
std::optional<std::string> log_with(ServiceMachine& m, const std::string& line) {
    std::string log;
    if (!poll_until(
            [&] {
                log = service_log(m);
                return contains(log, line);
            },
            120s)) {
        return std::nullopt;
    }
    return log;
}

// Bytes the service has not read yet from its connections on `port`: the
// receive queues of the established sockets bound to it, from /proc/net/tcp.
std::size_t unread_bytes(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t unread = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos || state != "01") continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return unread;
}

// The owner logged in, its program of `moves` moves stored and the machine
// connected.
struct LateLoop {
    explicit LateLoop(int moves) : m("palvorin-service-late-loop", 1, ServiceMachine::board_options(0.0)) {
        if (!m.ready()) return;
        if (!m.login(kOwner, "owner")) return;
        const std::size_t mark = m.browsers().count(kOwner);
        m.browsers().send_binary(kOwner, std::string(1, '\x01').append(program(moves)));
        if (!m.browsers().wait_for(kOwner, "GCODE_FILE_SAVED", "23000001", 60s, mark)) return;
        const auto ready = m.request(kOwner, json{{"action", "connect"}, {"port", m.board().device_path()}});
        started = ready && (*ready)["code"] == "21000005";
    }

    // Carves the program on a board that answers nothing until the loop is
    // held: the carve's first lines wait on the board, and no record of a
    // line's completion reaches the tab before the hold.
    std::unique_ptr<LoopHold> carve_and_hold() {
        m.board().set_frozen(true);
        const std::size_t received = m.board().snapshot().lines_received;
        m.browsers().send(kOwner, json{{"action", "carve"}});
        if (!m.board().wait_until([&] { return m.board().snapshot().lines_received > received; }, 60s)) return {};
        auto hold = std::make_unique<LoopHold>(m.service().process().pid());
        held_at = std::chrono::steady_clock::now();
        answered = m.board().snapshot().ok_replies;
        m.board().set_frozen(false);
        return hold;
    }

    // While the loop is held: the board has answered `lines` more lines, and
    // the loop was held long enough that its next pass reads every record of
    // them from the machine.
    bool carved(std::size_t lines) {
        return m.board().wait_until(
            [&] {
                return m.board().snapshot().ok_replies >= answered + lines &&
                       std::chrono::steady_clock::now() - held_at >=
                           palvorin::driver::NativeVeskController::kLogReadInterval;
            },
            60s);
    }

    ServiceMachine m;
    bool started = false;
    std::chrono::steady_clock::time_point held_at;
    std::size_t answered = 0;
};

// The commands of the owner's records of `type`, in the order they arrived.
std::vector<std::string> commands(ServiceMachine& m, const std::string& type) {
    std::vector<std::string> texts;
    for (const json& record : m.browsers().of_type(kOwner, type)) {
        texts.push_back(record["data"]["command"].value("commandString", ""));
    }
    return texts;
}

TEST(ServiceLateLoop, AnOwnerTabThatReadsKeepsItsMachineThroughTheRecordsOfOnePass) {
    LateLoop late(kHeldMoves);
    ASSERT_TRUE(late.started) << late.m.browsers().output();
    ServiceMachine& m = late.m;
    {
        const std::unique_ptr<LoopHold> hold = late.carve_and_hold();
        ASSERT_TRUE(hold);
        // Every line of the program is answered while the loop is held.
        ASSERT_TRUE(late.carved(2 + kHeldMoves));
        hold->release();
    }

    const auto success = m.browsers().wait_for(kOwner, "CARVE_SUCCESS", "23300007", 60s);
    ASSERT_TRUE(success) << m.browsers().output();
    EXPECT_FALSE(m.browsers().close_of(kOwner).has_value());
    // Every record, in order.
    std::vector<std::string> moves;
    for (int i = 1; i <= kHeldMoves; ++i) moves.push_back(move(i));
    for (const char* type : {"MACHINE_COMMAND_SENT", "MACHINE_COMMAND_COMPLETE"}) {
        SCOPED_TRACE(type);
        std::vector<std::string> carved = commands(m, type);
        std::erase_if(carved, [](const std::string& command) { return !command.starts_with("G1 "); });
        EXPECT_EQ(carved, moves);
    }
    // The tab still has its machine.
    const auto status = m.request(kOwner, json{{"action", "machineControlResult"}});
    ASSERT_TRUE(status) << m.browsers().output();
    EXPECT_EQ((*status)["status"], "success");
    const std::string log = service_log(m);
    EXPECT_FALSE(contains(log, "ws_close " + kOwnerConnection)) << log;
    EXPECT_FALSE(contains(log, "ws_event " + kOwnerConnection + "closed")) << log;
}

TEST(ServiceLateLoop, AnOwnerTabThatStopsReadingIsStillClosed) {
    // Far more records than the tab's socket buffers and send queue hold.
    constexpr int kMoves = 20000;
    LateLoop late(kMoves);
    ASSERT_TRUE(late.started) << late.m.browsers().output();
    ServiceMachine& m = late.m;
    m.browsers().pause_reading(kOwner);
    m.browsers().send(kOwner, json{{"action", "carve"}});

    // Its queue full and its socket taking nothing more, the tab is closed
    // while the carve goes on, and the log names the close as a failed
    // delivery.
    const auto log =
        log_with(m, "ws_event " + kOwnerConnection + "closed reason=WebSocket send queue limit exceeded");
    ASSERT_TRUE(log) << service_log(m);
    EXPECT_LT(m.board().snapshot().ok_replies, static_cast<std::size_t>(kMoves));
    EXPECT_TRUE(contains(*log, "ws_close " + kOwnerConnection + "code=1011 reason=Outbound delivery failed")) << *log;
}

TEST(ServiceLateLoop, ATabThatClosesWhileTheLoopIsLateIsLoggedAsClosedOnly) {
    // Long enough that the carve goes on after the hold.
    LateLoop late(20 * kHeldMoves);
    ASSERT_TRUE(late.started) << late.m.browsers().output();
    ServiceMachine& m = late.m;
    {
        const std::unique_ptr<LoopHold> hold = late.carve_and_hold();
        ASSERT_TRUE(hold);
        // The tab closes (close frame 1000) while records of its carve pile
        // up: the pass after the hold reads its close frame and has records
        // for it.
        m.browsers().close(kOwner);
        ASSERT_TRUE(poll_until([&] { return unread_bytes(m.service().port()) > 0; }, 60s));
        ASSERT_TRUE(late.carved(kHeldMoves));
        hold->release();
    }

    const auto close = [&] { return m.browsers().close_of(kOwner); };
    ASSERT_TRUE(poll_until([&] { return close().has_value(); }, 60s)) << m.browsers().output();
    EXPECT_EQ(close()->code, 1000);
    const auto log = log_with(m, "ws_event " + kOwnerConnection + "closed reason=WebSocket close 1000");
    ASSERT_TRUE(log) << service_log(m);
    EXPECT_FALSE(contains(*log, "Outbound delivery failed")) << *log;
    EXPECT_FALSE(contains(*log, "ws_close " + kOwnerConnection)) << *log;
}

}  // namespace
