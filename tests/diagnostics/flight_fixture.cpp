/*
 * Runs the recorder on a clock the test moves, can stop its writer at a chosen pass, and reads the
 * records back as JSON. A test starts a session through the fixture, works with the recorder and
 * calls finish(), which shuts the session down and parses its files in number order. The recorder
 * is global, so SetUp and TearDown both shut it down, and the clock returns to its start values
 * before each test.
 */
#include "flight_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>

namespace palvorin::test {

namespace fs = std::filesystem;
namespace flight = driver::serial_flight;

namespace {
// The clock is handed over as addresses of static functions, which have no object to keep the time
// in. Atomic, because the writer thread may read while a test moves the clock.
std::atomic<std::uint64_t> g_mono_us{FakeFlightClock::kStartMonoUs};
std::atomic<std::uint64_t> g_unix_ms{FakeFlightClock::kStartUnixMs};
}  // namespace

void FakeFlightClock::reset() {
    g_mono_us = kStartMonoUs;
    g_unix_ms = kStartUnixMs;
}

void FakeFlightClock::advance_us(std::uint64_t microseconds) {
    g_mono_us += microseconds;
    // Whole milliseconds only, and the rest is dropped: 1500 us adds 1 ms, while two steps of 500
    // us add none although the other clock moves by 1000 us.
    g_unix_ms += microseconds / 1000;
}

std::uint64_t FakeFlightClock::mono_us() { return g_mono_us.load(); }
std::uint64_t FakeFlightClock::unix_ms() { return g_unix_ms.load(); }
flight::RecorderClock FakeFlightClock::clock() { return {&FakeFlightClock::mono_us, &FakeFlightClock::unix_ms}; }

std::function<void()> WriterGate::hook() {
    // The hook keeps a bare pointer to the gate, so the gate has to outlive the session that calls
    // it.
    return [this] {
        std::unique_lock lock(mutex_);
        // With from_pass_ 2 the first pass goes straight through and the second is held. After
        // release() no pass is held, even one that had not arrived yet.
        if (++passes_ < from_pass_ || released_) return;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    };
}

bool WriterGate::wait_held(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [this] { return held_; });
}

void WriterGate::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

std::vector<fs::path> record_files(const fs::path& folder) {
    std::vector<std::pair<std::uint64_t, fs::path>> numbered;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The 7 characters in front and 6 behind make 13, so a longer name has a number in
        // between: "serial-12.jsonl" has 15 and yields "12". Sorting by that number puts 10 after
        // 9, which sorting by name would not.
        if (name.rfind("serial-", 0) == 0 && name.size() > 13 && name.substr(name.size() - 6) == ".jsonl") {
            numbered.emplace_back(std::stoull(name.substr(7, name.size() - 13)), entry.path());
        }
    }
    std::sort(numbered.begin(), numbered.end());
    std::vector<fs::path> files;
    for (auto& [number, path] : numbered) files.push_back(path);
    return files;
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> record_lines(const fs::path& folder) {
    std::vector<std::string> lines;
    for (const fs::path& file : record_files(folder)) {
        const std::vector<std::string> more = lines_of(file);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
}

std::vector<nlohmann::json> records(const fs::path& folder) {
    std::vector<nlohmann::json> parsed;
    for (const std::string& line : record_lines(folder)) parsed.push_back(nlohmann::json::parse(line));
    return parsed;
}

std::vector<nlohmann::json> records_of(const std::vector<nlohmann::json>& all, const std::string& event) {
    std::vector<nlohmann::json> chosen;
    for (const auto& record : all) {
        if (record.at("event") == event) chosen.push_back(record);
    }
    return chosen;
}

std::vector<fs::path> session_folders(const fs::path& log_directory) {
    std::vector<fs::path> folders;
    if (!fs::exists(log_directory)) return folders;
    for (const auto& entry : fs::directory_iterator(log_directory)) {
        if (entry.path().filename().string().rfind("serial-session-", 0) == 0) folders.push_back(entry.path());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

void FlightTest::SetUp() {
    flight::shutdown();
    FakeFlightClock::reset();
}

void FlightTest::TearDown() { flight::shutdown(); }

void FlightTest::start(std::uintmax_t file_bytes, std::function<void()> before_pass) {
    flight::RecorderOptions options;
    options.file_bytes = file_bytes;
    options.before_pass = std::move(before_pass);
    start_with(std::move(options));
}

void FlightTest::start_with(flight::RecorderOptions options) {
    options.clock = FakeFlightClock::clock();
    flight::initialize(logs(), true, options);
    ASSERT_TRUE(flight::enabled());
}

void FlightTest::start_held() {
    flight::RecorderOptions options;
    options.clock = FakeFlightClock::clock();
    options.held = true;
    flight::initialize(logs(), true, options);
    ASSERT_TRUE(flight::enabled());
}

std::vector<nlohmann::json> FlightTest::finish() {
    // The folder is asked for while the session is open, but read after the shutdown, so the
    // records include the session end.
    const fs::path folder = flight::directory();
    flight::shutdown();
    return records(folder);
}

}  // namespace palvorin::test
