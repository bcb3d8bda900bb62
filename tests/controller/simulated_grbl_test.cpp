// The simulated board, driven over its raw pseudo-terminal (no driver code).

#include "support/device_link.hpp"
#include "support/poll_until.hpp"
#include "support/raw_serial_client.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <serial.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
using Vec3 = std::array<double, 3>;

// Three numbers of a status-report field ("MPos", "WCO", ...), if present.
std::optional<Vec3> field(const std::string& report, const std::string& name) {
    const std::regex pattern("[<|]" + name + ":([-0-9.]+),([-0-9.]+),([-0-9.]+)");
    std::smatch match;
    if (!std::regex_search(report, match, pattern)) {
        return std::nullopt;
    }
    return Vec3{std::stod(match[1]), std::stod(match[2]), std::stod(match[3])};
}

bool has_field(const std::string& report, const std::string& name) {
    return report.find("|" + name + ":") != std::string::npos;
}

void expect_near(const Vec3& actual, const Vec3& expected, double tolerance = 1e-3) {
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(actual[axis], expected[axis], tolerance) << "axis " << axis;
    }
}

int count_entries(const char* folder) {
    int count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// A board with a raw client connected to it.
struct Bench {
    explicit Bench(SimulatedGrblOptions options = fast()) : board(options), client(board.device_path()) {
        EXPECT_TRUE(board.wait_for_open());
    }

    static SimulatedGrblOptions fast() {
        SimulatedGrblOptions options;
        options.time_scale = 0.01;
        return options;
    }

    // Options whose moves are slow enough to be seen running.
    static SimulatedGrblOptions slow(double time_scale = 0.2) {
        SimulatedGrblOptions options;
        options.time_scale = time_scale;
        return options;
    }

    std::string status() { return client.query_status().value_or("<none>"); }

    Vec3 mpos() {
        const auto position = field(status(), "MPos");
        EXPECT_TRUE(position.has_value());
        return position.value_or(Vec3{NAN, NAN, NAN});
    }

    SimulatedGrbl board;
    RawSerialClient client;
};

// `count` moves of 1 mm along X at F60: one machine second each.
std::string one_second_moves(int count) {
    std::string moves;
    for (int i = 1; i <= count; ++i) {
        moves += "G1 X" + std::to_string(i) + " F60\n";
    }
    return moves;
}

// A line read by the client and when the client had it.
struct Arrival {
    std::string line;
    std::chrono::steady_clock::time_point at;
};

std::optional<Arrival> read_arrival(RawSerialClient& client, std::chrono::milliseconds timeout = 5s) {
    std::optional<std::string> line = client.read_line(timeout);
    if (!line) return std::nullopt;
    return Arrival{std::move(*line), std::chrono::steady_clock::now()};
}

// Exactly `count` bytes as they come off the link, for what the client's
// line reader does not show (a line's "\r"); fewer at the deadline.
std::string read_raw(RawSerialClient& client, std::size_t count, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    while (bytes.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{client.fd(), POLLIN, 0};
        if (left <= 0ms || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[256];
        const ssize_t got = ::read(client.fd(), chunk, std::min(sizeof chunk, count - bytes.size()));
        if (got > 0) {
            bytes.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return bytes;
}

std::vector<std::string> lines_with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    return out;
}

// --- The pseudo-terminal as a serial device -------------------------------------

TEST(SimulatedGrblLink, SerialLibraryOpensTheDeviceLinkAndAcceptsBaudChanges) {
    SimulatedGrblOptions options = Bench::fast();
    options.create_device_link = true;
    SimulatedGrbl board(options);
    const std::string path = board.device_path();
    EXPECT_TRUE(std::regex_match(path, std::regex("/dev/tty\\.palvorin-test-[0-9]+-[0-9]+"))) << path;
    EXPECT_EQ(std::filesystem::read_symlink(path).string(), board.slave_path());

    serial::Serial port(path, 115200, serial::Timeout(serial::Timeout::max(), 50, 0, 50, 0));
    ASSERT_TRUE(port.isOpen());
    port.write("\n?");
    std::string received;
    for (int i = 0; i < 100 && received.find('>') == std::string::npos; ++i) {
        received += port.read(256);
    }
    EXPECT_EQ(received.rfind("ok\r\n<Idle|MPos:0.000,0.000,0.000|FS:0,0|", 0), 0u) << received;

    for (const std::uint32_t baud : {9600u, 57600u, 230400u, 115200u}) {
        port.setBaudrate(baud);
        EXPECT_EQ(port.getBaudrate(), baud);
    }
    port.write("$I\n");
    std::string reply;
    for (int i = 0; i < 100 && reply.find("ok\r\n") == std::string::npos; ++i) {
        reply += port.read(256);
    }
    EXPECT_NE(reply.find("[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\n"), std::string::npos) << reply;
}

TEST(SimulatedGrblLink, DestructionRemovesTheLinkAndLeaksNoDescriptorOrThread) {
    const int descriptors = count_entries("/proc/self/fd");
    const int threads = count_entries("/proc/self/task");
    std::string path;
    for (int i = 0; i < 5; ++i) {
        SimulatedGrblOptions options = Bench::fast();
        options.create_device_link = true;
        SimulatedGrbl board(options);
        path = board.device_path();
        RawSerialClient client(path);
        EXPECT_EQ(client.command("G0 X1"), std::vector<std::string>{"ok"});
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_EQ(count_entries("/proc/self/fd"), descriptors);
    // A joined thread's task entry can outlive the join for a moment (the
    // kernel wakes the joiner before it reaps the task): wait for it to go.
    EXPECT_TRUE(palvorin::test::poll_until([&] { return count_entries("/proc/self/task") == threads; }))
        << count_entries("/proc/self/task") << " threads, " << threads << " before";
}

// In a folder of its own: parallel tests' boards clean /dev of stale links
// as they start, and may remove a stale link made there first.
TEST(SimulatedGrblLink, StaleLinksOfDeadProcessesAreRemoved) {
    const TempDir folder("palvorin-stale-links");
    const std::filesystem::path stale = folder.path() / "tty.palvorin-test-999999999-1";
    const std::filesystem::path alive = folder.path() / ("tty.palvorin-test-" + std::to_string(::getpid()) + "-1");
    const std::filesystem::path other = folder.path() / "tty.other-999999999-1";
    ASSERT_EQ(::symlink("/dev/null", stale.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", other.c_str()), 0);
    DeviceLink ours(alive.string(), "/dev/null");
    EXPECT_EQ(remove_stale_test_device_links(folder.path()), 1);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale)));
    EXPECT_TRUE(ours.exists());
    EXPECT_TRUE(std::filesystem::is_symlink(other)) << "not a test device";
}

// Like GRBL 1.1h compiled for a PC: the line waits for the next status
// request, whose report (the machine before the line) comes ahead of the
// line's answer.
TEST(SimulatedGrblProtocol, ParsingAtTheStatusRequestAnswersTheReportFirst) {
    SimulatedGrblOptions options = Bench::fast();
    options.parse_after_status_request = true;
    Bench bench(options);
    bench.client.write("G0 X3\n");
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().rx_fill == 6; }));
    EXPECT_EQ(bench.board.snapshot().ok_replies, 0u) << "not parsed before the request";
    bench.client.write_byte('?');
    const std::optional<std::string> report = bench.client.read_line();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->rfind("<Idle|MPos:0.000,0.000,0.000|", 0), 0u) << *report;
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    expect_near(bench.mpos(), {3.0, 0.0, 0.0});
}

TEST(SimulatedGrblLink, OutputWhileNoOneListensIsLostAndResetOnOpenSendsTheBanner) {
    SimulatedGrblOptions options = Bench::fast();
    options.reset_on_open = true;
    SimulatedGrbl board(options);
    board.reboot();  // its banner goes nowhere
    RawSerialClient client(board.device_path());
    EXPECT_EQ(client.read_line(), std::optional<std::string>(""));
    EXPECT_EQ(client.read_line(), std::optional<std::string>("Grbl 1.1h ['$' for help]"));
    EXPECT_TRUE(client.silent_for(50ms));
    EXPECT_EQ(board.snapshot().port_opens, 1u);
}

TEST(SimulatedGrblLink, LinkLossMidJobHangsUpTheClientAndReplugBringsTheDeviceBack) {
    SimulatedGrblOptions options = Bench::fast();
    options.create_device_link = true;
    Bench bench(options);
    const std::string path = bench.board.device_path();
    bench.board.inject_link_loss(LineMatch::text("G1 X3 F1000"));
    bench.client.write("G1 X1 F1000\nG1 X2 F1000\nG1 X3 F1000\nG1 X4 F1000\n");
    EXPECT_TRUE(bench.client.wait_for_link_loss());
    EXPECT_FALSE(bench.board.snapshot().link_up);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_THROW(RawSerialClient{path}, std::runtime_error);
    const auto executed = bench.board.executed_lines();
    EXPECT_EQ(executed, (std::vector<std::string>{"G1 X1 F1000", "G1 X2 F1000"}));

    bench.board.replug();
    RawSerialClient again(path);
    EXPECT_EQ(again.command("G0 Y1"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(bench.board.snapshot().link_up);
}

TEST(SimulatedGrblLink, PacedLinkCarriesNoMoreThanItsByteRate) {
    SimulatedGrblOptions options = Bench::fast();
    options.link_bytes_per_second = kLinkBytesPerSecond115200;
    Bench bench(options);
    // 1152 empty lines take 0.1 s inbound; their 1152 "ok\r\n" take 0.4 s outbound.
    constexpr std::size_t kLines = 1152;
    const auto start = std::chrono::steady_clock::now();
    bench.client.write(std::string(kLines, '\n'));
    std::size_t replies = 0;
    while (replies < kLines && bench.client.read_line(2s) == std::optional<std::string>("ok")) {
        ++replies;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(replies, kLines);
    EXPECT_GE(seconds, 0.39);  // 0.4 s less the 4 ms burst allowance
    EXPECT_LT(seconds, 2.0);
    const auto snapshot = bench.board.snapshot();
    EXPECT_EQ(snapshot.bytes_received, kLines);
    EXPECT_EQ(snapshot.bytes_sent, 4 * kLines);
    EXPECT_EQ(snapshot.overrun_bytes, 0u);

    bench.board.set_link_rate(0);  // unlimited again: the same exchange is much faster
    const auto again = std::chrono::steady_clock::now();
    bench.client.write(std::string(kLines, '\n'));
    replies = 0;
    while (replies < kLines && bench.client.read_line(2s)) {
        ++replies;
    }
    EXPECT_EQ(replies, kLines);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 0.2);
}

// A slow link from the board: everything the board writes reaches the client
// the reply delay after the board wrote it, in order, and then at the link's
// byte rate. The board runs on real time meanwhile.
struct ReplyDelayCase {
    const char* name;
    std::chrono::milliseconds delay;
    double bytes_per_second;  // 0: unlimited
};

void PrintTo(const ReplyDelayCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblReplyDelay : public ::testing::TestWithParam<ReplyDelayCase> {};

TEST_P(SimulatedGrblReplyDelay, OutputArrivesTheDelayAfterTheBoardWroteItInOrder) {
    const ReplyDelayCase& c = GetParam();
    SimulatedGrblOptions options = Bench::slow(0.2);  // F600: 50 mm per real second
    options.reply_delay = c.delay;
    options.link_bytes_per_second = c.bytes_per_second;
    Bench bench(options);
    constexpr double kMmPerSecond = 50.0;
    using std::chrono::steady_clock;

    // Whatever the board writes, it writes after the client sent what it answers.
    const auto sent = steady_clock::now();
    bench.client.write("G1 X100 F600\n");  // 2 real seconds of motion
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().ok_replies == 1; }));
    const auto asked = steady_clock::now();
    bench.client.write_byte('?');
    const std::optional<Arrival> ok = read_arrival(bench.client);
    const std::optional<Arrival> report = read_arrival(bench.client);
    ASSERT_TRUE(ok.has_value() && report.has_value());
    const double x_now = bench.board.snapshot().mpos[0];
    EXPECT_EQ(ok->line, "ok");
    EXPECT_TRUE(report->line.starts_with("<Run|MPos:")) << report->line;
    EXPECT_GE(ok->at - sent, c.delay);
    EXPECT_GE(report->at - asked, c.delay);
    EXPECT_LT(ok->at - sent, c.delay + 1s);
    EXPECT_LT(report->at - asked, c.delay + 1s);
    // The report tells where the machine was when the board wrote it: by
    // its arrival the machine has gone on for at least the delay.
    const double x_reported = field(report->line, "MPos").value_or(Vec3{NAN, NAN, NAN})[0];
    const double delay_seconds = std::chrono::duration<double>(c.delay).count();
    EXPECT_GE(x_now, std::min(100.0, x_reported + kMmPerSecond * delay_seconds) - 0.002)
        << "reported X" << x_reported << ", now X" << x_now;

    // A burst of answers: the delay, then the byte rate.
    constexpr std::size_t kLines = 288;  // 1152 bytes of "ok\r\n"
    const auto burst = steady_clock::now();
    bench.client.write(std::string(kLines, '\n'));
    std::optional<Arrival> last;
    for (std::size_t i = 0; i < kLines; ++i) {
        last = read_arrival(bench.client);
        ASSERT_TRUE(last.has_value()) << i;
        ASSERT_EQ(last->line, "ok") << i;
    }
    // The pacer lets 4 ms worth of bytes pass at once.
    const auto pacing = c.bytes_per_second > 0.0
                            ? std::chrono::duration<double>(4.0 * kLines / c.bytes_per_second - 0.004)
                            : std::chrono::duration<double>(0.0);
    EXPECT_GE(std::chrono::duration<double>(last->at - burst), c.delay + pacing);
    EXPECT_LT(std::chrono::duration<double>(last->at - burst), c.delay + pacing + 1s);
    EXPECT_EQ(bench.board.snapshot().overrun_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SimulatedGrblReplyDelay,
    ::testing::Values(ReplyDelayCase{"None", 0ms, 0.0}, ReplyDelayCase{"Quarter", 250ms, 0.0},
                      ReplyDelayCase{"Longer", 450ms, 0.0},
                      ReplyDelayCase{"QuarterAt115200", 250ms, kLinkBytesPerSecond115200}),
    [](const ::testing::TestParamInfo<ReplyDelayCase>& info) { return std::string(info.param.name); });

// With a delay from the board only: a feed hold sent while the answer
// written before it is still on its way holds the machine at once.
TEST(SimulatedGrblLink, BytesToTheBoardAreNotDelayed) {
    Bench bench(Bench::slow(0.2));
    bench.board.set_reply_delay(1500ms);
    const auto sent = std::chrono::steady_clock::now();
    bench.client.write("G1 X100 F600\n");
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().ok_replies == 1; }));
    bench.client.write_byte('!');
    EXPECT_TRUE(bench.board.wait_until([&] {
        const SimulatedGrblSnapshot s = bench.board.snapshot();
        return s.state.starts_with("Hold") && s.bytes_sent == 0;
    })) << "the machine held while the \"ok\" was still on its way";
    const std::optional<Arrival> ok = read_arrival(bench.client);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->line, "ok");
    EXPECT_GE(ok->at - sent, 1500ms);

    // Without the delay the link is quick again.
    bench.board.set_reply_delay(0ms);
    const auto asked = std::chrono::steady_clock::now();
    const std::string report = bench.status();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(report.starts_with("<Hold:")) << report;
    EXPECT_THROW(bench.board.set_reply_delay(-1ms), std::invalid_argument);
}

