/*
 * Checks that programs handed to the recorder end up as numbered copies in its session folder and
 * that the record lines agree with the files. A test writes a source file, calls archive_program,
 * then ends the session or polls its records, and compares them with what is on disk. The copy is
 * made later by the recorder's writer, so a return from archive_program proves nothing yet; tests
 * that need a finished copy midway wait for its record. Copy numbers are read back from the
 * records, not assumed to start at a given value.
 */
#include "diagnostics/program_archive.hpp"
#include "diagnostics/serial_flight.hpp"
#include "flight_fixture.hpp"
#include "support/poll_until.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <sys/stat.h>
#include <vector>

namespace palvorin::test {
namespace {

namespace fs = std::filesystem;
namespace flight = driver::serial_flight;

using ProgramArchiveTest = FlightTest;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 rng(seed);
    // Keeps the low byte of each 32-bit draw. A fixed seed gives the same bytes on every run,
    // since the standard fixes the sequence of mt19937.
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

std::uint64_t archive_number(const nlohmann::json& record) {
    const std::string file = record.at("file");
    // Cuts away 6 characters in front and 6 behind: "input-42.gcode" has 14, which leaves 14 - 12
    // = 2 for the number.
    return std::stoull(file.substr(6, file.size() - 12));
}

// The program copies in a session folder ("input-<n>.gcode"), by number.
std::vector<std::string> copies_in(const fs::path& folder) {
    std::vector<std::pair<std::uint64_t, std::string>> numbered;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("input-") && name.ends_with(".gcode")) {
            numbered.emplace_back(std::stoull(name.substr(6, name.size() - 12)), name);
        }
    }
    // Sorted as numbers, because by name 10 would come before 9.
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::string> names;
    for (auto& [number, name] : numbered) names.push_back(name);
    return names;
}

// Archives `count` programs of `bytes` bytes each as "<stem>-<i>.gcode".
void archive_programs(const fs::path& dir, const std::string& stem, std::size_t count, std::size_t bytes = 4) {
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path source = dir / (stem + "-" + std::to_string(i) + ".gcode");
        // The fill letter follows the index, so program 0 is all "a" and program 3 all "d", and a
        // mixed-up copy shows. After 26 programs the letters repeat.
        write_file(source, std::string(bytes, static_cast<char>('a' + i % 26)));
        flight::archive_program(source);
    }
}

// Waits until the session's records show `count` finished copies.
bool copies_finished(const fs::path& folder, std::size_t count) {
    // Reads the records while the session still runs. Skipped and failed programs are noted under
    // other events, so `count` must cover finished copies alone.
    return poll_until([&] { return records_of(records(folder), "input_archived").size() >= count; });
}

TEST_F(ProgramArchiveTest, CopiesProgramsIntoTheSessionFolder) {
    start();
    const fs::path folder = flight::directory();
    const std::string first = "G21\nG0 X1 Y2\nM30\n";
    const std::string second = random_bytes(9 * 1024 * 1024, 7);  // several writer slices
    write_file(temp_.path() / "first.nc", first);
    write_file(temp_.path() / "second.gcode", second);
    flight::archive_program(temp_.path() / "first.nc");
    flight::archive_program(temp_.path() / "second.gcode");
    // Shutting down right away still finishes the copies before the session end.
    const auto all = finish();

    const auto archived = records_of(all, "input_archived");
    ASSERT_EQ(archived.size(), 2u);
    const std::uint64_t number = archive_number(archived[0]);
    EXPECT_EQ(archived[0]["file"], flight::archive_file_name(number));
    EXPECT_EQ(archived[1]["file"], flight::archive_file_name(number + 1));
    EXPECT_EQ(archived[0]["source"], "first.nc");
    EXPECT_EQ(archived[1]["source"], "second.gcode");
    EXPECT_EQ(archived[0]["bytes"], first.size());
    EXPECT_EQ(archived[1]["bytes"], second.size());
    for (const auto& record : archived) {
        EXPECT_EQ(record["sha256"], "");
        EXPECT_FALSE(record.contains("parent_stage"));
    }
    EXPECT_EQ(read_file(folder / flight::archive_file_name(number)), first);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 9 MiB of random bytes.
    EXPECT_TRUE(read_file(folder / flight::archive_file_name(number + 1)) == second);
    EXPECT_EQ(all.back()["event"], "session_end");
}

