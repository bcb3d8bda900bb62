// Task G-code uploads (binary frames 1, 7 and 8): refusals, normalization,
// the per-login bookkeeping of file types and the files on disk.
#include "gateway_fixture.hpp"

#include "base/stop_point.hpp"
#include "gateway/task_file.hpp"
#include "support/allocation_hooks.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Gives a null value when nothing was sent to the connection, so a missing answer shows up as a
// failed comparison instead of a call to back() on an empty vector.
json last_reply(const GatewayFixture& f, std::uint64_t connection) {
    const std::vector<json> replies = f.sent_to(connection);
    return replies.empty() ? json() : replies.back();
}

// The kind goes in as the byte value itself, ahead of the text: kind 7 is the byte 0x07, not the
// digit '7'.
void upload(GatewayFixture& f, std::uint64_t connection, char kind, const std::string& text) {
    f.event(WebSocketEvent::Kind::binary, connection, std::string(1, kind) + text);
}

// Only names ending in .gc count, so the bytes kept as sent beside a task file do not raise the
// number. A missing folder counts as zero, because a directory_iterator on it would throw.
std::size_t task_files(const GatewayFixture& f) {
    std::size_t count = 0;
    if (!fs::exists(f.tasks.path())) return 0;
    for (const auto& entry : fs::directory_iterator(f.tasks.path())) count += entry.path().extension() == ".gc";
    return count;
}

// Binary mode keeps CR and LF as they are on disk. A file that cannot be opened also gives an
// empty string, so a comparison with "" would not prove that the file exists.
std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each refused frame gets its own fixture, so a file left behind by one case cannot hide in or
// spoil the count of the next.
TEST(GatewayUpload, RefusalsLeaveNoFile) {
    const std::string upload_error = "DEVICE_CONTROL_HANDLE_BINARY_FRAME";
    struct Case {
        std::string frame;
        std::string message;
    };
    // The frame with a zero byte needs its length spelled out (1 kind byte + 5 + 1 + 5 = 12),
    // since a string made from a plain literal would end at the zero. 0xff occurs nowhere in UTF-8
    // and 0xc0 0x80 is an overlong form; the zero byte is refused with the same message. A lone
    // kind byte is not an empty upload: it fails later, for having no command.
    const Case cases[] = {
        {"", "Empty binary upload"},
        {std::string("\x05G0 X1"), "This binary operation belongs to an unsupported external service"},
        {std::string("\x09G0 X1"), "This binary operation belongs to an unsupported external service"},
        {std::string("\x01G0 X1\xff"), "G-code upload is not valid UTF-8"},
        {std::string("\x01G0 \xc0\x80"), "G-code upload is not valid UTF-8"},
        {std::string("\x01G0 X1\0G0 X2", 12), "G-code upload is not valid UTF-8"},
        {std::string("\x01"), "Program must contain at least one executable command"},
        {std::string("\x01 \r\n\t\n   "), "Program must contain at least one executable command"},
    };
    for (const Case& c : cases) {
        GatewayFixture f;
        f.register_user(1, "tok-up", "u1");
        f.event(WebSocketEvent::Kind::binary, 1, c.frame);
        EXPECT_EQ(last_reply(f, 1), error_reply(upload_error, "23030001", c.message)) << c.message;
        EXPECT_EQ(task_files(f), 0u);
    }
    // Logged in but not registered: the program itself is valid, so the refusal can only come from
    // the missing registration.
    GatewayFixture f;
    f.login(1, "tok-up");
    upload(f, 1, 1, "G0 X1");
    EXPECT_EQ(last_reply(f, 1),
              error_reply(upload_error, "23030001", "Register user info before accessing the machine"));
}