// The link's delay changes while the board's earlier output is still on its
// way (growing within one round trip, jumping, or falling back): the reports
// arrive in the order the board wrote them, each no earlier than the delay
// in force when it was written. Each report follows a move that ends at
// once, so its position tells which one it is.
struct DelayChangeCase {
    const char* name;
    std::vector<std::chrono::milliseconds> delays;  // one report written under each
};

void PrintTo(const DelayChangeCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblDelayChange : public ::testing::TestWithParam<DelayChangeCase> {};

TEST_P(SimulatedGrblDelayChange, ReportsArriveInOrderEachAfterItsOwnDelay) {
    const DelayChangeCase& c = GetParam();
    SimulatedGrblOptions options;
    options.time_scale = 0.0;
    Bench bench(options);
    std::vector<std::chrono::steady_clock::time_point> asked;
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
        bench.board.set_reply_delay(c.delays[i]);
        bench.client.write("G0 X" + std::to_string(i + 1) + "\n");
        asked.push_back(std::chrono::steady_clock::now());
        bench.client.write_byte('?');
        // Written under this delay before the next one is set.
        ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().status_reports == i + 1; }));
    }
    std::vector<Arrival> reports;
    while (reports.size() < c.delays.size()) {
        std::optional<Arrival> arrival = read_arrival(bench.client);
        ASSERT_TRUE(arrival.has_value()) << reports.size() << " reports arrived";
        if (arrival->line.starts_with("<")) reports.push_back(std::move(*arrival));
    }
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const std::optional<Vec3> position = field(reports[i].line, "MPos");
        ASSERT_TRUE(position.has_value()) << reports[i].line;
        EXPECT_EQ((*position)[0], static_cast<double>(i + 1)) << "report " << i << " out of order";
        EXPECT_GE(reports[i].at - asked[i], c.delays[i]) << "report " << i;
    }
    EXPECT_EQ(bench.board.snapshot().ok_replies, c.delays.size());
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SimulatedGrblDelayChange,
    ::testing::Values(DelayChangeCase{"Growing", {100ms, 1200ms, 2000ms}}, DelayChangeCase{"Jumping", {100ms, 3000ms}},
                      DelayChangeCase{"Falling", {3000ms, 100ms}}),
    [](const ::testing::TestParamInfo<DelayChangeCase>& info) { return std::string(info.param.name); });

// A stall of the link after a chosen answer: the answer arrives, then nothing
// for the stall's time while the board runs on; what it wrote meanwhile
// follows in order. The stall fires once.
TEST(SimulatedGrblLink, AStallAfterAChosenAnswerHoldsWhatFollowsWhileTheBoardRunsOn) {
    Bench bench(Bench::slow(0.2));
    constexpr auto kStall = 1500ms;
    bench.board.inject_stall_after_answer(LineMatch::text("G1 X10 F600"), kStall);
    const auto sent = std::chrono::steady_clock::now();
    bench.client.write("G1 X10 F600\nG1 X100 F600\n");  // 0.2 s, then 1.8 s of motion
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    bench.client.write_byte('?');
    // The first move ends, the second line is answered and the request
    // reported while the link has delivered nothing but the first "ok".
    EXPECT_TRUE(bench.board.wait_until([&] {
        const SimulatedGrblSnapshot s = bench.board.snapshot();
        return s.completed_moves == 1 && s.ok_replies == 2 && s.status_reports == 1 && s.bytes_sent == 4;
    })) << bench.board.snapshot().bytes_sent << " bytes delivered";
    const std::optional<Arrival> held_ok = read_arrival(bench.client);
    const std::optional<Arrival> held_report = read_arrival(bench.client);
    ASSERT_TRUE(held_ok.has_value() && held_report.has_value());
    EXPECT_EQ(held_ok->line, "ok");
    EXPECT_TRUE(held_report->line.starts_with("<Run|")) << held_report->line;
    EXPECT_GE(held_ok->at - sent, kStall);
    EXPECT_GE(held_report->at - sent, kStall);
    EXPECT_LT(held_report->at - sent, kStall + 1s);
    EXPECT_GT(bench.board.snapshot().mpos[0], 10.0) << "the machine moved on during the stall";

    // Later output follows at once; the same line again stalls nothing.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(bench.client.command("G1 X10 F600"), std::vector<std::string>{"ok"});
    const std::string report = bench.status();
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
    EXPECT_TRUE(report.starts_with("<Run|")) << report;
    EXPECT_THROW(bench.board.inject_stall_after_answer(LineMatch::number(1), -1ms), std::invalid_argument);
}

// A slow link towards the board: every byte the client writes reaches the
// board the request delay after it was written, a realtime byte included,
// and takes effect only then. The machine runs on meanwhile, so a report
// tells where the machine was when the request arrived, and a hold stops it
// only once it has come.
struct RequestDelayCase {
    const char* name;
    std::chrono::milliseconds delay;
    double bytes_per_second;  // 0: unlimited
};

void PrintTo(const RequestDelayCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblRequestDelay : public ::testing::TestWithParam<RequestDelayCase> {};

TEST_P(SimulatedGrblRequestDelay, BytesActOnTheBoardTheDelayAfterTheyWereWritten) {
    const RequestDelayCase& c = GetParam();
    SimulatedGrblOptions options = Bench::slow(0.2);  // F600: 50 mm per real second
    options.request_delay = c.delay;
    options.link_bytes_per_second = c.bytes_per_second;
    Bench bench(options);
    constexpr double kMmPerSecond = 50.0;
    const double delay_seconds = std::chrono::duration<double>(c.delay).count();
    using std::chrono::steady_clock;

    const auto sent = steady_clock::now();
    bench.client.write("G1 X200 F600\n");  // 4 real seconds of motion
    const std::optional<Arrival> ok = read_arrival(bench.client);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->line, "ok");
    EXPECT_GE(ok->at - sent, c.delay) << "the line reached the board after the delay";

    // A status request: reported where the machine is when it arrives.
    const double x_asked = bench.board.snapshot().mpos[0];
    const auto asked = steady_clock::now();
    bench.client.write_byte('?');
    const std::optional<Arrival> report = read_arrival(bench.client);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->line.starts_with("<Run|MPos:")) << report->line;
    EXPECT_GE(report->at - asked, c.delay);
    const double x_reported = field(report->line, "MPos").value_or(Vec3{NAN, NAN, NAN})[0];
    EXPECT_GE(x_reported, std::min(200.0, x_asked + kMmPerSecond * delay_seconds) - 0.002)
        << "X" << x_asked << " when asked";

    // A feed hold: the machine runs on until it arrives.
    const double x_held = bench.board.snapshot().mpos[0];
    const auto held = steady_clock::now();
    bench.client.write_byte('!');
    ASSERT_TRUE(bench.board.wait_for_state("Hold:0"));
    EXPECT_GE(bench.board.snapshot().mpos[0], std::min(200.0, x_held + kMmPerSecond * delay_seconds) - 0.002)
        << "X" << x_held << " when the hold was written";

    const std::vector<RealtimeArrival> arrivals = bench.board.realtime_arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].byte, '?');
    EXPECT_GE(arrivals[0].at - asked, c.delay);
    EXPECT_EQ(arrivals[1].byte, '!');
    EXPECT_GE(arrivals[1].at - held, c.delay);
    EXPECT_EQ(bench.board.report_request_counts(), std::vector<std::size_t>{1});
    EXPECT_EQ(bench.board.snapshot().bytes_received, 15u);

    EXPECT_THROW(bench.board.set_request_delay(-1ms), std::invalid_argument);
    SimulatedGrblOptions negative = Bench::fast();
    negative.request_delay = -1ms;
    EXPECT_THROW(SimulatedGrbl{negative}, std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SimulatedGrblRequestDelay,
    ::testing::Values(RequestDelayCase{"None", 0ms, 0.0}, RequestDelayCase{"Quarter", 250ms, 0.0},
                      RequestDelayCase{"Half", 500ms, 0.0},
                      RequestDelayCase{"HalfAt115200", 500ms, kLinkBytesPerSecond115200}),
    [](const ::testing::TestParamInfo<RequestDelayCase>& info) { return std::string(info.param.name); });

// The delay towards the board changes while bytes are on their way: the
// board still gets them in the order they were written (a status request,
// a move, a status request), each no sooner than the delay in force when it
// was read. The move ends at once, so each report tells which side of it
// its request arrived.
struct RequestDelayChangeCase {
    const char* name;
    std::array<std::chrono::milliseconds, 3> delays;  // for '?', "G0 X1", '?'
};

void PrintTo(const RequestDelayChangeCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblRequestDelayChange : public ::testing::TestWithParam<RequestDelayChangeCase> {};

TEST_P(SimulatedGrblRequestDelayChange, LineAndRealtimeBytesArriveInTheOrderWritten) {
    const RequestDelayChangeCase& c = GetParam();
    SimulatedGrblOptions options;
    options.time_scale = 0.0;
    Bench bench(options);
    const std::array<std::string, 3> writes{"?", "G0 X1\n", "?"};
    std::array<std::chrono::steady_clock::time_point, 3> written{};
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        bench.board.set_request_delay(c.delays[i]);
        written[i] = std::chrono::steady_clock::now();
        bench.client.write(writes[i]);
        bytes += writes[i].size();
        // Read (and so set out) under this delay before the next one is set.
        ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().bytes_received == bytes; }));
    }
    const std::vector<std::string> lines = bench.client.read_until("<Idle|MPos:1.000");
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("<Idle|MPos:0.000,")) << lines[0];
    EXPECT_EQ(lines[1], "ok");

    const std::vector<RealtimeArrival> arrivals = bench.board.realtime_arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].lines_before, 0u) << "the first request arrived behind the line";
    EXPECT_EQ(arrivals[1].lines_before, 1u) << "the second request arrived ahead of the line";
    EXPECT_GE(arrivals[0].at - written[0], c.delays[0]);
    EXPECT_GE(arrivals[1].at - written[2], c.delays[2]);
    EXPECT_GE(arrivals[1].at, arrivals[0].at);
    EXPECT_EQ(bench.board.report_request_counts(), (std::vector<std::size_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SimulatedGrblRequestDelayChange,
    ::testing::Values(RequestDelayChangeCase{"Falling", {600ms, 300ms, 0ms}},
                      RequestDelayChangeCase{"Rising", {0ms, 300ms, 600ms}},
                      RequestDelayChangeCase{"Dipping", {600ms, 0ms, 300ms}}),
    [](const ::testing::TestParamInfo<RequestDelayChangeCase>& info) { return std::string(info.param.name); });

// What is on its way towards the board when the client closes the port or
// the link goes never reaches the board; the next client's bytes do.
class SimulatedGrblRequestsInFlight : public ::testing::TestWithParam<bool> {};

TEST_P(SimulatedGrblRequestsInFlight, AreLostWithThePortOrTheLink) {
    const bool lose_link = GetParam();
    SimulatedGrblOptions options = Bench::fast();
    options.request_delay = 1000ms;
    SimulatedGrbl board(options);
    {
        RawSerialClient client(board.device_path());
        ASSERT_TRUE(board.wait_for_open());
        client.write("G0 X5\n");
        client.write_byte('?');
        ASSERT_TRUE(board.wait_until([&] { return board.snapshot().bytes_received == 7; }));
        if (lose_link) board.lose_link();
    }
    if (lose_link) {
        board.replug(false);
    } else {
        ASSERT_TRUE(board.wait_until([&] { return !board.snapshot().port_open; }));
    }
    // Read after the lost bytes, due after them: had they been kept, the
    // board would have had them first.
    RawSerialClient again(board.device_path());
    EXPECT_EQ(again.command("G0 Y1"), std::vector<std::string>{"ok"});
    EXPECT_EQ(board.received_lines(), std::vector<std::string>{"G0 Y1"});
    EXPECT_TRUE(board.realtime_bytes().empty());
    ASSERT_TRUE(board.wait_for_state("Idle"));
    expect_near(board.snapshot().mpos, {0.0, 1.0, 0.0});
    EXPECT_EQ(board.snapshot().bytes_received, 13u);
}

INSTANTIATE_TEST_SUITE_P(Ends, SimulatedGrblRequestsInFlight, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "LinkLost" : "PortClosed");
                         });

// A status report lost on the link: the board made it (and answered its
// request) but the client never gets it, and the board's list of reports
// put on the link leaves it out, so that the reports the client gets line
// up with that list by index. The loss is one shot.
TEST(SimulatedGrblLink, ALostStatusReportIsMadeButNeitherArrivesNorIsListed) {
    SimulatedGrblOptions options;
    options.time_scale = 0.0;
    Bench bench(options);
    bench.board.lose_output_lines("<", 1);
    for (std::size_t i = 1; i <= 3; ++i) {
        bench.client.write("G0 X" + std::to_string(i) + "\n?");
        ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().status_reports == i; }));
    }
    std::vector<std::string> reports;
    while (reports.size() < 2) {
        const std::optional<std::string> line = bench.client.read_line();
        ASSERT_TRUE(line.has_value()) << reports.size() << " reports arrived";
        if (line->starts_with("<")) reports.push_back(*line);
    }
    EXPECT_EQ(field(reports[0], "MPos").value_or(Vec3{})[0], 2.0) << reports[0];
    EXPECT_EQ(field(reports[1], "MPos").value_or(Vec3{})[0], 3.0) << reports[1];
    EXPECT_EQ(bench.board.report_request_counts(), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(lines_with_prefix(bench.board.sent_lines(), "<").size(), 3u);
    SimulatedGrblSnapshot snapshot = bench.board.snapshot();
    EXPECT_EQ(snapshot.status_reports, 3u);
    EXPECT_EQ(snapshot.lost_output_lines, 1u);

    const std::string report = bench.status();
    EXPECT_EQ(field(report, "MPos").value_or(Vec3{})[0], 3.0) << report;
    EXPECT_EQ(bench.board.report_request_counts(), (std::vector<std::size_t>{2, 3, 4}));
    EXPECT_EQ(bench.board.snapshot().lost_output_lines, 1u);
}

// "$I" answers these two lines and "ok".
constexpr const char* kVersionLine = "[VER:1.1h.20190825:]";
constexpr const char* kOptionsLine = "[OPT:V,15,128]";

// Which lines are lost: the next `count` the board writes that begin with
// the prefix, the latest call replacing an earlier one.
// One call of lose_output_lines: the prefix, the count, and the line the
// loss waits for (none: from the next line on).
struct LossCall {
    LossCall(std::string prefix_, std::size_t count_, std::optional<std::string> after_ = std::nullopt)
        : prefix(std::move(prefix_)), count(count_), after(std::move(after_)) {}

    std::string prefix;
    std::size_t count = 0;
    std::optional<std::string> after;
};

struct LostLinesCase {
    const char* name;
    std::vector<LossCall> calls;
    std::vector<std::string> arriving;  // of "$I\n\n\n"'s five lines
};

