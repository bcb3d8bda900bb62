// "carve" on a touch-screen machine: the task file goes to the screen that
// shares the board's line, then the port comes back to the machine session.
#include "machine_gateway.hpp"

#include "gateway/screen_transfer_bridge.hpp"
#include "support/interrupt_mask.hpp"

#include <gtest/gtest.h>

#include <system_error>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

// Every test in this file connects with this name, which is what sends "carve" down the screen
// route.
constexpr const char* kScreen = "7150 Vane";

// The CRLF ends and the empty third line matter: a copy with other line ends or without the blank
// line would differ from this text, so a byte comparison tells the two apart. Coordinates wrap,
// for example i = 98 gives X1 Y7.
std::string screen_program(int moves) {
    std::string text = "G21\r\nG90\r\n\r\n";
    for (int i = 1; i <= moves; ++i) text += "G1 X" + std::to_string(i % 97) + " Y" + std::to_string(i % 13) + " F900\r\n";
    return text;
}

// Keeps the order of arrival, which the checks for rising values depend on. A progress message
// without a phase, or with another one, is skipped; one of the screen phase must carry a whole
// number.
std::vector<int> percents(const MachineGateway& g, std::uint64_t connection) {
    std::vector<int> seen;
    for (const json& r : g.of_type(connection, "CARVE_PROGRESS")) {
        if (r["data"].value("phase", "") == "screenTransfer") seen.push_back(r["data"]["transferPercent"].get<int>());
    }
    return seen;
}

TEST(GatewayScreenTransfer, FileReachesTheScreenAndThePortComesBack) {
    struct Case {
        const char* compression;  // as sent; null: left out (deflate)
        ScreenPeerOptions peer;
    };
    // All the troubles at once. The non-empty damage_blocks is also what makes the check further
    // down demand at least one resend request.
    ScreenPeerOptions lossy;
    lossy.chatter = true;
    lossy.ack_every = 3;
    lossy.stale_resend_after = 2;
    lossy.damage_blocks = {2, 5};
    // Both compressions run against a clean and a troubled screen. The null entry stands for a
    // browser that does not name a compression.
    const Case cases[] = {{nullptr, {}}, {"none", {}}, {"deflate", lossy}, {"none", lossy}};
    for (const Case& c : cases) {
        MachineGateway g(c.peer);
        g.connect(1, "owner", kScreen);
        g.f.register_user(2, "tok-watcher", "watcher");
        const std::string text = screen_program(1500);
        const json saved = g.upload(1, '\x01', text);
        ASSERT_EQ(saved["code"], "23000001") << saved.dump();

        // Drops the replies to connecting and uploading, so what is examined below was caused by
        // "carve" alone.
        g.f.forget_traffic();
        json carve{{"action", "carve"}, {"data", {{"fileType", "gcode"}}}};
        // The key is added only when there is a value, so the null case really exercises the
        // default and not an explicit null.
        if (c.compression) carve["data"]["screenCompression"] = c.compression;
        g.text(1, carve);
        ASSERT_TRUE(g.until([&] { return !g.last(1, "CARVE_ERROR").is_null(); })) << json(g.f.sent_to(1)).dump();
        const json outcome = g.last(1, "CARVE_ERROR");
        // Success also arrives as CARVE_ERROR. The code, the phase and started = false together
        // say that the file is on the screen but no job is running, so the type alone must not be
        // read as a failure.
        EXPECT_EQ(outcome["code"], "23330007");
        EXPECT_EQ(outcome["data"]["phase"], "screenFileSaved") << outcome.dump();
        EXPECT_EQ(outcome["data"]["fileName"], saved["data"]["fileName"]);
        EXPECT_EQ(outcome["data"]["started"], false);
        EXPECT_EQ(outcome["data"]["message"], kScreenSavedMessage);
        // Progress went to the owner alone: from 0, rising, to 100.
        const std::vector<int> seen = percents(g, 1);
        // Stops the case here if there are too few values, because front() and back() on an empty
        // vector are undefined.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front(), 0);
        EXPECT_EQ(seen.back(), 100);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        // is_sorted accepts equal neighbours, so this second check is needed for a strict rise: 0,
        // 40, 40, 100 passes the line above and fails here.
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a percentage was sent twice";
        EXPECT_FALSE(g.of_type(1, "CARVE_PROGRESS").front()["data"]["canCancel"]);
        EXPECT_TRUE(percents(g, 2).empty());

        const auto downloads = g.board.screen_downloads();
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_TRUE(downloads[0].saved);
        // The text as the browser sent it, not the normalized copy.
        EXPECT_EQ(downloads[0].content, text);
        // The null test has to come first, since building a std::string from a null pointer is
        // undefined.
        EXPECT_EQ(downloads[0].compressed, c.compression == nullptr || std::string(c.compression) == "deflate");
        if (!c.peer.damage_blocks.empty()) {
            EXPECT_GE(downloads[0].stats.resend_requests, 1u);
        }

        // The port is back at the command rate and the session runs again.
        ASSERT_TRUE(g.idle()) << json(g.f.sent_to(1)).dump();
        EXPECT_TRUE(g.f.machine.native()->IsConnected());
        // "home" is sent again on each try until it is accepted, so a refusal while the session is
        // still settling does not fail the test.
        EXPECT_TRUE(g.until([&] { return g.reply(1, {{"action", "home"}})["code"] == "21100003"; }));
    }
}

