// Jobs and controls that go wrong on the simulated board: a line the board
// refuses mid-job, a second user during a job, bad jog values, file types
// that are map keys, and a tasks folder without space.
#include "board_gateway.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A program of `count` moves, each to an X of its own: moves(2, 600) gives G21, G90, G1 X1 F600
// and G1 X2 F600. Tests can thus pick out one line by its X word.
std::string moves(int count, int feed) {
    std::string text = "G21\nG90\n";
    for (int i = 1; i <= count; ++i) text += "G1 X" + std::to_string(i) + " F" + std::to_string(feed) + "\n";
    return text;
}

// Sends the program behind one byte of value 1; the reply is there to check at once because the
// fixture settles. A failed ASSERT leaves only this helper, not the test that called it.
void upload(BoardGateway& g, std::uint64_t connection, const std::string& program) {
    g.f.event(WebSocketEvent::Kind::binary, connection, std::string(1, '\x01') + program);
    ASSERT_EQ(g.f.sent_to(connection).back()["code"], "23000001") << g.f.sent_to(connection).back().dump();
}

TEST(GatewayJobFaults, ErrorReplyFromTheBoardEndsTheJobWithCarveError) {
    BoardGateway g;
    g.f.register_user(1, "tok-fault-1", "owner");
    g.connect(1);
    // Of the moves to X1 up to X12 only one contains X7, so the error hits the seventh move. X12,
    // the last one, is looked for at the end to see that the job stopped short.
    upload(g, 1, moves(12, 3000));
    g.board.inject_error(LineMatch::containing("X7"), 20);
    g.f.forget_traffic();
    g.f.text(1, R"({"action":"carve"})");
    ASSERT_EQ(g.f.sent_to(1).back()["code"], "23300001") << g.f.sent_to(1).back().dump();
    ASSERT_TRUE(g.until([&] { return !g.of_type(1, "CARVE_ERROR").empty(); }, std::chrono::seconds(20)))
        << json(g.f.sent_to(1)).dump();
    const json failure = g.of_type(1, "CARVE_ERROR").front();
    EXPECT_EQ(failure["status"], "error");
    EXPECT_EQ(failure["code"], "23330007");
    EXPECT_EQ(failure["data"]["message"], "error:20") << failure.dump();
    EXPECT_TRUE(failure["data"]["fileName"].get<std::string>().ends_with(".gc")) << failure.dump();
    // Every browser hears the board's refusal; the job never succeeds.
    EXPECT_EQ(g.of_type(1, "MACHINE_MESSAGE_ERROR").front()["data"]["rawMessage"], "error:20");
    // Gives a late success or a second error the chance to arrive before the checks that there is
    // none.
    for (int i = 0; i < 20; ++i) g.pass();
    EXPECT_TRUE(g.of_type(1, "CARVE_SUCCESS").empty());
    EXPECT_EQ(g.of_type(1, "CARVE_ERROR").size(), 1u) << "the end of a job is reported once";
    // The lines after the refused one never ran.
    for (const std::string& line : g.board.executed_lines()) EXPECT_EQ(line.find("X12"), std::string::npos) << line;
}

