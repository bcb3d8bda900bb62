/*
 * Drives the serial flight recorder through whole sessions and reads back the JSON lines it leaves
 * on disk. Records pass from the test thread through a bounded queue to a writer thread, so the
 * tests poll the files or hold the writer at a gate before they move the clock, fill the queue or
 * delete the folder. Time comes from a fake clock, which makes watchdog records and folder names
 * predictable. The recorder is one per process: its directory, enabled state and drop count are
 * shared by the tests, and a session has to be shut down before another can start.
 */
#include "diagnostics/recorder.hpp"
#include "diagnostics/serial_flight.hpp"
#include "flight_fixture.hpp"
#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "start_failure.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::test {
namespace {

namespace fs = std::filesystem;
namespace flight = driver::serial_flight;

// Carries the log folder from the parent to the re-run child, which would otherwise make a
// temporary folder of its own that the parent never looks into.
constexpr const char* kChildDirVariable = "PALVORIN_TEST_FLIGHT_DIR";

// Runs in a fresh process: the service pulse comes before the start, and the
// process ends with exit() while the session is still open.
[[noreturn]] void fresh_process_session(const fs::path& logs) {
    // The exit codes tell the parent which check failed: 3 means a directory was known before any
    // session, 4 means that initializing with false still created the folder or enabled the
    // recorder.
    if (!flight::directory().empty()) std::_Exit(3);
    flight::service_pulse(4);
    flight::initialize(logs, false);
    if (fs::exists(logs) || flight::enabled()) std::_Exit(4);
    flight::RecorderOptions options;
    options.clock = FakeFlightClock::clock();
    flight::initialize(logs, true, options);
    flight::note("child", "before exit");
    // std::exit runs the exit handlers and static destructors, unlike std::_Exit above, and the
    // parent looks for the session_end record that this ending has to produce.
    std::exit(0);
}

// Needs a fresh process, since it checks the state before the first session and the record written
// at process exit. The parent only reads the files once the child has ended.
TEST(RecorderProcess, FirstSessionOfProcessAndEndAtExit) {
    // The threadsafe style starts the test binary again instead of only forking, so the child does
    // not inherit a process in which earlier tests have already used the recorder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process re-runs this test up to the statement below, so it
    // takes the folder from the parent's environment.
    std::optional<TempDir> own;
    std::optional<ScopedEnv> handed_down;
    fs::path logs;
    if (const char* given = std::getenv(kChildDirVariable)) {
        logs = given;
    } else {
        own.emplace("palvorin-flight");
        logs = own->path() / "logs";
        handed_down.emplace(kChildDirVariable, logs.string());
    }
    EXPECT_EXIT(fresh_process_session(logs), ::testing::ExitedWithCode(0), "");
    handed_down.reset();

    const auto folders = session_folders(logs);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].filename(), "serial-session-1700000000000-0");
    const auto lines = record_lines(folders[0]);
    // The four records are the session start, one watchdog, the note and the session end.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              R"({"event":"session_start","mono_us":1000000,"pid":0,"raw_auth_logged":false,)"
              R"("retained_log_limit_bytes":536870912,"schema":1,"seq":1,"serial_retries_added":false,)"
              R"("unchanged_streaming":true,"unix_ms":1700000000000})");
    const auto all = records(folders[0]);
    std::vector<std::string> events;
    for (const auto& record : all) events.push_back(record["event"]);
    // The watchdog of the first pass may come before or after the note.
    EXPECT_EQ(events.back(), "session_end");
    const auto watchdogs = records_of(all, "watchdog");
    ASSERT_EQ(watchdogs.size(), 1u);
    // The child pulsed with stage 4 before the start, yet the watchdog reports no service loop and
    // stage 0: a pulse from before the session must not leak into it.
    EXPECT_EQ(watchdogs[0]["service_loop_seen"], false);
    EXPECT_EQ(watchdogs[0]["service_loop_age_us"], 0);
    EXPECT_EQ(watchdogs[0]["service_stage"], 0);
    EXPECT_EQ(watchdogs[0]["pending_calls"], nlohmann::json::array());
    EXPECT_EQ(records_of(all, "child").size(), 1u);
    // Sequence numbers start at 1 and have no gap as long as nothing is dropped, so they match the
    // order in the file.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["seq"], i + 1);
}

