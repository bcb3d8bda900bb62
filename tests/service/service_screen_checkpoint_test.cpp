// The whole service with a machine: the real binary (own home, tasks and log
// folders), the browser from service_browser.py, the validation stub, and
// the simulated board, with the touch screen on its line where the machine
// is a touch-screen model.
#include "support/browser_pool.hpp"
#include "support/driver_service.hpp"
#include "support/poll_until.hpp"

#include "support/simulated_grbl.hpp"
#include "support/trusted_validator.hpp"

#include "support/pocket_job.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Sent as modelName by the two touch-screen tests. The checkpoint test leaves it out and connects
// a board without a screen.
constexpr const char* kScreenModel = "7150 Vane";

// A browser of the pool: its messages by type and code, and waits on them.
struct Browser {
    // A reference, so the pool has to outlive the Browser. Each test declares its pool first.
    BrowserPool& pool;
    int client;

    void send(const json& request) { pool.send(client, request); }
    // The kind travels as the first byte of the message, directly before the text, and is not part
    // of the program itself.
    void upload(char kind, const std::string& text) { pool.send_binary(client, std::string(1, kind) + text); }
    // An empty code matches every message of the type. A message without a code counts as having
    // an empty one, so it is dropped when a code is asked for.
    std::vector<json> of(const std::string& type, const std::string& code = {}) const {
        std::vector<json> found;
        for (const json& m : pool.of_type(client, type)) {
            if (code.empty() || m.value("code", "") == code) found.push_back(m);
        }
        return found;
    }
    // A timeout gives a null json, which callers check with is_null(). No starting mark is passed
    // to the pool, so where the same type and code may already have arrived, callers compare
    // counts instead, as connect does.
    json wait_for(const std::string& type, const std::string& code,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return pool.wait_for(client, type, code, timeout).value_or(json());
    }
    std::string output() const { return pool.output(); }
};

// Home and temporary folders lie under the test's own folder and are created before the service
// starts. The checkpoint test passes the same folder to both of its services, so what the first
// one keeps there is still present for the second.
std::map<std::string, std::string> service_environment(const TempDir& dir, const TrustedValidator& validator) {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "tmp");
    return {{"DRIVER_AUTH_URL", validator.url()},
            {"HOME", (dir / "home").string()},
            {"TMPDIR", (dir / "tmp").string()},
            {"DRIVER_SERIAL_DIAGNOSTICS", "false"}};
}

// Without a screen option the board has no touch screen on its line. The time scale multiplies
// machine time: at 0.01 a minute of motion takes 0.6 s, at 0.05 it takes 3 s.
SimulatedGrblOptions board_options(std::optional<ScreenPeerOptions> screen, double time_scale = 0.01) {
    SimulatedGrblOptions options;
    options.create_device_link = true;
    options.time_scale = time_scale;
    options.touch_screen = std::move(screen);
    return options;
}

// Registers and connects; true once the machine is ready.
bool connect(Browser& browser, const SimulatedGrbl& board, const std::string& model = {}) {
    json request{{"action", "connect"}, {"port", board.device_path()}, {"baudRate", 115200}};
    // Without a model the key is left out of the request rather than sent empty.
    if (!model.empty()) request["modelName"] = model;
    // Counted before the request goes out, because one browser may connect twice: in the transfer
    // test the message of the first connect would otherwise pass for the second.
    const std::size_t before = browser.of("DEVICE_STATUS_CHANGE", "21000005").size();
    browser.send(request);
    return poll_until([&] { return browser.of("DEVICE_STATUS_CHANGE", "21000005").size() > before; }, 30s);
}

// Sends the screen "carve" until the transfer starts (a machine that has
// just connected may not yet report a fresh Idle); false when it never does.
bool start_screen_carve(Browser& browser, const json& request) {
    return poll_until([&] {
        // Both counts are taken anew for each attempt and before its request, so the refusal of an
        // earlier attempt is not taken for the answer to this one.
        const std::size_t refusals = browser.of("DEVICE_CONTROL_CARVE", "23330001").size();
        const std::size_t progress = browser.of("CARVE_PROGRESS").size();
        browser.send(request);
        const auto started = [&] { return browser.of("CARVE_PROGRESS").size() > progress; };
        // Waits for whichever comes first. Watching for the refusal too means a refused attempt
        // ends at once instead of using up its 10 s; started() then returns false and the outer
        // poll sends the request again.
        poll_until([&] { return started() || browser.of("DEVICE_CONTROL_CARVE", "23330001").size() > refusals; },
                   10s);
        return started();
    }, 30s);
}

std::string screen_program() {
    std::string text = "G21\r\nG90\r\n";
    for (int i = 1; i <= 3000; ++i) text += "G1 X" + std::to_string(i % 89) + " Y" + std::to_string(i % 7) + " F900\r\n";
    return text;
}

