// The default tasks folder and its checks.
#include "gateway/tasks_directory.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace palvorin::driver;
using namespace palvorin::test;
namespace fs = std::filesystem;

namespace {

TEST(TasksDirectory, DefaultIsPerUser) {
    struct Case {
        std::optional<std::string> tmpdir;
        std::optional<std::string> cache;
        std::optional<std::string> home;
        fs::path expected;
    };
    // The order is TMPDIR, XDG_CACHE_HOME, .cache under HOME, then the folder of the checkpoint
    // file. An empty or relative value counts as not set, so the next one is tried.
    const Case cases[] = {
        {"/run/user/7/tmp", "/c", "/home/u", "/run/user/7/tmp/palvorin-driver-tasks"},
        {std::nullopt, "/home/u/cache", "/home/u", "/home/u/cache/palvorin-driver-tasks"},
        {"", "", "/home/u", "/home/u/.cache/palvorin-driver-tasks"},
        {"relative", "also/relative", "/home/u", "/home/u/.cache/palvorin-driver-tasks"},
        {std::nullopt, std::nullopt, std::nullopt, "/state/palvorin-driver-tasks"},
    };
    for (const Case& c : cases) {
        // All three are set in every round, because a value from the tester's own environment
        // would change the answer.
        const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        const ScopedEnv cache("XDG_CACHE_HOME", c.cache);
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(default_tasks_directory("/state/checkpoint-current.json"), c.expected) << c.expected;
    }
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    // lstat looks at a link itself, not at its target. The mask also keeps the set-id and sticky
    // bits, so a match with 0700 rules those out too.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST(TasksDirectory, CreatedPrivateAndReused) {
    const TempDir dir("palvorin-tasks");
    // The parent "a" doesn't exist yet, so the call has to create more than one level.
    const fs::path tasks = dir / "a" / "palvorin-driver-tasks";
    prepare_private_directory(tasks);
    EXPECT_EQ(mode_of(tasks), 0700u);
    prepare_private_directory(tasks);
    EXPECT_TRUE(fs::is_directory(tasks));
}

TEST(TasksDirectory, RefusesFoldersOthersCouldUse) {
    const TempDir dir("palvorin-tasks-refused");
    const fs::path open = dir / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    // The target is private and ours, so the link to it can be refused only for being a link.
    const fs::path target = dir / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0700);
    const fs::path link = dir / "link";
    fs::create_directory_symlink(target, link);
    const fs::path file = dir / "file";
    write_file(file, "x");
    // A folder of another user: made so when running as root, else the root folder.
    fs::path foreign = "/";
    // Only root can give a folder away. Any other user takes "/", which is normally root's and
    // open to read, so ownership has to be reported ahead of the mode.
    if (::geteuid() == 0) {
        foreign = dir / "foreign";
        fs::create_directory(foreign);
        ::chmod(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    const std::pair<fs::path, std::string> cases[] = {
        {open, kTasksDirectoryOpen + open.string()},
        {link, kTasksDirectorySymlink + link.string()},
        {file, kTasksDirectoryNotDirectory + file.string()},
        {foreign, kTasksDirectoryNotOurs + foreign.string()},
    };
    for (const auto& [path, message] : cases) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { prepare_private_directory(path); }), message);
    }
    // A refusal leaves the folder as it was; its mode is not tightened.
    EXPECT_EQ(mode_of(open), 0755u);
}

}  // namespace
