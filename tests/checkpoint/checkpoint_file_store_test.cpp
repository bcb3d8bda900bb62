/*
 * Checks a store that saves a JSON checkpoint together with copies of the job files it needs. A
 * save copies the files into a folder under names made from their fingerprints, points the
 * document at the copies and replaces the checkpoint file last; a load reads it back and brings an
 * earlier form up to date in memory; validation compares the files with the recorded sizes and
 * hashes. The tests use a new store object for most steps, so state passes between them through
 * the disk. Failures and crashes are injected through a hook that sees the steps of each atomic
 * write.
 */
#include "checkpoint/checkpoint_file_store.hpp"

#include "checkpoint/checkpoint_values.hpp"
#include "checkpoint/record_fixtures.hpp"
#include "checkpoint/resume_analysis.hpp"
#include "base/atomic_file.hpp"
#include "base/fingerprint.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using palvorin::driver::AtomicWriteStep;
using palvorin::driver::CheckpointFileOptions;
using palvorin::driver::CheckpointFileStore;
using palvorin::test::read_file;
using palvorin::test::ScopedEnv;
using palvorin::test::TempDir;
using palvorin::test::thrown_message;
using palvorin::test::write_file;

// The comment line is not a command but does count for size and fingerprint, which a later test
// uses to change the file without changing its commands.
const std::string kRough = "G21\nG90\nG0 X1 Y1\n(rough pass)\nG1 Z-1 F100\nG1 X5\n";
const std::string kFinish = "G21\nG90\nG0 X2 Y2\nG1 Z-0.5 F80\nG1 X6\n";

// The message of the exception nested in `e`, if any.
std::string nested_reason(const std::exception& e) {
    // rethrow_if_nested does nothing when no exception is nested inside; control then falls
    // through to the empty text.
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return inner.what();
    }
    return "";
}

// Gives bare names in sorted order, since a directory is listed in no fixed order. A folder that
// does not exist counts as empty.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A task folder holding the job files, and the checkpoint folder beside it.
class CheckpointFileStoreTest : public ::testing::Test {
protected:
    // Makes only the task folder and its two files. The checkpoint folder stays absent, so a first
    // save has to create it.
    CheckpointFileStoreTest() {
        fs::create_directories(tasks);
        write_file(rough, kRough);
        write_file(finish, kFinish);
    }

    // The task folder is the second place from which files may be read, beside the checkpoint's
    // own folder. Without it the original job files would be refused.
    CheckpointFileOptions options() const {
        CheckpointFileOptions o;
        o.task_folder = tasks;
        return o;
    }
    // A new object on each call, so a result cannot come from something an earlier store kept in
    // memory.
    CheckpointFileStore store() const { return CheckpointFileStore(checkpoint, options()); }

    // Size and hash come from the same read, so they describe one state of the file. Changing the
    // file afterwards makes the record stale, which several tests do on purpose.
    static json record(const std::string& type, const fs::path& file) {
        const std::string bytes = read_file(file);
        return {{"fileType", type},
                {"path", file.string()},
                {"fileSize", bytes.size()},
                {"fileHash", palvorin::driver::fingerprint_job(bytes)}};
    }