// One service drives two boards in turn. The first screen garbles the exchange but ends up with
// the whole file; the second refuses it midway. The owner starts both transfers, while the
// watcher, another user, shows what reaches everybody and what does not.
TEST(ServiceScreenCheckpoint, TouchScreenTransfersThroughTheService) {
    TempDir dir("palvorin-service-screen");
    const auto validator = TrustedValidator::start(dir.path(), StubRoute("/validate", 200, kAcceptingValidation));
    ASSERT_TRUE(validator);
    // A lossy screen: damaged blocks, acknowledgements for every second
    // block, a stale resend request and GRBL chatter around every answer.
    ScreenPeerOptions lossy;
    lossy.chatter = true;
    lossy.ack_every = 2;
    lossy.stale_resend_after = 3;
    lossy.damage_blocks = {2, 7};
    SimulatedGrbl board(board_options(lossy));
    ScreenPeerOptions refusing;
    // The refusal falls among the blocks, after the transfer has begun, so start_screen_carve can
    // still see progress before the failure arrives.
    refusing.error_at = ScreenPhase::Blocks;
    refusing.error_block = 2;
    SimulatedGrbl refusing_board(board_options(refusing));

    DriverService service(dir.path(), service_environment(dir, *validator));
    ASSERT_TRUE(service.wait_listening()) << service.output();
    BrowserPool pool(dir / "browsers", service.url(), 2);
    ASSERT_TRUE(pool.wait_connected()) << pool.output();
    ASSERT_TRUE(pool.login(0, "token-screen-owner-5f1c", "owner")) << pool.output();
    ASSERT_TRUE(pool.login(1, "token-screen-watcher-77d0", "watcher")) << pool.output();
    Browser owner{pool, 0};
    Browser watcher{pool, 1};
    ASSERT_TRUE(connect(owner, board, kScreenModel)) << owner.output() << service.output();

    const std::string text = screen_program();
    owner.upload('\x01', text);
    ASSERT_FALSE(owner.wait_for("GCODE_FILE_SAVED", "23000001").is_null()) << owner.output();
    // Uncompressed, so that what the screen stored can be compared with the program byte for byte
    // below.
    ASSERT_TRUE(start_screen_carve(owner, {{"action", "carve"}, {"data", {{"screenCompression", "none"}}}}))
        << owner.output();
    // A completed transfer is also reported as a CARVE_ERROR. The phase tells it from a failure.
    const json saved = owner.wait_for("CARVE_ERROR", "23330007");
    ASSERT_EQ(saved["data"]["phase"], "screenFileSaved") << saved.dump();
    std::vector<int> percents;
    for (const json& m : owner.of("CARVE_PROGRESS", "23340001")) percents.push_back(m["data"]["transferPercent"]);
    // Must hold before front() and back() are used, which need a filled vector.
    ASSERT_GE(percents.size(), 2u);
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    // Equal neighbours are accepted, steps back are not: 0, 40, 40, 100 passes and 0, 40, 30, 100
    // fails, so blocks sent again must not lower the percentage.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_TRUE(watcher.of("CARVE_PROGRESS").empty());
    const auto downloads = board.screen_downloads();
    // Exactly one: the repeated requests of start_screen_carve must not have led to a second
    // transfer.
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_TRUE(downloads[0].saved);
    EXPECT_FALSE(downloads[0].compressed);
    EXPECT_EQ(downloads[0].content, text);
    // One request for each of the two damaged blocks. It is a lower bound because the stale
    // request may be counted as well.
    EXPECT_GE(downloads[0].stats.resend_requests, 2u);
    // The port comes back at 115200 and the machine reports again.
    const std::size_t status_before = watcher.of("DEVICE_STATUS_CHANGE", "22050003").size();
    EXPECT_TRUE(poll_until([&] { return watcher.of("DEVICE_STATUS_CHANGE", "22050003").size() > status_before; }, 30s));

    // A screen that refuses the file: the machine stays disconnected for the hold.
    owner.send({{"action", "disconnect"}});
    ASSERT_FALSE(owner.wait_for("DEVICE_STATUS_CHANGE", "21000006").is_null());
    ASSERT_TRUE(connect(owner, refusing_board, kScreenModel)) << owner.output();
    ASSERT_TRUE(start_screen_carve(owner, {{"action", "carve"}, {"data", {{"screenCompression", "none"}}}}))
        << owner.output();
    // The first of the two is the screenFileSaved message of the earlier board, still in this
    // browser's history, so back() below is the refusal.
    ASSERT_TRUE(poll_until([&] { return owner.of("CARVE_ERROR").size() == 2; }, 30s)) << owner.output();
    const json failed = owner.of("CARVE_ERROR").back();
    EXPECT_EQ(failed["data"]["phase"], "screenTransferFailed");
    EXPECT_EQ(failed["data"]["message"], "#DL ERR storage full");
    // The message code is not enough here; the state inside the data has to say DISCONNECTED.
    ASSERT_TRUE(poll_until([&] {
        for (const json& m : watcher.of("DEVICE_STATUS_CHANGE", "21000006")) {
            if (m["data"]["state"] == "DISCONNECTED") return true;
        }
        return false;
    }, 30s)) << watcher.output();
    // Sent directly instead of through connect(), which would wait 30 s for a ready message that
    // must not come during the hold.
    owner.send({{"action", "connect"}, {"port", refusing_board.device_path()}});
    const json held = owner.wait_for("DEVICE_CONNECT", "21030001");
    EXPECT_EQ(held["data"]["message"], "Waiting for screen download session to expire") << held.dump();
}

