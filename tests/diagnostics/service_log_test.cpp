/*
 * Tests the service log, in which callers queue lines and a writer thread stamps them and appends
 * them to native-driver.log. The destructor writes out what is queued, so the tests put the log in
 * an inner block and read the file only after that block has ended. Where the state of the queue
 * matters, a gate holds the writer before it takes lines. The rest covers rotation through
 * numbered older files, failures at the start and failures while running.
 */
#include "diagnostics/service_log.hpp"
#include "flight_fixture.hpp"
#include "start_failure.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace palvorin::test {
namespace {

namespace fs = std::filesystem;
using driver::ServiceLog;
using driver::ServiceLogOptions;

// 2026-01-31T09:05:07Z
const std::chrono::system_clock::time_point kFixedTime =
    std::chrono::system_clock::time_point(std::chrono::seconds(1769850307)) + std::chrono::milliseconds(999);
// The fixed time has 999 milliseconds on top, so a stamp that rounded instead of cutting off would
// show second 08. With its trailing space the stamp has 21 bytes.
const std::string kStamp = "2026-01-31T09:05:07Z ";

ServiceLogOptions fixed_clock() {
    ServiceLogOptions options;
    options.wall_clock = [] { return kFixedTime; };
    return options;
}

TEST(ServiceLogTest, LinesAreCutCleanedAndStamped) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string line;
        std::string written;
    };
    const std::string long_line = std::string(2040, 'a') + "\xC3\xA4\xC3\xA4\xC3\xA4" + std::string(954, 'b');
    // In the control bytes case, tab, carriage return, newline, 0x01, 0x7F and the null byte each
    // become one space. The literal is split so that the letters e and f are not read as part of
    // the hex escapes, and the null byte is added as a char because a C string would end there.
    const Case cases[] = {
        {"empty", "", ""},
        {"plain", "service_started port=7500", "service_started port=7500"},
        {"control bytes", std::string("a\tb\rc\nd\x01" "e\x7F" "f") + '\0' + "g", "a b c d e f g"},
        {"utf-8 letters", "ws_event text=Fräsen 刀具", "ws_event text=Fräsen 刀具"},
        {"high bytes kept", "raw \xFF\xFE", "raw \xFF\xFE"},
        {"3000 bytes", std::string(3000, 'x'), std::string(2048, 'x')},
        // Bytes, not characters: the third letter's sequence is cut in half.
        {"cut inside a letter", long_line, long_line.substr(0, 2048)},
    };
    {
        ServiceLog log(dir.path(), fixed_clock());
        EXPECT_TRUE(log.path().is_absolute());
        EXPECT_EQ(log.path(), dir.path() / "native-driver.log");
        for (const Case& c : cases) log.write(c.line);
    }
    const auto lines = lines_of(dir.path() / "native-driver.log");
    // One line for each write: an empty text still gives a line with just the stamp, and a newline
    // inside a text must not start another.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(lines[i] == kStamp + cases[i].written);
    }
}

TEST(ServiceLogTest, StampIsTheRealUtcTimeByDefault) {
    TempDir dir;
    {
        ServiceLog log(dir.path());
        log.write("serial_connect port=/dev/ttyUSB0");
    }
    const auto lines = lines_of(dir.path() / "native-driver.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ serial_connect port=/dev/ttyUSB0)")))
        << lines[0];
}

TEST(ServiceLogTest, FullQueueCountsDroppedLinesOnTheNextLineWritten) {
    TempDir dir;
    WriterGate gate(1);
    ServiceLogOptions options = fixed_clock();
    options.before_take = gate.hook();
    {
        ServiceLog log(dir.path(), options);
        // Without this wait the writer might take some lines during the loop, and the number of
        // dropped lines would vary.
        ASSERT_TRUE(gate.wait_held());
        for (std::size_t i = 0; i < driver::kServiceLogQueueLimit + 3; ++i) log.write("line " + std::to_string(i));
        EXPECT_EQ(fs::file_size(log.path()), 0u);
        gate.release();
    }
    const auto lines = lines_of(dir.path() / "native-driver.log");
    ASSERT_EQ(lines.size(), driver::kServiceLogQueueLimit);
    EXPECT_EQ(lines[0], kStamp + "line 0 dropped_log_events=3");
    EXPECT_EQ(lines[1], kStamp + "line 1");
    EXPECT_EQ(lines.back(), kStamp + "line 2047");
}

TEST(ServiceLogTest, LogFileDeletedWhileRunningIsStartedAnew) {
    TempDir dir;
    const fs::path file = dir.path() / "native-driver.log";
    // Leaves 10 bytes of room. The first line needs 21 + 16 + 1 = 38, so the writer has to rotate
    // a file that has been deleted in the meantime.
    write_file(file, std::string(driver::kServiceLogRotateBytes - 10, 'e'));
    WriterGate gate(1);
    ServiceLogOptions options = fixed_clock();
    options.before_take = gate.hook();
    ::testing::internal::CaptureStderr();
    {
        ServiceLog log(dir.path(), options);
        ASSERT_TRUE(gate.wait_held());  // the writer has opened the file
        fs::remove(file);
        log.write("needs a rotation");
        log.write("and goes on");
        gate.release();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(file), kStamp + "needs a rotation\n" + kStamp + "and goes on\n");
    // With nothing left to rename, no older file appears, and the missing file is not reported as
    // an error.
    EXPECT_FALSE(fs::exists(dir.path() / "native-driver.log.1"));
}