using RecorderTest = FlightTest;

TEST_F(RecorderTest, SecondInitializeWhileRunningChangesNothing) {
    start();
    // Both later calls must be ignored without an error, whether they name the running directory
    // or another one. The other directory must not even be created.
    const fs::path first = flight::directory();
    flight::initialize(logs(), true);
    flight::initialize(temp_.path() / "elsewhere", true);
    EXPECT_EQ(flight::directory(), first);
    EXPECT_EQ(session_folders(logs()).size(), 1u);
    EXPECT_FALSE(fs::exists(temp_.path() / "elsewhere"));
    const auto all = finish();
    EXPECT_EQ(records_of(all, "session_start").size(), 1u);
}

TEST_F(RecorderTest, SessionsInTheSameMillisecondTakeTheNextFreeFolder) {
    // A folder left by an earlier run in the same millisecond.
    const fs::path earlier = logs() / "serial-session-1700000000000-0";
    fs::create_directories(earlier);
    write_file(earlier / "serial-0.jsonl", "earlier session\n");

    start();
    flight::note("first", "one");
    const fs::path first = flight::directory();
    finish();
    const std::string first_lines = read_file(first / "serial-0.jsonl");

    start();  // the fake clock has not moved: same millisecond
    flight::note("second", "two");
    const fs::path second = flight::directory();
    const auto second_records = finish();

    // The number after the millisecond is the first one free: the folder made by hand holds 0, so
    // the two sessions get 1 and 2, and neither may write into a folder that already exists.
    EXPECT_EQ(first.filename(), "serial-session-1700000000000-1");
    EXPECT_EQ(second.filename(), "serial-session-1700000000000-2");
    EXPECT_EQ(read_file(earlier / "serial-0.jsonl"), "earlier session\n");
    EXPECT_EQ(read_file(first / "serial-0.jsonl"), first_lines);
    EXPECT_EQ(second_records.front()["event"], "session_start");
    EXPECT_EQ(records_of(second_records, "second").size(), 1u);
    EXPECT_TRUE(records_of(second_records, "first").empty());
}

TEST_F(RecorderTest, WatchdogOncePerSecondWithServicePulse) {
    start();
    const fs::path folder = flight::directory();
    // The first watchdog has to be on disk before the clock moves; otherwise it could carry a
    // later time and shift the second one.
    ASSERT_TRUE(poll_until([&] { return !records_of(records(folder), "watchdog").empty(); }));
    FakeFlightClock::advance_us(500000);
    flight::service_pulse(3);
    FakeFlightClock::advance_us(499999);
    flight::note("tick", "just before the second");
    // Seeing this tick on disk shows that the writer has made a pass at 999999 microseconds. A
    // watchdog written too early would then show up as a wrong time or a third record below.
    ASSERT_TRUE(poll_until([&] { return !records_of(records(folder), "tick").empty(); }));
    FakeFlightClock::advance_us(1);
    flight::note("tick", "at the second");
    ASSERT_TRUE(poll_until([&] { return records_of(records(folder), "tick").size() == 2; }));
    const auto all = finish();

    const auto watchdogs = records_of(all, "watchdog");
    ASSERT_EQ(watchdogs.size(), 2u);
    EXPECT_EQ(watchdogs[0]["mono_us"], FakeFlightClock::kStartMonoUs);
    EXPECT_EQ(watchdogs[1]["mono_us"], FakeFlightClock::kStartMonoUs + 1000000);
    EXPECT_EQ(watchdogs[1]["service_loop_seen"], true);
    // The pulse came 500000 microseconds after the start and the watchdog at 1000000, so the age
    // is 499999 + 1 = 500000.
    EXPECT_EQ(watchdogs[1]["service_loop_age_us"], 500000);
    EXPECT_EQ(watchdogs[1]["service_stage"], 3);
    // Drops are counted for the life of the process.
    EXPECT_EQ(watchdogs[1]["dropped_events"], watchdogs[0]["dropped_events"]);
}

// Line length of a note record as the recorder writes it.
std::size_t note_line_length(const std::string& text, std::uint64_t seq) {
    nlohmann::json record = flight::note_record("pad", text, 0);
    record["seq"] = seq;
    record["mono_us"] = FakeFlightClock::mono_us();
    record["unix_ms"] = FakeFlightClock::unix_ms();
    return record.dump().size();
}