// The screen takes all the blocks and then never answers the finish message, so the stop signal
// meets the driver in the middle of a long wait.
TEST(ServiceScreenCheckpoint, TerminatedDuringATransferToASilentScreenExitsInTime) {
    TempDir dir("palvorin-service-screen-stop");
    const auto validator = TrustedValidator::start(dir.path(), StubRoute("/validate", 200, kAcceptingValidation));
    ASSERT_TRUE(validator);
    ScreenPeerOptions silent;
    silent.silent_from = ScreenPhase::Finish;  // the driver would wait 15 s for DONE
    SimulatedGrbl board(board_options(silent));
    DriverService service(dir.path(), service_environment(dir, *validator));
    ASSERT_TRUE(service.wait_listening()) << service.output();
    BrowserPool pool(dir / "browsers", service.url(), 1);
    ASSERT_TRUE(pool.wait_connected()) << pool.output();
    ASSERT_TRUE(pool.login(0, "token-screen-stop-0b3e", "owner")) << pool.output();
    Browser owner{pool, 0};
    ASSERT_TRUE(connect(owner, board, kScreenModel)) << owner.output();
    owner.upload('\x01', screen_program());
    ASSERT_FALSE(owner.wait_for("GCODE_FILE_SAVED", "23000001").is_null());
    ASSERT_TRUE(start_screen_carve(owner, {{"action", "carve"}})) << owner.output();
    // The signal may only go out once the finish message has reached the screen; earlier it would
    // interrupt the sending of blocks instead of the wait for DONE. The check for an empty list
    // comes first because nothing may have been recorded yet.
    ASSERT_TRUE(poll_until([&] {
        const auto downloads = board.screen_downloads();
        return !downloads.empty() && downloads[0].stats.finish_messages == 1;
    }, 30s)) << owner.output();

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(service.process().send_signal(SIGTERM));
    // The limit is wider than the 5 s demanded below, so a service that sat out its 15 s wait
    // would still exit here and then fail on the time, which names the cause.
    EXPECT_EQ(service.process().wait_for(30s), 0) << service.output();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_TRUE(poll_until([&] { return pool.close_of(0).has_value(); }, 30s));
    // Read after the process has ended, when its log can no longer grow.
    const std::string log = read_file(service.log_folder() / "native-driver.log");
    EXPECT_NE(log.find(" service_stopped\n"), std::string::npos) << log;
}

std::vector<std::string> job_lines() { return pocket_job_lines(); }