// Traced through: "G0 X1\r\n" loses its CR, the empty line and the line of three spaces are
// dropped, and the remaining two lines are joined by a single LF.
TEST(GatewayUpload, StoresTheNormalizedTextUnderAPrivateName) {
    GatewayFixture f;
    f.register_user(1, "tok-up2", "u1");
    upload(f, 1, 1, "G0 X1\r\n\r\n   \r\nG1 Y2 F100\r");
    const json reply = last_reply(f, 1);
    ASSERT_EQ(reply["code"], "23000001") << reply.dump();
    EXPECT_EQ(reply["type"], "GCODE_FILE_SAVED");
    EXPECT_EQ(reply["data"]["fileType"], "gcode");
    const std::string name = reply["data"]["fileName"];
    EXPECT_TRUE(name.starts_with("gcode-") && name.ends_with(".gc")) << name;
    const fs::path path = f.tasks.path() / name;
    // The last line keeps its CR (no LF follows it).
    EXPECT_EQ(content(path), "G0 X1\nG1 Y2 F100\r");
    // The mask leaves only the nine access bits to compare, and they must match exactly: any right
    // for group or others fails the test.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The first upload changes when normalized (20 bytes or so with CRs and an empty line), so its
// original bytes are kept in a second file whose path sent_bytes_path derives from the task
// file's.
TEST(GatewayUpload, BytesAsSentStayOnDiskBesideTheTaskFileNotInMemory) {
    GatewayFixture f;
    f.register_user(1, "tok-sent", "u1");
    const std::string sent = "G0 X1\r\n\r\nG1 Y2 F100\r\n";
    upload(f, 1, 1, sent);
    const fs::path first = f.tasks.path() / last_reply(f, 1)["data"]["fileName"].get<std::string>();
    const fs::path first_sent = sent_bytes_path(first);
    EXPECT_EQ(content(first), "G0 X1\nG1 Y2 F100");
    EXPECT_EQ(content(first_sent), sent);
    EXPECT_EQ(fs::status(first_sent).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // A text the writing leaves as it is has nothing beside it.
    upload(f, 1, 7, "G0 X3\nG1 X4 F100");
    const fs::path second = f.tasks.path() / last_reply(f, 1)["data"]["fileName"].get<std::string>();
    EXPECT_FALSE(fs::exists(sent_bytes_path(second)));
    // A kind 7 upload leaves the earlier kind 1 upload and its companion in place; only the next
    // kind 1 upload removes them, and the kind 7 file with them.
    EXPECT_TRUE(fs::exists(first_sent));
    // Replacing the upload removes both of its files.
    upload(f, 1, 1, "G0 X5");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(first_sent));
    EXPECT_FALSE(fs::exists(second));
    // Counts every entry, unlike task_files, so a leftover companion or temporary file would be
    // noticed. "G0 X5" is stored unchanged and therefore has no companion: one entry in all.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(f.tasks.path())) {
        EXPECT_EQ(entry.path().extension(), ".gc") << entry.path();
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// The folder is removed after registration, so it has to be made again by the upload itself, with
// access for its owner alone.
TEST(GatewayUpload, RecreatesAMissingTasksFolderPrivately) {
    GatewayFixture f;
    f.register_user(1, "tok-up4", "u1");
    fs::remove_all(f.tasks.path());
    upload(f, 1, 1, "G0 X1");
    EXPECT_EQ(last_reply(f, 1)["code"], "23000001") << last_reply(f, 1).dump();
    EXPECT_EQ(fs::status(f.tasks.path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(GatewayUpload, FileTypesReplaceAndRemoveEachOther) {
    GatewayFixture f;
    f.register_user(1, "tok-up3", "u1");
    upload(f, 1, 7, "G0 X1");
    upload(f, 1, 8, "G0 X2");
    EXPECT_EQ(task_files(f), 2u);
    upload(f, 1, 7, "G0 X3");  // replaces roughing, removes finishing
    EXPECT_EQ(task_files(f), 1u);
    // Puts a second file back, so that the kind 1 upload after it has two to remove; with only one
    // there, a plain replacement would give the same count.
    upload(f, 1, 8, "G0 X4");
    upload(f, 1, 1, "G0 X5");  // removes both
    EXPECT_EQ(task_files(f), 1u);
    EXPECT_EQ(last_reply(f, 1)["data"]["fileType"], "gcode");
}

// A name already taken makes the write throw before the old content is touched. For a link, the
// target is checked too: following it would turn "keep" into "new".
TEST(TaskFile, ExclusiveCreationNeverFollowsOrTruncates) {
    TempDir dir("palvorin-task-file");
    const fs::path existing = dir.path() / "a.gc";
    { std::ofstream(existing) << "keep"; }
    EXPECT_THROW(write_task_file(existing, "new"), std::runtime_error);
    EXPECT_EQ(content(existing), "keep");
    const fs::path link = dir.path() / "b.gc";
    fs::create_symlink(existing, link);
    try {
        write_task_file(link, "new");
        ADD_FAILURE() << "wrote through a link";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), kTaskPathExists);
    }
    EXPECT_EQ(content(existing), "keep");
    try {
        // write_task_file does not create parent folders, and this failure has a message of its
        // own, distinct from the one for a taken name.
        write_task_file(dir.path() / "missing" / "c.gc", "x");
        ADD_FAILURE() << "created in a missing folder";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), kCannotCreateTaskFile);
    }
}

// A staged file is on disk under a temporary name from its construction; name() gives it the final
// one, and the destructor removes whatever was not named.
TEST(TaskFile, StagedFilesAreNamedExclusivelyOrRemoved) {
    TempDir dir("palvorin-task-staged");
    // The order of directory entries is unspecified, so the lists are compared whole only when a
    // single entry is expected.
    const auto entries = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir.path())) found.push_back(entry.path().filename());
        return found;
    };
    {
        StagedTaskFile staged(dir.path(), "G0 X1");
        EXPECT_EQ(staged.bytes(), 5u);
        ASSERT_EQ(entries().size(), 1u);
        const fs::path temporary = dir.path() / entries()[0];
        // Without the .gc ending, an unfinished file cannot be taken for a task file by anything
        // that goes by the extension.
        EXPECT_NE(temporary.extension(), ".gc");
        EXPECT_EQ(content(temporary), "G0 X1");
        EXPECT_EQ(fs::status(temporary).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(entries().empty()) << "a staged file that was never named stays behind";

    const fs::path named = dir.path() / "a.gc";
    {
        StagedTaskFile staged(dir.path(), "G0 X2");
        staged.name(named);
    }
    EXPECT_EQ(content(named), "G0 X2");
    EXPECT_EQ(entries(), std::vector<fs::path>{"a.gc"});

    // Nothing at the name is ever replaced, a link included.
    const fs::path link = dir.path() / "b.gc";
    fs::create_symlink(named, link);
    // Each refused staged file is removed at the end of its pass, which is why only the named file
    // and the link remain afterwards.
    for (const fs::path& taken : {named, link}) {
        StagedTaskFile staged(dir.path(), "G0 X3");
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { staged.name(taken); }), kTaskPathExists) << taken;
    }
    EXPECT_EQ(content(named), "G0 X2");
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { StagedTaskFile(dir.path() / "missing", "x"); }),
              kCannotCreateTaskFile);
}

