#include "diagnostics/program_archive.hpp"
#include "diagnostics/serial_flight.hpp"
#include "flight_fixture.hpp"
#include "support/poll_until.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <sys/stat.h>

namespace palvorin::test {
namespace {

namespace fs = std::filesystem;
namespace flight = driver::serial_flight;

using ProgramArchiveTest = FlightTest;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

std::uint64_t archive_number(const nlohmann::json& record) {
    const std::string file = record.at("file");
    return std::stoull(file.substr(6, file.size() - 12));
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
    EXPECT_TRUE(read_file(folder / flight::archive_file_name(number + 1)) == second);
    EXPECT_EQ(all.back()["event"], "session_end");
}

TEST_F(ProgramArchiveTest, UnsuitableSourcesAreSkippedAndUseUpTheirNumber) {
    const fs::path big = temp_.path() / "big.gcode";
    write_file(big, "");
    fs::resize_file(big, std::uintmax_t{300} * 1024 * 1024);  // sparse: no disk used
    const fs::path at_limit = temp_.path() / "limit.gcode";
    write_file(at_limit, "");
    fs::resize_file(at_limit, flight::kArchiveMaxBytes + 1);
    const fs::path fifo = temp_.path() / "pipe.gcode";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(temp_.path() / "ok.gcode", "M30\n");

    start();
    const fs::path folder = flight::directory();
    const fs::path sources[] = {temp_.path() / "missing.gcode", big, at_limit, temp_.path(), fifo};
    {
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
        EXPECT_FALSE(fs::exists(folder / flight::archive_file_name(skipped_number)));
    }
    EXPECT_EQ(read_file(folder / flight::archive_file_name(number)), "M30\n");
}

TEST_F(ProgramArchiveTest, CopyIsMadeByTheWriterNotTheCaller) {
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
    write_file(source, "replaced");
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
    ASSERT_TRUE(poll_until([&] { return records_of(records(folder), "input_archived").size() == 1; }));
    const std::uint64_t number = archive_number(records_of(records(folder), "input_archived")[0]);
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

TEST_F(ProgramArchiveTest, NothingIsArchivedWhileTheRecorderIsOff) {
    write_file(temp_.path() / "a.gcode", "M30\n");
    flight::archive_program(temp_.path() / "a.gcode");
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