void PrintTo(const LostLinesCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblLostLines : public ::testing::TestWithParam<LostLinesCase> {};

TEST_P(SimulatedGrblLostLines, OnlyTheNextMatchingLinesAreLost) {
    const LostLinesCase& c = GetParam();
    Bench bench;
    for (const LossCall& call : c.calls) bench.board.lose_output_lines(call.prefix, call.count, call.after);
    bench.client.write("$I\n\n\n");
    const std::vector<std::string> written{kVersionLine, kOptionsLine, "ok", "ok", "ok"};
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.sent_lines().size() == written.size(); }));
    EXPECT_EQ(bench.board.sent_lines(), written) << "the board wrote every line";
    // A marker that nothing loses ends what the client gets of them.
    bench.board.lose_output_lines("", 0);
    bench.client.write("$N\n");
    std::vector<std::string> lines = bench.client.read_until("$N0=");
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "$N0=");
    lines.pop_back();
    EXPECT_EQ(lines, c.arriving);
    EXPECT_EQ(bench.board.snapshot().lost_output_lines, written.size() - c.arriving.size());
    EXPECT_EQ(bench.board.snapshot().rx_fill, 0u) << "lost answers free their lines' bytes all the same";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SimulatedGrblLostLines,
    ::testing::Values(
        LostLinesCase{"NextOk", {{"ok", 1}}, {kVersionLine, kOptionsLine, "ok", "ok"}},
        LostLinesCase{"TwoOks", {{"ok", 2}}, {kVersionLine, kOptionsLine, "ok"}},
        LostLinesCase{"FewerMatchThanCounted", {{"[", 5}}, {"ok", "ok", "ok"}},
        LostLinesCase{"EveryLine", {{"", 3}}, {"ok", "ok"}},
        LostLinesCase{"Replaced", {{"ok", 3}, {"[OPT", 1}}, {kVersionLine, "ok", "ok", "ok"}},
        LostLinesCase{"Cancelled", {{"ok", 3}, {"ok", 0}}, {kVersionLine, kOptionsLine, "ok", "ok", "ok"}},
        LostLinesCase{"PrefixAtTheStartOnly", {{"k", 3}}, {kVersionLine, kOptionsLine, "ok", "ok", "ok"}},
        // A loss that waits for a chosen line: only the lines written after
        // the next one that begins with `after` may be lost, and that line
        // itself arrives, whatever it begins with.
        LostLinesCase{"TheOkAfterAnOk", {{"ok", 1, "ok"}}, {kVersionLine, kOptionsLine, "ok", "ok"}},
        LostLinesCase{"EveryLineAfterTheOptions", {{"", 5, "[OPT"}}, {kVersionLine, kOptionsLine}},
        LostLinesCase{"AfterTheVersionTheOptions", {{"[", 1, "[VER"}}, {kVersionLine, "ok", "ok", "ok"}},
        LostLinesCase{"AfterALineNeverWritten", {{"ok", 3, "Grbl"}}, {kVersionLine, kOptionsLine, "ok", "ok", "ok"}}),
    [](const ::testing::TestParamInfo<LostLinesCase>& info) { return std::string(info.param.name); });

// A lost banner after a reset: the board reset (it answers again), the
// client gets the empty line before the banner and a reboot's noise, but
// not the banner line. The next reset's banner arrives.
struct LostBannerCase {
    const char* name;
    bool reboot;        // a power cycle, else a soft reset
    std::string noise;  // written ahead of the banner on a reboot
};

void PrintTo(const LostBannerCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblLostBanner : public ::testing::TestWithParam<LostBannerCase> {};

TEST_P(SimulatedGrblLostBanner, OnlyTheBannerLineIsLost) {
    const LostBannerCase& c = GetParam();
    SimulatedGrblOptions options = Bench::fast();
    options.reboot_noise = c.noise;
    Bench bench(options);
    bench.board.lose_output_lines("Grbl", 1);
    if (c.reboot) {
        bench.board.reboot();
    } else {
        bench.client.write_byte(0x18);
    }
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().resets == 1; }));
    bench.client.write("\n");
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>(""));
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>(c.noise + "ok"));
    EXPECT_EQ(lines_with_prefix(bench.board.sent_lines(), "Grbl"),
              std::vector<std::string>{"Grbl 1.1h ['$' for help]"});
    EXPECT_EQ(bench.board.snapshot().lost_output_lines, 1u);

    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]"}));
}

INSTANTIATE_TEST_SUITE_P(Resets, SimulatedGrblLostBanner,
                         ::testing::Values(LostBannerCase{"SoftReset", false, ""},
                                           LostBannerCase{"RebootWithNoise", true, "\xFE\xFF"}),
                         [](const ::testing::TestParamInfo<LostBannerCase>& info) {
                             return std::string(info.param.name);
                         });

// The first status report after a banner lost on the link: the reports
// before the banner arrive, the banner arrives, the report after it is
// made (it answers its request) but lost, and the next arrives. One shot:
// the next banner loses nothing.
TEST(SimulatedGrblLink, TheFirstReportAfterABannerIsLostAndNoneBefore) {
    Bench bench;
    bench.board.lose_output_lines("<", 1, "Grbl");
    const std::string before = bench.status();
    EXPECT_TRUE(before.starts_with("<Idle")) << before;
    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]"}));
    bench.client.write("?");
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().status_reports == 2; }));
    const std::string after = bench.status();
    EXPECT_TRUE(after.starts_with("<Idle")) << after;
    EXPECT_EQ(bench.board.report_request_counts(), (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(bench.board.snapshot().lost_output_lines, 1u);

    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]"}));
    const std::string again = bench.status();
    EXPECT_TRUE(again.starts_with("<Idle")) << again;
    EXPECT_EQ(bench.board.snapshot().lost_output_lines, 1u);
}

// A banner garbled on the link after a reset: the board wrote it whole, the
// client gets it with its second byte missing and everything around it, the
// "\r\n"s included, as written. One shot: the next reset's banner is whole.
TEST(SimulatedGrblLink, AGarbledBannerArrivesWithOneByteMissing) {
    Bench bench;
    bench.board.garble_output_line("Grbl", 1);
    bench.client.write_byte(0x18);
    const std::string garbled = "\r\nGbl 1.1h ['$' for help]\r\n";
    EXPECT_EQ(read_raw(bench.client, garbled.size()), garbled);
    EXPECT_EQ(bench.client.command(""), std::vector<std::string>{"ok"}) << "nothing else came";
    EXPECT_EQ(lines_with_prefix(bench.board.sent_lines(), "Grbl"),
              std::vector<std::string>{"Grbl 1.1h ['$' for help]"});
    EXPECT_EQ(bench.board.snapshot().garbled_output_lines, 1u);
    EXPECT_EQ(bench.board.snapshot().lost_output_lines, 0u);

    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]"}));
    EXPECT_EQ(bench.board.snapshot().garbled_output_lines, 1u);
}

// Which line loses which byte: the next one the board writes that begins
// with the prefix and is long enough to have the byte, the latest call
// replacing an earlier one; a line lost whole is not the one garbled.
struct GarbledLinesCase {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> calls;
    std::size_t lost_oks;               // "ok"s lost whole first (lose_output_lines)
    std::vector<std::string> arriving;  // of "$I\n\n\n"'s five lines
};

void PrintTo(const GarbledLinesCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblGarbledLines : public ::testing::TestWithParam<GarbledLinesCase> {};

TEST_P(SimulatedGrblGarbledLines, OnlyTheNextMatchingLineLosesTheByte) {
    const GarbledLinesCase& c = GetParam();
    Bench bench;
    bench.board.lose_output_lines("ok", c.lost_oks);
    for (const auto& [prefix, index] : c.calls) bench.board.garble_output_line(prefix, index);
    bench.client.write("$I\n\n\n");
    const std::vector<std::string> written{kVersionLine, kOptionsLine, "ok", "ok", "ok"};
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.sent_lines().size() == written.size(); }));
    EXPECT_EQ(bench.board.sent_lines(), written) << "the board wrote every line whole";
    std::vector<std::string> lines;
    while (lines.size() < c.arriving.size()) {
        const std::optional<std::string> line = bench.client.read_line();
        ASSERT_TRUE(line.has_value()) << lines.size() << " lines arrived";
        lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.arriving);
    const std::size_t whole = static_cast<std::size_t>(
        std::count_if(c.arriving.begin(), c.arriving.end(), [&](const std::string& line) {
            return std::find(written.begin(), written.end(), line) != written.end();
        }));
    EXPECT_EQ(bench.board.snapshot().garbled_output_lines, c.arriving.size() - whole);
    EXPECT_EQ(bench.board.snapshot().lost_output_lines, c.lost_oks);
    EXPECT_EQ(bench.board.snapshot().rx_fill, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SimulatedGrblGarbledLines,
    ::testing::Values(
        GarbledLinesCase{"FirstByte", {{"[VER", 0}}, 0, {"VER:1.1h.20190825:]", kOptionsLine, "ok", "ok", "ok"}},
        GarbledLinesCase{"LastByte", {{"[OPT", 13}}, 0, {kVersionLine, "[OPT:V,15,128", "ok", "ok", "ok"}},
        GarbledLinesCase{"NextOkOnly", {{"ok", 1}}, 0, {kVersionLine, kOptionsLine, "o", "ok", "ok"}},
        GarbledLinesCase{"AnyLine", {{"", 2}}, 0, {"[VR:1.1h.20190825:]", kOptionsLine, "ok", "ok", "ok"}},
        GarbledLinesCase{"TooShortLinesArriveWhole", {{"ok", 2}}, 0, {kVersionLine, kOptionsLine, "ok", "ok", "ok"}},
        GarbledLinesCase{"Replaced", {{"ok", 0}, {"[OPT", 0}}, 0, {kVersionLine, "OPT:V,15,128]", "ok", "ok", "ok"}},
        GarbledLinesCase{"PrefixAtTheStartOnly", {{"k", 0}}, 0, {kVersionLine, kOptionsLine, "ok", "ok", "ok"}},
        GarbledLinesCase{"NotALostLine", {{"ok", 0}}, 1, {kVersionLine, kOptionsLine, "k", "ok"}}),
    [](const ::testing::TestParamInfo<GarbledLinesCase>& info) { return std::string(info.param.name); });

// A board that restarts on its own just before the client's reset reaches
// it: the reboot (a banner, the position back to 0) comes `lead` before the
// reset arrives, or at once when the lead exceeds the delay; the reset then
// finds the machine standing (no ALARM:3) and prints a second banner. One shot.
struct RebootAheadCase {
    const char* name;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds lead;
};

void PrintTo(const RebootAheadCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblRebootAhead : public ::testing::TestWithParam<RebootAheadCase> {};

TEST_P(SimulatedGrblRebootAhead, TheBoardRestartsBeforeTheResetArrivesWhichFindsItStanding) {
    const RebootAheadCase& c = GetParam();
    SimulatedGrblOptions options = Bench::slow(0.2);
    options.request_delay = c.delay;
    Bench bench(options);
    const std::string banner = "Grbl 1.1h ['$' for help]";
    using std::chrono::steady_clock;
    bench.client.write("G1 X200 F600\n");  // 4 real seconds of motion
    ASSERT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > 1.0; }));

    bench.board.reboot_ahead_of(0x18, c.lead);
    const auto written = steady_clock::now();
    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"", banner})) << "the reboot's";
    const auto rebooted = steady_clock::now();
    EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"", banner})) << "the reset's";
    const auto reset = steady_clock::now();
    EXPECT_GE(rebooted - written, std::max(c.delay - c.lead, 0ms));
    EXPECT_GE(reset - written, c.delay);

    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().resets == 2; }));
    const SimulatedGrblSnapshot snapshot = bench.board.snapshot();
    EXPECT_EQ(snapshot.last_alarm, 0) << "the reset found the machine moving";
    EXPECT_FALSE(snapshot.position_lost);
    EXPECT_EQ(snapshot.state, "Idle");
    expect_near(snapshot.mpos, {0.0, 0.0, 0.0});
    const std::vector<RealtimeArrival> arrivals = bench.board.realtime_arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_GE(arrivals[0].at - written, c.delay);
    EXPECT_TRUE(lines_with_prefix(bench.board.sent_lines(), "ALARM").empty());

    // One shot: the next reset only resets.
    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"", banner}));
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().resets == 3; }));
    EXPECT_EQ(lines_with_prefix(bench.board.sent_lines(), "Grbl").size(), 3u);
    EXPECT_THROW(bench.board.reboot_ahead_of(0x18, -1ms), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Leads, SimulatedGrblRebootAhead,
                         ::testing::Values(RebootAheadCase{"WithinTheDelay", 500ms, 300ms},
                                           RebootAheadCase{"BeyondTheDelay", 200ms, 400ms}),
                         [](const ::testing::TestParamInfo<RebootAheadCase>& info) {
                             return std::string(info.param.name);
                         });

// --- Receive buffer and replies -------------------------------------------------

TEST(SimulatedGrblBuffer, EveryLineGetsOneReplyEmptyLinesIncluded) {
    Bench bench;
    bench.client.write("\r\n\r\n");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    }
    EXPECT_TRUE(bench.client.silent_for(30ms));
    EXPECT_EQ(bench.board.received_lines(), (std::vector<std::string>{"", "", "", ""}));
    EXPECT_TRUE(bench.board.answered_lines().empty());
}

TEST(SimulatedGrblBuffer, LineBytesStayCountedUntilAnsweredAndOneMoreByteOverruns) {
    Bench bench;
    bench.board.set_frozen(true);
    // 127 bytes: 12 lines of 10 bytes and one of 7.
    std::string stream;
    for (int i = 0; i < 12; ++i) {
        stream += "G0 X" + std::to_string(10 + i) + ".00\n";
    }
    stream += "G0 Y12\n";
    ASSERT_EQ(stream.size(), 127u);
    bench.client.write(stream);
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().lines_received == 13; }));
    EXPECT_EQ(bench.board.snapshot().rx_fill, 127u);
    EXPECT_EQ(bench.board.overrun_bytes(), 0u);

    bench.client.write("G");
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.overrun_bytes() == 1; }));
    EXPECT_EQ(bench.board.snapshot().rx_fill, 127u);

    bench.board.set_frozen(false);
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().ok_replies == 13; }));
    EXPECT_EQ(bench.board.snapshot().max_rx_fill, 127u);
}

TEST(SimulatedGrblBuffer, RealtimeBytesAreTakenInsideALineAndNotCounted) {
    Bench bench(Bench::slow());
    bench.client.write("G1 X5?0 F3000\n");  // a status request in the middle of the line
    const auto first = bench.client.read_line();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->front(), '<') << *first;
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    EXPECT_EQ(bench.board.received_lines(), std::vector<std::string>{"G1 X50 F3000"});
    EXPECT_EQ(bench.board.realtime_bytes(), std::vector<std::uint8_t>{'?'});
    for (const std::uint8_t byte : {std::uint8_t{0x91}, std::uint8_t{0x9A}, std::uint8_t{0xC7}}) {
        bench.client.write_byte(byte);
    }
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.realtime_bytes().size() == 4; }));
    EXPECT_EQ(bench.board.snapshot().rx_fill, 0u);
    EXPECT_EQ(bench.board.snapshot().feed_override, 110);
    EXPECT_EQ(bench.board.snapshot().spindle_override, 110);
}