TEST(GatewayJobFaults, SecondUserDuringAJobIsRefusedAndHearsOnlyStatus) {
    BoardGateway g;
    g.f.register_user(1, "tok-second-1", "owner");
    g.f.register_user(2, "tok-second-2", "visitor");
    g.connect(1);
    // By the program's own feed, 200 mm at F50 takes four minutes, so the job is still in its
    // first move while the visitor's requests are refused.
    upload(g, 1, "G21\nG90\nG1 X200 F50\nG1 Y200 F50\n");
    g.f.text(1, R"({"action":"carve"})");
    ASSERT_EQ(g.f.sent_to(1).back()["code"], "23300001") << g.f.sent_to(1).back().dump();
    ASSERT_TRUE(g.until([&] { return g.board.state() == "Run"; })) << g.board.state();

    const std::string port = g.board.device_path();
    // Answers to the requests below, matched by index: a new request needs its answer at the same
    // place. The second connect adds a userId and gets the same refusal.
    const json cases[] = {
        error_reply("DEVICE_CONNECT", "21030001", "Device is owned by another user"),
        error_reply("DEVICE_CONNECT", "21030001", "Device is owned by another user"),
        error_reply("DEVICE_CONTROL_CARVE_CANCEL", "23330006", "Device is owned by another user"),
        error_reply("DEVICE_CONTROL_CARVE_PAUSE", "23330003", "Device is owned by another user"),
        error_reply("DEVICE_STATUS_CHANGE", "21030003", "Device is owned by another user"),
    };
    const std::string requests[] = {
        json{{"action", "connect"}, {"port", port}}.dump(),
        json{{"action", "connect"}, {"port", port}, {"userId", "visitor"}}.dump(),
        R"({"action":"cancel"})",
        R"({"action":"pause"})",
        R"({"action":"disconnect"})",
    };
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        g.f.text(2, requests[i]);
        EXPECT_EQ(g.f.sent_to(2).back(), cases[i]) << requests[i];
    }
    EXPECT_EQ(g.board.state(), "Run") << "the refused requests left the job alone";

    // The owner hears job and command events; the visitor status only.
    ASSERT_TRUE(g.until([&] {
        // The owner's traffic has to show both kinds of event first; otherwise their absence on
        // the visitor's side would prove nothing.
        return !g.of_type(1, "CARVE_PROGRESS").empty() && !g.of_type(1, "MACHINE_COMMAND_SENT").empty() &&
               !g.of_type(2, "DEVICE_STATUS_CHANGE").empty();
    }));
    // Goes through all the visitor got since registering, the refusals included. Their
    // DEVICE_CONTROL_CARVE_ types pass because only the start of a type is tested. Heartbeat texts
    // are strings and are skipped.
    for (const json& message : g.f.sent_to(2)) {
        if (!message.is_object()) continue;
        const std::string type = message.value("type", "");
        EXPECT_FALSE(type.starts_with("MACHINE_COMMAND") || type.starts_with("CARVE_")) << message.dump();
    }
    g.f.text(1, R"({"action":"cancel"})");
    EXPECT_EQ(g.f.sent_to(1).back()["code"], "23300005");
    EXPECT_TRUE(g.until([&] { return g.has(1, "DEVICE_CONTROL_CARVE_CANCEL", "23300006"); }));
}

TEST(GatewayJobFaults, BadJogValuesNeverReachTheBoard) {
    BoardGateway g;
    g.f.register_user(1, "tok-jog-1", "owner");
    g.connect(1);
    struct Case {
        json request;
        std::string message;
    };
    // Zero distance is refused in three forms: a zero on the one axis, no axis given, and axes
    // that are all zero, where the string "-0" counts as zero too. Feed rates must be above zero,
    // as a number or as a string.
    const Case cases[] = {
        {{{"action", "jog"}, {"direction", "x"}, {"size", 1}, {"feedRate", 100}}, "Invalid jog direction"},
        {{{"action", "jog"}, {"direction", "X"}, {"size", "++1"}, {"feedRate", 100}}, "Invalid size"},
        {{{"action", "jog"}, {"direction", "X"}, {"size", "1e400"}, {"feedRate", 100}}, "Invalid size"},
        {{{"action", "jog"}, {"direction", "X"}, {"size", 1}, {"feedRate", 0}}, "Invalid feedRate"},
        {{{"action", "jog"}, {"direction", "Y"}, {"size", 1}, {"feedRate", -20}}, "Invalid feedRate"},
        {{{"action", "jogXYZ"}, {"x", 1}, {"feedRate", "0"}}, "Invalid feedRate"},
        {{{"action", "jog"}, {"direction", "Z"}, {"size", 0}, {"feedRate", 100}}, "Jog distance must not be zero"},
        {{{"action", "jogXYZ"}, {"feedRate", 100}}, "Jog distance must not be zero"},
        {{{"action", "jogXYZ"}, {"x", 0}, {"y", "-0"}, {"feedRate", 100}}, "Jog distance must not be zero"},
    };
    for (const Case& c : cases) {
        g.f.text(1, c.request.dump());
        EXPECT_EQ(g.f.sent_to(1).back(), error_reply("DEVICE_CONTROL_JOG", "21130001", c.message))
            << c.request.dump();
    }
    // A jog written by mistake would need some passes to show up at the board, so these run before
    // the check.
    for (int i = 0; i < 20; ++i) g.pass();
    EXPECT_FALSE(g.board_ran("$J=")) << "a refused jog was written";
    // A sound jog right after goes through.
    g.f.text(1, R"({"action":"jogXYZ","x":0.5,"feedRate":600})");
    // Shows that the link and the board still take jogs, so the empty result above is due to the
    // refusals.
    EXPECT_EQ(g.f.sent_to(1).back()["status"], "success") << g.f.sent_to(1).back().dump();
    EXPECT_TRUE(g.until([&] { return g.board_ran("$J="); })) << json(g.board.received_lines()).dump();
}

