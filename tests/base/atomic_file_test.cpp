/*
 * Runs the atomic file writer against a real file system and checks what is left on disk. The
 * writing tests work in a temporary directory and look at the target's content, its permission
 * bits or the number of directory entries. Failures come from a hook that picks the step and an
 * injected errno, so no full disk is needed.
 */
#include "base/atomic_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using palvorin::driver::AtomicWriteOptions;
using palvorin::driver::AtomicWriteStep;
using palvorin::driver::is_atomic_write_leftover;
using palvorin::driver::write_file_atomically;
using palvorin::test::read_file;
using palvorin::test::TempDir;
using palvorin::test::write_file;

namespace {

// Counts hidden entries too, because directory_iterator skips only "." and "..". A count of 1
// therefore means the target stands alone, with no temporary file beside it.
std::size_t count_entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(AtomicFile, CreatesAndReplaces) {
    TempDir dir;
    const auto target = dir / "out.nc";
    write_file_atomically(target, "G0 X1\n");
    EXPECT_EQ(read_file(target), "G0 X1\n");
    // The explicit length of 6 keeps the NUL byte and what follows it; built from the literal
    // alone, the string would end after "G1".
    write_file_atomically(target, std::string("G1\0X2\n", 6));
    EXPECT_EQ(read_file(target), std::string("G1\0X2\n", 6));
    EXPECT_EQ(count_entries(dir.path()), 1u);
}

TEST(AtomicFile, KeepsTheModeOfAnExistingFile) {
    TempDir dir;
    const auto target = dir / "keep.txt";
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    write_file_atomically(target, "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    AtomicWriteOptions owner_only;
    owner_only.mode = 0600;
    write_file_atomically(dir / "secret", "x", owner_only);
    ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, AFailureAtAnyStepLeavesTheOldFileAndNoLeftover) {
    for (auto step : {AtomicWriteStep::Create, AtomicWriteStep::Write, AtomicWriteStep::Sync,
                      AtomicWriteStep::Rename}) {
        TempDir dir;
        const auto target = dir / "job.nc";
        write_file(target, "previous content");
        AtomicWriteOptions options;
        options.injected_errno = 28;  // ENOSPC, a full disk
        // True for one step per round, so the steps before it really run and any temporary file
        // they made has to be cleaned up.
        options.fail_at = [step](AtomicWriteStep s) { return s == step; };
        try {
            write_file_atomically(target, "replacement", options);
            ADD_FAILURE() << "no error for step " << static_cast<int>(step);
        } catch (const palvorin::driver::AtomicWriteError& e) {
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
            EXPECT_EQ(e.step(), step);
            // Create, Write and Sync must report true, Rename false.
            EXPECT_EQ(e.before_rename(), step != AtomicWriteStep::Rename);
        }
        EXPECT_EQ(read_file(target), "previous content");
        EXPECT_EQ(count_entries(dir.path()), 1u) << "leftover after step " << static_cast<int>(step);
    }
}

TEST(AtomicFile, AnUnwritableFolderIsAClearError) {
    if (::geteuid() == 0) {
        // root writes anywhere; a missing folder gives the same refusal path
        TempDir dir;
        EXPECT_THROW(write_file_atomically(dir / "missing" / "x.txt", "x"), std::runtime_error);
        return;
    }
    TempDir dir;
    // Mode 0500 leaves reading and searching but no writing, so no new entry can be created in the
    // folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    EXPECT_THROW(write_file_atomically(dir / "x.txt", "x"), std::runtime_error);
}

TEST(AtomicFile, RecognisesLeftovers) {
    // The leading dot and the ".tmp-" part occur together here; the two names below show that a
    // plain target or a merely hidden file does not count.
    EXPECT_TRUE(is_atomic_write_leftover("/a/.checkpoint-current.json.tmp-Ab12Cd"));
    EXPECT_FALSE(is_atomic_write_leftover("/a/checkpoint-current.json"));
    EXPECT_FALSE(is_atomic_write_leftover("/a/.hidden"));
}

}  // namespace