// For every status report it wrote the board tells how many status requests
// it had received by then: a request it left unanswered counts in the next
// report's number.
TEST(SimulatedGrblBuffer, EachReportTellsTheRequestsReceivedWhenItWasMade) {
    Bench bench;
    EXPECT_TRUE(bench.board.report_request_counts().empty());
    bench.status();
    EXPECT_EQ(bench.board.report_request_counts(), std::vector<std::size_t>{1});
    bench.board.set_status_reports(false);
    bench.client.write_byte('?');
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.realtime_bytes().size() == 2; }));
    EXPECT_EQ(bench.board.report_request_counts(), std::vector<std::size_t>{1});
    bench.board.set_status_reports(true);
    bench.status();
    EXPECT_EQ(bench.board.report_request_counts(), (std::vector<std::size_t>{1, 3}));
}

TEST(SimulatedGrblBuffer, OkRunsAheadOfMotionUpToThePlannerDepth) {
    Bench bench(Bench::slow(1.0));
    const std::string moves = one_second_moves(20);
    bench.client.write(moves);
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    }
    EXPECT_TRUE(bench.client.silent_for(100ms));  // line 16 waits for room
    const auto snapshot = bench.board.snapshot();
    EXPECT_EQ(snapshot.planner_blocks, 15u);
    EXPECT_EQ(snapshot.rx_fill, 5u * std::string("G1 X16 F60\n").size());  // lines 16-20 held
    EXPECT_EQ(snapshot.completed_moves, 0u);
    EXPECT_EQ(snapshot.state, "Run");
}

TEST(SimulatedGrblBuffer, SyncCommandWaitsForTheMachineToStop) {
    Bench bench(Bench::slow(1.0));
    bench.client.write("G1 X10 F3000\nM3 S1000\n");  // 0.2 s of motion, then the spindle
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    EXPECT_EQ(bench.board.state(), "Run");
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    EXPECT_EQ(bench.board.snapshot().completed_moves, 1u);
    expect_near(bench.board.snapshot().mpos, {10, 0, 0});
    EXPECT_EQ(bench.board.snapshot().spindle, 3);
    const std::string report = bench.status();
    EXPECT_EQ(report.rfind("<Idle|", 0), 0u) << report;
    EXPECT_NE(report.find("|FS:0,1000"), std::string::npos) << report;
}

// --- G-code and system command replies ---------------------------------------

struct ReplyCase {
    const char* line;
    const char* reply;
};

TEST(SimulatedGrblReplies, CommandsAreAnsweredAsGrblDoes) {
    const ReplyCase cases[] = {
        {"G1 X10", "error:22"},              // no feed rate yet
        {"G5 X1", "error:20"},               // unsupported G code
        {"G0 G1 X1", "error:21"},            // two motion words
        {"X1 X2", "error:25"},               // repeated word
        {"G1 X1 F-5", "error:4"},            // negative feed
        {"G1.5 X1", "error:23"},             // not an integer code
        {"1 X2", "error:1"},                 // no command letter
        {"G0 X1.2.3", "error:1"},            // ".3" is no word
        {"GX1", "error:2"},                  // no number
        {"G10 L2 X1", "error:28"},           // no P
        {"G10 L20 P7 X1", "error:29"},       // no such coordinate system
        {"G53 G2 X1 I1 F100", "error:30"},   // G53 needs G0/G1
        {"G80 X1", "error:31"},              // axis words without motion
        {"G1 X1 I5 F100", "error:36"},       // I unused
        {"G2 X10 F100", "error:35"},         // arc without offsets
        {"G2 Z10 I5 F100", "error:32"},      // arc without in-plane axis
        {"G2 X10 Y0 R2 F100", "error:34"},   // radius too small
        {"G38.2 F100", "error:26"},          // probe without axes
        {"G92", "error:26"},
        {"T300", "error:38"},
        {"A5", "error:20"},
        {"G0 X1 ; comment (ignored)", "ok"},
        {"g0 (lower case) y1", "ok"},
        {"G0 X0 Y0", "ok"},
        {"G2 X10 Y0 I5 F1000", "ok"},        // half circle around (5, 0)
        {"G3 X0 Y0 R-5", "ok"},
        {"G4 P0", "ok"},                     // waits until the arcs are done
        {"$J=G91 X1", "error:22"},           // jog without feed
        {"$J=G1 X1 F100", "error:16"},       // jog with a motion word
        {"$999=1", "error:3"},
        {"$0=2", "error:6"},
        {"$110=-1", "error:4"},
        {"$20=1", "ok"},                     // homing is enabled
        {"$20=0", "ok"},
        {"$110=abc", "error:2"},
        {"$Z", "error:3"},
        {"$N0=G20", "ok"},
        {"$N0=", "ok"},
        {"$RST=X", "error:3"},
        {"G1 X1 Y2 Z3 F300 G4 P0.1", "ok"},
        {"M62", "error:20"},
        {"G0 X1234567890123456789012345678901234567890123456789012345678901234567890123456789", "error:11"},
    };
    Bench bench;
    for (const auto& c : cases) {
        EXPECT_EQ(bench.client.command(c.line), std::vector<std::string>{c.reply}) << c.line;
    }
    EXPECT_EQ(bench.board.overrun_bytes(), 0u);
}

TEST(SimulatedGrblReplies, SystemCommandsNeedAnIdleMachineAndGcodeIsLockedInAlarmAndJog) {
    Bench bench(Bench::slow(1.0));
    bench.client.write("G1 X20 F3000\n");  // 0.4 s
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    for (const char* line : {"$H", "$#", "$I", "$1=25", "$C", "$$", "$KNIFE_RELEASE", "$RCP*"}) {
        EXPECT_EQ(bench.client.command(line), std::vector<std::string>{"error:8"}) << line;
    }
    EXPECT_EQ(bench.client.command("$G").back(), "ok");
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));

    bench.client.write("$J=G91 X2 F600\n");  // 0.2 s of jogging
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    EXPECT_EQ(bench.client.command("G0 X1"), std::vector<std::string>{"error:9"});
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));

    bench.board.raise_alarm(9);
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ALARM:9"));
    EXPECT_EQ(bench.client.command("G0 X1"), std::vector<std::string>{"error:9"});
    EXPECT_EQ(bench.client.command("$#").back(), "ok");  // allowed in Alarm
    EXPECT_EQ(bench.client.command("$J=G91 X1 F100"), std::vector<std::string>{"error:8"});
    EXPECT_EQ(bench.client.command("$X"), (std::vector<std::string>{"[MSG:Caution: Unlocked]", "ok"}));
    EXPECT_EQ(bench.client.command("$X"), std::vector<std::string>{"ok"});
    EXPECT_EQ(bench.client.command("G0 X1"), std::vector<std::string>{"ok"});
}

// A "$H" written behind moves waits in the receive buffer while the moves
// ahead of it wait for room in the planner; GRBL reads it once the last of
// them is planned, with the machine still moving, and refuses it.
TEST(SimulatedGrblReplies, AHomingLineBehindMovesWaitsInTheReceiveBufferAndIsRefusedWhenReached) {
    SimulatedGrblOptions options = Bench::slow(0.1);
    options.planner_blocks = 2;
    Bench bench(options);
    bench.client.write(one_second_moves(4) + "$H\n");
    ASSERT_TRUE(bench.board.wait_for_line("$H"));
    ASSERT_TRUE(bench.board.wait_for_state("Run"));
    const std::vector<AnsweredLine> early = bench.board.answered_lines();
    EXPECT_TRUE(std::none_of(early.begin(), early.end(), [](const AnsweredLine& l) { return l.text == "$H"; }))
        << "held behind the moves";
    EXPECT_GE(bench.board.snapshot().rx_fill, 3u);
    std::vector<std::string> replies;
    while (replies.size() < 5) {
        const std::optional<std::string> line = bench.client.read_line();
        ASSERT_TRUE(line.has_value());
        if (line->front() != '<') replies.push_back(*line);
    }
    // Refused (error:8) as the machine was not Idle: no homing began.
    EXPECT_EQ(replies, (std::vector<std::string>{"ok", "ok", "ok", "ok", "error:8"}));
    EXPECT_EQ(bench.board.snapshot().last_alarm, 0);
}

// GRBL answers a dwell, a program end and a spindle or coolant change only
// once the moves before them have run. A "$H" behind such a line is read with
// the machine standing, and homes: no answer and no status report until the
// cycle has ended (its one report says Home), then "ok".
class SimulatedGrblHomingBehind : public ::testing::TestWithParam<const char*> {};

TEST_P(SimulatedGrblHomingBehind, ALineThatWaitsForTheMovesHomesOnceTheyHaveRun) {
    SimulatedGrblOptions options = Bench::slow(0.1);
    options.homing_seconds = 20.0;
    Bench bench(options);
    bench.client.write("M3 S1000\nM8\n" + one_second_moves(2) + GetParam() + "\n$H\n");
    ASSERT_TRUE(bench.board.wait_for_line("$H"));
    std::vector<std::string> replies;
    while (replies.size() < 5) {
        const std::optional<std::string> line = bench.client.read_line();
        ASSERT_TRUE(line.has_value());
        replies.push_back(*line);
    }
    EXPECT_EQ(replies, (std::vector<std::string>(5, "ok")));
    EXPECT_EQ(bench.board.snapshot().completed_moves, 2u) << "answered once the moves had run";
    ASSERT_TRUE(bench.board.wait_for_state("Home"));
    const std::size_t reports = bench.board.snapshot().status_reports;
    bench.client.write("?");
    bench.client.write("?");
    const std::optional<std::string> report = bench.client.read_line();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->starts_with("<Home|")) << *report << ": the requests are answered once homing has ended";
    EXPECT_EQ(bench.board.snapshot().status_reports, reports + 1) << "one report for both requests";
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    EXPECT_EQ(bench.board.state(), "Idle");
    EXPECT_EQ(bench.board.snapshot().last_alarm, 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, SimulatedGrblHomingBehind, ::testing::Values("G4 P0", "M5", "M9", "M2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string line = info.param;
                             if (line == "G4 P0") return std::string("Dwell");
                             if (line == "M5") return std::string("SpindleStop");
                             return line == "M9" ? std::string("CoolantOff") : std::string("ProgramEnd");
                         });

TEST(SimulatedGrblReplies, BuildInfoSettingsAndHelp) {
    Bench bench;
    EXPECT_EQ(bench.client.command("$I"),
              (std::vector<std::string>{"[VER:1.1h.20190825:]", "[OPT:V,15,128]", "ok"}));
    EXPECT_EQ(bench.client.command("$"),
              (std::vector<std::string>{"[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]",
                                        "ok"}));
    EXPECT_EQ(bench.client.command("$110=4000.5").back(), "ok");
    EXPECT_EQ(bench.client.command("$32=7").back(), "ok");  // a boolean stores 1
    const auto settings = bench.client.command("$$");
    ASSERT_EQ(settings.size(), 35u);
    EXPECT_EQ(settings.front(), "$0=10");
    EXPECT_EQ(settings.back(), "ok");
    EXPECT_NE(std::find(settings.begin(), settings.end(), "$110=4000.500"), settings.end());
    EXPECT_NE(std::find(settings.begin(), settings.end(), "$32=1"), settings.end());
    EXPECT_NE(std::find(settings.begin(), settings.end(), "$11=0.010"), settings.end());
    EXPECT_EQ(bench.board.setting(110), "4000.500");
    for (const auto& line : settings) {
        if (line != "ok") {
            EXPECT_TRUE(std::regex_match(line, std::regex("\\$[0-9]+=[0-9.]+"))) << line;
        }
    }
}

TEST(SimulatedGrblReplies, StartupLinesRunAfterAReset) {
    Bench bench;
    EXPECT_EQ(bench.client.command("$N0=G20").back(), "ok");
    EXPECT_EQ(bench.client.command("$N"), (std::vector<std::string>{"$N0=G20", "$N1=", "ok"}));
    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until(">"),
              (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]", ">G20:ok"}));
    EXPECT_TRUE(bench.board.snapshot().inches);
}

// A restore answers "ok", then the board resets itself as GRBL does, so
// that everything runs on the restored values.
TEST(SimulatedGrblReplies, ARestoreOfTheSettingsIsFollowedByAReset) {
    Bench bench;
    EXPECT_EQ(bench.client.command("$120=1000").back(), "ok");
    bench.client.write("$RST=$\n");
    EXPECT_EQ(bench.client.read_until("Grbl"),
              (std::vector<std::string>{"[MSG:Restoring defaults]", "ok", "", "Grbl 1.1h ['$' for help]"}));
    EXPECT_EQ(bench.board.setting(120), "200.000");
    EXPECT_EQ(bench.board.snapshot().resets, 1u);
    EXPECT_EQ(bench.board.snapshot().last_alarm, 0);
}

// GRBL drops every '/' of a line and reads a setting's number as any other
// number: a sign, a point and only its first eight digits count, and the
// result is cut to a whole number.
TEST(SimulatedGrblReplies, SettingLinesAreReadAsGrblReadsThem) {
    struct Case {
        std::string line;
        int written;  // the setting that takes the value
        std::string value;
    };
    const Case cases[] = {
        {"$1/20=5", 120, "5.000"},          {"$120.0=6", 120, "6.000"},
        {"$+120=7", 120, "7.000"},          {"$120.9=8", 120, "8.000"},
        {"$0000000120=9", 100, "9.000"},    {"$00000001.5=4", 1, "4"},
        {"$110=123456789", 110, "123456780.000"}, {"$111=000000001234", 111, "0.000"},
    };
    for (const Case& c : cases) {
        Bench bench;
        const std::string before_120 = bench.board.setting(120);
        EXPECT_EQ(bench.client.command(c.line), std::vector<std::string>{"ok"}) << c.line;
        EXPECT_EQ(bench.board.setting(c.written), c.value) << c.line;
        if (c.written != 120) {
            EXPECT_EQ(bench.board.setting(120), before_120) << c.line;
        }
    }
    Bench bench;
    for (const char* line : {"$256=1", "$255.5=1", "$-1=1", "$120=5x", "$120=5=6"}) {
        EXPECT_EQ(bench.client.command(line), std::vector<std::string>{"error:3"}) << line;
    }
    for (const char* line : {"$+=1", "$120=.", "$120=+"}) {
        EXPECT_EQ(bench.client.command(line), std::vector<std::string>{"error:2"}) << line;
    }
    EXPECT_EQ(bench.client.command("$120=1000").back(), "ok");
    bench.client.write("$RST=/$\n");
    EXPECT_EQ(bench.client.read_until("Grbl"),
              (std::vector<std::string>{"[MSG:Restoring defaults]", "ok", "", "Grbl 1.1h ['$' for help]"}));
    EXPECT_EQ(bench.board.setting(120), "200.000");
}

// --- Status reports -------------------------------------------------------------

TEST(SimulatedGrblStatus, VendorAndStockReportsDifferOnlyByTheToolChangeField) {
    for (const auto firmware : {GrblFirmware::Vendor, GrblFirmware::StockGrbl11h}) {
        SimulatedGrblOptions options = Bench::fast();
        options.firmware = firmware;
        Bench bench(options);
        const std::string expected = firmware == GrblFirmware::Vendor
                                         ? "<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000|Ov:100,100,100|TC:0>"
                                         : "<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000|Ov:100,100,100>";
        EXPECT_EQ(bench.status(), expected);
    }
}