// The stop is requested before the writing starts, and the token reaches the staged file through
// the scope, not as an argument. No destructor runs for an object whose constructor throws, so the
// partly written file must be cleaned up during construction itself.
TEST(TaskFile, AStagedFileStoppedWhileItIsWrittenLeavesNothing) {
    TempDir dir("palvorin-task-stopped");
    // Larger than one block of the staged writing.
    const std::string text(std::size_t{20} << 20, 'x');
    std::stop_source source;
    const StopScope scope(source.get_token());
    source.request_stop();
    EXPECT_THROW(StagedTaskFile(dir.path(), text), WorkStopped);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TaskFile, LeaseRemovesTheFileAndItsBytesAsSentWithTheLastOwner) {
    TempDir dir("palvorin-task-companion");
    const fs::path path = dir.path() / "c.gc";
    write_task_file(path, "G0 X1");
    write_task_file(sent_bytes_path(path), "G0 X1\r\n");
    // The lease takes over files that already exist; given the second path, it removes both when
    // it is released.
    auto lease = retain_task_file(path, sent_bytes_path(path));
    EXPECT_TRUE(fs::exists(sent_bytes_path(path)));
    lease.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(sent_bytes_path(path)));
}

// Copies of a lease share ownership: releasing the first changes nothing on disk, releasing the
// second deletes the file.
TEST(TaskFile, LeaseRemovesTheFileWithTheLastOwner) {
    TempDir dir("palvorin-task-lease");
    const fs::path path = dir.path() / "d.gc";
    write_task_file(path, "G0 X1");
    auto first = retain_task_file(path);
    auto second = first;
    first.reset();
    EXPECT_TRUE(fs::exists(path));
    second.reset();
    EXPECT_FALSE(fs::exists(path));
}

TEST(TaskFile, ReadBackGivesExactlyTheWrittenBytes) {
    TempDir dir("palvorin-task-read");
    const fs::path path = dir.path() / "e.gc";
    // 6 + 200000 + 6 = 200012 bytes. The reader is told the size it must find, so the cases below
    // ask for 200013 and 200011 and both are refused; the labels describe the file against the
    // size asked for.
    const std::string text = std::string("G0 X1\n") + std::string(200000, ';') + "\nG1 X2";
    write_task_file(path, text);
    EXPECT_EQ(read_task_file(path, text.size()), text);
    fs::create_directory(dir.path() / "folder.gc");
    struct Case {
        const char* label;
        fs::path path;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"shorter than written", path, text.size() + 1},
        {"longer than written", path, text.size() - 1},
        {"missing", dir.path() / "missing.gc", 5},
        {"folder", dir.path() / "folder.gc", 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { read_task_file(c.path, c.bytes); }), kCannotReadTaskFile)
            << c.label;
    }
}

// A program of many MiB is stored in one buffer made at its final size: no
// growth steps, which the allocator would keep in the heap of the thread
// that made them (the service's memory would not come back).
TEST(TaskFile, UploadNormalizationAllocatesItsResultOnce) {
    // Every line ends in CR LF and is followed by an empty line, so normalization has something to
    // drop throughout: the first line takes 17 bytes here and 15 in the result.
    std::string program;
    for (int i = 0; program.size() < (std::size_t{4} << 20); ++i) {
        program += "G1 X" + std::to_string(i % 400) + " Y" + std::to_string(i % 300) + " F1500\r\n\n";
    }
    // Made only after the program is built, so the growth of the input string is not counted.
    const AllocationCount large(std::size_t{64} << 10);
    const std::string text = normalize_upload_text(program);
    EXPECT_EQ(large.count(), 1u);
    // A plain copy would also take one allocation; the smaller size shows that the text was really
    // normalized.
    EXPECT_LT(text.size(), program.size());
}

// The result has no LF at its end, with or without one in the input, and a CR goes only when an LF
// follows it. Text of blanks alone becomes empty, which an upload then refuses as having no
// command.
TEST(TaskFile, UploadNormalization) {
    const std::pair<std::string, std::string> cases[] = {
        {"G0 X1\nG1 X2", "G0 X1\nG1 X2"},
        {"G0 X1\r\n\r\n   \nG1 X2\n", "G0 X1\nG1 X2"},
        {"\n\nG0\r", "G0\r"},
        {" \t\n", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_upload_text(in), out) << in;
}

}  // namespace
