/*
 * Exercises the file handling behind the command line on real files in a temporary folder. Reading
 * strips one leading byte order mark and refuses what is not a regular file of acceptable size;
 * writing replaces the target whole or leaves it untouched; reject_same_file() keeps an output
 * from overwriting its source. Errors are compared by message, since the text has to name the path
 * concerned.
 */
#include "cli/command_line_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

namespace fs = std::filesystem;
using palvorin::driver::AtomicWriteOptions;
using palvorin::driver::AtomicWriteStep;
using palvorin::driver::kMaxCommandLineFileBytes;
using palvorin::driver::reject_same_file;
using palvorin::test::TempDir;
using palvorin::test::thrown_message;

namespace {

// Calls the reader under test. The write tests use palvorin::test::read_file instead, so a fault
// in one reader cannot hide a fault in the writer.
std::string read(const fs::path& path) { return palvorin::driver::read_file(path); }

// Lists hidden names too, so a leftover temporary file would show up. The order is unspecified,
// which does not matter to a caller expecting a single entry.
std::vector<fs::path> folder_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
    return entries;
}

TEST(ReadFile, ReturnsTheBytesWithoutALeadingByteOrderMark) {
    const TempDir dir;
    // Line endings pass through unchanged, CR included. The explicit length of 5 keeps the
    // embedded NUL, where a plain literal would end at it. G may directly follow \xBF because it
    // is not a hex digit; a letter from A to F would be taken into the escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xEF\xBB\xBFG0 X1\r\nG1 Y2\n", "G0 X1\r\nG1 Y2\n"},
        {"G0 X1\n\xEF\xBB\xBF", "G0 X1\n\xEF\xBB\xBF"},  // only at the start
        {"\xEF\xBB\xBF\xEF\xBB\xBFG0", "\xEF\xBB\xBFG0"},  // only one
        {std::string("G0\0X1", 5), std::string("G0\0X1", 5)},
        {"", ""},
    };
    for (const auto& [content, expected] : cases) {
        palvorin::test::write_file(dir / "job.gcode", content);
        EXPECT_EQ(read(dir / "job.gcode"), expected);
    }
}

TEST(ReadFile, RefusesMissingUnsizedAndOversizedFiles) {
    const TempDir dir;
    const fs::path missing = dir / "missing.gcode";
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { read(missing); }),
              "Unable to open G-code file: " + missing.string());
    // A directory exists, so it gets the second message and not the one for a file that cannot be
    // opened.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { read(dir.path()); }),
              "G-code file is unreadable or exceeds 256 MiB: " + dir.path().string());

    // A named pipe is refused at once instead of waiting for a writer.
    const fs::path pipe = dir / "pipe.gcode";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { read(pipe); }),
              "G-code file is unreadable or exceeds 256 MiB: " + pipe.string());

    // A sparse file one byte over the limit costs no disk space.
    const fs::path large = dir / "large.gcode";
    // The file has to exist first, because resize_file() does not create one.
    palvorin::test::write_file(large, "");
    fs::resize_file(large, kMaxCommandLineFileBytes + 1);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { read(large); }),
              "G-code file is unreadable or exceeds 256 MiB: " + large.string());
}

TEST(WriteFile, ReplacesTheFileAndKeepsItsOldContentWhenAWriteFails) {
    const TempDir dir;
    const fs::path output = dir / "job.gcode";
    palvorin::driver::write_file(output, "G0 X1\n");
    EXPECT_EQ(palvorin::test::read_file(output), "G0 X1\n");
    palvorin::driver::write_file(output, "G0 X2\n");
    EXPECT_EQ(palvorin::test::read_file(output), "G0 X2\n");

    // Makes the write fail at each listed step in turn. The new content differs from the old in
    // both length and bytes, so a partial replacement could not pass unnoticed.
    for (const AtomicWriteStep step : {AtomicWriteStep::Create, AtomicWriteStep::Write, AtomicWriteStep::Sync,
                                       AtomicWriteStep::Rename}) {
        AtomicWriteOptions failing;
        failing.fail_at = [step](AtomicWriteStep at) { return at == step; };
        const std::string message = thrown_message<std::runtime_error>(
            [&] { palvorin::driver::write_file(output, std::string(100'000, 'x'), failing); });
        const std::string expected = step == AtomicWriteStep::Create ? "Unable to create output file: "
                                                                     : "Unable to write the complete output file: ";
        // rfind with position 0 tests for a prefix; the detail in parentheses after the path is
        // left open.
        EXPECT_EQ(message.rfind(expected + output.string() + " (", 0), 0u) << message;
        // The previous file stays whole and no temporary file is left.
        EXPECT_EQ(palvorin::test::read_file(output), "G0 X2\n");
        EXPECT_EQ(folder_entries(dir.path()), std::vector<fs::path>{"job.gcode"});
    }

    // A missing parent folder is not created; it is reported like any other failure to create the
    // file.
    const fs::path nowhere = dir / "missing" / "job.gcode";
    const std::string message =
        thrown_message<std::runtime_error>([&] { palvorin::driver::write_file(nowhere, "G0\n"); });
    EXPECT_EQ(message.rfind("Unable to create output file: " + nowhere.string(), 0), 0u) << message;
}

TEST(RejectSameFile, RefusesEveryNameOfTheSourceFile) {
    const TempDir dir;
    palvorin::test::write_file(dir / "body.gcode", "G0 X1\n");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "body.gcode", dir / "link.gcode");
    // A hard link has a path of its own that no normalizing leads back to body.gcode, so this row
    // needs a comparison of file identity.
    fs::create_hard_link(dir / "body.gcode", dir / "hard.gcode");
    const std::string same = "Output file must differ from the source machining body";
    const fs::path body = dir / "body.gcode";

    // "<no exception>" is what thrown_message() returns when nothing is thrown. The last row
    // shares the file name but lies in another folder, so names alone must not decide.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {body, same},
        {dir / "sub" / ".." / "body.gcode", same},
        {dir / "." / "body.gcode", same},
        {dir / "link.gcode", same},
        {dir / "hard.gcode", same},
        {dir / "other.gcode", "<no exception>"},
        {dir / "sub" / "body.gcode", "<no exception>"},
    };
    for (const auto& [output, expected] : cases) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { reject_same_file(body, output); }), expected)
            << output;
    }
    // Equal paths are refused even when the file does not exist yet.
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { reject_same_file(dir / "new.gcode", dir / "sub" / ".." / "new.gcode"); }),
              same);
    // A relative name and its absolute form name the same file.
    const fs::path previous = fs::current_path();
    // The working folder belongs to the whole process. The result is therefore kept in a string
    // and the old folder put back before the expectation; the call itself must run in between,
    // while "new.gcode" resolves to the temporary folder.
    fs::current_path(dir.path());
    const std::string relative =
        thrown_message<std::invalid_argument>([&] { reject_same_file("new.gcode", dir / "new.gcode"); });
    fs::current_path(previous);
    EXPECT_EQ(relative, same);
}

}  // namespace