    // The document a save builds before it is written.
    static json saved_document(const fs::path& job, json records) {
        // The job is read here, so it must already have the content the test wants; its hash and
        // size go into the document and are compared when it is saved.
        const auto analysis = palvorin::driver::analyze_resume_file(job);
        return {{"version", 1},
                {"completedLine", 2},
                {"originalCompletedLine", 2},
                {"resumeLine", 3},
                {"totalPreparedLines", analysis.lines.size()},
                {"lineNumberMode", "prepared_non_empty_commands"},
                {"fileHash", analysis.fileHash},
                {"fileSize", analysis.fileSize},
                {"cutWpos", {1.0, 1.0, -1.0}},
                {"modalBefore", palvorin::driver::resume_modal(analysis.lines, 2, nullptr)},
                {"originalFileName", job.string()},
                {"sessionMetadata", {{"activeFileType", "roughing"}, {"operator", "Jürgen Fräser"}}},
                {"safeMachineZ", 0.0},
                {"approachFeed", 300.0},
                {"maxFeedbackErrorMm", 0.2},
                {"recoveryFiles", std::move(records)},
                {"createdAt", "2026-05-04T09:03:07Z"},
                {"controllerParameters", {"[G54:0.000,0.000,0.000]", "ok"}},
                {"feedbackErrorMm", 0.0},
                {"feedbackGatePassed", true},
                {"hardwareCoordinateCheckEnabled", false},
                {"safeStopWpos", {1.0, 1.0, 3.8}}};
    }

    // The usual document: the roughing file is both the job and the first recovery record, the
    // finishing file is the second record.
    json tool_job() const { return saved_document(rough, {record("roughing", rough), record("finishing", finish)}); }

    // The name depends on the bytes alone, so equal files share a copy and a changed file gets
    // another name.
    fs::path copy_of(const std::string& bytes) const {
        return copies / (palvorin::driver::fingerprint_job(bytes) + ".gcode");
    }

    // The order of these members matters: each path is built from one above it, and root must come
    // first. It is also destroyed last.
    TempDir root{"checkpoint-store"};
    fs::path tasks = root / "tasks";
    fs::path rough = tasks / "rough.gcode";
    fs::path finish = tasks / "finish.gcode";
    fs::path folder = root / "home";
    fs::path checkpoint = folder / "checkpoint-current.json";
    fs::path copies = folder / "checkpoint-files";
};

TEST_F(CheckpointFileStoreTest, WriteCopiesTheFilesAndNamesOnlyTheCopies) {
    json document = tool_job();
    // The document is changed as well as written: after the call its paths name the copies, which
    // the checks below rely on.
    store().write(document);

    // The list is sorted by file name, that is by fingerprint. After a change to either job text
    // the two expected names may have to swap places.
    EXPECT_EQ(files_in(copies), (std::vector<fs::path>{copy_of(kRough).filename(), copy_of(kFinish).filename()}));
    EXPECT_EQ(read_file(copy_of(kRough)), kRough);
    EXPECT_EQ(document["originalFileName"], copy_of(kRough).string());
    EXPECT_EQ(document["recoveryFiles"][0]["path"], copy_of(kRough).string());
    EXPECT_EQ(document["recoveryFiles"][1]["path"], copy_of(kFinish).string());
    // The metadata repeats the identity of each file under keys of its own, with the size as text
    // and not as a number.
    const json& metadata = document["sessionMetadata"];
    EXPECT_EQ(metadata["roughingGcodeFile"], copy_of(kRough).string());
    EXPECT_EQ(metadata["roughingGcodeFileHash"], palvorin::driver::fingerprint_job(kRough));
    EXPECT_EQ(metadata["roughingGcodeFileSize"], std::to_string(kRough.size()));
    EXPECT_EQ(metadata["finishingGcodeFile"], copy_of(kFinish).string());
    EXPECT_EQ(metadata["currentFile"], copy_of(kRough).string());
    EXPECT_EQ(metadata["currentFileKind"], "ROUGHING_GCODE");

    // Sorted keys, two-space indentation, UTF-8 as it is, no final newline.
    const std::string text = read_file(checkpoint);
    // With position 0, rfind matches only at the very start. The comparison of the tail below also
    // proves that no newline follows the closing brace.
    EXPECT_EQ(text.rfind("{\n  \"approachFeed\": 300.0,\n", 0), 0u) << text.substr(0, 40);
    const std::string tail = "\n  \"version\": 1\n}";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_NE(text.find("Jürgen Fräser"), std::string::npos);
    // What is on disk must equal the changed document, and loading must add nothing to it.
    EXPECT_EQ(json::parse(text), document);
    EXPECT_EQ(store().load(), document);

    // The task files go with their lease; the checkpoint stays usable.
    fs::remove(rough);
    fs::remove(finish);
    // The originals are gone, so this can pass only if the document names the copies and these
    // hold the right bytes.
    EXPECT_NO_THROW(store().validate_files(store().load()));
}