TEST(ServiceLogTest, RotatesBeforeALineWouldPassFiveMebibytes) {
    TempDir dir;
    const fs::path file = dir.path() / "native-driver.log";
    struct Generation {
        int number;
        const char* before;  // nullptr: absent
    };
    const Generation present[] = {{1, "gen one\n"}, {2, "gen two\n"}, {3, "gen three\n"}};
    for (const auto& g : present) write_file(dir.path() / ("native-driver.log." + std::to_string(g.number)), g.before);
    // A file left by an earlier run, 80 bytes short of the limit.
    const std::string earlier(driver::kServiceLogRotateBytes - 80, 'e');
    write_file(file, earlier);
    // 80 - 21 - 1 gives 58 characters, so stamp, text and newline take exactly the 80 free bytes.
    // This works only if the bytes from the earlier run count towards the limit.
    const std::string fits(80 - kStamp.size() - 1, 'f');       // exactly reaches the limit
    {
        ServiceLog log(dir.path(), fixed_clock());
        log.write(fits);
        log.write("next");
    }
    // Reaching the limit does not rotate yet; only the next line does. Each older file then moves
    // up by one number, and the content of number 3 is lost.
    EXPECT_EQ(read_file(file), kStamp + "next\n");
    EXPECT_TRUE(read_file(dir.path() / "native-driver.log.1") == earlier + kStamp + fits + "\n");
    EXPECT_EQ(fs::file_size(dir.path() / "native-driver.log.1"), driver::kServiceLogRotateBytes);
    EXPECT_EQ(read_file(dir.path() / "native-driver.log.2"), "gen one\n");
    EXPECT_EQ(read_file(dir.path() / "native-driver.log.3"), "gen two\n");
    EXPECT_FALSE(fs::exists(dir.path() / "native-driver.log.4"));
}

TEST(ServiceLogTest, DestructorWritesEveryQueuedLine) {
    TempDir dir;
    {
        // Neither "a" nor "b" exists yet, so the constructor has to create the whole path.
        ServiceLog log(dir.path() / "a" / "b");
        for (int i = 0; i < 100; ++i) log.write("ws_event n=" + std::to_string(i));
    }
    const auto lines = lines_of(dir.path() / "a" / "b" / "native-driver.log");
    ASSERT_EQ(lines.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(lines[i].ends_with(" ws_event n=" + std::to_string(i))) << i;
}

TEST(ServiceLogTest, WritesFromManyThreadsAreAllKept) {
    TempDir dir;
    constexpr int kThreads = 4;
    // 4 * 400 = 1600 lines stay below the 2048 the queue can hold, so nothing is dropped even if
    // the writer never gets to run in between.
    constexpr int kEach = 400;  // below the queue bound in total
    {
        ServiceLog log(dir.path());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kEach; ++i) log.write(std::string("t").append(std::to_string(t)).append(" ").append(std::to_string(i)));
            });
        }
        // The threads hold a reference to the log, so they have to be joined before the block ends
        // and destroys it.
        for (auto& thread : threads) thread.join();
    }
    const auto lines = lines_of(dir.path() / "native-driver.log");
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        // Skips the 21 bytes of the stamp, which leaves text such as "t3 17": thread 3, index 17.
        std::istringstream fields(line.substr(21));
        std::string who;
        int index = -1;
        fields >> who >> index;
        const int t = std::stoi(who.substr(1));
        // Lines of different threads may mix, but those of one thread must count up from 0 without
        // a gap. Together with the total of 1600 this rules out lost and doubled lines.
        EXPECT_EQ(index, next[t]++) << "lines of one thread keep their order";
    }
}

TEST(ServiceLogTest, ConstructorFailuresLeaveNoThread) {
    TempDir dir;
    write_file(dir.path() / "plain", "x");
    fs::create_directories(dir.path() / "taken" / "native-driver.log");
    struct Case {
        const char* name;
        fs::path directory;
        // True where the directory itself cannot be created, false where it exists but the log
        // file in it cannot be opened.
        bool filesystem_error;
    };
    const Case cases[] = {
        {"directory below a file", dir.path() / "plain" / "logs", true},
        {"log file is a directory", dir.path() / "taken", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_start_failure([&] { ServiceLog log(c.directory); }, c.filesystem_error, driver::kServiceLogOpenError);
    }
}

TEST(ServiceLogTest, WriterFailureStopsFileLoggingButNotTheCallers) {
    TempDir dir;
    const fs::path file = dir.path() / "native-driver.log";
    write_file(file, std::string(driver::kServiceLogRotateBytes - 10, 'e'));
    // Generation 2 cannot take the place of generation 3 (a folder that cannot
    // be deleted): the rotation's rename fails.
    write_file(dir.path() / "native-driver.log.2", "gen two\n");
    fs::create_directories(dir.path() / "native-driver.log.3" / "blocker");
    ::testing::internal::CaptureStderr();
    {
        ServiceLog log(dir.path(), fixed_clock());
        log.write("this line needs a rotation");
        // 6144 lines are three times what the queue holds. These calls must neither block nor
        // throw although nobody writes the lines to the file any more.
        for (std::size_t i = 0; i < 3 * driver::kServiceLogQueueLimit; ++i) log.write("after the failure");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A search with rfind from position 0 can only match at the start, so this checks the prefix.
    // The single newline below shows that the failure is reported once and not again for each
    // later line.
    EXPECT_EQ(err.rfind(driver::kServiceLogStoppedPrefix, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // The file keeps its old size: the line that needed the rotation is not appended to the full
    // file instead.
    EXPECT_EQ(fs::file_size(file), driver::kServiceLogRotateBytes - 10);
}

}  // namespace
}  // namespace palvorin::test