TEST(SimulatedGrblStatus, OffsetAndOverrideFieldsRefreshPeriodicallyAndAfterChanges) {
    Bench bench;
    std::vector<std::string> reports;
    for (int i = 0; i < 11; ++i) {
        reports.push_back(bench.status());
    }
    EXPECT_TRUE(has_field(reports[0], "WCO") && has_field(reports[0], "Ov"));
    for (int i = 1; i < 10; ++i) {
        EXPECT_FALSE(has_field(reports[i], "WCO") || has_field(reports[i], "Ov")) << reports[i];
    }
    EXPECT_TRUE(has_field(reports[10], "WCO") && has_field(reports[10], "Ov"));

    EXPECT_EQ(bench.client.command("G10 L20 P1 X5"), std::vector<std::string>{"ok"});
    const std::string after_offset = bench.status();
    EXPECT_EQ(field(after_offset, "WCO"), (Vec3{-5, 0, 0})) << after_offset;
    bench.client.write_byte(0x92);
    const std::string after_override = bench.status();
    EXPECT_NE(after_override.find("|Ov:90,100,100"), std::string::npos) << after_override;
}

TEST(SimulatedGrblStatus, ReportMaskChoosesWorkPositionBufferStateAndInches) {
    Bench bench;
    EXPECT_EQ(bench.client.command("G10 L2 P1 X1 Y2 Z3").back(), "ok");
    EXPECT_EQ(bench.client.command("G0 X4 Y4 Z4").back(), "ok");
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    EXPECT_EQ(bench.client.command("$10=2").back(), "ok");
    const std::string work = bench.status();
    EXPECT_EQ(field(work, "WPos"), (Vec3{4, 4, 4})) << work;
    EXPECT_NE(work.find("|Bf:15,128|"), std::string::npos) << work;
    EXPECT_EQ(bench.client.command("$10=1").back(), "ok");
    EXPECT_EQ(bench.client.command("$13=1").back(), "ok");
    const std::string inches = bench.status();
    EXPECT_NE(inches.find("MPos:0.1969,0.2362,0.2756"), std::string::npos) << inches;
    EXPECT_NE(inches.find("WCO:0.0394,0.0787,0.1181"), std::string::npos) << inches;
}

TEST(SimulatedGrblStatus, StatusRequestsCanBeSilenced) {
    Bench bench;
    bench.board.set_status_reports(false);
    bench.client.write_byte('?');
    EXPECT_TRUE(bench.client.silent_for(50ms));
    bench.board.set_status_reports(true);
    EXPECT_EQ(bench.status().rfind("<Idle|", 0), 0u);
}

// --- Motion, hold, jog, reset --------------------------------------------------

TEST(SimulatedGrblMotion, RunAndIdleAlternateAndPositionsFollowUnitsAndOffsets) {
    Bench bench(Bench::slow(0.5));
    bench.client.write("G21 G90 G1 X30 F9000\n");  // capped by $110: 0.36 s machine, 180 ms real
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    const std::string running = bench.status();
    EXPECT_EQ(running.rfind("<Run|", 0), 0u) << running;
    EXPECT_NE(running.find("|FS:5000,0"), std::string::npos) << running;
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    expect_near(bench.mpos(), {30, 0, 0});

    EXPECT_EQ(bench.client.command("G20 G0 Y1"), std::vector<std::string>{"ok"});
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    expect_near(bench.board.snapshot().mpos, {30, 25.4, 0});
    EXPECT_EQ(bench.client.command("G21 G92 X0 Y0"), std::vector<std::string>{"ok"});
    EXPECT_EQ(bench.client.command("G91 G0 X-10"), std::vector<std::string>{"ok"});
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    const auto snapshot = bench.board.snapshot();
    expect_near(snapshot.mpos, {20, 25.4, 0});
    expect_near(snapshot.wpos, {-10, 0, 0});
    expect_near(snapshot.g92, {30, 25.4, 0});
    const auto parameters = bench.client.command("$#");
    EXPECT_NE(std::find(parameters.begin(), parameters.end(), "[G92:30.000,25.400,0.000]"), parameters.end());
    EXPECT_EQ(bench.client.command("$G").front(), "[GC:G0 G54 G17 G21 G91 G94 M5 M9 T0 F9000 S0]");
    EXPECT_EQ(bench.client.command("G92.1"), std::vector<std::string>{"ok"});
    expect_near(bench.board.snapshot().wpos, {20, 25.4, 0});
}

// The feed of a status report ("FS:<feed>,<speed>").
double reported_feed(const std::string& report) {
    const std::size_t at = report.find("|FS:");
    return at == std::string::npos ? NAN : std::stod(report.substr(at + 4));
}

// GRBL slows the machine down along its moves: Hold:1 with the position
// going on and the feed falling, then Hold:0 where it stands; '~' resumes
// from there.
TEST(SimulatedGrblMotion, FeedHoldDeceleratesAlongTheMoveAndCycleStartResumesIt) {
    SimulatedGrblOptions options = Bench::slow(0.1);
    options.hold_decel_seconds = 8.0;  // 0.8 s real; from 50 mm/s: 200 mm
    Bench bench(options);
    bench.client.write("G1 X300 F3000\n");  // 6 s machine, 0.6 s real
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > 5; }));
    bench.client.write_byte('!');
    ASSERT_TRUE(bench.board.wait_for_state("Hold:1", 1s));
    const double at_hold = bench.board.snapshot().mpos[0];
    const std::string slowing = bench.status();
    ASSERT_EQ(slowing.rfind("<Hold:1|", 0), 0u) << slowing;
    EXPECT_GT(reported_feed(slowing), 0.0) << slowing;
    EXPECT_LE(reported_feed(slowing), 3000.0) << slowing;
    // A cycle start is not taken before the hold is complete.
    bench.client.write_byte('~');
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > at_hold + 5; }));
    const std::string later = bench.status();
    ASSERT_EQ(later.rfind("<Hold:1|", 0), 0u) << later;
    EXPECT_LT(reported_feed(later), reported_feed(slowing)) << later;
    ASSERT_TRUE(bench.board.wait_for_state("Hold:0", 5s));
    const double held = bench.board.snapshot().mpos[0];
    // Half the distance full speed covers in the deceleration's time, at most.
    EXPECT_GT(held, at_hold + 5);
    EXPECT_LE(held, at_hold + 200 + 1e-6);
    bench.client.write("G0 X0\n");  // read only once the hold is resumed
    EXPECT_EQ(bench.board.snapshot().mpos[0], held);
    EXPECT_TRUE(bench.status().find("|FS:0,0") != std::string::npos);
    EXPECT_EQ(bench.board.snapshot().ok_replies, 1u);
    bench.client.write_byte('~');
    ASSERT_TRUE(bench.board.wait_for_state("Run", 1s));
    // On along the first move from where the hold left it, to its end.
    const std::string resumed = bench.status();
    EXPECT_GE(field(resumed, "MPos").value_or(Vec3{})[0], held - 1e-3) << resumed;
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    ASSERT_TRUE(bench.board.wait_for_state("Idle", 5s));
    expect_near(bench.board.snapshot().mpos, {0, 0, 0});
    EXPECT_EQ(bench.board.snapshot().completed_moves, 2u);
}

// A deceleration given in real seconds takes them whatever the time scale;
// a planner that runs dry ends it early.
TEST(SimulatedGrblMotion, AHoldDeceleratesForItsRealTimeUnlessTheMovesRunOut) {
    SimulatedGrblOptions options = Bench::slow(0.01);
    options.hold_decel_real_seconds = 0.6;
    Bench bench(options);
    bench.client.write("G1 X300 F60\n");  // 300 s machine, 3 s real
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > 1; }));
    const auto held_at = std::chrono::steady_clock::now();
    bench.client.write_byte('!');
    ASSERT_TRUE(bench.board.wait_for_state("Hold:1", 1s));
    ASSERT_TRUE(bench.board.wait_for_state("Hold:0", 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - held_at, 600ms);
    EXPECT_LT(bench.board.snapshot().mpos[0], 300.0);

    options.hold_decel_real_seconds = 60.0;
    Bench short_moves(options);
    short_moves.client.write("G1 X2 F60\n");  // 2 s machine, 20 ms real
    EXPECT_EQ(short_moves.client.read_line(), std::optional<std::string>("ok"));
    short_moves.client.write_byte('!');
    ASSERT_TRUE(short_moves.board.wait_for_state("Hold:0", 5s)) << short_moves.board.state();
    EXPECT_EQ(short_moves.board.snapshot().mpos[0], 2.0);
}

// A move of 200 mm at F600, under way, then a feed hold.
void hold_a_long_move(Bench& bench) {
    bench.client.write("G1 X200 F600\n");
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > 1; }));
    bench.client.write_byte('!');
}

// A stuck hold: Hold:1 for ever, the machine standing with no feed; a cycle
// start does nothing and only a reset ends it, in motion as GRBL sees it.
TEST(SimulatedGrblMotion, AStuckHoldStaysInHoldOneWithoutProgressUntilAReset) {
    SimulatedGrblOptions options = Bench::slow(0.5);
    options.hold_never_completes = true;
    Bench bench(options);
    ASSERT_NO_FATAL_FAILURE(hold_a_long_move(bench));
    const std::string first = bench.status();
    EXPECT_EQ(first.rfind("<Hold:1|", 0), 0u) << first;
    EXPECT_TRUE(first.find("|FS:0,0") != std::string::npos) << first;
    bench.client.write_byte('~');
    // Long enough for a move of 10 mm/s machine (20 mm/s real) to show.
    EXPECT_FALSE(bench.board.wait_until([&] { return bench.board.state() != "Hold:1"; }, 200ms));
    const std::string second = bench.status();
    EXPECT_EQ(field(second, "MPos"), field(first, "MPos")) << first << second;
    EXPECT_EQ(second.rfind("<Hold:1|", 0), 0u) << second;
    // The hold never completes: lines are read and planned as in any Hold:1.
    EXPECT_EQ(bench.client.command("G1 X0"), std::vector<std::string>{"ok"});
    EXPECT_EQ(bench.board.snapshot().planner_blocks, 2u);
    bench.client.write_byte(0x18);
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().resets == 1; }));
    EXPECT_EQ(bench.board.snapshot().last_alarm, 3);
    EXPECT_TRUE(bench.board.snapshot().position_lost);
}

// A hold lost on the way (a dropped byte, a firmware that ignores it): the
// machine runs on; the hold sent again is taken as any other.
TEST(SimulatedGrblMotion, ALostFeedHoldLeavesTheMachineRunningUntilTheNextOne) {
    SimulatedGrblOptions options = Bench::slow(0.5);
    options.lost_feed_holds = 1;
    Bench bench(options);
    ASSERT_NO_FATAL_FAILURE(hold_a_long_move(bench));
    const std::string first = bench.status();
    EXPECT_EQ(first.rfind("<Run|", 0), 0u) << first;
    const double x = bench.board.snapshot().mpos[0];
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > x + 1; }));
    bench.client.write_byte('!');
    EXPECT_EQ(bench.status().rfind("<Hold:", 0), 0u);
    ASSERT_TRUE(bench.board.wait_for_state("Hold:0"));
}

// The feed of a status report's FS field.
int feed_of(const std::string& report) {
    const std::regex pattern("[<|]FS:([0-9]+),");
    std::smatch match;
    return std::regex_search(report, match, pattern) ? std::stoi(match[1]) : -1;
}

TEST(SimulatedGrblMotion, JogRunsInJogStateAndJogCancelStopsIt) {
    Bench bench(Bench::slow(0.5));
    bench.client.write("$J=G91 X50 F3000\n");  // 1 s machine
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    const std::string jogging = bench.status();
    EXPECT_EQ(jogging.rfind("<Jog|", 0), 0u) << jogging;
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > 2; }));
    bench.client.write_byte(0x85);
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    const double stopped = bench.board.snapshot().mpos[0];
    EXPECT_GT(stopped, 2);
    EXPECT_LT(stopped, 50);
    EXPECT_EQ(bench.board.snapshot().planner_blocks, 0u);
    // The parser continues from where the machine stopped, and modes are untouched.
    EXPECT_EQ(bench.client.command("$J=G91 X1 F6000"), std::vector<std::string>{"ok"});
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    EXPECT_NEAR(bench.board.snapshot().mpos[0], stopped + 1, 1e-6);
    EXPECT_FALSE(bench.board.snapshot().relative);
    EXPECT_EQ(bench.board.realtime_bytes().back(), 0x85);
}

// A hold or a jog cancel during a jog: GRBL slows the jog down as a held
// move, reporting Jog with its feed falling, then drops the rest of it and
// is Idle. A hold lost on the way leaves the jog at its full feed.
TEST(SimulatedGrblMotion, AHeldJogSlowsDownInJogWithItsFeedFallingThenEndsIdle) {
    for (const std::uint8_t stop : {std::uint8_t{'!'}, std::uint8_t{0x85}}) {
        SCOPED_TRACE(static_cast<int>(stop));
        SimulatedGrblOptions options = Bench::slow(1.0);
        options.hold_decel_real_seconds = 0.6;
        options.lost_feed_holds = 1;
        Bench bench(options);
        bench.client.write("$J=G91 X100 F3000\n");  // 2 s
        EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
        ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > 2; }));
        if (stop == '!') {
            bench.client.write_byte('!');  // lost
            const std::string running = bench.status();
            EXPECT_EQ(running.rfind("<Jog|", 0), 0u) << running;
            EXPECT_EQ(feed_of(running), 3000) << running;
        }
        bench.client.write_byte(stop);
        const std::string first = bench.status();
        const double x = bench.board.snapshot().mpos[0];
        ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > x + 1; }));
        const std::string second = bench.status();
        EXPECT_EQ(first.rfind("<Jog|", 0), 0u) << first;
        EXPECT_EQ(second.rfind("<Jog|", 0), 0u) << second;
        EXPECT_LT(feed_of(second), feed_of(first)) << first << " " << second;
        ASSERT_TRUE(bench.board.wait_for_state("Idle"));
        const SimulatedGrblSnapshot after = bench.board.snapshot();
        EXPECT_LT(after.mpos[0], 60.0) << "the rest of the jog was dropped";
        EXPECT_EQ(after.planner_blocks, 0u);
        EXPECT_EQ(feed_of(bench.status()), 0);
    }
}

TEST(SimulatedGrblMotion, SoftResetDropsBufferedLinesAndAlarmsWhenMoving) {
    Bench bench(Bench::slow(1.0));
    const std::string moves = one_second_moves(18);
    bench.client.write(moves);
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().ok_replies == 15; }));
    bench.client.write_byte(0x18);
    const auto lines = bench.client.read_until("[MSG:");
    EXPECT_EQ(lines_with_prefix(lines, "ok").size(), 15u);
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"ALARM:3", "", "Grbl 1.1h ['$' for help]", "[MSG:'$H'|'$X' to unlock]"}));
    const auto snapshot = bench.board.snapshot();
    EXPECT_EQ(snapshot.rx_fill, 0u);
    EXPECT_EQ(snapshot.planner_blocks, 0u);
    EXPECT_EQ(snapshot.ok_replies, 15u);
    EXPECT_EQ(snapshot.state, "Alarm");
    EXPECT_EQ(snapshot.resets, 1u);

    // A reset while idle: banner only, and modal state back to defaults.
    EXPECT_EQ(bench.client.command("$X").back(), "ok");
    EXPECT_EQ(bench.client.command("G20 G91").back(), "ok");
    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]"}));
    EXPECT_TRUE(bench.client.silent_for(30ms));
    EXPECT_FALSE(bench.board.snapshot().inches || bench.board.snapshot().relative);
}