TEST_F(CheckpointFileStoreTest, TheJobFileIsCopiedEvenWhenNoRecordNamesIt) {
    struct Case {
        const char* name;
        json records;
        bool current_file;
    };
    // The current file is entered in the metadata only if a record names the job file. The third
    // row writes its path as "tasks/./rough.gcode", so the two must be matched as files and not as
    // text.
    const std::vector<Case> cases = {
        {"no recovery records", nullptr, false},
        {"only other files", json::array({record("finishing", finish)}), false},
        {"same file by another path text", json::array({record("roughing", tasks / "." / "rough.gcode")}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The end of each round removes the file, so it has to be made again before the document
        // is built from it.
        write_file(rough, kRough);
        json document = saved_document(rough, c.records);
        store().write(document);
        EXPECT_EQ(document["originalFileName"], copy_of(kRough).string());
        EXPECT_EQ(document["sessionMetadata"].contains("currentFile"), c.current_file);
        fs::remove(rough);
        EXPECT_NO_THROW(store().validate_files(store().load()));
    }
}

TEST_F(CheckpointFileStoreTest, ExistingCopiesAreKeptAndSharedButRepairedWhenDamaged) {
    // Two records of different type name the same file. Their bytes have one fingerprint, so one
    // copy serves both.
    json first = saved_document(rough, {record("roughing", rough), record("gcode", rough)});
    store().write(first);
    EXPECT_EQ(files_in(copies), (std::vector<fs::path>{copy_of(kRough).filename()}));  // one shared copy

    struct stat before {};
    // The inode would change if the copy were replaced by a rename, and the modification time if
    // it were written in place; both are needed to show it was left alone.
    ASSERT_EQ(::stat(copy_of(kRough).c_str(), &before), 0);
    json second = tool_job();
    store().write(second);
    struct stat after {};
    ASSERT_EQ(::stat(copy_of(kRough).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten, not replaced
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

    // A copy whose bytes no longer match its name is replaced, not trusted.
    write_file(copy_of(kFinish), "damaged");
    json third = tool_job();
    store().write(third);
    EXPECT_EQ(read_file(copy_of(kFinish)), kFinish);
    EXPECT_NO_THROW(store().validate_files(store().load()));
}

// Every failure of a save leaves the previous checkpoint as it was.
TEST_F(CheckpointFileStoreTest, FailedWritesNeverDamageThePreviousCheckpoint) {
    // A good save comes first, so that each failed one has something to damage. Its text is kept
    // to compare the file byte by byte.
    json previous = tool_job();
    store().write(previous);
    const std::string previous_text = read_file(checkpoint);

    struct Case {
        const char* name;
        int write_index;  // 0: the new job copy, 1: the checkpoint file
        AtomicWriteStep step;
        int error;
        std::string message;
    };
    // The first three rows fail while the job is copied and the last three while the checkpoint is
    // written, after the copy is done. The message tells which of the two it was, and the errno
    // gives the reason nested inside.
    const std::vector<Case> cases = {
        {"read-only folder for the copy", 0, AtomicWriteStep::Create, EROFS, palvorin::driver::kCannotPersistRecovery},
        {"full disk for the copy", 0, AtomicWriteStep::Write, ENOSPC, palvorin::driver::kCannotPersistRecovery},
        {"copy cannot be renamed", 0, AtomicWriteStep::Rename, EIO, palvorin::driver::kCannotPersistRecovery},
        {"read-only folder for the checkpoint", 1, AtomicWriteStep::Create, EROFS,
         palvorin::driver::kCannotWriteCheckpoint},
        {"full disk for the checkpoint", 1, AtomicWriteStep::Write, ENOSPC, palvorin::driver::kCannotWriteCheckpoint},
        {"checkpoint cannot be synced", 1, AtomicWriteStep::Sync, EIO, palvorin::driver::kCannotWriteCheckpoint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Index and step together make a job text unlike that of the other rows. A text saved
        // before would already have its copy, no copy would be written, and write 0 would be the
        // checkpoint file.
        const std::string job = kRough + "G1 Y" + std::to_string(c.write_index) + std::to_string(int(c.step)) + "\n";
        write_file(rough, job);
        // Starts at -1 because the hook counts a write at its Create step, before comparing: the
        // copy becomes 0 and the checkpoint 1.
        int writes = -1;
        CheckpointFileOptions o = options();
        o.write.injected_errno = c.error;
        // Called for the steps of each atomic write; returning true makes that step fail with the
        // errno set above.
        o.write.fail_at = [&](AtomicWriteStep step) {
            if (step == AtomicWriteStep::Create) ++writes;
            return writes == c.write_index && step == c.step;
        };
        // With a single record there is one new copy and then the checkpoint, which is what the
        // two write indexes assume.
        json document = saved_document(rough, {record("roughing", rough)});
        const json unchanged = document;
        try {
            CheckpointFileStore(checkpoint, o).write(document);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // The outer exception says what could not be done, and the system's reason is found in
            // the exception nested inside it.
            EXPECT_NE(nested_reason(e).find(std::strerror(c.error)), std::string::npos) << nested_reason(e);
        }
        // A failed save must not leave the caller's document half changed; in particular it must
        // still name the original files.
        EXPECT_EQ(document, unchanged);
        EXPECT_EQ(read_file(checkpoint), previous_text);
        EXPECT_EQ(fs::exists(copy_of(job)), c.write_index == 1);  // copies made before stay
        // No temporary file may stay behind in the checkpoint folder when a step fails.
        EXPECT_EQ(files_in(folder), (std::vector<fs::path>{"checkpoint-current.json", "checkpoint-files"}));
        EXPECT_NO_THROW(store().validate_files(store().load()));
    }

    // A failing rename of the checkpoint reports the system's error.
    CheckpointFileOptions o = options();
    o.write.fail_at = [](AtomicWriteStep step) { return step == AtomicWriteStep::Rename; };
    // Both files already have copies from the saves above, so the first rename reached is that of
    // the checkpoint itself.
    json document = tool_job();
    try {
        CheckpointFileStore(checkpoint, o).write(document);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("(rename)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(checkpoint), previous_text);
}

// A power cut after the new file was written but before it was renamed.
TEST_F(CheckpointFileStoreTest, ACrashBeforeTheRenameLeavesThePreviousCheckpoint) {
    json previous = tool_job();
    store().write(previous);
    const std::string previous_text = read_file(checkpoint);

    // Used as the index of the write to interrupt, counted as in the failure test: 0 is the copy,
    // 1 the checkpoint.
    for (const int crash_at : {0, 1}) {  // renaming the new copy, renaming the checkpoint
        SCOPED_TRACE(crash_at);
        // Y7 and Y8 give job texts that have no copy yet, so a copy is really written in both
        // rounds.
        const std::string job = kRough + "G1 Y" + std::to_string(crash_at + 7) + "\n";
        write_file(rough, job);
        // The crash happens in a child process, so that the parent sees only what reached the
        // disk.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int writes = -1;
            CheckpointFileOptions o = options();
            // The process ends at the Rename step, when the temporary file exists but does not
            // have its final name. _exit runs no destructors, so the temporary file is not tidied
            // away and the child does not remove the folder it shares with the parent.
            o.write.fail_at = [&](AtomicWriteStep step) {
                if (step == AtomicWriteStep::Create) ++writes;
                if (step == AtomicWriteStep::Rename && writes == crash_at) ::_exit(0);
                return false;
            };
            json document = saved_document(rough, {record("roughing", rough)});
            CheckpointFileStore(checkpoint, o).write(document);
            ::_exit(3);  // the crash did not happen
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // 0 means that the hook ended the child at the chosen rename; 3 would mean that the save
        // ran to its end.
        ASSERT_EQ(WEXITSTATUS(status), 0);

        EXPECT_EQ(read_file(checkpoint), previous_text);
        EXPECT_EQ(store().load(), previous);
        EXPECT_NO_THROW(store().validate_files(store().load()));
        // The interrupted write left only a temporary file behind.
        const fs::path where = crash_at == 0 ? copies : folder;
        // The leftover lies beside the file that was being written: among the copies in the first
        // round, beside the checkpoint in the second.
        bool leftover = false;
        for (const auto& entry : fs::directory_iterator(where)) {
            leftover = leftover || palvorin::driver::is_atomic_write_leftover(entry.path());
        }
        EXPECT_TRUE(leftover);
        // If the crash came before the copy was renamed, nothing may stand under its final name.
        // In the second round the copy is complete and may stay.
        EXPECT_FALSE(fs::exists(copy_of(job)) && crash_at == 0);
    }

    // The next save goes through.
    json next = saved_document(rough, {record("roughing", rough)});
    // The leftovers of both crashes are still there and must not hinder this save.
    store().write(next);
    EXPECT_EQ(store().load(), next);
}

TEST_F(CheckpointFileStoreTest, RefusesToWriteWhatNoLongerMatches) {
    json previous = tool_job();
    store().write(previous);
    const std::string previous_text = read_file(checkpoint);

    // The document is built before the file changes, so its record holds the old size and hash and
    // the save must notice the difference.
    json changed_recovery = tool_job();
    write_file(finish, kFinish + "G0 Z5\n");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().write(changed_recovery); }),
              palvorin::driver::kRecoveryIdentityMismatch);
    write_file(finish, kFinish);

    // The roughing file is the job and also a recovery record. The message about the job shows
    // which check speaks first.
    json changed_job = tool_job();
    write_file(rough, kRough + "G0 Z5\n");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().write(changed_job); }),
              palvorin::driver::kJobIdentityMismatch);
    write_file(rough, kRough);

    // JSON text must be UTF-8, and the library throws its own type_error when asked to write other
    // bytes. That error reaches the caller as it is.
    json not_utf8 = tool_job();
    not_utf8["sessionMetadata"]["operator"] = "\xff\xfe";
    EXPECT_THROW(store().write(not_utf8), json::type_error);

    // A file where the checkpoint folder should be.
    write_file(root / "blocked", "");
    // The parent of the checkpoint is a regular file, so the folder cannot be made, whatever
    // rights the test runs with.
    json blocked = tool_job();
    CheckpointFileStore elsewhere(root / "blocked" / "checkpoint-current.json", options());
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { elsewhere.write(blocked); }),
              palvorin::driver::kCannotPersistRecovery);
    EXPECT_EQ(read_file(checkpoint), previous_text);
}

