/*
 * Runs pruning and creation of launcher logs against real folders. The tests each fill a temporary
 * folder of their own, call prune_session_logs or create_session_log, then compare the returned
 * value with what is on disk. File times are set by hand where age has to decide, and the process
 * umask is changed just around the two creations.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "launcher/session_logs.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::driver {
namespace {

namespace fs = std::filesystem;
using palvorin::test::TempDir;
using palvorin::test::write_file;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(SessionLogs, PruningKeepsTheNewestTwentyWithTheCurrentOneAndNothingElseIsTouched) {
    TempDir dir("session-logs-prune");
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(100);
    // 25 older logs; log-00 is the oldest. Their names sort against their age,
    // so a prune by name would keep the wrong ones.
    for (int i = 0; i < 25; ++i) {
        // The letters run backwards: i = 0 gives launcher-z.log, i = 24 gives launcher-b.log, each
        // an hour younger than the one before.
        const fs::path log = dir / ("launcher-" + std::string(1, static_cast<char>('z' - i)) + ".log");
        write_file(log, "old");
        fs::last_write_time(log, base + std::chrono::hours(i));
    }
    // The current log is given the oldest time of all: it is kept anyway.
    const fs::path current = dir / "launcher-current.log";
    write_file(current, "");
    fs::last_write_time(current, base - std::chrono::hours(1));
    // Near misses of the log name: nothing between prefix and suffix, another suffix, no prefix,
    // and the prefix not at the start.
    const std::set<std::string> others = {"launcher-.log", "launcher-a.txt", "native-driver.log", "xlauncher-b.log"};
    for (const std::string& other : others) write_file(dir / other, "keep");
    fs::create_directory(dir / "launcher-folder.log");
    // Older than all the letter logs, so a near miss counted as a log would be among the first to
    // go.
    const fs::file_time_type old_time = base - std::chrono::hours(50);
    for (const std::string& other : others) fs::last_write_time(dir / other, old_time);

    // 25 letter logs and the current one make 26; keeping 20 removes six, i = 0 to 5.
    EXPECT_EQ(prune_session_logs(dir.path(), current), 6u);

    std::set<std::string> expected = others;
    expected.insert({"launcher-folder.log", "launcher-current.log"});
    for (int i = 6; i < 25; ++i) expected.insert("launcher-" + std::string(1, static_cast<char>('z' - i)) + ".log");
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(prune_session_logs(dir.path(), current), 0u);
}

TEST(SessionLogs, FewLogsAndAMissingFolderAreLeftAlone) {
    TempDir dir("session-logs-few");
    for (int i = 0; i < 20; ++i) write_file(dir / ("launcher-" + std::to_string(i) + ".log"), "");
    EXPECT_EQ(prune_session_logs(dir.path(), dir / "launcher-0.log"), 0u);
    EXPECT_EQ(names_in(dir.path()).size(), 20u);
    EXPECT_EQ(prune_session_logs(dir / "missing", dir / "missing" / "launcher-x.log"), 0u);
}

TEST(SessionLogs, ANewLogIsEmptyPrivateAndNamedWithAUuid) {
    TempDir dir("session-logs-create");
    // With no mask in force, mode 0600 has to come from the creation itself.
    const mode_t old_mask = ::umask(0);
    const SessionLog log = create_session_log(dir.path());
    const SessionLog second = create_session_log(dir.path());
    ::umask(old_mask);
    ASSERT_GE(log.fd, 0);
    struct stat info {};
    ASSERT_EQ(::stat(log.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    const std::string name = log.path.filename().string();
    // 36 is the length of a UUID in text form with its hyphens.
    EXPECT_EQ(name.size(), std::string("launcher-").size() + 36 + std::string(".log").size()) << name;
    EXPECT_EQ(name.rfind("launcher-", 0), 0u);
    EXPECT_NE(log.path, second.path);
    ::close(log.fd);
    ::close(second.fd);

    EXPECT_THROW(create_session_log(dir / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace palvorin::driver