// What a soft reset costs depends on whether the machine still moves: in
// motion (Run, Jog, Home, the deceleration of Hold:1) GRBL raises an alarm
// and the position is lost; standing (Idle, Hold:0) it keeps the position.
struct ResetCase {
    const char* name;
    std::string setup;  // written before the reset (empty: none)
    bool hold;          // a feed hold before the reset
    std::string state_before;  // the state the reset comes in
    int alarm;                 // alarm the reset raises, 0 none
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(SimulatedGrblReset, KeepsThePositionOnlyWhenTheMachineStands) {
    const ResetCase& c = GetParam();
    SimulatedGrblOptions options = Bench::slow(0.5);
    options.hold_decel_seconds = c.state_before == "Hold:1" ? 100.0 : 0.05;
    options.homing_seconds = 100.0;
    Bench bench(options);
    if (!c.setup.empty()) {
        bench.client.write(c.setup + "\n");
        ASSERT_TRUE(bench.board.wait_until(
            [&] { return bench.board.snapshot().mpos[0] > 1 || bench.board.state() == "Home"; }));
    }
    if (c.hold) bench.client.write_byte('!');
    ASSERT_TRUE(bench.board.wait_for_state(c.state_before)) << bench.board.state();
    const Vec3 before = bench.board.snapshot().mpos;
    bench.client.write_byte(0x18);
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().resets == 1; }));
    const auto lines = bench.client.read_until("Grbl");
    const SimulatedGrblSnapshot after = bench.board.snapshot();
    EXPECT_EQ(after.last_alarm, c.alarm);
    EXPECT_EQ(after.position_lost, c.alarm != 0);
    EXPECT_EQ(after.state, c.alarm != 0 ? "Alarm" : "Idle");
    if (c.alarm != 0) {
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], "ALARM:" + std::to_string(c.alarm));
    } else {
        // The move's own "ok" may come first; then the banner alone.
        EXPECT_TRUE(lines_with_prefix(lines, "ALARM").empty());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                  (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]"}));
        expect_near(after.mpos, before, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, SimulatedGrblReset,
    ::testing::Values(ResetCase{"Run", "G1 X100 F600", false, "Run", 3},
                      ResetCase{"Decelerating", "G1 X100 F600", true, "Hold:1", 3},
                      ResetCase{"HeldInMotion", "G1 X100 F600", true, "Hold:0", 0},
                      ResetCase{"Jog", "$J=G91 X100 F600", false, "Jog", 3},
                      ResetCase{"HeldJog", "$J=G91 X100 F600", true, "Idle", 0},
                      ResetCase{"Homing", "$H", false, "Home", 6},
                      ResetCase{"HomingIgnoresTheHold", "$H", true, "Home", 6},
                      ResetCase{"Idle", "", false, "Idle", 0},
                      ResetCase{"HeldWithNothingPlanned", "", true, "Hold:0", 0}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

TEST(SimulatedGrblMotion, HoldWithNothingPlannedStandsUntilCycleStart) {
    Bench bench;
    bench.client.write_byte('!');
    ASSERT_TRUE(bench.board.wait_for_state("Hold:0"));
    // The hold is complete at once: a line is read only once it is resumed.
    bench.client.write("G0 X5\n");
    EXPECT_EQ(bench.status().rfind("<Hold:0|", 0), 0u);
    EXPECT_EQ(bench.board.snapshot().ok_replies, 0u);
    bench.client.write_byte('~');
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().completed_moves == 1; }));
    EXPECT_EQ(bench.board.state(), "Idle");

    // A board told otherwise stays Idle.
    SimulatedGrblOptions options = Bench::fast();
    options.hold_when_idle = false;
    Bench idle(options);
    idle.client.write_byte('!');
    EXPECT_TRUE(idle.board.wait_until([&] { return idle.board.realtime_bytes().size() == 1; }));
    EXPECT_EQ(idle.status().rfind("<Idle|", 0), 0u);
}

TEST(SimulatedGrblAlarms, HomingFindsTheLostPositionAgain) {
    SimulatedGrblOptions options = Bench::slow(0.5);
    options.homing_seconds = 0.2;
    Bench bench(options);
    bench.client.write("G1 X100 F600\n");
    ASSERT_TRUE(bench.board.wait_for_state("Run"));
    bench.client.write_byte(0x18);
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().position_lost; }));
    EXPECT_EQ(bench.client.read_until("[MSG:").back(), "[MSG:'$H'|'$X' to unlock]");
    EXPECT_EQ(bench.client.command("$X").back(), "ok");
    EXPECT_TRUE(bench.board.snapshot().position_lost) << "an unlock does not find the position";
    EXPECT_EQ(bench.client.command("$H").back(), "ok");
    EXPECT_FALSE(bench.board.snapshot().position_lost);
}

// GRBL's program pause holds the machine inside the M0 line: the "ok" comes
// with the cycle start that resumes it, and the lines behind it wait
// unparsed in the receive buffer meanwhile, counted there with the M0's own
// bytes.
TEST(SimulatedGrblMotion, ProgramPauseIsAnsweredOnlyOnceACycleStartResumesIt) {
    Bench bench;
    bench.client.write("M0\nG0 X5\n");
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().rx_fill == 3 + 6; }));
    EXPECT_EQ(bench.status().rfind("<Hold:0|", 0), 0u) << "status requests are answered in the pause";
    SimulatedGrblSnapshot paused = bench.board.snapshot();
    EXPECT_EQ(paused.ok_replies, 0u);
    EXPECT_EQ(paused.planner_blocks, 0u) << "the line behind the pause was parsed";
    EXPECT_EQ(paused.rx_fill, 3u + 6u);
    bench.client.write_byte('~');
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().completed_moves == 1; }));
    EXPECT_EQ(bench.board.state(), "Idle");
    EXPECT_EQ(bench.board.executed_lines(), (std::vector<std::string>{"M0", "G0 X5"}));
    EXPECT_EQ(bench.board.snapshot().rx_fill, 0u);

    // M1, the optional stop, is ignored as GRBL 1.1 ignores it.
    EXPECT_EQ(bench.client.command("M1"), std::vector<std::string>{"ok"});
    EXPECT_EQ(bench.board.state(), "Idle");
}

// A reset or a reboot in the pause drops the M0 unanswered, as it drops any
// line in the receive buffer: the banner comes, and no "ok".
struct PauseEnd {
    const char* name;
    std::function<void(Bench&)> end;
};

void PrintTo(const PauseEnd& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblProgramPauseEnd : public ::testing::TestWithParam<PauseEnd> {};

TEST_P(SimulatedGrblProgramPauseEnd, DropsTheProgramPauseUnanswered) {
    Bench bench;
    bench.client.write("M0\nG0 X5\n");
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().rx_fill == 3 + 6; }));
    GetParam().end(bench);
    EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]"}));
    EXPECT_EQ(bench.board.state(), "Idle");
    bench.client.write_byte('~');
    EXPECT_EQ(bench.status().rfind("<Idle|", 0), 0u);
    const SimulatedGrblSnapshot after = bench.board.snapshot();
    EXPECT_EQ(after.ok_replies, 0u);
    EXPECT_EQ(after.error_replies, 0u);
    EXPECT_EQ(after.rx_fill, 0u);
    EXPECT_EQ(after.planner_blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SimulatedGrblProgramPauseEnd,
    ::testing::Values(PauseEnd{"SoftReset", [](Bench& bench) { bench.client.write_byte(0x18); }},
                      PauseEnd{"Reboot", [](Bench& bench) { bench.board.reboot(); }}),
    [](const ::testing::TestParamInfo<PauseEnd>& info) { return std::string(info.param.name); });

// A complete feed hold stands in GRBL's suspend loop as a program pause
// does: a line written in Hold:0 reaches the receive buffer, but it is
// neither read nor answered (status requests are) until the cycle start
// that resumes the hold; a reset drops it unanswered. The hold has stopped
// a move, or was taken with nothing planned.
struct HeldLineCase {
    const char* name;
    std::string move;  // under way when the hold comes; empty: nothing planned
    std::string line;  // written once the hold is complete
    bool resume;       // '~' ends the hold, else a soft reset
    double end_x;      // machine X once resumed
};

void PrintTo(const HeldLineCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblHeldLine : public ::testing::TestWithParam<HeldLineCase> {};

TEST_P(SimulatedGrblHeldLine, IsReadOnlyOnceTheHoldIsResumed) {
    const HeldLineCase& c = GetParam();
    Bench bench(Bench::slow(0.2));
    if (!c.move.empty()) {
        bench.client.write(c.move + "\n");
        EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
        ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > 1; }));
    }
    bench.client.write_byte('!');
    ASSERT_TRUE(bench.board.wait_for_state("Hold:0"));
    const SimulatedGrblSnapshot held = bench.board.snapshot();
    bench.client.write(c.line + "\n");
    // The request written behind the line is answered: the line has come.
    const std::string report = bench.status();
    EXPECT_EQ(report.rfind("<Hold:0|", 0), 0u) << report;
    const SimulatedGrblSnapshot waiting = bench.board.snapshot();
    EXPECT_EQ(waiting.lines_received, held.lines_received + 1);
    EXPECT_EQ(waiting.ok_replies + waiting.error_replies, held.ok_replies + held.error_replies);
    EXPECT_EQ(waiting.rx_fill, c.line.size() + 1) << "the line waits in the receive buffer";
    EXPECT_EQ(waiting.planner_blocks, held.planner_blocks) << "the line was planned in the hold";
    expect_near(waiting.mpos, held.mpos, 1e-9);

    if (c.resume) {
        bench.client.write_byte('~');
        EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
        const std::vector<AnsweredLine> answered = bench.board.answered_lines();
        ASSERT_EQ(answered.size(), held.ok_replies + held.error_replies + 1);
        EXPECT_EQ(answered.back().text, c.line);
        ASSERT_TRUE(bench.board.wait_for_state("Idle"));
        expect_near(bench.board.snapshot().mpos, {c.end_x, 0, 0});
        EXPECT_EQ(bench.board.snapshot().rx_fill, 0u);
    } else {
        bench.client.write_byte(0x18);
        EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]"}));
        EXPECT_EQ(bench.status().rfind("<Idle|", 0), 0u);
        const SimulatedGrblSnapshot after = bench.board.snapshot();
        EXPECT_EQ(after.ok_replies + after.error_replies, held.ok_replies + held.error_replies);
        EXPECT_EQ(after.rx_fill, 0u);
        EXPECT_EQ(after.planner_blocks, 0u);
        EXPECT_EQ(after.last_alarm, 0) << "the machine stood";
        expect_near(after.mpos, held.mpos, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holds, SimulatedGrblHeldLine,
    ::testing::Values(HeldLineCase{"MoveResumed", "G1 X20 F600", "G1 X0 F600", true, 0.0},
                      HeldLineCase{"MoveReset", "G1 X20 F600", "G1 X0 F600", false, 0.0},
                      HeldLineCase{"NothingPlannedResumed", "", "G0 X5", true, 5.0},
                      HeldLineCase{"NothingPlannedReset", "", "G0 X5", false, 0.0}),
    [](const ::testing::TestParamInfo<HeldLineCase>& info) { return std::string(info.param.name); });

// A dwell held once it has begun stands with it, as GRBL's dwell waits in
// the suspend loop: its time runs only after the resume. The cycle start
// is delayed on the link, so the hold outlasts the dwell without the test
// waiting; the "ok" still comes no sooner than the dwell's time left after
// the cycle start arrives.
TEST(SimulatedGrblMotion, ADwellStandsInACompleteHoldUntilTheResume) {
    Bench bench(Bench::slow(0.1));
    const auto written = std::chrono::steady_clock::now();
    bench.client.write("G4 P5\n!");  // 0.5 s real, held as it begins
    ASSERT_TRUE(bench.board.wait_for_state("Hold:0"));
    ASSERT_EQ(bench.board.snapshot().ok_replies, 0u) << "the dwell ended before the hold";
    bench.board.set_request_delay(800ms);
    bench.client.write_byte('~');
    const std::optional<Arrival> ok = read_arrival(bench.client);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->line, "ok");
    const std::vector<RealtimeArrival> arrivals = bench.board.realtime_arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    ASSERT_EQ(arrivals[1].byte, '~');
    // What of the dwell had run by the hold.
    const auto before_hold = arrivals[0].at - written;
    EXPECT_GE(ok->at - arrivals[1].at, 500ms - before_hold) << "the dwell ran on in the hold";
    EXPECT_EQ(bench.board.state(), "Idle");
}

TEST(SimulatedGrblMotion, CheckModeParsesWithoutMoving) {
    Bench bench;
    EXPECT_EQ(bench.client.command("$C"), (std::vector<std::string>{"[MSG:Enabled]", "ok"}));
    EXPECT_EQ(bench.status().rfind("<Check|", 0), 0u);
    EXPECT_EQ(bench.client.command("G1 X10 F100"), std::vector<std::string>{"ok"});
    EXPECT_EQ(bench.client.command("G1 X10 Q1"), std::vector<std::string>{"error:20"});
    expect_near(bench.board.snapshot().mpos, {0, 0, 0});
    bench.client.write("$C\n");
    EXPECT_EQ(bench.client.read_until("Grbl"),
              (std::vector<std::string>{"[MSG:Disabled]", "ok", "", "Grbl 1.1h ['$' for help]"}));
    EXPECT_FALSE(bench.board.snapshot().check_mode);
}

TEST(SimulatedGrblMotion, InstantBoardFinishesEveryTimedActionAtOnce) {
    SimulatedGrblOptions options;
    options.time_scale = 0.0;
    Bench bench(options);
    for (const char* line : {"G1 X100 F10", "G4 P1000", "$KNIFE_REPL=#4", "$H"}) {
        EXPECT_EQ(bench.client.command(line, 500ms), std::vector<std::string>{"ok"}) << line;
        EXPECT_EQ(bench.board.state(), "Idle") << line;
    }
    const auto snapshot = bench.board.snapshot();
    EXPECT_EQ(snapshot.tool, 4);
    EXPECT_EQ(snapshot.completed_moves, 1u);
    expect_near(snapshot.mpos, {0, 0, 0});  // homed after the move
}