TEST_F(ProgramArchiveTest, UnsuitableSourcesAreSkippedAndUseUpTheirNumber) {
    const fs::path big = temp_.path() / "big.gcode";
    write_file(big, "");
    fs::resize_file(big, std::uintmax_t{300} * 1024 * 1024);  // sparse: no disk used
    const fs::path at_limit = temp_.path() / "limit.gcode";
    write_file(at_limit, "");
    // One byte over the limit, the smallest size that has to be refused.
    fs::resize_file(at_limit, flight::kArchiveMaxBytes + 1);
    const fs::path fifo = temp_.path() / "pipe.gcode";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // blocking open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(temp_.path() / "ok.gcode", "M30\n");

    start();
    const fs::path folder = flight::directory();
    const fs::path sources[] = {temp_.path() / "missing.gcode", big, at_limit, temp_.path(), fifo};
    {
        // Programs archived inside the scope carry its call number as parent_stage, which the
        // checks below match against the stage record.
        flight::Scope stage("test.load");
        for (const fs::path& source : sources) flight::archive_program(source);  // a FIFO must not block
        flight::archive_program(temp_.path() / "ok.gcode");
    }
    const auto all = finish();

    const auto skipped = records_of(all, flight::kArchiveSkippedEvent);
    ASSERT_EQ(skipped.size(), std::size(sources));
    const std::uint64_t stage = records_of(all, "stage").at(0)["call"];
    for (const auto& record : skipped) {
        EXPECT_EQ(record["text"], flight::kArchiveSkippedText);
        EXPECT_EQ(record["parent_stage"], stage);
    }
    const auto archived = records_of(all, "input_archived");
    ASSERT_EQ(archived.size(), 1u);
    const std::uint64_t number = archive_number(archived[0]);
    // Only the last source was copied; the five before it took their numbers.
    for (std::uint64_t skipped_number = number - 5; skipped_number < number; ++skipped_number) {
        // If the good program got number 9, then 4 to 8 belong to the skipped sources and must
        // have no file.
        EXPECT_FALSE(fs::exists(folder / flight::archive_file_name(skipped_number)));
    }
    EXPECT_EQ(read_file(folder / flight::archive_file_name(number)), "M30\n");
}

TEST_F(ProgramArchiveTest, CopyIsMadeByTheWriterNotTheCaller) {
    // The first pass runs freely and the second is held, so the session is already under way while
    // the copy cannot start.
    WriterGate gate(2);
    start(flight::kRecordFileBytes, gate.hook());
    const fs::path folder = flight::directory();
    ASSERT_TRUE(gate.wait_held());
    const fs::path source = temp_.path() / "task.gcode";
    const std::string program = random_bytes(1024 * 1024, 3);
    write_file(source, program);

    flight::archive_program(source);  // returns while the writer is held
    const auto created = [&] {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().rfind("input-", 0) == 0) return true;
        }
        return false;
    };
    EXPECT_FALSE(created());
    // The task file goes away before the copy is made; the copy still is whole.
    fs::remove(source);
    // This is a new file under the same name, not a rewrite of the old one: the old contents
    // remain only for whoever opened or read them before the removal. A whole copy thus shows that
    // the call itself took hold of the source, although the writer was stopped at the time.
    write_file(source, "replaced");
    // Has to come before finish(), which needs the writer to complete the copy.
    gate.release();
    const auto all = finish();

    const auto archived = records_of(all, "input_archived");
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_TRUE(read_file(folder / archived[0]["file"].get<std::string>()) == program);
}

TEST_F(ProgramArchiveTest, ExistingCopyIsNeverOverwritten) {
    start();
    const fs::path folder = flight::directory();
    write_file(temp_.path() / "a.gcode", "G0 X1\n");
    flight::archive_program(temp_.path() / "a.gcode");
    // The number has to be known before a file can be put in the way of the next copy, so the test
    // waits for the first record.
    ASSERT_TRUE(poll_until([&] { return records_of(records(folder), "input_archived").size() == 1; }));
    const std::uint64_t number = archive_number(records_of(records(folder), "input_archived")[0]);
    // Takes the name the next copy will want; numbers go up by one per request.
    write_file(folder / flight::archive_file_name(number + 1), "kept");
    {
        flight::Scope stage("test.second_load");
        flight::archive_program(temp_.path() / "a.gcode");
    }
    const auto all = finish();

    const auto failed = records_of(all, flight::kArchiveFailedEvent);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["text"], flight::kArchiveFailedText);
    EXPECT_EQ(failed[0]["parent_stage"], records_of(all, "stage").at(0)["call"]);
    EXPECT_EQ(read_file(folder / flight::archive_file_name(number + 1)), "kept");
    EXPECT_EQ(records_of(all, "input_archived").size(), 1u);
}