// Sizes a note to the byte so that its line just fits, just misses or can never fit, then checks
// which file it and the following note end up in.
TEST_F(RecorderTest, RecordFileRotatesBeforeALineWouldPassTheLimit) {
    constexpr std::uintmax_t kLimit = 4096;
    struct Case {
        const char* name;
        // Zero fills file 0 to the last byte. A negative value is the number of bytes by which the
        // line would pass the limit.
        long room_after_pad;  // bytes left in file 0 if the padded note went there
        std::size_t file_of_pad;
        std::size_t file_of_next;
    };
    const Case cases[] = {
        {"fits exactly", 0, 0, 1},
        {"one byte over", -1, 1, 1},
        {"longer than a whole file", -2 * static_cast<long>(kLimit), 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(kLimit);
        const fs::path folder = flight::directory();
        ASSERT_TRUE(poll_until([&] { return !records_of(records(folder), "watchdog").empty(); }));
        const auto used = fs::file_size(folder / "serial-0.jsonl");
        // The clock stands still, so no further watchdog can come in between and the padded note
        // takes the next number.
        const std::uint64_t seq = records(folder).back()["seq"].get<std::uint64_t>() + 1;
        // The 1 is for the newline. With 400 bytes used and a room of 0, the line may have 4096 -
        // 400 - 1 = 3695 bytes, which with its newline brings the file to exactly 4096. A room of
        // -1 gives 3696 bytes and so one too many.
        const long wanted = static_cast<long>(kLimit - used) - 1 - c.room_after_pad;
        const std::size_t base = note_line_length("", seq);
        ASSERT_GT(wanted, static_cast<long>(base));
        const std::string text(static_cast<std::size_t>(wanted) - base, 'x');
        ASSERT_EQ(note_line_length(text, seq), static_cast<std::size_t>(wanted));
        flight::note("pad", text);
        flight::note("next", "after the pad");
        finish();

        const auto files = record_files(folder);
        // Finds a record by its dumped text, which works because parsing and dumping a line again
        // gives the same bytes. If nothing matches, the result is files.size(), which is no valid
        // index and fails the comparison.
        auto file_of = [&](const std::string& event) {
            for (std::size_t i = 0; i < files.size(); ++i) {
                for (const auto& record : records_of(records(folder), event)) {
                    if (read_file(files[i]).find(record.dump()) != std::string::npos) return i;
                }
            }
            return files.size();
        };
        EXPECT_EQ(file_of("pad"), c.file_of_pad);
        EXPECT_EQ(file_of("next"), c.file_of_next);
        // A file that has no room for the padded line stays exactly as it was; no part of the line
        // is written there first.
        EXPECT_EQ(fs::file_size(files[0]), c.file_of_pad == 0 ? kLimit : used);
        // The padded line is written whole.
        EXPECT_EQ(records_of(records(folder), "pad").at(0)["text"], text);
        for (std::size_t i = 1; i < files.size(); ++i) {
            // A line longer than the limit gets a file of its own, the one case in which a file
            // may grow past the limit.
            EXPECT_TRUE(fs::file_size(files[i]) <= kLimit || i == c.file_of_pad) << i;
        }
        fs::remove_all(logs());
    }
}

TEST_F(RecorderTest, KeepsTheFirstFileAndTheFifteenNewest) {
    constexpr std::uintmax_t kLimit = 1024;
    start(kLimit);
    const fs::path folder = flight::directory();
    // Each text has at least 824 characters, so two such lines would pass 1024 bytes and each note
    // forces a new file.
    const std::string text(kLimit - 200, 'n');  // one note per file
    for (int i = 0; i < 20; ++i) flight::note("fill", text + std::to_string(i));
    const auto all_written = finish();

    const auto files = record_files(folder);
    ASSERT_EQ(files.size(), flight::kRecordFilesKept);
    EXPECT_EQ(files[0].filename(), "serial-0.jsonl");
    const std::string last = files.back().filename().string();
    // The number starts after the seven characters of "serial-", and stoull stops at the dot.
    const std::uint64_t newest = std::stoull(last.substr(7));
    // File 16 is the seventeenth, so from here on at least one must have been deleted. The check
    // also keeps the subtraction of 15 below from wrapping around.
    ASSERT_GE(newest, 16u);
    for (std::size_t i = 1; i < files.size(); ++i) {
        // With a newest number of 20, the files after the first are 6 to 20; the gap lies between
        // file 0 and file 6.
        EXPECT_EQ(files[i].filename(), flight::record_file_name(newest - 15 + i)) << i;
    }
    for (const fs::path& file : files) EXPECT_LE(fs::file_size(file), kLimit + 0u);
    EXPECT_EQ(all_written.back()["event"], "session_end");
}

TEST_F(RecorderTest, FullQueueDropsTheOldestRecordAndCountsIt) {
    // The gate stops the writer at its second pass, so nothing leaves the queue while the test
    // fills it.
    WriterGate gate(2);
    start(flight::kRecordFileBytes, gate.hook());
    const fs::path folder = flight::directory();
    ASSERT_TRUE(gate.wait_held());  // the first pass is written
    const auto before = records(folder);
    ASSERT_EQ(before.size(), 2u);  // session start and the first watchdog
    // The loop runs up to and including the limit, one note more than the queue holds, so exactly
    // one has to go.
    for (std::size_t i = 0; i <= flight::kRecorderQueueLimit; ++i) flight::note("fill", std::to_string(i));
    gate.release();
    // Drained before the shutdown, so that the session end finds room.
    const std::string last = std::to_string(flight::kRecorderQueueLimit);
    ASSERT_TRUE(poll_until([&] { return read_file(folder / "serial-0.jsonl").find("\"text\":\"" + last + "\"") != std::string::npos; }));
    const auto all = finish();

    const auto fills = records_of(all, "fill");
    ASSERT_EQ(fills.size(), flight::kRecorderQueueLimit);
    EXPECT_EQ(fills.front()["text"], "1");  // "0" was the oldest and was dropped
    // The dropped note had already used up a number. If the last record before was 2, "0" took 3
    // and "1" has 4, so a gap in the sequence marks the loss.
    EXPECT_EQ(fills.front()["seq"].get<std::uint64_t>(), before.back()["seq"].get<std::uint64_t>() + 2);
    EXPECT_EQ(all.back()["event"], "session_end");
    EXPECT_EQ(all.back()["dropped_events"], before.back()["dropped_events"].get<std::uint64_t>() + 1);
}

// Shutdown must first write what is still due and then the session end; whatever is recorded later
// goes neither into this session nor into the next.
TEST_F(RecorderTest, SessionEndIsTheLastRecord) {
    start();
    const fs::path folder = flight::directory();
    std::optional<flight::Scope> still_open;
    still_open.emplace("test.left_open");
    // The watchdog is due exactly when the session ends.
    FakeFlightClock::advance_us(flight::kWatchdogIntervalUs);
    flight::shutdown();
    still_open.reset();  // its end record comes after the session end
    flight::note("late", "after shutdown");

    const auto lines = record_lines(folder);
    const auto all = records(folder);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 2]["event"], "watchdog");
    EXPECT_EQ(all.back()["event"], "session_end");
    EXPECT_EQ(all.back()["dropped_events"], records_of(all, "watchdog").front()["dropped_events"]);
    EXPECT_FALSE(flight::enabled());
    // The directory can still be asked for after the shutdown, although the recorder is no longer
    // enabled.
    EXPECT_EQ(flight::directory(), folder);
    flight::shutdown();  // a second shutdown does nothing
    EXPECT_EQ(record_lines(folder), lines);

    // The next session starts with its own start record.
    start();
    const auto next = finish();
    EXPECT_EQ(next.front()["event"], "session_start");
    for (const auto& record : next) EXPECT_NE(record["event"], "late");
    EXPECT_TRUE(records_of(next, "stage").empty());
}