// The command sequences of the driver's Z probe and of a checkpoint restore
// and resume entry end where the work coordinates say they must.
TEST(SimulatedGrblMotion, ProbeRestoreAndResumeSequencesLandOnTheirTargets) {
    SimulatedGrblOptions options = Bench::fast();
    options.probe_contact_z = -30.0;
    Bench bench(options);
    const std::vector<std::string> probe = {"G21", "G91", "G38.2 Z-40.000 F100", "G0 Z1",
                                            "G38.2 Z-2 F10", "G10 P0 L20 Z0.500", "G0 Z5", "G90"};
    std::vector<std::string> replies;
    for (const auto& line : probe) {
        for (const auto& reply : bench.client.command(line)) {
            replies.push_back(reply);
        }
    }
    EXPECT_EQ(lines_with_prefix(replies, "[PRB:"),
              (std::vector<std::string>{"[PRB:0.000,0.000,-30.000:1]", "[PRB:0.000,0.000,-30.000:1]"}));
    EXPECT_EQ(lines_with_prefix(replies, "ok").size(), probe.size());
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    auto snapshot = bench.board.snapshot();
    expect_near(snapshot.mpos, {0, 0, -25});
    expect_near(snapshot.wpos, {0, 0, 5.5});

    const std::vector<std::string> restore = {"G21", "G90", "G54", "G92.1", "G92 X12.500 Y-3.000 Z8.000"};
    for (const auto& line : restore) {
        EXPECT_EQ(bench.client.command(line), std::vector<std::string>{"ok"}) << line;
    }
    expect_near(bench.board.snapshot().wpos, {12.5, -3, 8});
    const auto parameters = bench.client.command("$#");
    EXPECT_EQ(parameters.at(8), "[G92:-12.500,3.000,-2.500]");

    const std::vector<std::string> entry = {"G21", "G90", "G17", "G54", "G0 Z8.000", "G0 X20.000 Y4.000",
                                            "M3 S12000", "G4 P2", "M8", "G1 Z-1.000 F300.000"};
    for (const auto& line : entry) {
        EXPECT_EQ(bench.client.command(line), std::vector<std::string>{"ok"}) << line;
    }
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    snapshot = bench.board.snapshot();
    expect_near(snapshot.wpos, {20, 4, -1});
    EXPECT_EQ(snapshot.spindle, 3);
    EXPECT_TRUE(snapshot.flood);
    EXPECT_EQ(bench.client.command("$G").front(), "[GC:G1 G54 G17 G21 G90 G94 M3 M8 T0 F300 S12000]");
}

// --- Homing, alarms, faults ---------------------------------------------------------

TEST(SimulatedGrblAlarms, HomingRunsInHomeStateAndClearsTheStartupLock) {
    SimulatedGrblOptions options = Bench::slow(0.1);
    options.homing_lock_at_startup = true;
    options.home_position = {-1, -1, -1};
    SimulatedGrbl board(options);
    board.reboot();
    RawSerialClient client(board.device_path());
    ASSERT_TRUE(board.wait_for_open());
    EXPECT_EQ(client.query_status().value_or("").rfind("<Alarm|", 0), 0u);
    client.write("$H\n");
    ASSERT_TRUE(board.wait_for_state("Home"));
    EXPECT_EQ(client.read_line(), std::optional<std::string>("ok"));
    EXPECT_EQ(board.state(), "Idle");
    expect_near(board.snapshot().mpos, {-1, -1, -1});

    board.set_homing_failure(9);
    client.write("$H\n");
    const std::vector<std::string> failed = client.read_until("[MSG:");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front(), "ALARM:9");
    EXPECT_EQ(failed.back(), "[MSG:'$H'|'$X' to unlock]") << "a failed cycle resets the board";
    EXPECT_EQ(board.state(), "Alarm");
    EXPECT_EQ(client.command("$22=0").back(), "ok");
    EXPECT_EQ(client.command("$H"), std::vector<std::string>{"error:5"});
}

// GRBL's homing cycle runs no realtime handling: the requests that come
// during it are answered once it has ended, by one report (state Home, at
// the home position) before the "ok" however many came, and a feed hold is
// dropped (the board is Idle after the cycle, not in Hold).
struct HomingEndCase {
    const char* name;
    const char* during;  // realtime bytes sent while homing
    std::chrono::milliseconds reply_delay;
};

void PrintTo(const HomingEndCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblHomingEnd : public ::testing::TestWithParam<HomingEndCase> {};

TEST_P(SimulatedGrblHomingEnd, RequestsAreAnsweredOnceWithHomeBeforeTheOkAndHoldsAreDropped) {
    const HomingEndCase& c = GetParam();
    SimulatedGrblOptions options = Bench::slow(1.0);
    options.homing_seconds = 1.0;
    options.home_position = {-5.0, -5.0, -1.0};
    options.reply_delay = c.reply_delay;
    Bench bench(options);
    bench.client.write("$H\n");
    ASSERT_TRUE(bench.board.wait_for_state("Home"));
    const std::size_t reports = bench.board.snapshot().status_reports;
    const std::string during = c.during;
    bench.client.write(during);
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.realtime_bytes().size() == during.size(); }));
    ASSERT_EQ(bench.board.state(), "Home") << "the bytes came after the cycle";
    EXPECT_EQ(bench.board.snapshot().status_reports, reports) << "nothing reported while homing";

    const std::vector<std::string> lines = bench.client.read_until("ok");
    const bool requested = during.find('?') != std::string::npos;
    ASSERT_EQ(lines.size(), requested ? 2u : 1u) << ::testing::PrintToString(lines);
    if (requested) {
        EXPECT_TRUE(lines[0].starts_with("<Home|")) << lines[0];
        expect_near(field(lines[0], "MPos").value_or(Vec3{}), {-5.0, -5.0, -1.0});
    }
    EXPECT_EQ(lines.back(), "ok");
    EXPECT_EQ(bench.board.snapshot().status_reports, reports + (requested ? 1 : 0));
    // The one report answered every request of the cycle.
    const auto requests = static_cast<std::size_t>(std::count(during.begin(), during.end(), '?'));
    EXPECT_EQ(bench.board.report_request_counts(),
              requested ? std::vector<std::size_t>{requests} : std::vector<std::size_t>{});
    // No second report of the cycle is on its way: the next one says Idle.
    const std::string next = bench.status();
    EXPECT_TRUE(next.starts_with("<Idle|")) << next;
    EXPECT_EQ(bench.board.report_request_counts().back(), requests + 1);
    // The holds are gone: a move runs without a cycle start.
    EXPECT_EQ(bench.client.command("G0 X-4"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().completed_moves == 1; }));
    EXPECT_EQ(bench.board.state(), "Idle");
}

INSTANTIATE_TEST_SUITE_P(
    During, SimulatedGrblHomingEnd,
    ::testing::Values(HomingEndCase{"ARequestAndAHold", "?!", 0ms}, HomingEndCase{"ManyRequests", "?????", 0ms},
                      HomingEndCase{"RequestsBetweenHolds", "!?!?!?", 0ms}, HomingEndCase{"HoldsOnly", "!!", 0ms},
                      HomingEndCase{"RequestsOverASlowLink", "?!??", 300ms}),
    [](const ::testing::TestParamInfo<HomingEndCase>& info) { return std::string(info.param.name); });

// A failed homing cycle resets the board as GRBL does: the alarm, the "ok"
// of "$H", then the reset's banner and the unlock message. The reset empties
// the receive buffer and clears the pending realtime requests: neither the
// line nor the status request sent during the cycle is ever answered, and
// the modal state is back to its defaults while the settings are kept.
struct HomingFailureCase {
    const char* name;
    int code;
    GrblFirmware firmware;
};

void PrintTo(const HomingFailureCase& c, std::ostream* os) { *os << c.name; }

class SimulatedGrblHomingFailure : public ::testing::TestWithParam<HomingFailureCase> {};

TEST_P(SimulatedGrblHomingFailure, ResetsTheBoardAndDropsWhatCameDuringTheCycle) {
    const HomingFailureCase& c = GetParam();
    SimulatedGrblOptions options = Bench::slow(1.0);
    options.homing_seconds = 1.0;
    options.firmware = c.firmware;
    Bench bench(options);
    bench.board.set_homing_failure(c.code);
    EXPECT_EQ(bench.client.command("$110=4000").back(), "ok");
    EXPECT_EQ(bench.client.command("G20 G91").back(), "ok");
    const Vec3 before = bench.board.snapshot().mpos;

    const auto start = std::chrono::steady_clock::now();
    const std::string homing = "$H\n";
    bench.client.write(homing);
    ASSERT_TRUE(bench.board.wait_for_state("Home"));
    const SimulatedGrblSnapshot cycle = bench.board.snapshot();
    const std::string during = "G0 X5\nG0 Y";  // a whole line and the start of one
    bench.client.write("?" + during);
    ASSERT_TRUE(bench.board.wait_until(
        [&] { return bench.board.snapshot().bytes_received == cycle.bytes_received + 1 + during.size(); }));
    ASSERT_EQ(bench.board.state(), "Home") << "the bytes came after the cycle";
    EXPECT_EQ(bench.board.snapshot().rx_fill, homing.size() + during.size()) << "held while homing";

    const std::vector<std::string> lines = bench.client.read_until("[MSG:");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(lines, (std::vector<std::string>{"ALARM:" + std::to_string(c.code), "ok", "",
                                               "Grbl 1.1h ['$' for help]", "[MSG:'$H'|'$X' to unlock]"}));
    EXPECT_GE(elapsed, 1s) << "the cycle runs its time before it fails";
    EXPECT_TRUE(bench.client.silent_for(100ms)) << "the request of the cycle stays unanswered";
    EXPECT_EQ(bench.board.snapshot().status_reports, cycle.status_reports);
    const std::string report = bench.status();
    EXPECT_TRUE(report.starts_with("<Alarm|")) << report;
    EXPECT_EQ(bench.board.snapshot().status_reports, cycle.status_reports + 1);

    const SimulatedGrblSnapshot after = bench.board.snapshot();
    EXPECT_EQ(after.state, "Alarm");
    EXPECT_EQ(after.last_alarm, c.code);
    EXPECT_EQ(after.position_lost, c.code == 6) << "only the reset's halt is abrupt";
    EXPECT_EQ(after.resets, cycle.resets + 1);
    EXPECT_EQ(after.rx_fill, 0u);
    EXPECT_FALSE(after.inches || after.relative);
    expect_near(after.mpos, before, 1e-9);
    EXPECT_EQ(bench.board.setting(110), "4000.000");
    const std::vector<AnsweredLine> answered = bench.board.answered_lines();
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered.back().text, "$H");
    EXPECT_EQ(answered.back().reply, "ok");
    const std::vector<std::string> received = bench.board.received_lines();
    EXPECT_EQ(received.back(), "G0 X5") << "received, then lost to the reset";

    // Nothing of what came during the cycle is left: a new line is whole,
    // and runs in the default modes (G21 G90).
    EXPECT_EQ(bench.client.command("$X"), (std::vector<std::string>{"[MSG:Caution: Unlocked]", "ok"}));
    EXPECT_EQ(bench.client.command("G0 X1"), std::vector<std::string>{"ok"});
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().completed_moves == 1; }));
    expect_near(bench.board.snapshot().mpos, {1, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SimulatedGrblHomingFailure,
    ::testing::Values(HomingFailureCase{"SwitchNotFound", 9, GrblFirmware::Vendor},
                      HomingFailureCase{"PullOffOnStockGrbl", 8, GrblFirmware::StockGrbl11h},
                      HomingFailureCase{"Reset", 6, GrblFirmware::Vendor}),
    [](const ::testing::TestParamInfo<HomingFailureCase>& info) { return std::string(info.param.name); });

// GRBL homes in its own Home state whatever state the cycle began in: a reset
// during a cycle begun in Alarm raises ALARM:6 as any reset while homing does.
TEST(SimulatedGrblAlarms, AResetDuringACycleBegunInAlarmRaisesAlarm6) {
    SimulatedGrblOptions options = Bench::slow(1.0);
    options.homing_lock_at_startup = true;
    options.homing_seconds = 100.0;
    Bench bench(options);
    ASSERT_EQ(bench.board.state(), "Alarm");
    bench.client.write("$H\n");
    ASSERT_TRUE(bench.board.wait_for_state("Home"));
    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until("[MSG:"),
              (std::vector<std::string>{"ALARM:6", "", "Grbl 1.1h ['$' for help]", "[MSG:'$H'|'$X' to unlock]"}));
    const SimulatedGrblSnapshot after = bench.board.snapshot();
    EXPECT_EQ(after.state, "Alarm");
    EXPECT_EQ(after.last_alarm, 6);
    EXPECT_TRUE(after.position_lost);
    EXPECT_EQ(after.resets, 1u);
}

TEST(SimulatedGrblAlarms, InjectedFaultsHitTheChosenLines) {
    Bench bench;
    const std::size_t before = bench.board.snapshot().lines_received;
    bench.board.inject_error(LineMatch::number(before + 2), 20);
    bench.board.inject_error(LineMatch::containing("Y7"), 33);
    bench.client.write("G0 X1\nG0 X2\nG0 X3\nG0 Y7\nG0 Y7\n");
    std::vector<std::string> replies;
    for (int i = 0; i < 5; ++i) {
        replies.push_back(bench.client.read_line().value_or("<none>"));
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"ok", "error:20", "ok", "error:33", "ok"}));
    const auto answered = bench.board.answered_lines();
    ASSERT_EQ(answered.size(), 5u);
    EXPECT_EQ(answered[1].text, "G0 X2");
    EXPECT_EQ(answered[1].reply, "error:20");
    EXPECT_EQ(bench.board.executed_lines(), (std::vector<std::string>{"G0 X1", "G0 X3", "G0 Y7"}));
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    expect_near(bench.board.snapshot().mpos, {3, 7, 0});
}

TEST(SimulatedGrblAlarms, CriticalAlarmAnswersNothingUntilResetThenAsksForUnlock) {
    Bench bench;
    bench.board.inject_alarm(LineMatch::text("G0 X2"), 1);
    bench.client.write("G0 X1\nG0 X2\nG0 X3\n");
    EXPECT_EQ(bench.client.read_until("[MSG:"),
              (std::vector<std::string>{"ok", "ALARM:1", "[MSG:Reset to continue]"}));
    EXPECT_TRUE(bench.client.silent_for(50ms));
    EXPECT_EQ(bench.board.snapshot().rx_fill, 12u);  // two lines wait unanswered
    EXPECT_EQ(bench.status().rfind("<Alarm|", 0), 0u);
    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until("[MSG:"),
              (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]", "[MSG:'$H'|'$X' to unlock]"}));
    EXPECT_EQ(bench.board.snapshot().rx_fill, 0u);
    EXPECT_EQ(bench.board.snapshot().last_alarm, 1);
}

TEST(SimulatedGrblAlarms, AlarmWhileALineWaitsAnswersItWithError9) {
    Bench bench(Bench::slow(1.0));
    const std::string moves = one_second_moves(16);
    bench.client.write(moves);
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().ok_replies == 15; }));
    bench.board.raise_alarm(6);
    const auto lines = bench.client.read_until("error:");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"ALARM:6", "error:9"}));
    EXPECT_EQ(bench.board.snapshot().planner_blocks, 0u);
    EXPECT_EQ(bench.board.snapshot().rx_fill, 0u);
}

TEST(SimulatedGrblAlarms, RebootMidStreamDropsTheLineAndPrintsTheBanner) {
    Bench bench;
    bench.board.inject_reboot(LineMatch::text("G0 X2"));
    bench.client.write("G0 X1\nG0 X2\n");
    EXPECT_EQ(bench.client.read_until("Grbl"), (std::vector<std::string>{"ok", "", "Grbl 1.1h ['$' for help]"}));
    EXPECT_TRUE(bench.client.silent_for(30ms));
    EXPECT_EQ(bench.board.snapshot().rx_fill, 0u);
    EXPECT_EQ(bench.board.executed_lines(), std::vector<std::string>{"G0 X1"});
    expect_near(bench.board.snapshot().mpos, {0, 0, 0});  // a power cycle forgets the position
}

