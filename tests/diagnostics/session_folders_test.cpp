// Session folders on disk: a held session makes none until it is kept, and
// making one keeps the log folder to the newest sessions.
#include "diagnostics/recorder.hpp"
#include "diagnostics/serial_flight.hpp"
#include "flight_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace palvorin::test {
namespace {

namespace fs = std::filesystem;
namespace flight = driver::serial_flight;

using SessionFolderTest = FlightTest;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A session folder left by an earlier run.
void old_session(const fs::path& logs, const std::string& name) {
    fs::create_directories(logs / name);
    write_file(logs / name / "serial-0.jsonl", "{}\n");
}

// Holds a folder's lock as a running session of another process does.
class FolderInUse {
public:
    explicit FolderInUse(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_SH), 0);
    }
    ~FolderInUse() { ::close(fd_); }
    FolderInUse(const FolderInUse&) = delete;
    FolderInUse& operator=(const FolderInUse&) = delete;

private:
    int fd_;
};

TEST_F(SessionFolderTest, AHeldSessionEndedBeforeItWasKeptLeavesNothing) {
    start_held();
    const fs::path planned = flight::directory();
    EXPECT_EQ(planned, fs::absolute(logs()) / "serial-session-1700000000000-0");
    flight::note("before", "the port");
    {
        flight::Scope stage("test.refused");
    }
    flight::shutdown();
    EXPECT_FALSE(flight::enabled());
    EXPECT_FALSE(fs::exists(logs()));  // not even the log folder
    EXPECT_NE(flight::directory(), planned);  // the last kept session's, if any
    flight::keep_session();  // nothing held any more
    EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(SessionFolderTest, AKeptSessionWritesWhatWasRecordedBeforeIt) {
    start_held();
    flight::note("before", "the port");
    ASSERT_FALSE(fs::exists(logs()));
    flight::keep_session();
    const fs::path folder = flight::directory();
    EXPECT_EQ(folder.filename(), "serial-session-1700000000000-0");
    EXPECT_TRUE(fs::is_directory(folder));
    flight::note("after", "the port");
    flight::keep_session();  // a second keep changes nothing
    EXPECT_EQ(flight::directory(), folder);
    const auto all = finish();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front()["event"], "session_start");
    EXPECT_EQ(records_of(all, "before").size(), 1u);
    EXPECT_EQ(records_of(all, "after").size(), 1u);
    EXPECT_EQ(all.back()["event"], "session_end");
    EXPECT_EQ(session_folders(logs()).size(), 1u);
}

TEST_F(SessionFolderTest, StartingASessionKeepsTheNewestTwenty) {
    // Ordered by the time in the name, then the number: 999 comes before
    // 1000, which a comparison of the names would get wrong.
    std::vector<std::string> old;
    for (int i = 0; i < 12; ++i) old.push_back("serial-session-" + std::to_string(990 + i) + "-0");
    for (int i = 0; i < 12; ++i) old.push_back("serial-session-1500-" + std::to_string(i));
    for (const std::string& name : old) old_session(logs(), name);
    // Not session folders: left alone.
    for (const char* other : {"native-driver.log", "serial-session-x-0", "serial-session-12", "notes"})
        write_file(logs() / other, "keep\n");
    fs::create_directories(logs() / "serial-session-7-0-extra");

    start();
    const fs::path current = flight::directory();
    finish();

    std::vector<std::string> expected(old.end() - 19, old.end());  // 995 .. 1001, 1500-0 .. 1500-11
    expected.insert(expected.end(), {"native-driver.log", "notes", "serial-session-12", "serial-session-7-0-extra",
                                     "serial-session-x-0", current.filename().string()});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(logs()), expected);
    EXPECT_EQ(session_folders(logs()).size(), flight::kKeptSessionFolders + 3);  // the three look-alikes
}

TEST_F(SessionFolderTest, AFolderInUseIsNeverRemoved) {
    for (int i = 0; i < 25; ++i) old_session(logs(), "serial-session-" + std::to_string(100 + i) + "-0");
    const FolderInUse oldest(logs() / "serial-session-100-0");
    start();
    const fs::path current = flight::directory();
    EXPECT_TRUE(fs::exists(logs() / "serial-session-100-0"));
    EXPECT_FALSE(fs::exists(logs() / "serial-session-101-0"));
    EXPECT_TRUE(fs::exists(logs() / "serial-session-106-0"));
    EXPECT_EQ(session_folders(logs()).size(), flight::kKeptSessionFolders + 1);

    // The running session's own folder is in use for the other processes.
    EXPECT_EQ(flight::prune_session_folders(logs(), logs() / "serial-session-999-0", 1), 19u);
    EXPECT_TRUE(fs::is_directory(current));
    EXPECT_TRUE(fs::exists(logs() / "serial-session-100-0"));
    finish();
    // Ended, it is an old session like any other.
    EXPECT_EQ(flight::prune_session_folders(logs(), logs() / "serial-session-999-0", 1), 1u);
    EXPECT_FALSE(fs::exists(current));
}

}  // namespace
}  // namespace palvorin::test
