/*
 * Checks that program text is saved to a private, uniquely named file in the temporary folder,
 * that removal tolerates files already gone, and that a failed save throws the caller's message
 * and leaves nothing behind. Each test points TMPDIR at its own folder, so the folder's contents
 * can be checked exactly.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "session/temporary_program_file.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::driver {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

TEST(TemporaryProgramFileTest, WritesOwnerOnlyFilesUnderUniqueNames) {
    test::TempDir folder;
    // Declared after the folder and so destroyed before it, which ends the override while the
    // folder object still exists.
    test::ScopedEnv tmpdir("TMPDIR", folder.path().string());
    const fs::path first = write_temporary_program("palvorin-native-input-", "G0 X1\n", "failed");
    const fs::path second = write_temporary_program("palvorin-native-input-", "G0 X2\n", "failed");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), folder.path());
    EXPECT_TRUE(first.filename().string().starts_with("palvorin-native-input-"));
    EXPECT_EQ(first.extension(), ".gcode");
    EXPECT_EQ(test::read_file(first), "G0 X1\n");
    EXPECT_EQ(test::read_file(second), "G0 X2\n");
    struct stat info {};
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    // The mask drops the file type bits; 0600 is read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    remove_temporary_program(first);
    remove_temporary_program(second);
    remove_temporary_program(second);  // already gone: ignored
    // An empty path is accepted too, so callers can clean up without checking whether a file was
    // made.
    remove_temporary_program({});
    EXPECT_TRUE(files_in(folder.path()).empty());
}

TEST(TemporaryProgramFileTest, MissingFolderThrowsTheGivenMessage) {
    test::TempDir folder;
    test::ScopedEnv tmpdir("TMPDIR", (folder.path() / "missing").string());
    try {
        write_temporary_program("p-", "G0\n", "Cannot save native program input");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot save native program input");
    }
}

TEST(TemporaryProgramFileTest, FailedWriteLeavesNoFileBehind) {
    test::TempDir folder;
    test::ScopedEnv tmpdir("TMPDIR", folder.path().string());
    // A file size limit makes the write fail part-way (EFBIG instead of the
    // signal, which is ignored for the test).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Sixteen bytes against a 4096-byte program. Only the soft limit is lowered: an unprivileged
    // process could not raise a lowered hard limit again.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool thrown = false;
    try {
        write_temporary_program("p-", std::string(4096, 'G'), "Cannot save native G-code input");
    } catch (const std::runtime_error& error) {
        thrown = std::string(error.what()) == "Cannot save native G-code input";
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);
    // Asserted only after the limit and the signal handler are restored, because test output
    // redirected to a file would be subject to the same limit.
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(files_in(folder.path()).empty());
}

}  // namespace
}  // namespace palvorin::driver