TEST_F(CheckpointFileStoreTest, LoadRefusesDamagedAndForeignFiles) {
    // A missing checkpoint is no error but a null document. A file that holds the word null is
    // refused below, so the two cannot be confused.
    EXPECT_TRUE(store().load().is_null());
    json previous = tool_job();
    store().write(previous);
    const std::string text = read_file(checkpoint);

    struct Case {
        const char* name;
        std::string content;
        std::string message;  // empty: a JSON library error of type `kind`
        int kind;             // 0 parse error, 1 type error, 2 out of range
    };
    // The damaged rows are not JSON at all, while the later ones parse and then lack the expected
    // structure. The row with 100000 open brackets must be refused for its depth, not end in a
    // stack overflow.
    const std::vector<Case> cases = {
        {"empty", "", "", 0},
        {"truncated", text.substr(0, text.size() / 2), "", 0},
        {"comment", "// saved\n" + text, "", 0},
        {"binary", std::string("\x00\x01\x02", 3), "", 0},
        {"empty object", "{}", "", 2},
        {"null", "null", "", 2},
        {"empty array", "[]", "", 1},
        {"string", "\"checkpoint\"", "", 1},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), palvorin::driver::kCheckpointFileTooDeep, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(checkpoint, c.content);
        // JSON library errors do not derive from std::runtime_error, so the two kinds of failure
        // need separate checks.
        if (!c.message.empty()) {
            EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().load(); }), c.message);
        } else if (c.kind == 0) {
            EXPECT_THROW(store().load(), json::parse_error);
        } else if (c.kind == 1) {
            EXPECT_THROW(store().load(), json::type_error);
        } else {
            EXPECT_THROW(store().load(), json::out_of_range);
        }
    }

    write_file(checkpoint, "{}");
    // Growing the file leaves a hole, so one byte over the limit can be tested without writing
    // that much data.
    fs::resize_file(checkpoint, palvorin::driver::kCheckpointFileMaxBytes + 1);  // sparse
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().load(); }), palvorin::driver::kCheckpointFileTooLarge);

    fs::remove(checkpoint);
    ASSERT_EQ(::mkfifo(checkpoint.c_str(), 0600), 0);  // must not block
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().load(); }), palvorin::driver::kCheckpointFileNotFound);
    fs::remove(checkpoint);
    // Like the FIFO, a folder under the checkpoint's name is reported as not found. Only a missing
    // entry gives null.
    fs::create_directory(checkpoint);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().load(); }), palvorin::driver::kCheckpointFileNotFound);
    fs::remove(checkpoint);

    // A nesting within the limit is no refusal by itself.
    write_file(checkpoint, "{\"recoveryFiles\": null, \"x\": " + std::string(60, '[') + std::string(60, ']') + "}");
    // The object and 60 arrays make 61 levels, which are accepted. The null under recoveryFiles is
    // kept and not filled in, because the key is present.
    EXPECT_EQ(store().load()["recoveryFiles"], nullptr);
}