TEST_F(ProgramArchiveTest, MoreCopiesThanTheCountBoundLeaveTheNewestSixteen) {
    start();
    const fs::path folder = flight::directory();
    constexpr std::size_t kKept = flight::kArchiveCopiesKept;
    // Four more than are kept: with sixteen kept, 20 programs leave copies 4 to 19 and remove 0 to
    // 3.
    constexpr std::size_t kPrograms = kKept + 4;
    archive_programs(temp_.path(), "job", kPrograms);
    const auto all = finish();

    const auto archived = records_of(all, "input_archived");
    ASSERT_EQ(archived.size(), kPrograms);
    const auto removed = records_of(all, flight::kArchiveRemovedEvent);
    ASSERT_EQ(removed.size(), kPrograms - kKept);
    std::vector<std::string> newest;
    for (std::size_t i = 0; i < kPrograms; ++i) {
        const std::string file = archived[i]["file"];
        if (i >= kPrograms - kKept) {
            // Gathered in record order, which is also number order, so the list can be compared
            // directly with the sorted folder listing.
            newest.push_back(file);
            EXPECT_EQ(read_file(folder / file), std::string(4, static_cast<char>('a' + i % 26)));
            continue;
        }
        // The oldest copies went, in order, each noted once the copy before
        // the one that needed its place was finished.
        EXPECT_EQ(removed[i]["file"], file);
        EXPECT_EQ(removed[i]["bytes"], 4);
        EXPECT_EQ(removed[i]["text"], flight::kArchiveRemovedText);
        // For i = 0 the removal lies after the record of copy 15 and before that of copy 16:
        // sixteen copies may stay, and room is made only when the next one needs it.
        EXPECT_GT(removed[i]["seq"], archived[i + kKept - 1]["seq"]);
        EXPECT_LT(removed[i]["seq"], archived[i + kKept]["seq"]);
    }
    EXPECT_EQ(copies_in(folder), newest);
    EXPECT_EQ(all.back()["event"], "session_end");
}

TEST_F(ProgramArchiveTest, CopiesPastTheByteBoundRemoveTheOldestButNeverTheNewCopy) {
    flight::RecorderOptions options;
    options.archive_kept_bytes = 1000;
    start_with(options);
    const fs::path folder = flight::directory();
    struct Step {
        std::size_t bytes;
        std::vector<std::size_t> removes;  // the earlier steps whose copies go first
    };
    // Running total: 300 + 300 + 400 = 1000 is allowed. One more byte removes step 0 and leaves
    // 701; 500 more would make 1201, so step 1 goes and 901 remain. A copy of 1000 needs
    // everything else gone, and one of 1200 is over the bound even alone but is still made, after
    // step 5 is removed.
    const std::vector<Step> steps = {
        {300, {}},       {300, {}}, {400, {}},  // exactly at the bound
        {1, {0}},                               // one byte past it
        {500, {1}},                             // the oldest copy is enough
        {1000, {2, 3, 4}},                      // the whole bound: every older copy goes
        {1200, {5}},                            // above the bound alone: kept, the only copy
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const fs::path source = temp_.path() / ("relief-" + std::to_string(i) + ".gcode");
        write_file(source, std::string(steps[i].bytes, 'G'));
        flight::archive_program(source);
    }
    const auto all = finish();

    // The removals noted before each new copy's record, by file name.
    std::vector<std::string> files;
    std::vector<std::string> removed_since;
    std::size_t step = 0;
    for (const auto& record : all) {
        if (record["event"] == flight::kArchiveRemovedEvent) {
            removed_since.push_back(record["file"]);
        } else if (record["event"] == "input_archived") {
            ASSERT_LT(step, steps.size());
            EXPECT_EQ(record["bytes"], steps[step].bytes);
            std::vector<std::string> expected;
            // Step numbers turn into file names here; `files` already holds them, as `removes`
            // points only to earlier steps.
            for (const std::size_t earlier : steps[step].removes) expected.push_back(files.at(earlier));
            EXPECT_EQ(removed_since, expected) << "step " << step;
            files.push_back(record["file"]);
            removed_since.clear();
            ++step;
        }
    }
    ASSERT_EQ(step, steps.size());
    EXPECT_TRUE(removed_since.empty());
    EXPECT_EQ(copies_in(folder), std::vector<std::string>{files.back()});
    EXPECT_EQ(fs::file_size(folder / files.back()), 1200u);
}