// A screen that stops answering at any phase: the failure reaches the user,
// the port stays closed, every browser sees the machine disconnected and
// "connect" waits out the hold.
TEST(GatewayScreenTransfer, SilentOrRefusingScreenLeavesTheMachineDisconnectedForTheHold) {
    struct Case {
        ScreenPeerOptions peer;
        std::string message;
    };
    // Builds a screen that goes quiet from the given phase on. The block number is given only for
    // the Blocks case; the other phases leave it at 0.
    const auto silent = [](ScreenPhase phase, std::uint64_t after_block = 0) {
        ScreenPeerOptions options;
        options.silent_from = phase;
        options.silent_after_block = after_block;
        return options;
    };
    // Unlike the silent screens this one answers, with an error at block 3. Its own words must
    // reach the user unchanged, as the last row of the table expects.
    ScreenPeerOptions refusing;
    refusing.error_at = ScreenPhase::Blocks;
    refusing.error_block = 3;
    const Case cases[] = {
        {silent(ScreenPhase::Ready), kScreenReadyMessage},
        {silent(ScreenPhase::Sync), kScreenSyncMessage},
        {silent(ScreenPhase::Name), kScreenNameMessage},
        {silent(ScreenPhase::Blocks, 2), kScreenRetryMessage},
        {silent(ScreenPhase::Finish), kScreenNoDoneMessage},
        {refusing, "#DL ERR storage full"},
    };
    for (const Case& c : cases) {
        MachineGateway g(c.peer);
        g.connect(1, "owner", kScreen);
        g.f.register_user(2, "tok-watcher", "watcher");
        ASSERT_EQ(g.upload(1, '\x01', screen_program(600))["code"], "23000001");
        g.text(1, {{"action", "carve"}, {"data", {{"screenCompression", "none"}}}});
        // Only this case is looked at in the middle: the screen has been sent the finish message
        // and never answers it, so the transfer stays in a known state while the requests below
        // are made.
        if (c.peer.silent_from == ScreenPhase::Finish) {
            // Waiting for DONE: every control is locked and nothing can be uploaded.
            ASSERT_TRUE(g.until([&] {
                const auto downloads = g.board.screen_downloads();
                // The list is empty until the download begins, so that is tested before the first
                // entry is read.
                return !downloads.empty() && downloads[0].stats.finish_messages == 1;
            }));
            // The owner and the second user are both refused with the same message, though the
            // code and type follow the action they asked for.
            EXPECT_EQ(g.reply(1, {{"action", "home"}}),
                      error_reply("DEVICE_CONTROL_HOME", "21130003", kScreenControlsLocked));
            EXPECT_EQ(g.reply(2, {{"action", "connect"}, {"port", g.board.device_path()}}),
                      error_reply("DEVICE_CONNECT", "21030001", kScreenControlsLocked));
            EXPECT_EQ(g.upload(1, '\x01', "G0 X1")["data"]["message"],
                      "Cannot replace uploaded task files while the machine is active");
        }
        // A longer bound than elsewhere, because with a silent screen the failure comes only after
        // the waiting and any retries have run out.
        ASSERT_TRUE(g.until([&] { return !g.last(1, "CARVE_ERROR").is_null(); }, std::chrono::seconds(20)))
            << c.message;
        const json outcome = g.last(1, "CARVE_ERROR");
        EXPECT_EQ(outcome["data"]["phase"], "screenTransferFailed") << c.message;
        EXPECT_EQ(outcome["data"]["message"], c.message);
        EXPECT_TRUE(outcome["data"]["taskId"].get<std::string>().starts_with("task-"));
        // Connection 2 did not start the transfer, so its message shows that the disconnection is
        // told to the other browsers and not just to the owner.
        ASSERT_TRUE(g.until([&] { return !g.last(2, "DEVICE_STATUS_CHANGE").is_null(); }));
        const json gone = g.last(2, "DEVICE_STATUS_CHANGE");
        EXPECT_EQ(gone["data"]["state"], "DISCONNECTED") << gone.dump();
        EXPECT_FALSE(g.f.machine.native()->IsConnected());

        EXPECT_EQ(g.reply(1, {{"action", "connect"}, {"port", g.board.device_path()}}),
                  error_reply("DEVICE_CONNECT", "21030001", kScreenHoldMessage));
        // Moves the gateway's time on by the hold instead of sleeping through it. The connect
        // refused just above must then go through.
        g.shift += kScreenDownloadHold;
        g.connect_again(1, kScreen);
    }
}

