/*
 * Exercises saving and loading a checkpoint on a real file system, each test in a directory of its
 * own. The common pattern is to save the sample record, disturb a second save of a later record,
 * then load again and count the directory entries. That shows that the path holds either the old
 * or the new record in full, and whether a temporary file stayed behind. Disturbances are an
 * invalid record, an error injected at a chosen write step, a child process that dies before the
 * rename, and a folder without write permission.
 */
#include "checkpoint/checkpoint_record_file.hpp"

#include "checkpoint/record_fixtures.hpp"
#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using palvorin::driver::AtomicWriteOptions;
using palvorin::driver::AtomicWriteStep;
using palvorin::driver::Checkpoint;
using palvorin::driver::encode_checkpoint;
using palvorin::driver::is_atomic_write_leftover;
using palvorin::driver::load_checkpoint;
using palvorin::driver::save_checkpoint;
using palvorin::test::read_file;
using palvorin::test::sample_checkpoint;
using palvorin::test::TempDir;
using palvorin::test::thrown_message;
using palvorin::test::write_file;

namespace {

// Lists everything in the directory, temporary files included, so a size of 1 proves that only the
// record is there. The iteration order is unspecified, so callers must not rely on positions.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) found.push_back(e.path());
    return found;
}

// Differs from the sample in next and device, so comparing a loaded record with both tells which
// save reached the disk. The sample's total is 3, so next = 3 is still valid: next may equal
// total.
Checkpoint later_checkpoint() {
    Checkpoint c = sample_checkpoint();
    c.next = 3;
    c.device = "router-8";
    return c;
}

TEST(CheckpointRecordFile, SavesAndLoadsAndReplaces) {
    TempDir dir;
    const auto path = dir / "job.checkpoint";
    save_checkpoint(path, sample_checkpoint());
    EXPECT_EQ(read_file(path), encode_checkpoint(sample_checkpoint()));
    EXPECT_EQ(load_checkpoint(path), sample_checkpoint());

    save_checkpoint(path, later_checkpoint());
    EXPECT_EQ(load_checkpoint(path), later_checkpoint());
    // The second save replaces the file, so one entry remains rather than two.
    EXPECT_EQ(entries(dir.path()).size(), 1u);
}

TEST(CheckpointRecordFile, AnInvalidRecordWritesNothing) {
    TempDir dir;
    const auto path = dir / "job.checkpoint";
    Checkpoint bad = later_checkpoint();
    bad.stable = false;
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { save_checkpoint(path, bad); }),
              "Invalid checkpoint or missing drained stable-Idle boundary");
    EXPECT_TRUE(entries(dir.path()).empty());

    save_checkpoint(path, sample_checkpoint());
    // The same refusal with a record already in place: validation comes before the file is
    // touched, so the earlier record still loads.
    EXPECT_THROW(save_checkpoint(path, bad), std::invalid_argument);
    EXPECT_EQ(load_checkpoint(path), sample_checkpoint());
}

TEST(CheckpointRecordFile, AFailedWriteKeepsThePreviousRecordAndLeavesNoTemporaryFile) {
    struct Case {
        AtomicWriteStep step;
        std::string message;  // empty: the atomic writer's own text
    };
    // Failures up to the sync are reported under one checkpoint message with the system's reason
    // nested inside. A failed rename surfaces with the writer's own text, which holds the reason
    // directly.
    const std::vector<Case> cases = {
        {AtomicWriteStep::Create, "Cannot persist checkpoint temporary file"},
        {AtomicWriteStep::Write, "Cannot persist checkpoint temporary file"},
        {AtomicWriteStep::Sync, "Cannot persist checkpoint temporary file"},
        {AtomicWriteStep::Rename, ""},
    };
    for (const auto& k : cases) {
        TempDir dir;
        const auto path = dir / "job.checkpoint";
        save_checkpoint(path, sample_checkpoint());
        AtomicWriteOptions full_disk;
        full_disk.injected_errno = ENOSPC;
        // The hook is asked at the write steps and returns true only for the step under test,
        // which then fails as if the system had reported ENOSPC. It holds k by reference, which is
        // fine because the save ends within the same loop pass.
        full_disk.fail_at = [&k](AtomicWriteStep s) { return s == k.step; };
        try {
            save_checkpoint(path, later_checkpoint(), full_disk);
            ADD_FAILURE() << "no error at step " << static_cast<int>(k.step);
        } catch (const std::runtime_error& e) {
            if (k.message.empty()) {
                EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
            } else {
                EXPECT_EQ(std::string(e.what()), k.message);
                // The system's reason travels with it.
                try {
                    // std::rethrow_if_nested simply returns when nothing is nested, so reaching
                    // the next line means that the reason was lost.
                    std::rethrow_if_nested(e);
                    ADD_FAILURE() << "no nested reason";
                } catch (const std::runtime_error& reason) {
                    EXPECT_NE(std::string(reason.what()).find(std::strerror(ENOSPC)), std::string::npos);
                }
            }
        }
        EXPECT_EQ(load_checkpoint(path), sample_checkpoint()) << static_cast<int>(k.step);
        // One entry means that the temporary file was removed after the failure, at whichever step
        // it happened.
        EXPECT_EQ(entries(dir.path()).size(), 1u) << static_cast<int>(k.step);
    }
}