TEST(SimulatedGrblAlarms, SleepEndsOnlyWithAResetIntoAlarm) {
    Bench bench;
    EXPECT_EQ(bench.client.command("$SLP"), std::vector<std::string>{"ok"});
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("[MSG:Sleeping]"));
    bench.client.write("G0 X1\n");
    EXPECT_EQ(bench.status().rfind("<Sleep|", 0), 0u);
    EXPECT_TRUE(bench.client.silent_for(30ms));  // the line waits
    bench.client.write_byte(0x18);
    EXPECT_EQ(bench.client.read_until("[MSG:"),
              (std::vector<std::string>{"", "Grbl 1.1h ['$' for help]", "[MSG:'$H'|'$X' to unlock]"}));
    EXPECT_EQ(bench.board.state(), "Alarm");
    EXPECT_EQ(bench.board.executed_lines(), std::vector<std::string>{"$SLP"});  // not the G0
}

// --- Probing ------------------------------------------------------------------

TEST(SimulatedGrblProbe, ProbeStopsAtThePlateOrAlarms) {
    SimulatedGrblOptions options = Bench::fast();
    options.probe_contact_z = -7.5;
    Bench bench(options);
    EXPECT_EQ(bench.client.command("G91 G38.2 Z-20 F100"),
              (std::vector<std::string>{"[PRB:0.000,0.000,-7.500:1]", "ok"}));
    expect_near(bench.board.snapshot().mpos, {0, 0, -7.5});
    EXPECT_NE(bench.status().find("|Pn:P"), std::string::npos);
    EXPECT_EQ(bench.client.command("$#").at(10), "[PRB:0.000,0.000,-7.500:1]");

    // Already touching: ALARM:4 before any move.
    EXPECT_EQ(bench.client.command("G38.2 Z-2 F10"), (std::vector<std::string>{"ALARM:4", "ok"}));
    EXPECT_EQ(bench.client.command("$X").back(), "ok");
    EXPECT_EQ(bench.client.command("G0 Z20"), std::vector<std::string>{"ok"});
    // No contact within the travel: ALARM:5, then the result and the answer.
    EXPECT_EQ(bench.client.command("G38.2 Z-5 F100"),
              (std::vector<std::string>{"ALARM:5", "[PRB:0.000,0.000,7.500:0]", "ok"}));
    EXPECT_EQ(bench.client.command("G0 X1"), std::vector<std::string>{"error:9"});
    EXPECT_EQ(bench.client.command("$X").back(), "ok");
    // G38.3 reports failure without an alarm.
    EXPECT_EQ(bench.client.command("G38.3 Z-5 F100"), (std::vector<std::string>{"[PRB:0.000,0.000,2.500:0]", "ok"}));
    EXPECT_FALSE(bench.board.snapshot().alarm);
}

// --- Vendor extensions ------------------------------------------------------------

TEST(SimulatedGrblVendor, ToolChangeReportsTcOneWhileChangingThenTheNewTool) {
    SimulatedGrblOptions options = Bench::slow(0.1);  // 2 s change -> 200 ms
    Bench bench(options);
    EXPECT_EQ(bench.client.command("$knife_repl = #3"), std::vector<std::string>{"ok"});
    const std::string changing = bench.status();
    EXPECT_EQ(changing.rfind("<Run|", 0), 0u);
    EXPECT_NE(changing.find("|TC:1>"), std::string::npos) << changing;
    bench.client.write("G0 X1\n");  // waits for the change
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    EXPECT_EQ(bench.board.snapshot().tool, 3);
    const std::string done = bench.status();
    EXPECT_NE(done.find("|TC:0>"), std::string::npos) << done;
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));  // after the G0 move
    EXPECT_EQ(bench.client.command("$KNIFE_RELEASE"), std::vector<std::string>{"ok"});
    ASSERT_TRUE(bench.board.wait_until([&] { return !bench.board.snapshot().tool_change_active; }));
    EXPECT_EQ(bench.board.snapshot().tool, 0);
    for (const char* bad : {"$KNIFE_REPL=#", "$KNIFE_REPL=#5A", "$KNIFE_RELEASE=1"}) {
        EXPECT_EQ(bench.client.command(bad), std::vector<std::string>{"error:3"}) << bad;
    }
    EXPECT_EQ(bench.client.command("$KNIFE_REPL=#9"), std::vector<std::string>{"error:38"});
}

TEST(SimulatedGrblVendor, ToolChangeFailureModes) {
    using Outcome = ToolChangeBehaviour::Outcome;
    struct Case {
        ToolChangeBehaviour behaviour;
        std::vector<std::string> reply;  // answer lines to the command
        bool changes;                    // TC:1 is reported for a while
        std::string final_state;
        int final_tool;
    };
    const Case cases[] = {
        {{Outcome::Complete, 2.0, true}, {"ok"}, true, "Idle", 2},
        {{Outcome::NeverStarts}, {"ok"}, false, "Idle", 0},
        {{Outcome::Rejected, 2.0, false, 1, 7}, {"error:7"}, false, "Idle", 0},
        {{Outcome::AlarmMidway, 4.0, false, 9}, {"ok"}, true, "Alarm", 0},
        {{Outcome::AlarmMidway, 4.0, true, 9}, {"ALARM:9", "error:9"}, true, "Alarm", 0},
        {{Outcome::AlarmMidway, 4.0, false, 1}, {"ok"}, true, "Alarm", 0},
        {{Outcome::Hangs, 1.0}, {"ok"}, true, "Run", 0},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(static_cast<int>(c.behaviour.outcome)) +
                                 (c.behaviour.ok_after_change ? " ok after" : "");
        SimulatedGrblOptions options = Bench::slow(0.1);
        options.tool_change = c.behaviour;
        Bench bench(options);
        bench.client.write("$KNIFE_REPL=#2\n");
        if (c.changes) {
            ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().tool_change_active; })) << name;
            const std::string report = bench.status();
            EXPECT_EQ(report.rfind("<Run|", 0), 0u) << name << " " << report;
            EXPECT_NE(report.find("|TC:1>"), std::string::npos) << name << " " << report;
        }
        EXPECT_EQ(bench.client.read_reply(2s), c.reply) << name;
        if (c.behaviour.outcome == Outcome::Hangs) {
            EXPECT_FALSE(bench.board.wait_until([&] { return !bench.board.snapshot().tool_change_active; }, 300ms));
        } else {
            EXPECT_TRUE(bench.board.wait_until([&] { return !bench.board.snapshot().tool_change_active; })) << name;
        }
        EXPECT_EQ(bench.board.state(), c.final_state) << name;
        EXPECT_EQ(bench.board.snapshot().tool, c.final_tool) << name;
        const std::string report = bench.status();
        EXPECT_NE(report.find(c.behaviour.outcome == Outcome::Hangs ? "|TC:1>" : "|TC:0>"), std::string::npos)
            << name << " " << report;
    }
}

TEST(SimulatedGrblVendor, HardwareCheckpointSavesAndReadsTheWorkPosition) {
    Bench bench;
    EXPECT_EQ(bench.client.command("$RCP*"), (std::vector<std::string>{"[RCP:ERR:EMPTY]", "ok"}));
    EXPECT_EQ(bench.client.command("G10 L2 P1 Z-10").back(), "ok");
    EXPECT_EQ(bench.client.command("G0 X1.5 Y-2 Z0.25").back(), "ok");
    ASSERT_TRUE(bench.board.wait_for_state("Idle"));
    EXPECT_EQ(bench.client.command("$RCP=SAVE"), (std::vector<std::string>{"[RCP:OK:1.500,-2.000,0.250]", "ok"}));
    bench.client.write_byte(0x18);
    bench.client.read_until("Grbl");
    EXPECT_EQ(bench.client.command("$RCP*"), (std::vector<std::string>{"[RCP:WPOS:1.500,-2.000,0.250]", "ok"}));
    EXPECT_EQ(bench.client.command("$RCP=SAVE,4,5,6"), (std::vector<std::string>{"[RCP:OK:4.000,5.000,6.000]", "ok"}));
    EXPECT_EQ(bench.client.command("$RCP=SAVE,4,5"), std::vector<std::string>{"error:3"});
    Vec3 stored{4, 5, 6};
    EXPECT_EQ(bench.board.snapshot().hardware_checkpoint, std::optional<Vec3>(stored));
}

// The magazine moves the machine out along X and back while it changes a
// tool, reporting Run with its feed and TC:1, and ignores a feed hold.
TEST(SimulatedGrblVendor, TheMagazineMovesTheMachineAndIgnoresAHold) {
    SimulatedGrblOptions options = Bench::slow(0.2);
    options.tool_change.seconds = 4.0;  // 0.8 s here, 40 mm out and back
    Bench bench(options);
    EXPECT_EQ(bench.client.command("$KNIFE_REPL=#3"), std::vector<std::string>{"ok"});
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > 5; }));
    bench.client.write_byte('!');
    const std::string out = bench.status();
    EXPECT_EQ(out.rfind("<Run|", 0), 0u) << out;
    EXPECT_NE(out.find("|TC:1"), std::string::npos) << out;
    EXPECT_EQ(feed_of(out), 1200) << out;
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().mpos[0] > 30; }));
    ASSERT_TRUE(bench.board.wait_until([&] { return !bench.board.snapshot().tool_change_active; }));
    const SimulatedGrblSnapshot after = bench.board.snapshot();
    EXPECT_EQ(after.tool, 3);
    EXPECT_NEAR(after.mpos[0], 0.0, 1e-9) << "back where the change began";
    EXPECT_EQ(after.state, "Idle") << "the hold was ignored";
}

// A magazine that pauses inside its change stands and reports Idle with
// TC:1: the change is not over, the lines behind it still wait, and a reset
// then finds the machine standing (no alarm, the position kept).
TEST(SimulatedGrblVendor, TheMagazinePausesInsideItsChangeReportingIdleWithTC1) {
    SimulatedGrblOptions options = Bench::slow(0.2);
    options.tool_change.seconds = 6.0;  // 1.2 s here: 0.4 s out, a 0.4 s pause, 0.4 s back
    options.tool_change.pause_at = 2.0;
    options.tool_change.pause_seconds = 2.0;
    Bench bench(options);
    EXPECT_EQ(bench.client.command("$KNIFE_REPL=#3"), std::vector<std::string>{"ok"});
    bench.client.write("G1 X1 F600\n");
    ASSERT_TRUE(bench.board.wait_until([&] {
        const SimulatedGrblSnapshot now = bench.board.snapshot();
        return now.tool_change_active && now.state == "Idle";
    }));
    const std::string out = bench.status();
    EXPECT_EQ(out.rfind("<Idle|", 0), 0u) << out;
    EXPECT_NE(out.find("|TC:1"), std::string::npos) << out;
    EXPECT_EQ(feed_of(out), 0) << out;
    EXPECT_NEAR(bench.board.snapshot().mpos[0], 40.0, 1e-6) << "paused at the magazine, out along X";
    EXPECT_EQ(bench.board.snapshot().ok_replies, 1u) << "the line behind the change waits";
    bench.client.write_byte(0x18);
    ASSERT_TRUE(bench.board.wait_until([&] { return bench.board.snapshot().resets == 1; }));
    const SimulatedGrblSnapshot after = bench.board.snapshot();
    EXPECT_EQ(after.last_alarm, 0) << "the paused machine stood";
    EXPECT_FALSE(after.position_lost);
    EXPECT_FALSE(after.tool_change_active);
}

TEST(SimulatedGrblVendor, StockBoardRefusesTheVendorCommands) {
    SimulatedGrblOptions options = Bench::slow(1.0);
    options.firmware = GrblFirmware::StockGrbl11h;
    Bench bench(options);
    for (const char* line : {"$KNIFE_REPL=#1", "$KNIFE_RELEASE", "$RCP=SAVE", "$RCP*"}) {
        EXPECT_EQ(bench.client.command(line), std::vector<std::string>{"error:3"}) << line;
    }
    bench.client.write("G1 X10 F3000\n");
    EXPECT_EQ(bench.client.read_line(), std::optional<std::string>("ok"));
    EXPECT_EQ(bench.client.command("$KNIFE_RELEASE"), std::vector<std::string>{"error:8"});
    EXPECT_EQ(bench.status().find("TC:"), std::string::npos);
}

// --- Observation helpers ---------------------------------------------------------

TEST(SimulatedGrblObservation, WaitUntilReturnsFalseAtItsDeadline) {
    SimulatedGrbl board(Bench::fast());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(board.wait_until([] { return false; }, 60ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 60ms);
    EXPECT_LT(waited, 1s);
    EXPECT_FALSE(board.wait_for_line("never", 10ms));
    EXPECT_THROW(LineMatch::number(0), std::invalid_argument);
    EXPECT_THROW(board.set_setting(0, "1"), std::invalid_argument);
}

TEST(SimulatedGrblObservation, ConcurrentObserversSeeAConsistentStream) {
    Bench bench(Bench::fast());
    std::atomic<bool> done{false};
    std::vector<std::thread> observers;
    for (int i = 0; i < 3; ++i) {
        observers.emplace_back([&] {
            while (!done) {
                const std::size_t executed = bench.board.executed_lines().size();
                const auto snapshot = bench.board.snapshot();  // taken later: never fewer
                EXPECT_LE(snapshot.rx_fill, 127u);
                EXPECT_LE(executed, snapshot.ok_replies);
                EXPECT_LE(snapshot.ok_replies, snapshot.lines_received);
            }
        });
    }
    // A streamer that keeps the receive window full, counting like a sender should.
    std::deque<std::size_t> in_flight;
    std::size_t fill = 0;
    std::size_t most_in_flight = 0;
    std::size_t sent = 0;
    std::size_t answered = 0;
    constexpr std::size_t kLines = 400;
    while (answered < kLines) {
        while (sent < kLines) {
            const std::string line = "G1 X" + std::to_string(sent % 50) + " F90000\n";
            if (fill + line.size() > 127) {
                break;
            }
            bench.client.write(line);
            in_flight.push_back(line.size());
            fill += line.size();
            most_in_flight = std::max(most_in_flight, fill);
            ++sent;
        }
        const auto reply = bench.client.read_line(2s);
        ASSERT_TRUE(reply.has_value());
        if (reply->front() == '<') {
            continue;
        }
        ASSERT_EQ(*reply, "ok");
        fill -= in_flight.front();
        in_flight.pop_front();
        ++answered;
    }
    done = true;
    for (auto& observer : observers) {
        observer.join();
    }
    const auto snapshot = bench.board.snapshot();
    EXPECT_EQ(snapshot.overrun_bytes, 0u);
    EXPECT_EQ(snapshot.ok_replies, kLines);
    // The window was kept full. How much of it the board held at once
    // depends on how soon its thread read each line, which a loaded machine
    // decides; it never held more than the window.
    EXPECT_GT(most_in_flight, 100u);
    EXPECT_LE(snapshot.max_rx_fill, 127u);
}

}  // namespace
}  // namespace palvorin::test
