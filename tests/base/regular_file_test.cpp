/*
 * Checks a reader that opens a regular file, remembers its size at that moment and later returns
 * the whole content under a byte limit given with each read. The tests rewrite files between
 * opening and reading, and read files under /proc, to show that the content found at the read
 * decides, not the remembered size. Failures arrive as FileReadError, and failure_of turns them
 * into the kind that the tests compare. String capacities are checked as well, so that memory use
 * follows the content.
 */
#include "base/regular_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

using palvorin::driver::FileReadError;
using palvorin::driver::FileReadFailure;
using palvorin::driver::RegularFile;
using palvorin::test::TempDir;
using palvorin::test::write_file;

namespace {

// Returns the kind of the FileReadError that the action throws. If nothing is thrown the test is
// marked as failed, and the Read returned after that only satisfies the return type; other
// exceptions pass through.
FileReadFailure failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const FileReadError& e) {
        return e.failure();
    }
    ADD_FAILURE() << "no FileReadError";
    return FileReadFailure::Read;
}

TEST(RegularFile, ReadsTheWholeFileWithinTheLimit) {
    TempDir dir;
    // The length 8 is given because the text holds a NUL, at which a plain C string would end. The
    // 3 MiB after it make the read long.
    const std::string bytes = std::string("G1 X1\n\0\xff", 8) + std::string(3 << 20, 'x');
    write_file(dir / "job.nc", bytes);
    const RegularFile file(dir / "job.nc");
    EXPECT_EQ(file.size(), bytes.size());
    EXPECT_EQ(file.read_all(bytes.size()), bytes);
    // The limit is inclusive: the exact size passes above, and one byte less is refused.
    EXPECT_EQ(failure_of([&] { (void)file.read_all(bytes.size() - 1); }), FileReadFailure::TooLarge);
}

TEST(RegularFile, RefusesWhatIsNoRegularFileWithoutBlocking) {
    TempDir dir;
    // Opening a FIFO for reading normally waits for a writer. None exists here, so a blocking open
    // would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(failure_of([&] { RegularFile file(dir / "fifo"); }), FileReadFailure::NotRegular);
    EXPECT_EQ(failure_of([&] { RegularFile file(dir.path()); }), FileReadFailure::NotRegular);
    EXPECT_EQ(failure_of([&] { RegularFile file(dir / "missing"); }), FileReadFailure::Open);
}

TEST(RegularFile, NoticesGrowthPastTheLimitAfterTheOpen) {
    TempDir dir;
    write_file(dir / "grows", "abc");
    const RegularFile file(dir / "grows");
    write_file(dir / "grows", "abcdefgh");  // same inode, now longer
    // size() still tells the 3 bytes seen at the opening, but the read meets 8: too many for a
    // limit of 5, and just enough for 8.
    EXPECT_EQ(file.size(), 3u);
    EXPECT_EQ(failure_of([&] { (void)file.read_all(5); }), FileReadFailure::TooLarge);
    EXPECT_EQ(file.read_all(8), "abcdefgh");
}

// A limit far above the file's size costs nothing: the text takes the
// file's size (and a byte), not the limit or a fixed chunk beyond the size.
TEST(RegularFile, TheTextTakesTheFilesSizeWhateverTheLimit) {
    TempDir dir;
    const struct {
        const char* name;
        std::size_t bytes;
        std::uint64_t limit;
    } cases[] = {
        {"empty", 0, 64u << 20},
        {"a checkpoint file", 500, 64u << 20},
        {"exactly the limit", 500, 500},
        {"a job of a few MiB", (3u << 20) + 8, 256u << 20},
    };
    for (const auto& c : cases) {
        std::string text(c.bytes, 'x');
        for (std::size_t i = 0; i < text.size(); i += 61) text[i] = '\n';
        write_file(dir / "file", text);
        const RegularFile file(dir / "file");
        const std::string read = file.read_all(c.limit);
        EXPECT_EQ(read, text) << c.name;
        // The 64 bytes of slack cover the extra byte and the capacity that even an empty string
        // may have.
        EXPECT_LE(read.capacity(), c.bytes + 64) << c.name;
    }
}

TEST(RegularFile, FollowsTheSizeAtTheReadNotAtTheOpen) {
    TempDir dir;
    write_file(dir / "changes", std::string(1u << 20, 'a'));
    // Opened while the file holds 1 MiB, then cut to 5 bytes. The capacity check shows that the
    // room was not taken from the old size.
    const RegularFile shrinks(dir / "changes");
    write_file(dir / "changes", "short");  // same inode, truncated
    const std::string after_shrinking = shrinks.read_all(2u << 20);
    EXPECT_EQ(after_shrinking, "short");
    EXPECT_LE(after_shrinking.capacity(), 64u);

    write_file(dir / "changes", "abc");
    const RegularFile grows(dir / "changes");
    const std::string longer(100000, 'b');
    write_file(dir / "changes", longer);
    const std::string after_growing = grows.read_all(1u << 20);
    EXPECT_EQ(after_growing, longer);
    // The reverse case: room for 3 bytes would be too little, and the limit of 1 MiB far too much.
    EXPECT_LE(after_growing.capacity(), longer.size() + 64);
}

// /proc's files are regular files of size 0 whose text is made as it is
// read: the text grows as it comes, and the limit still holds.
TEST(RegularFile, AFileThatTellsNoSizeIsReadWhole) {
    const RegularFile small("/proc/self/status");
    ASSERT_EQ(small.size(), 0u);
    const std::string status = small.read_all(1u << 20);
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(status.rfind("Name:", 0), 0u) << status;
    EXPECT_TRUE(status.ends_with("\n"));
    // Growing text may leave spare room, up to a quarter plus 256 bytes: 1000 bytes may have a
    // capacity of 1506.
    EXPECT_LE(status.capacity(), status.size() + status.size() / 4 + 256);

    // Many times the first room: the room doubles.
    const RegularFile large("/proc/self/smaps");
    const std::string smaps = large.read_all(64u << 20);
    // Makes sure that the file was long enough for the room to grow several times; a short one
    // would not test that.
    ASSERT_GT(smaps.size(), 16384u);
    EXPECT_TRUE(smaps.ends_with("\n"));
    EXPECT_LE(smaps.capacity(), smaps.size() + smaps.size() / 4 + 256);
    // The kernel makes this text anew for each read and its length can vary, so the limit is half
    // the earlier size, not one byte less.
    EXPECT_EQ(failure_of([&] { (void)RegularFile("/proc/self/smaps").read_all(smaps.size() / 2); }),
              FileReadFailure::TooLarge);
}

}  // namespace