TEST_F(CheckpointFileStoreTest, LoadUpgradesTheEarlierFormInMemory) {
    // The earlier form has no recoveryFiles key; the records have to be derived from the metadata
    // or, failing that, from the job itself.
    const json old_base = {{"version", 1},
                           {"originalFileName", rough.string()},
                           {"fileHash", palvorin::driver::fingerprint_job(kRough)},
                           {"fileSize", kRough.size()}};
    struct Case {
        const char* name;
        json metadata;
        json expected_records;
    };
    // These files are written directly and not by a save, which would have made the folder.
    fs::create_directories(folder);
    // An empty file name counts as not named. A stored hash and size are taken over without
    // comparing them, the size turned from "1234" into a number; where they are absent they are
    // worked out from the file. If no file is named, the job becomes the one record, with the
    // active file type, or as "gcode" when the metadata is not an object.
    const std::vector<Case> cases = {
        {"roughing named, finishing empty",
         {{"roughingGcodeFile", rough.string()}, {"finishingGcodeFile", ""}},
         json::array({record("roughing", rough)})},
        {"both named with stored identity",
         {{"roughingGcodeFile", rough.string()},
          {"roughingGcodeFileHash", "abc"},
          {"roughingGcodeFileSize", "1234"},
          {"finishingGcodeFile", finish.string()}},
         json::array({{{"fileType", "roughing"}, {"path", rough.string()}, {"fileHash", "abc"}, {"fileSize", 1234}},
                      record("finishing", finish)})},
        {"none named", {{"roughingGcodeFile", ""}, {"activeFileType", "finishing"}},
         json::array({{{"fileType", "finishing"},
                       {"path", rough.string()},
                       {"fileHash", palvorin::driver::fingerprint_job(kRough)},
                       {"fileSize", kRough.size()}}})},
        {"metadata not an object", "text", json::array({record("gcode", rough)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json old = old_base;
        old["sessionMetadata"] = c.metadata;
        const std::string text = old.dump(2);
        write_file(checkpoint, text);
        const json loaded = store().load();
        EXPECT_EQ(loaded["recoveryFiles"], c.expected_records);
        EXPECT_TRUE(loaded["sessionMetadata"].is_object());
        EXPECT_EQ(read_file(checkpoint), text);  // the file is not rewritten
    }

    // The stored size wins over the real one; validation then tells.
    json old = old_base;
    // Loading accepts the 1234, although the file has another size; the mismatch surfaces only in
    // validation.
    old["sessionMetadata"] = {{"roughingGcodeFile", rough.string()}, {"roughingGcodeFileSize", "1234"}};
    write_file(checkpoint, old.dump());
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().validate_files(store().load()); }),
              palvorin::driver::kRecoveryIdentityMismatch);
    // The whole text must be a number. Stopping at the x and using 12 would hide the damage.
    old["sessionMetadata"]["roughingGcodeFileSize"] = "12x";
    write_file(checkpoint, old.dump());
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().load(); }),
              std::string(palvorin::driver::kInvalidRecoverySize) + "12x");
    // Loading an earlier form already refuses a path outside the allowed folders; it does not wait
    // for validation.
    old["sessionMetadata"] = {{"roughingGcodeFile", "/etc/hostname"}};
    write_file(checkpoint, old.dump());
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().load(); }),
              std::string(palvorin::driver::kPathOutsideFolders) + "/etc/hostname");
}