TEST(GatewayJobFaults, FileTypesAreKeysNeverPaths) {
    BoardGateway g;
    g.f.register_user(1, "tok-type-1", "owner");
    g.connect(1);
    upload(g, 1, "G21\nG90\nG1 X1 F3000\n");
    const std::string stored = g.f.sent_to(1).back()["data"]["fileName"];
    // The types look like paths, but no upload is stored under such a key, so frame finds nothing
    // and does not fall back to another file.
    for (const std::string type : {"../x", "/etc/passwd", "gcode/../../x"}) {
        g.f.text(1, json{{"action", "frame"}, {"fileType", type}}.dump());
        EXPECT_EQ(g.f.sent_to(1).back()["data"]["message"], "No uploaded G-code for frame bounds") << type;
    }
    // Carve falls back to the default task file of the login.
    g.f.text(1, R"({"action":"carve","data":{"fileType":"../x"}})");
    const json started = g.f.sent_to(1).back();
    ASSERT_EQ(started["code"], "23300001") << started.dump();
    EXPECT_EQ(started["data"]["fileName"], stored);
    EXPECT_EQ(started["data"]["requestedFileType"], "../x");
    EXPECT_TRUE(g.until([&] { return g.has(1, "CARVE_SUCCESS", "23300007"); }, std::chrono::seconds(20)));
}

// A tmpfs of a few pages over the test's tasks folder, in a mount namespace
// of the test thread's own; unmounted again before the folder goes.
class SmallTmpfs {
public:
    // The order matters: first the thread gets its own mount namespace, then every mount in it is
    // made private, as a shared / would pass the tmpfs on to the namespace it came from, and only
    // then is the tmpfs mounted. The mount comes last because the destructor does not run after a
    // throw, and so nothing is left to unmount.
    explicit SmallTmpfs(const fs::path& at) : at_(at) {
        if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error(std::string("private /: ") + std::strerror(errno));
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
            throw std::runtime_error(std::string("mount tmpfs: ") + std::strerror(errno));
    }
    // MNT_DETACH takes the mount away from the path even while a file in it is still open.
    ~SmallTmpfs() { ::umount2(at_.c_str(), MNT_DETACH); }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    // Writes a file until the file system refuses more.
    void fill(const fs::path& file) const {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1024, 'f');
        // The flush after each block makes the stream hand it to the kernel, so a refusal shows at
        // that block and ends the loop; the 16k mount holds at most 16 such blocks.
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }

private:
    fs::path at_;
};

TEST(GatewayJobFaults, UploadIntoAFullTasksFolderLeavesNoFile) {
    GatewayFixture f;
    // Declared after `f` and so destroyed before it: the tmpfs is unmounted before the TempDir
    // goes.
    std::unique_ptr<SmallTmpfs> tmpfs;
    try {
        tmpfs = std::make_unique<SmallTmpfs>(f.tasks.path());
    } catch (const std::exception& error) {
        FAIL() << "a private tmpfs needs root: " << error.what();
    }
    const fs::path filler = f.tasks.path() / "filler";
    tmpfs->fill(filler);
    f.register_user(1, "tok-full", "u1");
    std::string program;
    // The 200 lines make 10 * 12 + 90 * 13 + 100 * 14 = 2690 bytes: too many for the filled tmpfs,
    // but they fit into its 16 KiB once the filler is gone.
    for (int i = 0; i < 200; ++i) program += "G1 X" + std::to_string(i) + " F1000\n";
    f.event(WebSocketEvent::Kind::binary, 1, "\x01" + program);
    EXPECT_EQ(f.sent_to(1).back(),
              error_reply("DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001", "Cannot save task file"));
    // A full tmpfs can still take a new directory entry, so a failed save could leave an empty or
    // partial file; only the filler may be listed.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(f.tasks.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"filler"}) << "a half-written task file was left";
    // With the space back, the same upload is stored.
    fs::remove(filler);
    f.event(WebSocketEvent::Kind::binary, 1, "\x01" + program);
    EXPECT_EQ(f.sent_to(1).back()["code"], "23000001") << f.sent_to(1).back().dump();
}

}  // namespace
