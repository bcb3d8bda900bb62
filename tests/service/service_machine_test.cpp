// The service as a whole driving a machine: the real binary, Python browsers
// logged in through a local validator, and the simulated GRBL board at
// 115200 baud under accepted Linux and macOS device names.
#include "support/device_link.hpp"
#include "support/driver_service.hpp"
#include "support/poll_until.hpp"
#include "support/service_machine.hpp"

#include "controller/serial_port_claim.hpp"
#include "link/websocket_server.hpp"

#include <gtest/gtest.h>

#include <serial.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The whole refusal text, compared for equality with the reply's message. The placeholders in
// angle brackets are part of the text, so a change of wording in the service has to be made here
// as well.
const std::string kPortRefused =
    "Serial port must be a /dev/cu.*, /dev/tty.*, /dev/ttyUSB<n>, /dev/ttyACM<n>, /dev/ttyS<n>, /dev/ttyAMA<n> or "
    "/dev/serial/by-id/* device";

// Device names of this test process in the Linux forms.
std::string linux_device(const std::string& kind) { return "/dev/" + kind + "97" + std::to_string(::getpid()); }

// Looks once through what the board has received so far and doesn't wait. Call it after something
// that proves the line must have arrived, such as the completed unlock in the controls test.
bool board_received(SimulatedGrbl& board, const std::string& prefix) {
    const std::vector<std::string> lines = board.received_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// Odd moves go to X5 and even ones to X0, so that successive moves travel 5 mm each instead of
// standing still. program(40, 1500) gives 42 lines and ends at X0.
std::string program(int moves, int feed) {
    std::string text = "G21\nG90\n";
    for (int i = 1; i <= moves; ++i) text += "G1 X" + std::to_string(i % 2 ? 5 : 0) + " F" + std::to_string(feed) + "\n";
    return text;
}

// One long session in which later steps build on earlier ones: the refused names must come before
// the first open of the port, the frame follows the upload, and the macOS name is tried once the
// Linux one is disconnected.
TEST(ServiceMachine, ConnectNamesAndEveryMachineControl) {
    SimulatedGrblOptions options = ServiceMachine::board_options(0.05);
    options.device_link_path = linux_device("ttyACM");
    options.probe_contact_z = -3.0;
    ServiceMachine m("palvorin-service-controls", 1, options);
    ASSERT_TRUE(m.ready());
    m.board().set_setting(22, "1");  // homing enabled
    ASSERT_TRUE(m.login(0, "operator")) << m.browsers().output();

    // Refused names never reach the port; a name of an accepted form that
    // names no device is the host's open failure.
    struct Refused {
        std::string port;
        std::string message;
    };
    // The first four names break the accepted forms: a path through "..", one outside /dev, a
    // letter after the number and a control character. The fifth has an accepted beginning but is
    // 129 characters long, and gets a different message. The last is well formed, digits only
    // after ttyUSB, but no such device exists.
    const Refused refused[] = {
        {"/dev/../dev/ttyACM0", kPortRefused},
        {"/etc/passwd", kPortRefused},
        {"/dev/ttyUSB1a", kPortRefused},
        {"/dev/tty.usb\tmodem", kPortRefused},
        {"/dev/tty." + std::string(120, 'a'), "Invalid port"},
        {linux_device("ttyUSB") + "0", "Could not open the serial port: Serial port " + linux_device("ttyUSB") +
                                           "0 does not exist (No such file or directory); choose one of the listed "
                                           "serial ports"},
    };
    for (const Refused& r : refused) {
        const auto reply = m.request(0, json{{"action", "connect"}, {"port", r.port}, {"baudRate", 115200}});
        ASSERT_TRUE(reply) << r.port;
        EXPECT_EQ((*reply)["type"], "DEVICE_CONNECT") << r.port;
        EXPECT_EQ((*reply)["data"]["message"], r.message) << r.port;
    }
    // Checked before the first good connect, so that zero covers all the refused requests at once.
    EXPECT_EQ(m.board().snapshot().port_opens, 0u);

    // Linux name.
    auto ready = m.request(0, json{{"action", "connect"}, {"port", linux_device("ttyACM")}, {"baudRate", 115200}});
    ASSERT_TRUE(ready) << m.browsers().output();
    EXPECT_EQ((*ready)["code"], "21000005") << ready->dump();
    // The reply carries the name the browser asked for; the macOS connect at the end expects the
    // same.
    EXPECT_EQ((*ready)["data"]["port"], linux_device("ttyACM"));
    EXPECT_EQ((*ready)["data"]["isConnected"], true);

    // Jog: the browser's request becomes "$J=" at the board, and the owner
    // hears the command and its completion.
    ASSERT_TRUE(m.wait_control(0, "jog"));
    // Taken before the request goes out. The completion may arrive before the reply has been
    // handled, and a mark taken later could skip it.
    std::size_t mark = m.browsers().count(0);
    auto reply = m.request(0, json{{"action", "jog"}, {"direction", "X"}, {"size", 2.5}, {"feedRate", 1200}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["code"], "21100001") << reply->dump();
    const auto jog_done = m.browsers().wait_for(
        0,
        [](const json& e) {
            // The type is tested first, so that the data fields are read only from a message of
            // that type. Other commands complete with the same type, hence the search for "$J=".
            return e["type"] == "MACHINE_COMMAND_COMPLETE" &&
                   e["data"]["rawMessage"].get<std::string>().find("$J=") != std::string::npos;
        },
        30s, mark);
    ASSERT_TRUE(jog_done) << m.browsers().output();
    EXPECT_EQ((*jog_done)["data"]["command"]["ok"], true);
    // GRBL acknowledges a jog once it is queued, not when the motion ends, so the position is
    // waited for. Equality can hold because 2.5 has an exact binary form.
    EXPECT_TRUE(m.board().wait_until([&] { return m.board().snapshot().mpos[0] == 2.5; }, 30s));

    // Home.
    ASSERT_TRUE(m.wait_control(0, "home"));
    reply = m.request(0, json{{"action", "home"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["status"], "success") << reply->dump();
    EXPECT_TRUE(m.board().wait_for_line("$H", 30s));

    // Probe, frame and settings: each request is answered at once, its
    // result follows as operation results until one is terminal.
    const auto operation = [&](const std::string& flag, const json& request,
                               const std::string& name) -> std::optional<json> {
        // The result tells three cases apart. It is empty when the control doesn't become
        // available, no answer comes or no terminal result follows; it is the answer itself when
        // the request was refused, so that the caller's check of the code fails and prints it;
        // otherwise it is the terminal operation result.
        if (!m.wait_control(0, flag)) return std::nullopt;
        const std::size_t from = m.browsers().count(0);
        const auto answer = m.request(0, request);
        if (!answer || (*answer)["status"] != "success") return answer;
        return m.browsers().wait_for(
            0,
            [&](const json& e) {
                // Intermediate results and those of other operations share this type, so the name
                // and the terminal flag have to match too. The object check comes before any field
                // of the data is read.
                return e["type"] == "MACHINE_CONTROL_OPERATION" && e["data"].is_object() &&
                       e["data"]["operation"] == name && e["data"]["terminal"] == true;
            },
            30s, from);
    };
    const auto probed = operation("probe", json{{"action", "zProbe"}, {"plateThickness", 1}, {"maxTravel", 20}},
                                  "zProbe");
    ASSERT_TRUE(probed) << m.browsers().output();
    EXPECT_EQ((*probed)["code"], "21100100") << probed->dump();
    EXPECT_EQ((*probed)["data"]["probeCalibrated"], true);

    mark = m.browsers().count(0);
    // The leading byte 1 is the frame type. A hex escape runs on through every hex digit that
    // follows, and ends here because G is not one; a program starting with F or a digit would need
    // the literal split after the escape.
    m.browsers().send_binary(0, "\x01G21\nG90\nG0 X1 Y1\nG1 X4 Y3 F1000\n");
    ASSERT_TRUE(m.browsers().wait_for(0, "GCODE_FILE_SAVED", "23000001", 30s, mark));
    // The frame is requested once the jog control is available; it has no flag of its own here.
    const auto framed = operation("jog", json{{"action", "frame"}}, "frame");
    ASSERT_TRUE(framed) << m.browsers().output();
    EXPECT_EQ((*framed)["code"], "21100100") << framed->dump();

    const auto read = operation("config", json{{"action", "machineConfigRead"}}, "configuration");
    ASSERT_TRUE(read) << m.browsers().output();
    EXPECT_NE((*read)["data"]["content"].get<std::string>().find("$110="), std::string::npos) << read->dump();
    // The braces build an array holding one object with a number and a value. The value travels as
    // text, and the board's setting is compared as text below, so the trailing zeros count.
    const auto written = operation("config",
                                   json{{"action", "machineConfigWrite"},
                                        {"settings", json::array({{{"number", 110}, {"value", "4321.000"}}})}},
                                   "configuration");
    ASSERT_TRUE(written) << m.browsers().output();
    EXPECT_EQ((*written)["code"], "21100100") << written->dump();
    EXPECT_EQ(m.board().setting(110), "4321.000");

    // Unlock after an alarm: each phase as progress, then the reply.
    m.board().raise_alarm(9);
    // The mark is still the one taken before the upload. That is early enough, since it only has
    // to precede the alarm raised just above.
    ASSERT_TRUE(m.browsers().wait_for(
        0, [](const json& e) { return e["type"] == "DEVICE_STATUS_CHANGE" && e["data"]["state"] == "ALARM"; }, 30s,
        mark));
    mark = m.browsers().count(0);
    // Sent without waiting for a reply, because progress messages of the same type come before the
    // final one. The wait below passes over them and takes the first that is not progress.
    m.browsers().send(0, json{{"action", "unlock"}});
    const auto unlocked = m.browsers().wait_for(
        0, [](const json& e) { return e["type"] == "DEVICE_CONTROL_UNLOCK" && e["status"] != "progress"; }, 60s, mark);
    ASSERT_TRUE(unlocked) << m.browsers().output();
    EXPECT_EQ((*unlocked)["code"], "21100004") << unlocked->dump();
    EXPECT_EQ((*unlocked)["data"]["phase"], "complete");
    std::vector<std::string> phases;
    // This reads the messages of the whole session, not those after the mark. It works because
    // this test unlocks once; a second unlock would mix its phases in.
    for (const json& e : m.browsers().of_type(0, "DEVICE_CONTROL_UNLOCK")) {
        if (e["status"] == "progress") phases.push_back(e["data"]["phase"]);
    }
    ASSERT_FALSE(phases.empty());
    // Neither the order nor a full set of phases is required, only that each one is known. A phase
    // added to the service must be added to this list.
    for (const std::string& phase : phases) {
        EXPECT_TRUE(phase == "waiting_restart" || phase == "waiting_status" || phase == "waiting_send" ||
                    phase == "waiting_ack" || phase == "waiting_idle")
            << phase;
    }
    EXPECT_TRUE(board_received(m.board(), "$X"));

    // Disconnect, then the same board under a macOS name.
    reply = m.request(0, json{{"action", "disconnect"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["code"], "21000006") << reply->dump();
    // The next connect uses the same board under another name, so the board must first have seen
    // its port close.
    ASSERT_TRUE(m.board().wait_until([&] { return !m.board().snapshot().port_open; }, 30s));
    // A second name for the device behind the Linux one. The process id keeps test processes
    // running side by side from taking each other's name, and the link has to live until the last
    // disconnect.
    DeviceLink mac_name("/dev/cu.palvorin-test-" + std::to_string(::getpid()) + "-mac", m.board().slave_path());
    ready = m.request(0, json{{"action", "connect"}, {"port", mac_name.path()}});
    ASSERT_TRUE(ready) << m.browsers().output();
    EXPECT_EQ((*ready)["code"], "21000005") << ready->dump();
    EXPECT_EQ((*ready)["data"]["port"], mac_name.path());
    reply = m.request(0, json{{"action", "disconnect"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["code"], "21000006") << reply->dump();
}

// Browser 0 owns the machine throughout and the others look on. The jobs run one after another on
// the same board: a full carve, two cancels, a refused line, and last the oversized upload and the
// look at the task folder.
TEST(ServiceMachine, JobsWithEightBrowsers) {
    ServiceMachine m("palvorin-service-jobs", static_cast<int>(palvorin::driver::kMaxWebSocketConnections),
                     ServiceMachine::board_options(0.5));
    ASSERT_TRUE(m.ready());
    const int browsers = static_cast<int>(palvorin::driver::kMaxWebSocketConnections);
    ASSERT_TRUE(m.login(0, "owner")) << m.browsers().output();
    // Each visitor logs in under a name of its own, so that browser 1 counts as another user when
    // it asks for the owner's machine.
    for (int i = 1; i < browsers; ++i) ASSERT_TRUE(m.login(i, "visitor-" + std::to_string(i))) << i;
    auto ready = m.request(0, json{{"action", "connect"}, {"port", m.board().device_path()}});
    ASSERT_TRUE(ready && (*ready)["code"] == "21000005") << m.browsers().output();

    // Upload and carve: progress at least once a second, the last at 100,
    // then the success.
    std::size_t mark = m.browsers().count(0);
    // The last move keeps the machine busy for about 2.5 s after every line
    // was acknowledged: the progress then stands still and is repeated.
    m.browsers().send_binary(0, "\x01" + program(40, 1500) + "G1 Y5 F60\n");
    ASSERT_TRUE(m.browsers().wait_for(0, "GCODE_FILE_SAVED", "23000001", 30s, mark));
    ASSERT_TRUE(m.wait_control(0, "load"));
    // Taken again before the carve, because both the reply and the success that ends the job are
    // looked for after this point.
    mark = m.browsers().count(0);
    auto reply = m.request(0, json{{"action", "carve"}, {"data", {{"fileType", "gcode"}}}});
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["code"], "23300001") << reply->dump();

    // Meanwhile a second user is refused the machine and the upload is
    // refused while the job runs.
    ASSERT_TRUE(m.board().wait_for_state("Run", 30s));
    // Also used after the job, to show that this visitor kept receiving messages while it ran.
    const std::size_t visitor_mark = m.browsers().count(1);
    reply = m.request(1, json{{"action", "connect"}, {"port", m.board().device_path()}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["data"]["message"], "Device is owned by another user") << reply->dump();
    std::size_t upload_mark = m.browsers().count(0);
    m.browsers().send_binary(0, "\x01G0 X1\n");
    const auto busy = m.browsers().wait_for(
        0, [](const json& e) { return e["type"] == "DEVICE_CONTROL_HANDLE_BINARY_FRAME"; }, 30s, upload_mark);
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)["data"]["message"], "Cannot replace uploaded task files while the machine is active");

    const auto success = m.browsers().wait_for(0, "CARVE_SUCCESS", "23300007", 120s, mark);
    ASSERT_TRUE(success) << m.browsers().output();
    std::vector<BrowserMessage> progress;
    // The full messages are needed here for their arrival times, from which the gaps are measured.
    for (const BrowserMessage& message : m.browsers().received(0)) {
        if (message.message.is_object() && message.message.value("type", "") == "CARVE_PROGRESS") {
            progress.push_back(message);
        }
    }
    // Ensures that there are gaps to measure and that back() below has an element.
    ASSERT_GE(progress.size(), 3u);
    for (std::size_t i = 1; i < progress.size(); ++i) {
        // One second plus the loop's and the browser's scheduling under load.
        EXPECT_LT(progress[i].at - progress[i - 1].at, 2s) << "progress gap before message " << i;
    }
    EXPECT_EQ(progress.back().message["data"]["progress"], 100.0);
    // The program has 43 lines: two mode lines, 40 alternating moves and the slow last one. The
    // bound leaves room for lines that are not counted as moves.
    EXPECT_GE(progress.back().message["data"]["total"], 40);

    // Every browser heard status; the visitors no command or job event.
    for (int i = 1; i < browsers; ++i) {
        EXPECT_FALSE(m.browsers().of_type(i, "DEVICE_STATUS_CHANGE").empty()) << i;
        for (const BrowserMessage& message : m.browsers().received(i)) {
            // value() throws on JSON that is not an object, so such a message is given an empty
            // type, which matches neither prefix.
            const std::string type = message.message.is_object() ? message.message.value("type", "") : "";
            EXPECT_FALSE(type.starts_with("MACHINE_COMMAND") || type.starts_with("CARVE_")) << i << type;
        }
    }
    EXPECT_GT(m.browsers().count(1), visitor_mark);

    // Cancel mid-move, then in a hold: each completes.
    m.browsers().send_binary(0, "\x01G21\nG90\nG1 X200 F100\nG1 Y200 F100\n");
    // The program is uploaded once and carved in both rounds. Its first move, 200 mm at 100
    // mm/min, takes two minutes of machine time, so the cancel comes long before its end.
    for (const bool hold : {false, true}) {
        ASSERT_TRUE(m.wait_control(0, "load")) << hold;
        reply = m.request(0, json{{"action", "carve"}});
        ASSERT_TRUE(reply && (*reply)["code"] == "23300001") << m.browsers().output();
        ASSERT_TRUE(m.board().wait_for_state("Run", 30s));
        if (hold) {
            reply = m.request(0, json{{"action", "pause"}});
            ASSERT_TRUE(reply && (*reply)["status"] == "success") << m.browsers().output();
            // Hold:0 is GRBL's report of a finished hold, while Hold:1 means that it is still
            // slowing down. Waiting for it makes the second round cancel a machine at a
            // standstill.
            ASSERT_TRUE(m.board().wait_for_state("Hold:0", 30s)) << m.board().state();
        }
        mark = m.browsers().count(0);
        reply = m.request(0, json{{"action", "cancel"}});
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)["code"], "23300005") << reply->dump();
        const auto done = m.browsers().wait_for(0, "DEVICE_CONTROL_CARVE_CANCEL", "23300006", 60s, mark);
        ASSERT_TRUE(done) << hold << m.browsers().output();
        EXPECT_EQ((*done)["data"]["phase"], "completed");
        // The id ties this completion to the cancel just accepted and not to the one of the round
        // before.
        EXPECT_EQ((*done)["data"]["cancelId"], (*reply)["data"]["cancelId"]);
        // Nothing of the cancelled job may stay queued in the board, or it would run on into the
        // next one.
        EXPECT_TRUE(m.board().wait_until([&] { return m.board().snapshot().planner_blocks == 0; }, 30s));
        // GRBL answers a reset in motion with an alarm: unlock before the next job.
        if ((*done)["data"]["machineState"] == "ALARM") {
            mark = m.browsers().count(0);
            m.browsers().send(0, json{{"action", "unlock"}});
            ASSERT_TRUE(m.browsers().wait_for(0, "DEVICE_CONTROL_UNLOCK", "21100004", 60s, mark))
                << m.browsers().output();
        }
        // Waits until the machine takes commands again, both for the second round and for the job
        // after the loop.
        ASSERT_TRUE(m.wait_control(0, "jog"));
    }

    // A line the board refuses mid-job ends the job with an error.
    m.board().inject_error(LineMatch::containing("X7"), 20);
    std::string refused = "G21\nG90\n";
    // Of the moves X1 to X12, just the seventh contains "X7". It is the ninth line of the program,
    // so the error strikes with lines both before and after it.
    for (int i = 1; i <= 12; ++i) refused += "G1 X" + std::to_string(i) + " F3000\n";
    mark = m.browsers().count(0);
    m.browsers().send_binary(0, "\x01" + refused);
    ASSERT_TRUE(m.browsers().wait_for(0, "GCODE_FILE_SAVED", "23000001", 30s, mark));
    ASSERT_TRUE(m.wait_control(0, "load"));
    mark = m.browsers().count(0);
    reply = m.request(0, json{{"action", "carve"}});
    ASSERT_TRUE(reply && (*reply)["code"] == "23300001") << m.browsers().output();
    const auto failed = m.browsers().wait_for(0, "CARVE_ERROR", "23330007", 60s, mark);
    ASSERT_TRUE(failed) << m.browsers().output();
    EXPECT_EQ((*failed)["data"]["message"], "error:20");

    // An upload beyond the server's message cap closes that browser only.
    m.browsers().send_oversized_head(7, palvorin::driver::kMaxWebSocketMessageBytes + 1);
    ASSERT_TRUE(poll_until([&] { return m.browsers().close_of(7).has_value(); }, 30s)) << m.browsers().output();
    // 1009 is the WebSocket close code for a message too big to process.
    EXPECT_EQ(m.browsers().close_of(7)->code, 1009);
    reply = m.request(0, json{{"action", "checkDriverVersion"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["status"], "success");
    // No half-written or stray task files: the folder holds the live ones
    // only, each with at most its bytes as sent beside it (the last upload
    // ended in a line feed, which the stored text drops).
    std::set<std::filesystem::path> tasks;
    std::vector<std::filesystem::path> others;
    for (const auto& entry : std::filesystem::directory_iterator(m.tasks_folder())) {
        if (entry.path().extension() == ".gc") {
            tasks.insert(entry.path());
        } else {
            others.push_back(entry.path());
        }
    }
    EXPECT_LE(tasks.size(), 1u);
    for (const std::filesystem::path& other : others) {
        EXPECT_EQ(other.extension(), ".sent") << other;
        // Without an argument, replace_extension() drops the last extension: a name ending in
        // ".gc.sent" becomes the ".gc" file it belongs to, which must be among the live tasks.
        EXPECT_TRUE(tasks.contains(std::filesystem::path(other).replace_extension())) << other;
    }
    EXPECT_LE(others.size(), tasks.size());
}

// One machine, one driver: while another program holds the port, the
// browser's connect is refused with the reason and nothing reaches the
// board; once the port is free, the same connect succeeds.
TEST(ServiceMachine, ConnectToAPortAnotherProgramHoldsIsRefused) {
    ServiceMachine m("palvorin-service-busy", 1, ServiceMachine::board_options(0.05));
    ASSERT_TRUE(m.ready());
    ASSERT_TRUE(m.login(0, "operator")) << m.browsers().output();
    const std::string device = m.board().device_path();
    // Plays the other program from within the test process.
    serial::Serial other("", 115200, serial::Timeout::simpleTimeout(50), serial::eightbits, serial::parity_none,
                         serial::stopbits_one, serial::flowcontrol_none);
    other.setPort(device);
    SerialPortClaim held = SerialPortClaim::Open(other);

    const json connect{{"action", "connect"}, {"port", device}, {"baudRate", 115200}};
    auto reply = m.request(0, connect);
    ASSERT_TRUE(reply) << m.browsers().output();
    EXPECT_EQ((*reply)["status"], "error") << reply->dump();
    EXPECT_EQ((*reply)["type"], "DEVICE_CONNECT") << reply->dump();
    EXPECT_EQ((*reply)["data"]["message"], "Could not open the serial port: Serial port " + device +
                                               " is in use by another program; only one program at a time may "
                                               "drive the machine")
        << reply->dump();
    // The refusal must come before anything is written: even a status query would show up in this
    // count.
    EXPECT_EQ(m.board().snapshot().bytes_received, 0u);

    // The claim was opened on this port object, so it is given up first and the port closed after
    // it. Both come before the service tries again.
    held.Release();
    other.close();
    reply = m.request(0, connect);
    ASSERT_TRUE(reply) << m.browsers().output();
    EXPECT_EQ((*reply)["code"], "21000005") << reply->dump();
}

// A limit switch the board reports reaches the browser as its event.
TEST(ServiceMachine, ATriggeredLimitSwitchReachesTheBrowser) {
    ServiceMachine m("palvorin-service-pins", 1, ServiceMachine::board_options(0.05));
    ASSERT_TRUE(m.ready());
    ASSERT_TRUE(m.login(0, "operator")) << m.browsers().output();
    const auto ready =
        m.request(0, json{{"action", "connect"}, {"port", m.board().device_path()}, {"baudRate", 115200}});
    ASSERT_TRUE(ready && (*ready)["code"] == "21000005") << m.browsers().output();

    // Taken before the pin changes, so that the event can't slip in ahead of the mark.
    const std::size_t mark = m.browsers().count(0);
    m.board().set_input_pins("X");
    const auto limit = m.browsers().wait_for(0, "DEVICE_STATUS_CHANGE", "22050004", 30s, mark);
    ASSERT_TRUE(limit) << m.browsers().output();
    EXPECT_EQ((*limit)["data"]["triggerPin"], "X") << limit->dump();
    EXPECT_EQ((*limit)["data"]["eventType"], "limitTriggered") << limit->dump();
}

// The service with a connected machine records what happens, not every pass
// of its loop and every status it publishes.
TEST(ServiceMachine, AConnectedMachineIsRecordedByItsEventsNotByThePasses) {
    ServiceMachine m("palvorin-service-recorder", 1, ServiceMachine::board_options(0.05), true);
    ASSERT_TRUE(m.ready());
    ASSERT_TRUE(m.login(0, "operator")) << m.browsers().output();
    auto ready = m.request(0, json{{"action", "connect"}, {"port", m.board().device_path()}});
    ASSERT_TRUE(ready && (*ready)["code"] == "21000005") << m.browsers().output();
    // Some 25 statuses published (each asks for the controls' availability)
    // and hundreds of passes of the loop, each sampling the machine.
    const std::size_t before = m.browsers().of_type(0, "DEVICE_STATUS_CHANGE").size();
    ASSERT_TRUE(poll_until([&] { return m.browsers().of_type(0, "DEVICE_STATUS_CHANGE").size() >= before + 25; },
                           60s));
    // The files are read after the service has exited, so nothing is still being written to them.
    ASSERT_TRUE(m.service().process().send_signal(SIGTERM));
    ASSERT_EQ(m.service().process().wait_for(60s), 0) << m.service().output();

    const std::string records = all_file_contents(m.service().log_folder());
    const auto stages = [&](const std::string& op) {
        std::size_t count = 0;
        // The key spans two neighbouring fields, so it depends on their order in the record. A
        // record that names the operation without a parent stage right after it is not counted.
        const std::string key = R"("op":")" + op + R"(","parent_stage")";  // begin records only
        for (std::size_t at = records.find(key); at != std::string::npos; at = records.find(key, at + 1)) ++count;
        return count;
    };
    // At least 25 statuses were published by now, so one record for each would go far beyond five.
    // The small allowance leaves room for records made around events such as the connect.
    EXPECT_LE(stages("VeskMachineControls::availability"), 5u);
    EXPECT_LE(stages("MachineController::sample_native"), 5u);
    EXPECT_LE(stages("NativeVeskController::sample"), 5u);
    // The machine's state is there.
    EXPECT_NE(records.find(R"("event":"controller_snapshot")"), std::string::npos);
}

// A service that runs for days keeps only the newest program copies in its
// diagnostics session, however many jobs it carves.
TEST(ServiceMachine, ManyCarvesKeepOnlyTheNewestProgramCopies) {
    ServiceMachine m("palvorin-service-copies", 1, ServiceMachine::board_options(0.05), true);
    ASSERT_TRUE(m.ready());
    ASSERT_TRUE(m.login(0, "operator")) << m.browsers().output();
    auto ready = m.request(0, json{{"action", "connect"}, {"port", m.board().device_path()}});
    ASSERT_TRUE(ready && (*ready)["code"] == "21000005") << m.browsers().output();
    // More than the 16 copies that are kept, so that at least four must be removed.
    constexpr int kCarves = 20;
    // Gives each program a line of its own by which its copy can be recognised; the last one is
    // "G1 X20 F3000".
    const auto marker = [](int carve) { return "G1 X" + std::to_string(carve) + " F3000"; };
    for (int carve = 1; carve <= kCarves; ++carve) {
        std::size_t mark = m.browsers().count(0);
        m.browsers().send_binary(0, "\x01G21\nG90\n" + marker(carve) + "\n");
        ASSERT_TRUE(m.browsers().wait_for(0, "GCODE_FILE_SAVED", "23000001", 30s, mark)) << carve;
        ASSERT_TRUE(m.wait_control(0, "load")) << carve;
        // The upload and the carve each need a fresh mark, since the messages of earlier rounds
        // have the same types and codes and would satisfy the waits.
        mark = m.browsers().count(0);
        const auto reply = m.request(0, json{{"action", "carve"}});
        ASSERT_TRUE(reply && (*reply)["code"] == "23300001") << carve << m.browsers().output();
        ASSERT_TRUE(m.browsers().wait_for(0, "CARVE_SUCCESS", "23300007", 60s, mark)) << carve;
    }
    ASSERT_TRUE(m.service().process().send_signal(SIGTERM));
    ASSERT_EQ(m.service().process().wait_for(60s), 0) << m.service().output();

    std::vector<std::filesystem::path> sessions;
    for (const auto& entry : std::filesystem::directory_iterator(m.service().log_folder())) {
        if (entry.path().filename().string().starts_with("serial-session-")) sessions.push_back(entry.path());
    }
    ASSERT_EQ(sessions.size(), 1u);
    // Keyed by number, because names sort as text and would put input-10 before input-9. The last
    // entry is then the newest copy.
    std::map<std::uint64_t, std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(sessions[0])) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("input-") && name.ends_with(".gcode")) {
            // The prefix and the ending are six characters each. For "input-17.gcode", 14
            // characters long, substr takes 14 - 12 = 2 characters from position 6, which is "17".
            copies.emplace(std::stoull(name.substr(6, name.size() - 12)), entry.path());
        }
    }
    const std::string records = all_file_contents(sessions[0]);
    const auto count = [&](const std::string& event) {
        std::size_t found = 0;
        const std::string key = R"("event":")" + event + R"(")";
        for (std::size_t at = records.find(key); at != std::string::npos; at = records.find(key, at + 1)) ++found;
        return found;
    };
    // Every carve was archived, and all but the newest 16 copies removed.
    const std::size_t archived = count("input_archived");
    EXPECT_GE(archived, static_cast<std::size_t>(kCarves));
    // Has to stop the test here, because rbegin() of an empty map can't be dereferenced below.
    ASSERT_FALSE(copies.empty());
    EXPECT_LE(copies.size(), 16u);
    // Each archived copy is either still in the folder or recorded as removed. With 20 archived
    // and 16 kept, four removals must be on record.
    EXPECT_EQ(count("input_archive_removed"), archived - copies.size());
    // The newest copy is the last program carved.
    std::ifstream newest(copies.rbegin()->second);
    const std::string text((std::istreambuf_iterator<char>(newest)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(marker(kCarves)), std::string::npos) << text;
}

}  // namespace