TEST_F(CheckpointFileStoreTest, ValidateFilesChecksEveryByte) {
    json document = tool_job();
    store().write(document);

    // One byte inside a comment: same size, same prepared lines, other file.
    std::string edited = kRough;
    // Replaces the second letter of the comment, so a check of size or of commands alone would
    // miss it; the hash does not.
    edited[edited.find("rough pass") + 1] = 'R';
    write_file(copy_of(kRough), edited);
    // The damaged copy is both job and recovery file, and the error about the job comes first.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().validate_files(document); }),
              palvorin::driver::kJobIdentityMismatch);
    write_file(copy_of(kRough), kRough);

    // The added blank changes no command, but the file is no longer the recorded one.
    write_file(copy_of(kFinish), kFinish + " ");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().validate_files(document); }),
              palvorin::driver::kRecoveryIdentityMismatch);
    fs::remove(copy_of(kFinish));
    // A missing file has a message of its own, unlike one with other content.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().validate_files(document); }),
              palvorin::driver::kCheckpointFileNotFound);
}

// A check tells which files it read: a later look finds out, without
// reading them, whether each is still that file with that content (an equal
// copy renamed into place is another file), and says which one changed.
TEST_F(CheckpointFileStoreTest, ACheckedFileIsKnownUnchangedWithoutReadingItAgain) {
    json document = tool_job();
    store().write(document);
    palvorin::driver::CheckedFiles checked;
    // The last argument receives the files that were read, for check_unchanged to look at later.
    store().validate_files(document, {}, nullptr, &checked);
    // Three entries for two files: the job comes first, then both recovery records, one of which
    // is the same copy as the job.
    ASSERT_EQ(checked.files.size(), 3u);
    EXPECT_EQ(checked.files[0].first, fs::canonical(copy_of(kRough)));
    EXPECT_NO_THROW(store().check_unchanged(checked));

    // Written in place at the same path, so the change must be seen in the file's state, not in
    // its name. The first entry is the job, hence the message.
    write_file(copy_of(kRough), kRough + "G0 X0\n");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().check_unchanged(checked); }),
              palvorin::driver::kJobIdentityMismatch);
    write_file(copy_of(kRough), kRough);
    // The file was written again, so a full check has to fill `checked` anew before the next part
    // starts.
    store().validate_files(document, {}, nullptr, &checked);
    EXPECT_NO_THROW(store().check_unchanged(checked));

    const fs::path finish_copy = copy_of(kFinish);
    write_file(root / "same.gcode", kFinish);
    // The bytes are equal, but the rename puts another file with another inode at this path, and
    // that alone counts as a change.
    fs::rename(root / "same.gcode", finish_copy);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().check_unchanged(checked); }),
              palvorin::driver::kRecoveryIdentityMismatch);
    fs::remove(finish_copy);
    // Here a missing file counts as changed, whereas validate_files reports it as not found.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().check_unchanged(checked); }),
              palvorin::driver::kRecoveryIdentityMismatch);
}