TEST_F(RecorderTest, WriterFailureStopsRecordingUntilShutdown) {
    constexpr std::uintmax_t kLimit = 2048;
    start(kLimit);
    const fs::path folder = flight::directory();
    ASSERT_TRUE(poll_until([&] { return !records_of(records(folder), "watchdog").empty(); }));
    // Deleting the folder is not enough to make the writer fail, as POSIX lets it go on writing to
    // a file that is already open. Only the need for a new file brings out the error.
    fs::remove_all(folder);
    ::testing::internal::CaptureStderr();
    flight::note("fill", std::string(kLimit, 'x'));  // forces a new file in the missing folder
    const bool stopped = poll_until([] { return !flight::enabled(); });
    flight::note("fill", "ignored while failed");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Checked only after the capture has ended, because a failed ASSERT returns at once and would
    // leave standard error captured for the tests that follow.
    ASSERT_TRUE(stopped);
    EXPECT_EQ(err, std::string(flight::kRecorderWriterFailure) + "\n");
    try {
        // A failed recorder does not restart by itself: initialize throws until shutdown has
        // cleared the failure, and only then does the next start work.
        flight::initialize(logs(), true);
        ADD_FAILURE() << "initialize after a writer failure must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), flight::kRecorderStoppedError);
    }
    flight::shutdown();
    start();
    EXPECT_TRUE(fs::is_directory(flight::directory()));
    EXPECT_EQ(finish().front()["event"], "session_start");
}

