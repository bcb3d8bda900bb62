#include "base/regular_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using palvorin::driver::FileReadError;
using palvorin::driver::FileReadFailure;
using palvorin::driver::RegularFile;
using palvorin::test::TempDir;
using palvorin::test::write_file;

namespace {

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
    const std::string bytes = std::string("G1 X1\n\0\xff", 8) + std::string(3 << 20, 'x');
    write_file(dir / "job.nc", bytes);
    const RegularFile file(dir / "job.nc");
    EXPECT_EQ(file.size(), bytes.size());
    EXPECT_EQ(file.read_all(bytes.size()), bytes);
    EXPECT_EQ(failure_of([&] { (void)file.read_all(bytes.size() - 1); }), FileReadFailure::TooLarge);
}

TEST(RegularFile, RefusesWhatIsNoRegularFileWithoutBlocking) {
    TempDir dir;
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
    EXPECT_EQ(file.size(), 3u);
    EXPECT_EQ(failure_of([&] { (void)file.read_all(5); }), FileReadFailure::TooLarge);
    EXPECT_EQ(file.read_all(8), "abcdefgh");
}

}  // namespace