// The board outlives both services, so its list of executed lines covers the whole job: the part
// before the checkpoint is compared after the first service, the rest after the second.
TEST(ServiceScreenCheckpoint, CheckpointSurvivesARestartAndTheJobFinishesOnce) {
    TempDir dir("palvorin-service-checkpoint");
    const auto validator = TrustedValidator::start(dir.path(), StubRoute("/validate", 200, kAcceptingValidation));
    ASSERT_TRUE(validator);
    SimulatedGrbl board(board_options(std::nullopt, 0.05));
    const std::vector<std::string> program = job_lines();
    std::string text;
    for (const std::string& line : program) text += line + "\n";
    // These two are declared outside the block because the checks after the first service has
    // ended still need them.
    int resume_line = 0;
    std::size_t before_job = 0;
    {
        DriverService service(dir.path(), service_environment(dir, *validator));
        ASSERT_TRUE(service.wait_listening()) << service.output();
        BrowserPool pool(dir / "browsers-first", service.url(), 1);
        ASSERT_TRUE(pool.wait_connected()) << pool.output();
        ASSERT_TRUE(pool.login(0, "token-checkpoint-1a2b", "owner")) << pool.output();
        Browser owner{pool, 0};
        ASSERT_TRUE(connect(owner, board)) << owner.output();
        owner.upload('\x01', text);
        ASSERT_FALSE(owner.wait_for("GCODE_FILE_SAVED", "23000001").is_null()) << owner.output();
        // Lines executed while connecting must not count as part of the job, so the mark is taken
        // only once the board is idle.
        ASSERT_TRUE(board.wait_until([&] { return board.state() == "Idle"; }));
        before_job = board.executed_lines().size();
        owner.send({{"action", "carve"}});
        ASSERT_FALSE(owner.wait_for("DEVICE_CONTROL_CARVE", "23300001").is_null()) << owner.output();
        // Makes sure the checkpoint is saved in the middle of the job, with at least 15 lines
        // executed.
        ASSERT_TRUE(board.wait_until([&] { return board.executed_lines().size() >= before_job + 15; }, 30s));
        owner.send({{"action", "saveCheckpoint"}});
        const json saved = owner.wait_for("DEVICE_CONTROL_SAVE_CHECKPOINT", "23300010");
        ASSERT_FALSE(saved.is_null()) << owner.output();
        // Progress came first, to this connection.
        EXPECT_FALSE(owner.of("DEVICE_CONTROL_SAVE_CHECKPOINT", "23340002").empty());
        resume_line = saved["data"]["resumeLine"];
        owner.send({{"action", "checkCheckpoint"}});
        const json check = owner.wait_for("DEVICE_CONTROL_CHECK_CHECKPOINT", "23300008");
        EXPECT_EQ(check["data"]["filesValid"], true) << check.dump();
        EXPECT_EQ(check["data"]["resumeLine"], resume_line);
        service.process().send_signal(SIGTERM);
        // The first service must be gone before the second one opens the same port and folders.
        ASSERT_EQ(service.process().wait_for(30s), 0) << service.output();
    }
    std::vector<std::string> executed = board.executed_lines();
    std::vector<std::string> cut(executed.begin() + static_cast<std::ptrdiff_t>(before_job), executed.end());
    // Drops the first "$G" and everything after it, since these lines are not the program's.
    // Without one, find returns the end and nothing is erased.
    cut.erase(std::find(cut.begin(), cut.end(), "$G"), cut.end());
    // With a resume line of 20 this compares with elements 0 to 18, so the board ran all the lines
    // before the resume line, once and in order, and none from there on.
    ASSERT_EQ(cut, std::vector<std::string>(program.begin(), program.begin() + resume_line - 1));

    DriverService service(dir.path(), service_environment(dir, *validator));
    ASSERT_TRUE(service.wait_listening()) << service.output();
    BrowserPool pool(dir / "browsers-second", service.url(), 1);
    ASSERT_TRUE(pool.wait_connected()) << pool.output();
    // The same token and user as before the restart.
    ASSERT_TRUE(pool.login(0, "token-checkpoint-1a2b", "owner")) << pool.output();
    Browser owner{pool, 0};
    ASSERT_TRUE(connect(owner, board)) << owner.output();
    ASSERT_TRUE(board.wait_until([&] { return board.state() == "Idle"; }));
    owner.send({{"action", "recoverCheckpoint"}});
    const json recovered = owner.wait_for("DEVICE_CONTROL_RECOVER_CHECKPOINT", "23300009");
    ASSERT_FALSE(recovered.is_null()) << owner.output();
    EXPECT_EQ(recovered["data"]["ackLine"], resume_line - 1);
    // One binary message: the id's length, the id, the cutter, the stored text.
    ASSERT_EQ(pool.binaries(0).size(), 1u);
    const std::string file_id = recovered["data"]["fileId"];
    // The pool gives the size of the binary message. The stored text is one byte shorter than the
    // uploaded one: an id of 10 characters and a text of 500 bytes make 1 + 10 + 1 + 499 = 511.
    EXPECT_EQ(pool.binaries(0)[0], 1 + file_id.size() + 1 + text.size() - 1);
    owner.send({{"action", "carve"}});
    ASSERT_FALSE(owner.wait_for("DEVICE_CONTROL_CARVE", "23300001").is_null()) << owner.output();
    ASSERT_FALSE(owner.wait_for("CARVE_SUCCESS", "23300007", 60s).is_null()) << owner.output();
    executed = board.executed_lines();
    // Both ends count: for 100 lines and a resume line of 20, 81 remain, 20 to 100. Only that many
    // lines are taken from the end of the board's list, so whatever ran between the two parts does
    // not matter.
    const std::size_t rest = program.size() - static_cast<std::size_t>(resume_line) + 1;
    EXPECT_EQ(std::vector<std::string>(executed.end() - static_cast<std::ptrdiff_t>(rest), executed.end()),
              std::vector<std::string>(program.begin() + resume_line - 1, program.end()));
    // The finished job took its checkpoint with it.
    owner.send({{"action", "checkCheckpoint"}});
    const json check = owner.wait_for("DEVICE_CONTROL_CHECK_CHECKPOINT", "23300008");
    // Compares the whole object, so no leftover such as a resume line may accompany the false.
    EXPECT_EQ(check["data"], json({{"hasCheckpoint", false}})) << owner.output();
}

}  // namespace