TEST(GatewayScreenTransfer, RefusedUnlessExactlyIdleAndReady) {
    MachineGateway g(ScreenPeerOptions{});
    g.connect(1, "owner", kScreen);
    ASSERT_EQ(g.upload(1, '\x01', screen_program(20))["code"], "23000001");
    // An unknown compression is refused while the machine is idle and a file is uploaded, so the
    // option alone is the cause.
    const json bad = g.reply(1, {{"action", "carve"}, {"data", {{"screenCompression", "zip"}}}});
    EXPECT_EQ(bad, error_reply("DEVICE_CONTROL_CARVE", "23330001", "screenCompression must be deflate or none"));

    // Moving (a jog) and holding: refused, the port stays open.
    g.text(1, {{"action", "jogXYZ"}, {"x", 300}, {"feedRate", 100}});
    // Waits for the state in the controller's snapshot, not just on the board. The status is
    // optional and is tested before it is read.
    ASSERT_TRUE(g.until([&] { return g.f.machine.snapshot().status && g.f.machine.snapshot().status->state == "Jog"; }));
    EXPECT_EQ(g.reply(1, {{"action", "carve"}}),
              error_reply("DEVICE_CONTROL_CARVE", "23330001", kScreenTransferRefused));
    g.text(1, {{"action", "jogCancel"}});
    // The jog must be over before the next move is sent, so that the second refusal is caused by
    // the hold and not by a leftover jog.
    ASSERT_TRUE(g.idle());
    // A long, slow move, so that "hold" finds it still under way.
    g.text(1, {{"action", "mdi"}, {"command", "G1 X200 F50"}});
    ASSERT_TRUE(g.until([&] { return g.board.state() == "Run"; }));
    g.text(1, {{"action", "hold"}});
    ASSERT_TRUE(g.until([&] { return g.f.machine.snapshot().status && g.f.machine.snapshot().status->state == "Hold:0"; }));
    EXPECT_EQ(g.reply(1, {{"action", "carve"}}),
              error_reply("DEVICE_CONTROL_CARVE", "23330001", kScreenTransferRefused));
    EXPECT_TRUE(g.f.machine.native()->IsConnected());
    // No download may even have begun: a refusal has to come before anything is sent to the
    // screen.
    EXPECT_TRUE(g.board.screen_downloads().empty());
}

// The worker thread cannot start: nothing changes, the machine stays connected.
TEST(GatewayScreenTransfer, FailedLaunchChangesNothing) {
    MachineGateway g(ScreenPeerOptions{});
    // Throws the same kind of error as std::jthread itself when the system has no thread to give.
    g.f.start_screen_worker = [](std::function<void(std::stop_token)>) -> std::jthread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    // Builds the gateway again after the hook is replaced and before connecting, so that the
    // session under test uses the replacement.
    g.f.build();
    g.connect(1, "owner", kScreen);
    ASSERT_EQ(g.upload(1, '\x01', screen_program(20))["code"], "23000001");
    const json reply = g.reply(1, {{"action", "carve"}});
    EXPECT_EQ(reply["code"], "23330001");
    // Only the beginning is compared, since more text may follow it, such as the system's own
    // wording of the error.
    EXPECT_TRUE(reply["data"]["message"].get<std::string>().starts_with(kScreenLaunchFailed)) << reply.dump();
    EXPECT_TRUE(g.f.machine.native()->IsConnected());
    // The port was not even closed for a moment, so the launch has to be tried before the machine
    // session gives it up.
    EXPECT_EQ(g.f.host_closes, 0);
    EXPECT_TRUE(g.until([&] { return g.reply(1, {{"action", "home"}})["code"] == "21100003"; }));
}