TEST_F(ProgramArchiveTest, OnlyCopiesThisSessionMadeCountAndOnlyTheyAreRemoved) {
    start();
    const fs::path folder = flight::directory();
    archive_programs(temp_.path(), "first", 1);
    ASSERT_TRUE(copies_finished(folder, 1));
    const std::string first = records_of(records(folder), "input_archived").at(0)["file"];
    // The next copy fails on a file of another's; then a missing program
    // is skipped. Neither counts, and the other file is never removed.
    const std::string foreign = flight::archive_file_name(archive_number(records_of(records(folder),
                                                                                    "input_archived")[0]) + 1);
    write_file(folder / foreign, "not a copy");
    archive_programs(temp_.path(), "first", 1);
    flight::archive_program(temp_.path() / "missing.gcode");
    // With the first copy these make one more than the bound. If the failed or skipped program
    // counted too, further copies would go and the single removal expected below would not hold.
    archive_programs(temp_.path(), "more", flight::kArchiveCopiesKept);
    const auto all = finish();

    EXPECT_EQ(records_of(all, flight::kArchiveFailedEvent).size(), 1u);
    EXPECT_EQ(records_of(all, flight::kArchiveSkippedEvent).size(), 1u);
    EXPECT_EQ(records_of(all, "input_archived").size(), flight::kArchiveCopiesKept + 1);
    // Sixteen copies were made after the first: only the first went.
    const auto removed = records_of(all, flight::kArchiveRemovedEvent);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["file"], first);
    EXPECT_EQ(read_file(folder / foreign), "not a copy");
    // The listing goes by name, so it includes the foreign file: sixteen copies plus one.
    EXPECT_EQ(copies_in(folder).size(), flight::kArchiveCopiesKept + 1);
}

TEST_F(ProgramArchiveTest, ACopyThatCannotBeRemovedIsNotedStillCountsAndTheRecorderGoesOn) {
    flight::RecorderOptions options;
    options.archive_kept_bytes = 1000;
    start_with(options);
    const fs::path folder = flight::directory();
    archive_programs(temp_.path(), "held", 1, 600);
    ASSERT_TRUE(copies_finished(folder, 1));
    const std::string held = records_of(records(folder), "input_archived").at(0)["file"];
    // The copy has become a folder with a file in it: it cannot be removed.
    fs::remove(folder / held);
    // A plain remove fails on a folder that is not empty, whatever rights the test runs with; file
    // permissions would not stop root.
    fs::create_directory(folder / held);
    write_file(folder / held / "inside", "x");
    {
        // 600 + 600 = 1200 is over the bound of 1000, so the held copy would have to go first.
        // That fails, and both the refused removal and the failed copy carry this stage.
        flight::Scope stage("test.load");
        // No room beside the copy that stays: this one is not made.
        archive_programs(temp_.path(), "large", 1, 600);
    }
    // This one fits beside it.
    archive_programs(temp_.path(), "small", 1, 300);
    const auto all = finish();

    const std::uint64_t stage = records_of(all, "stage").at(0)["call"];
    const auto refused = records_of(all, flight::kArchiveRemoveFailedEvent);
    // One refusal only: the small program needs no removal, as 600 + 300 = 900 stays within the
    // bound.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["file"], held);
    EXPECT_EQ(refused[0]["text"], flight::kArchiveRemoveFailedText);
    EXPECT_FALSE(refused[0]["error"].get<std::string>().empty());
    EXPECT_EQ(refused[0]["parent_stage"], stage);
    const auto failed = records_of(all, flight::kArchiveFailedEvent);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["parent_stage"], stage);
    EXPECT_TRUE(records_of(all, flight::kArchiveRemovedEvent).empty());

    const auto archived = records_of(all, "input_archived");
    ASSERT_EQ(archived.size(), 2u);
    EXPECT_EQ(archived[1]["source"], "small-0.gcode");
    // The stuck entry is a folder now but still has the name of a copy, and copies_in does not
    // look at the file type.
    EXPECT_EQ(copies_in(folder), (std::vector<std::string>{held, archived[1]["file"]}));
    EXPECT_EQ(all.back()["event"], "session_end");
}

TEST_F(ProgramArchiveTest, NothingIsArchivedWhileTheRecorderIsOff) {
    write_file(temp_.path() / "a.gcode", "M30\n");
    flight::archive_program(temp_.path() / "a.gcode");
    // Starting a session after the request shows that it was not kept for later.
    start();
    const fs::path folder = flight::directory();
    const auto all = finish();
    EXPECT_TRUE(records_of(all, "input_archived").empty());
    EXPECT_TRUE(records_of(all, flight::kArchiveSkippedEvent).empty());
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_NE(entry.path().filename().string().rfind("input-", 0), 0u);
    }
}

}  // namespace
}  // namespace palvorin::test
