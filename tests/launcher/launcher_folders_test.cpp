/*
 * Checks where the launcher puts its data, logs and lock file, that the folders can be created,
 * and that the lock admits one holder at a time. choose_launcher_folders reads environment
 * variables, so the tests set these through ScopedEnv objects that live only as long as the check.
 * The creation and lock tests work on real files in a TempDir.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/instance_lock.hpp"
#include "launcher/launcher_folders.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::driver {
namespace {

namespace fs = std::filesystem;
using palvorin::test::ScopedEnv;
using palvorin::test::TempDir;
using palvorin::test::thrown_message;

struct FolderCase {
    const char* name;
    // No value means the variable is unset and "" means it is set but empty; both lead to the
    // default below HOME.
    std::optional<std::string> data_home;
    std::optional<std::string> state_home;
    const char* data;
    const char* logs;
};

TEST(LauncherFolders, NormalRunsUseTheXdgFoldersOrTheirDefaults) {
    const std::vector<FolderCase> cases = {
        {"both set", "/x/data", "/x/state", "/x/data/Brenvia-Driver", "/x/state/Brenvia-Driver/logs"},
        {"unset", std::nullopt, std::nullopt, "/home/u/.local/share/Brenvia-Driver",
         "/home/u/.local/state/Brenvia-Driver/logs"},
        {"empty", "", "", "/home/u/.local/share/Brenvia-Driver", "/home/u/.local/state/Brenvia-Driver/logs"},
        {"relative values are ignored", "data", "./state", "/home/u/.local/share/Brenvia-Driver",
         "/home/u/.local/state/Brenvia-Driver/logs"},
    };
    // A fixed home makes the default paths predictable on every machine.
    ScopedEnv home("HOME", "/home/u");
    for (const FolderCase& c : cases) {
        // Set inside the loop, so that the variables of one row do not reach the next.
        ScopedEnv data("XDG_DATA_HOME", c.data_home);
        ScopedEnv state("XDG_STATE_HOME", c.state_home);
        const LauncherFolders folders = choose_launcher_folders(false);
        EXPECT_EQ(folders.data, fs::path(c.data)) << c.name;
        EXPECT_EQ(folders.logs, fs::path(c.logs)) << c.name;
        // The lock file follows the data folder, not the state folder that holds the logs.
        EXPECT_EQ(folders.lock_file(), fs::path(c.data) / "app.lock") << c.name;
    }
}

TEST(LauncherFolders, SmokeRunsUseAFreshFolderInTheTemporaryFolder) {
    {
        ScopedEnv tmp("TMPDIR", "/var/tmp/t");
        const LauncherFolders first = choose_launcher_folders(true);
        const LauncherFolders second = choose_launcher_folders(true);
        EXPECT_EQ(first.data.parent_path(), fs::path("/var/tmp/t"));
        EXPECT_EQ(first.data.filename().string().rfind("brenvia-app-smoke-", 0), 0u);
        // The prefix has 18 characters, so the whole name must have 54.
        EXPECT_EQ(first.data.filename().string().size(), std::string("brenvia-app-smoke-").size() + 36);
        EXPECT_EQ(first.logs, first.data / "logs");
        // Two calls with the same environment must differ, or smoke runs would share data and the
        // lock.
        EXPECT_NE(first.data, second.data);
    }
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(choose_launcher_folders(true).data.parent_path(), fs::path("/tmp"));
}

TEST(LauncherFolders, CreationFailureNamesTheFolderAndTheCause) {
    TempDir dir("launcher-folders-create");
    palvorin::test::write_file(dir / "file", "not a folder");
    // A folder cannot be created below a regular file. This fails for root as well, unlike a test
    // that relies on missing permissions.
    const LauncherFolders blocked{dir / "file" / "data", dir / "file" / "data" / "logs"};
    const std::string message = thrown_message<std::runtime_error>([&] { create_launcher_folders(blocked); });
    EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
    EXPECT_NE(message.find((dir / "file" / "data").string()), std::string::npos) << message;

    // Neither parent exists yet, so creation has to make the levels above too, and the two folders
    // lie in separate trees.
    const LauncherFolders fine{dir / "a" / "b", dir / "c" / "logs"};
    create_launcher_folders(fine);
    EXPECT_TRUE(fs::is_directory(fine.data));
    EXPECT_TRUE(fs::is_directory(fine.logs));
    create_launcher_folders(fine);  // existing folders are fine
}

TEST(InstanceLock, ASecondHolderIsRefusedUntilTheFirstEnds) {
    TempDir dir("launcher-lock");
    const fs::path path = dir / "app.lock";
    {
        // The inner block ends this holder's life before the lock is taken again below.
        InstanceLock first(path);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // Only the owner may read or write the lock file.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Both holders are in one process, so the lock has to belong to the open file. Record
        // locks set with fcntl belong to the process and would let the second one in.
        EXPECT_NE(thrown_message<std::runtime_error>([&] { InstanceLock second(path); }).find("cannot lock"),
                  std::string::npos);
    }
    // Passes by not throwing: the end of the first holder must have released the lock.
    InstanceLock again(path);
    // The lock does not create its folder, so the folders must be made before it is taken. The
    // separate text tells a file that cannot be opened from one that is already locked.
    EXPECT_NE(thrown_message<std::runtime_error>([&] { InstanceLock missing(dir / "no" / "app.lock"); })
                  .find("cannot open"),
              std::string::npos);
}

}  // namespace
}  // namespace palvorin::driver