TEST(CheckpointRecordFile, ACrashBetweenWritingAndRenamingKeepsThePreviousRecord) {
    TempDir dir;
    const auto path = dir / "job.checkpoint";
    save_checkpoint(path, sample_checkpoint());

    // The crash needs a process of its own, since the test must outlive it to look at the
    // directory. The child inherits dir and path, so both processes work on the same files.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The process dies after the new record is written and synced, just
        // before it would be renamed into place.
        AtomicWriteOptions crash;
        // _exit ends the child without unwinding the stack, so no cleanup code removes the
        // temporary file and the child's copy of dir is not destroyed while the parent still needs
        // the folder. Status 0 marks that the rename step was reached; 3, further down, means that
        // the save returned or threw without getting there.
        crash.fail_at = [](AtomicWriteStep s) {
            if (s == AtomicWriteStep::Rename) ::_exit(0);
            return false;
        };
        try {
            save_checkpoint(path, later_checkpoint(), crash);
        } catch (...) {
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the crash point was not reached";

    EXPECT_EQ(load_checkpoint(path), sample_checkpoint());
    std::vector<std::filesystem::path> leftovers;
    for (const auto& p : entries(dir.path())) {
        if (p != path) leftovers.push_back(p);
    }
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_TRUE(is_atomic_write_leftover(leftovers[0])) << leftovers[0];
    // The leftover is byte for byte the complete new record, because writing and syncing come
    // before the rename.
    EXPECT_EQ(read_file(leftovers[0]), encode_checkpoint(later_checkpoint()));

    // The next save is not disturbed by the leftover.
    save_checkpoint(path, later_checkpoint());
    EXPECT_EQ(load_checkpoint(path), later_checkpoint());
}

TEST(CheckpointRecordFile, LoadRefusesWhatIsNotACompleteSmallRecordFile) {
    TempDir dir;
    const std::string good = encode_checkpoint(sample_checkpoint());
    write_file(dir / "empty", "");
    // Cutting 10 bytes damages only the 72-byte checksum line at the end, so the load reports a
    // missing checksum record, not a failed integrity check.
    write_file(dir / "truncated", good.substr(0, good.size() - 10));
    write_file(dir / "over", std::string(16385, '\n'));
    write_file(dir / "huge", "");
    // Extends the empty file to 67108864 bytes without the test having to write them.
    std::filesystem::resize_file(dir / "huge", 64ull << 20);
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(thrown_message<std::runtime_error>([&] { load_checkpoint(dir / "missing"); }), "Cannot open checkpoint");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { load_checkpoint(dir / "folder"); }), "Cannot open checkpoint");
    // A FIFO would block a plain open until a writer came: refused at once.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { load_checkpoint(dir / "fifo"); }), "Cannot open checkpoint");
    EXPECT_EQ(thrown_message<std::length_error>([&] { load_checkpoint(dir / "over"); }), "Checkpoint is too large");
    EXPECT_EQ(thrown_message<std::length_error>([&] { load_checkpoint(dir / "huge"); }), "Checkpoint is too large");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { load_checkpoint(dir / "empty"); }),
              "Checkpoint size is invalid");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { load_checkpoint(dir / "truncated"); }),
              "Checkpoint checksum record is missing");
    // A file whose content outgrows the size the system announced (proc files
    // announce 0) is not read as if it were complete.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { load_checkpoint("/proc/self/status"); }),
              "Cannot read complete checkpoint");
}

}  // namespace

namespace {

TEST(CheckpointRecordFile, AFolderThatCannotTakeTheTemporaryFileIsRefusedWithoutDamage) {
    TempDir dir;
    // Permission bits don't stop root, so the chmod below would cause no failure. The missing
    // parent folder makes the creation of the temporary file fail instead.
    if (::geteuid() == 0) {
        // root writes into read-only folders; a missing folder fails the same step
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { save_checkpoint(dir / "gone" / "x", sample_checkpoint()); }),
                  "Cannot persist checkpoint temporary file");
        return;
    }
    const auto path = dir / "job.checkpoint";
    save_checkpoint(path, sample_checkpoint());
    // Creating a file needs write permission on its folder, not on the file being replaced, so
    // 0500 blocks the temporary file while the old record stays readable.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { save_checkpoint(path, later_checkpoint()); }),
              "Cannot persist checkpoint temporary file");
    // Write permission has to come back before the test ends, or the record could not be deleted
    // from the folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(load_checkpoint(path), sample_checkpoint());
    EXPECT_EQ(entries(dir.path()).size(), 1u);
}

}  // namespace