// A tampered or foreign checkpoint must not make the driver read elsewhere.
TEST_F(CheckpointFileStoreTest, PathsOutsideTheCheckpointAndTaskFoldersAreRefused) {
    json document = tool_job();
    store().write(document);
    write_file(root / "outside.gcode", kFinish);
    // The link itself lies in an allowed folder but leads out of it, so the path has to be
    // resolved before it is judged.
    fs::create_symlink(root / "outside.gcode", copies / "link.gcode");

    const std::string outside = palvorin::driver::kPathOutsideFolders;
    // The second path leaves the folder through "..", and the relative one does not start in it.
    // The last begins with the same letters as the task folder, so comparing paths as plain text
    // would let "tasks-other" pass for "tasks".
    const std::vector<std::string> paths = {
        "/etc/hostname",
        (copies / ".." / ".." / "outside.gcode").string(),
        (copies / "link.gcode").string(),
        "outside.gcode",
        (root / "tasks-other" / "x.gcode").string(),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Each path is tried in both places that name a file, the job and a recovery record, on a
        // fresh copy of a document that is otherwise valid.
        json job = document;
        job["originalFileName"] = path;
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().validate_files(job); }), outside + path);
        json recovery = document;
        recovery["recoveryFiles"][1]["path"] = path;
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { store().validate_files(recovery); }), outside + path);
    }

    // Without a task folder only the checkpoint's own folder is trusted.
    json in_tasks = tool_job();
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { CheckpointFileStore(checkpoint).validate_files(in_tasks); }),
              outside + rough.string());
    // After a save the document names only copies, which lie under the checkpoint's folder, so it
    // stays valid without a task folder.
    EXPECT_NO_THROW(CheckpointFileStore(checkpoint).validate_files(document));
}