// Whoever sees the recorder stopped finds the reason already told: the
// writer reports its failure before it stops taking records (a test that
// waits for the stop and then reads standard error relies on it).
TEST_F(RecorderTest, AWriterFailureIsToldBeforeTheRecorderReadsAsStopped) {
    constexpr std::uintmax_t kLimit = 2048;
    std::mutex mutex;
    std::vector<std::string> reports;
    // Being optional, it tells a callback that never ran from one that ran when the recorder
    // already read as stopped.
    std::optional<bool> enabled_when_told;
    flight::RecorderOptions options;
    options.clock = FakeFlightClock::clock();
    options.file_bytes = kLimit;
    // Runs on the writer's thread, hence the mutex around what the test reads later. It also calls
    // enabled() from within the report, which must work there.
    options.report_failure = [&](std::string_view message) {
        const std::lock_guard lock(mutex);
        reports.emplace_back(message);
        enabled_when_told = flight::enabled();
    };
    flight::initialize(logs(), true, options);
    const fs::path folder = flight::directory();
    ASSERT_TRUE(poll_until([&] { return !records_of(records(folder), "watchdog").empty(); }));
    fs::remove_all(folder);
    flight::note("fill", std::string(kLimit, 'x'));  // forces a new file in the missing folder
    ASSERT_TRUE(poll_until([] { return !flight::enabled(); }));
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(reports, std::vector<std::string>{flight::kRecorderWriterFailure});
        EXPECT_EQ(enabled_when_told, std::optional<bool>(true));
    }
    flight::shutdown();
}

TEST_F(RecorderTest, InitializeFailuresLeaveNothingRunning) {
    // A log directory below a regular file cannot be created.
    write_file(temp_.path() / "plain", "x");
    // A log directory whose first record file path is too long for the system,
    // though the session folder itself still fits.
    fs::path deep = temp_.path();
    // On Linux a path may have 4095 bytes. The session folder adds 31 with its slash, which gives
    // 4086 and fits; "/serial-0.jsonl" adds 15 more, which gives 4101 and does not. The parts stay
    // at 200 characters because a single name is limited to 255.
    const std::size_t target = 4055;
    while (deep.native().size() + 201 <= target) deep /= std::string(200, 'd');
    ASSERT_LT(deep.native().size() + 1, target);
    // Fills the rest up to the target, less one byte for the slash. From 4050 bytes, 4055 - 4050 -
    // 1 leaves a name of 4 characters.
    deep /= std::string(target - deep.native().size() - 1, 'e');
    ASSERT_EQ(deep.native().size(), target);

    struct Case {
        const char* name;
        fs::path directory;
        bool filesystem_error;
    };
    const Case cases[] = {
        {"below a file", temp_.path() / "plain" / "logs", true},
        {"record file path too long", deep, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flight::RecorderOptions options;
        options.clock = FakeFlightClock::clock();
        expect_start_failure([&] { flight::initialize(c.directory, true, options); }, c.filesystem_error,
                             flight::kRecorderOpenError);
        EXPECT_FALSE(flight::enabled());
        // In the second case the session folder can be created before opening the file fails, so
        // the failed start must leave none behind.
        EXPECT_TRUE(session_folders(c.directory).empty());
    }
    // The recorder can still start afterwards.
    start();
    EXPECT_TRUE(flight::enabled());
}

}  // namespace
}  // namespace palvorin::test
