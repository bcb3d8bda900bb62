#pragma once

// Test fixture for the serial diagnostics recorder: a clock the tests move by
// hand, a gate that holds the writer up, and readers for the record files.

#include "diagnostics/recorder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace palvorin::test {

// The recorder's clock in tests: frozen until a test moves it.
struct FakeFlightClock {
    static constexpr std::uint64_t kStartMonoUs = 1000000;
    static constexpr std::uint64_t kStartUnixMs = 1700000000000;
    static void reset();
    static void advance_us(std::uint64_t microseconds);
    static std::uint64_t mono_us();
    static std::uint64_t unix_ms();
    static driver::serial_flight::RecorderClock clock();
};

// Holds the recorder's writer at the start of pass `from_pass` (1 = first)
// and later passes until released.
class WriterGate {
public:
    explicit WriterGate(int from_pass) : from_pass_(from_pass) {}
    std::function<void()> hook();
    // Waits until the writer is held; false after the deadline.
    bool wait_held(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    void release();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int from_pass_;
    int passes_ = 0;
    bool held_ = false;
    bool released_ = false;
};

// Record files of a session folder in file-number order.
std::vector<std::filesystem::path> record_files(const std::filesystem::path& folder);
// The lines of a text file, without their line feeds.
std::vector<std::string> lines_of(const std::filesystem::path& file);
// Every record line of a session, oldest first.
std::vector<std::string> record_lines(const std::filesystem::path& folder);
std::vector<nlohmann::json> records(const std::filesystem::path& folder);
std::vector<nlohmann::json> records_of(const std::vector<nlohmann::json>& all, const std::string& event);
// Session folders in a log directory.
std::vector<std::filesystem::path> session_folders(const std::filesystem::path& log_directory);

// A recorder session per test on the fake clock; the session is shut down
// at the end of every test.
class FlightTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts a session in logs() on the fake clock.
    void start(std::uintmax_t file_bytes = driver::serial_flight::kRecordFileBytes,
               std::function<void()> before_pass = {});
    // Starts a session in logs() with `options` on the fake clock.
    void start_with(driver::serial_flight::RecorderOptions options);
    // Starts a held session in logs() on the fake clock (no folder yet).
    void start_held();
    std::filesystem::path logs() const { return temp_.path() / "logs"; }
    // Ends the session and returns all of its records.
    std::vector<nlohmann::json> finish();

    TempDir temp_{"palvorin-flight"};
};

}  // namespace palvorin::test