TEST_F(CheckpointFileStoreTest, ClearRemovesOnlyTheCheckpointFile) {
    json document = tool_job();
    store().write(document);
    store().clear();
    EXPECT_FALSE(fs::exists(checkpoint));
    EXPECT_TRUE(store().load().is_null());
    // Clearing again when nothing is left is no error.
    EXPECT_NO_THROW(store().clear());
    // The copies stay; only the checkpoint that named them is gone.
    EXPECT_EQ(files_in(copies).size(), 2u);
}

// The path is worked out from HOME at the call. An empty and an unset HOME are refused alike, as
// either would give a path that belongs to no home folder.
TEST(CheckpointStoragePath, FollowsHome) {
    {
        const ScopedEnv home("HOME", "/home/maker");
        EXPECT_EQ(palvorin::driver::java_checkpoint_storage_path(),
                  fs::path("/home/maker/.Corvatile-Driver/checkpoint-current.json"));
    }
    {
        const ScopedEnv home("HOME", "");
        EXPECT_EQ(thrown_message<std::runtime_error>([] { palvorin::driver::java_checkpoint_storage_path(); }),
                  palvorin::driver::kNoCheckpointDirectory);
    }
    {
        const ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(thrown_message<std::runtime_error>([] { palvorin::driver::java_checkpoint_storage_path(); }),
                  palvorin::driver::kNoCheckpointDirectory);
    }
}

}  // namespace