// A worker that returns no name: the user hears of a failure.
TEST(GatewayScreenTransfer, EmptyNameFromTheTransferIsAFailure) {
    MachineGateway g(ScreenPeerOptions{});
    // Reports 100 percent and then returns an empty name, which shows that full progress alone
    // does not count as a saved file.
    g.f.transfer_screen = [](const std::string&, const std::filesystem::path&, std::shared_ptr<const std::string>,
                             bool, std::function<void(int)> progress, std::stop_token) {
        progress(100);
        return std::string();
    };
    g.f.build();
    g.connect(1, "owner", kScreen);
    ASSERT_EQ(g.upload(1, '\x01', screen_program(20))["code"], "23000001");
    g.text(1, {{"action", "carve"}});
    ASSERT_TRUE(g.until([&] { return !g.last(1, "CARVE_ERROR").is_null(); }));
    EXPECT_EQ(g.last(1, "CARVE_ERROR")["data"]["phase"], "screenTransferFailed");
    EXPECT_EQ(g.last(1, "CARVE_ERROR")["data"]["message"], kScreenNoFileName);
}

// The transfer's thread is started from the loop, whose interrupt signals
// are open: it must not take them (a signal would cut its serial calls short
// and the loop would never hear of it).
TEST(GatewayScreenTransfer, TheTransferThreadBlocksTheInterruptSignals) {
    // Opens the signals for this thread as long as the object lives. A new thread inherits the
    // mask of the one that starts it, so without a block of its own the worker would have them
    // open too.
    const InterruptsOpen open;
    MachineGateway g(ScreenPeerOptions{});
    // Starts with -1, which is no signal number, so the comparison fails if the transfer never
    // runs.
    std::vector<int> blocked_in_transfer{-1};
    g.f.transfer_screen = [&blocked_in_transfer](const std::string& port, const std::filesystem::path& path,
                                                 std::shared_ptr<const std::string> content, bool compress,
                                                 std::function<void(int)> progress, std::stop_token stop) {
        blocked_in_transfer = blocked_interrupt_signals();
        // Hands on to a real transfer, so the outcome checked below is the ordinary success and
        // not one made up by the hook.
        return quick_screen_transfer(port, path, std::move(content), compress, std::move(progress), std::move(stop));
    };
    g.f.build();
    g.connect(1, "owner", kScreen);
    ASSERT_EQ(g.upload(1, '\x01', screen_program(20))["code"], "23000001");
    g.text(1, {{"action", "carve"}});
    ASSERT_TRUE(g.until([&] { return !g.last(1, "CARVE_ERROR").is_null(); }));
    EXPECT_EQ(g.last(1, "CARVE_ERROR")["data"]["phase"], "screenFileSaved");
    EXPECT_EQ(blocked_in_transfer, kAllInterruptSignals);
    // The thread that started the worker must have its signals open again: a block set up for the
    // launch may not stay behind.
    EXPECT_TRUE(blocked_interrupt_signals().empty());
}

// Shutdown during a transfer to a silent screen ends it within the bound.
TEST(GatewayScreenTransfer, ShutdownStopsARunningTransfer) {
    // Silence at the last phase keeps the worker inside its longest wait, which is the one
    // shutdown has to break.
    ScreenPeerOptions silent;
    silent.silent_from = ScreenPhase::Finish;
    MachineGateway g(silent);
    g.f.transfer_screen = transfer_screen_task;  // the real time-outs: 15 s for DONE
    g.f.build();
    g.connect(1, "owner", kScreen);
    ASSERT_EQ(g.upload(1, '\x01', screen_program(200))["code"], "23000001");
    g.text(1, {{"action", "carve"}});
    // Shutdown must come once the finish message is out; earlier it would meet a different phase.
    ASSERT_TRUE(g.until([&] { return g.board.screen_downloads().size() == 1 &&
                                     g.board.screen_downloads()[0].stats.finish_messages == 1; }));
    const auto started = std::chrono::steady_clock::now();
    g.f.gateway->shutdown(g.f.now);
    // Two seconds is far below the 15 s wait for DONE, so the test passes only if shutdown
    // interrupts the wait instead of sitting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(g.f.close_of(1)->reason, "Driver shutting down");
}

}  // namespace
