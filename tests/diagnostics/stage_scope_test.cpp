/*
 * Checks how stages and notes appear in a recorded session: nesting per thread, exceptions, a
 * recorder that is still off, the watchdog, arbitrary text bytes and per-pass stages. A test
 * starts a session, opens and closes flight::Scope objects around notes, and then examines the
 * JSON records that finish() returns. Begin and end records of a stage share a call number, and
 * parent_stage links a record to the recorded stage around it on the same thread, with 0 for none.
 * Time comes from a fake clock that the tests advance, so ages and durations are compared exactly.
 * The watchdog tests also poll the session folder while the recorder is still running.
 */
#include "diagnostics/serial_flight.hpp"
#include "flight_fixture.hpp"
#include "support/poll_until.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <thread>

namespace palvorin::test {
namespace {

namespace fs = std::filesystem;
namespace flight = driver::serial_flight;

using StageScopeTest = FlightTest;

// Returns a reference into `all`, so the vector must outlive the result. A second match fails the
// test but the scan goes on, and the last match is returned.
const nlohmann::json& only(const std::vector<nlohmann::json>& all, const std::string& event,
                           const std::string& key, const nlohmann::json& value) {
    const nlohmann::json* found = nullptr;
    for (const auto& record : all) {
        // contains() has to come first: operator[] on a const json object is undefined for a
        // missing key, and not all records carry the same keys.
        if (record["event"] == event && record.contains(key) && record[key] == value) {
            EXPECT_EQ(found, nullptr) << "more than one " << event << " with " << key << "=" << value;
            found = &record;
        }
    }
    // There is no record to refer to, so the test is ended by an exception, which gtest reports as
    // a failure.
    if (found == nullptr) throw std::runtime_error("no " + event + " record with " + key + "=" + value.dump());
    return *found;
}

// The begin record of the stage whose `key` has `value`.
const nlohmann::json& stage_begin(const std::vector<nlohmann::json>& all, const std::string& key,
                                  const nlohmann::json& value) {
    for (const auto& record : all) {
        if (record["event"] == "stage" && record["phase"] == "begin" && record[key] == value) return record;
    }
    throw std::runtime_error("no stage begins with " + key + "=" + value.dump());
}

TEST_F(StageScopeTest, StagesNestPerThread) {
    start();
    std::uint64_t outer_call = 0;
    {
        flight::Scope outer("test.outer");
        {
            flight::Scope inner("test.inner");
            // Both open stages span this step, so the inner and the outer end record each show 250
            // us.
            FakeFlightClock::advance_us(250);
            flight::note("inside", "inner");
        }
        flight::note("after_inner", "outer only");
        // Joining before the outer stage closes fixes the order of the end records: inner, other
        // thread, outer.
        std::thread([] {
            flight::Scope other("test.other_thread");
            flight::note("other", "own thread");
        }).join();
    }
    flight::note("after_both", "none");
    const auto all = finish();

    const auto& outer_begin = stage_begin(all, "op", "test.outer");
    outer_call = outer_begin["call"];
    EXPECT_EQ(outer_begin["parent_stage"], 0);
    // Despite its name this holds the stage records of all three stages; the end records are
    // picked from it below.
    const auto inner = records_of(all, "stage");
    // Call numbers are handed out in opening order across threads: with the outer stage at n, the
    // inner one is n + 1 and the other thread's is n + 2.
    const auto& inner_begin = stage_begin(all, "call", outer_call + 1);
    EXPECT_EQ(inner_begin["op"], "test.inner");
    EXPECT_EQ(inner_begin["parent_stage"], outer_call);
    EXPECT_EQ(inner_begin["phase"], "begin");
    EXPECT_EQ(inner_begin["tid"], 0);
    EXPECT_EQ(only(all, "inside", "text", "inner")["parent_stage"], outer_call + 1);
    EXPECT_EQ(only(all, "after_inner", "text", "outer only")["parent_stage"], outer_call);
    EXPECT_EQ(only(all, "other", "text", "own thread")["parent_stage"], outer_call + 2);
    EXPECT_EQ(only(all, "after_both", "text", "none")["parent_stage"], 0);

    std::vector<nlohmann::json> ends;
    for (const auto& record : inner) {
        if (record["phase"] == "end") ends.push_back(record);
    }
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0]["op"], "test.inner");
    EXPECT_EQ(ends[0]["call"], outer_call + 1);
    EXPECT_EQ(ends[0]["elapsed_us"], 250);
    EXPECT_EQ(ends[0]["exception_unwinding"], false);
    EXPECT_EQ(ends[1]["op"], "test.other_thread");
    EXPECT_EQ(ends[2]["op"], "test.outer");
    EXPECT_EQ(ends[2]["elapsed_us"], 250);
    // The outer stage was open on the main thread at that time, yet this one has parent 0 because
    // nesting does not cross threads.
    const auto& other_begin = stage_begin(all, "call", outer_call + 2);
    EXPECT_EQ(other_begin["parent_stage"], 0);
    // The line of a record keeps its keys in byte order.
    const auto lines = record_lines(flight::directory());
    // Without this flag the loop would pass unnoticed if no end line were found.
    bool checked = false;
    for (const auto& line : lines) {
        if (line.find("\"phase\":\"end\"") == std::string::npos) continue;
        EXPECT_EQ(line.find("{\"call\":"), 0u);
        // A missing left-hand key fails too, since find() then gives npos, the largest value.
        EXPECT_LT(line.find("\"elapsed_us\""), line.find("\"event\""));
        EXPECT_LT(line.find("\"exception_unwinding\""), line.find("\"mono_us\""));
        EXPECT_LT(line.find("\"phase\""), line.find("\"seq\""));
        checked = true;
    }
    EXPECT_TRUE(checked);
}

// Its destructor runs during stack unwinding, so merely asking whether some exception is in flight
// would wrongly mark the scope inside as left by one.
struct CloseDuringUnwind {
    ~CloseDuringUnwind() {
        // Made and left normally while an outer exception propagates.
        flight::Scope during("test.during_unwind");
    }
};

TEST_F(StageScopeTest, ExceptionUnwindingMarksOnlyScopesLeftByTheException) {
    start();
    {
        flight::Scope normal("test.normal");
    }
    try {
        // Locals are destroyed in reverse order: thrown_through is left by the exception first,
        // then this guard opens and closes its own scope while the same exception is still on its
        // way to the handler.
        CloseDuringUnwind guard;
        flight::Scope thrown_through("test.thrown_through");
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    const auto all = finish();

    struct Case {
        const char* op;
        bool unwinding;
    };
    for (const Case& c : {Case{"test.normal", false}, Case{"test.thrown_through", true},
                          Case{"test.during_unwind", false}}) {
        SCOPED_TRACE(c.op);
        bool found = false;
        for (const auto& record : records_of(all, "stage")) {
            if (record["op"] != c.op || record["phase"] != "end") continue;
            EXPECT_EQ(record["exception_unwinding"], c.unwinding);
            found = true;
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(StageScopeTest, ScopeMadeWhileOffRecordsNothing) {
    {
        flight::Scope early("test.before_start");
        flight::note("ignored", "recorder off");
        flight::service_pulse(2);
        // The session starts while `early` is open, so its destructor runs with the recorder on
        // and must still write no end record. The note below gets parent 0, not a stage that has
        // no begin record.
        start();
        flight::note("inside_early", "parent unchanged");
    }
    const auto all = finish();
    for (const auto& record : all) {
        EXPECT_NE(record.value("op", ""), "test.before_start");
        EXPECT_NE(record["event"], "ignored");
    }
    EXPECT_EQ(only(all, "inside_early", "text", "parent unchanged")["parent_stage"], 0);
}

TEST_F(StageScopeTest, WatchdogListsOpenStagesWithTheirAge) {
    start();
    const fs::path folder = flight::directory();
    // The first watchdog record arrives without moving the clock. Waiting for it ensures that it
    // precedes the stage opened below and that the later counts start from one.
    ASSERT_TRUE(poll_until([&] { return records_of(records(folder), "watchdog").size() == 1; }));
    auto next_watchdog = [&](std::size_t count) {
        // Each call moves the clock by exactly one interval before the note, then waits for the
        // record to reach the disk, so one more watchdog record is expected per call.
        FakeFlightClock::advance_us(flight::kWatchdogIntervalUs);
        flight::note("wake", "writer");
        return poll_until([&] { return records_of(records(folder), "watchdog").size() == count; });
    };
    // An optional lets the stage be closed by reset() between two watchdog records.
    std::optional<flight::Scope> open;
    open.emplace("test.pending");
    ASSERT_TRUE(next_watchdog(2));
    ASSERT_TRUE(next_watchdog(3));
    open.reset();
    ASSERT_TRUE(next_watchdog(4));
    const auto all = finish();

    const auto watchdogs = records_of(all, "watchdog");
    ASSERT_EQ(watchdogs.size(), 4u);
    const std::uint64_t call = stage_begin(all, "op", "test.pending")["call"];
    // Record 0 was written before the stage opened and record 3 after it closed. Records 1 and 2
    // fall one and two intervals after the opening, so the index is also the age in intervals.
    for (std::size_t i : {1u, 2u}) {
        ASSERT_EQ(watchdogs[i]["pending_calls"].size(), 1u) << i;
        const auto& pending = watchdogs[i]["pending_calls"][0];
        EXPECT_EQ(pending, (nlohmann::json{{"age_us", i * flight::kWatchdogIntervalUs},
                                           {"call", call},
                                           {"handle", 0},
                                           {"op", "test.pending"},
                                           {"tid", 0}}));
    }
    EXPECT_TRUE(watchdogs[3]["pending_calls"].empty());
}

TEST_F(StageScopeTest, RecordTextsOfAnyBytesStayValidJson) {
    start();
    // C3 opens a two-byte sequence that 28, an opening parenthesis, cannot continue, and FF occurs
    // nowhere in UTF-8. The zero byte is appended as a char because a literal converted to
    // std::string would end there.
    const std::string invalid_utf8 = std::string("bad \xC3\x28 \xFF end") + '\0' + "tail\n";
    flight::note("bytes", invalid_utf8);
    flight::note("letters", "Fräsen 刀具 \"quoted\"");
    const fs::path folder = flight::directory();
    finish();
    const auto lines = record_lines(folder);
    const auto all = records(folder);  // every line parses
    // Equal counts show that the newline inside the text was escaped and did not split its record
    // over two lines.
    EXPECT_EQ(lines.size(), all.size());
    // Each bad byte becomes U+FFFD (EF BF BD), while the parenthesis after C3 is kept.
    EXPECT_EQ(only(all, "bytes", "tid", 0)["text"], "bad \xEF\xBF\xBD( \xEF\xBF\xBD end" + std::string(1, '\0') + "tail\n");
    EXPECT_EQ(only(all, "letters", "tid", 0)["text"], "Fräsen 刀具 \"quoted\"");
}

// The stage records of one operation, in the order they were written.
std::vector<nlohmann::json> stages_of(const std::vector<nlohmann::json>& all, const std::string& op) {
    std::vector<nlohmann::json> chosen;
    for (const auto& record : records_of(all, "stage")) {
        if (record["op"] == op) chosen.push_back(record);
    }
    return chosen;
}

TEST_F(StageScopeTest, PassStagesWithNothingInsideWriteNothing) {
    start();
    {
        flight::Scope outer("test.loop");
        for (int pass = 0; pass < 200; ++pass) {
            flight::Scope tick("test.tick", flight::every_pass);
            flight::Scope sample("test.sample", flight::every_pass);
            // Each pass stays 1 us below the limit. The 200 passes together far exceed it, but
            // every scope is measured alone.
            FakeFlightClock::advance_us(flight::kSlowPassUs - 1);
            flight::note("progress", "inside");  // a note does not record the passes around it
        }
    }
    const auto all = finish();
    EXPECT_TRUE(stages_of(all, "test.tick").empty());
    EXPECT_TRUE(stages_of(all, "test.sample").empty());
    const auto notes = records_of(all, "progress");
    ASSERT_EQ(notes.size(), 200u);
    const std::uint64_t loop = stage_begin(all, "op", "test.loop")["call"];
    // The unrecorded tick and sample stages are skipped as parents, so no note points to a call
    // without a begin record.
    for (const auto& note : notes) EXPECT_EQ(note["parent_stage"], loop);
    EXPECT_EQ(records_of(all, "stage").size(), 2u);  // the loop's begin and end
}

TEST_F(StageScopeTest, AStageInsidePassStagesRecordsThemAroundIt) {
    start();
    {
        flight::Scope loop("test.loop");
        {
            flight::Scope idle("test.tick", flight::every_pass);
        }
        flight::Scope tick("test.tick", flight::every_pass);
        flight::Scope sample("test.sample", flight::every_pass);
        // The time passes before the operation opens, so the sample's 10 us below show that its
        // duration counts from its own opening, not from the moment something inside caused it to
        // be recorded.
        FakeFlightClock::advance_us(10);
        flight::Scope operation("test.operation");
        flight::note("inside", "operation");
    }
    const auto all = finish();
    std::vector<std::string> order;
    for (const auto& record : records_of(all, "stage"))
        order.push_back(record["op"].get<std::string>() + " " + record["phase"].get<std::string>());
    // The enclosing pass stages are written outermost first, ahead of the stage that caused it.
    // The idle tick left no records, so "test.tick begin" appears once.
    EXPECT_EQ(order, (std::vector<std::string>{"test.loop begin", "test.tick begin", "test.sample begin",
                                               "test.operation begin", "test.operation end", "test.sample end",
                                               "test.tick end", "test.loop end"}));
    const auto& loop = stage_begin(all, "op", "test.loop");
    const auto& tick = stage_begin(all, "op", "test.tick");
    const auto& sample = stage_begin(all, "op", "test.sample");
    const auto& operation = stage_begin(all, "op", "test.operation");
    EXPECT_EQ(tick["parent_stage"], loop["call"]);
    EXPECT_EQ(sample["parent_stage"], tick["call"]);
    EXPECT_EQ(operation["parent_stage"], sample["call"]);
    EXPECT_EQ(only(all, "inside", "text", "operation")["parent_stage"], operation["call"]);
    // The idle pass before had a call number of its own.
    EXPECT_EQ(tick["call"], loop["call"].get<std::uint64_t>() + 2);
    EXPECT_EQ(stages_of(all, "test.sample").back()["elapsed_us"], 10);
}

TEST_F(StageScopeTest, ASlowPassStageIsRecorded) {
    start();
    {
        flight::Scope quick("test.quick", flight::every_pass);
        FakeFlightClock::advance_us(flight::kSlowPassUs - 1);
    }
    {
        flight::Scope slow("test.slow", flight::every_pass);
        // The limit is inclusive: exactly kSlowPassUs is recorded, while the 1 us less above is
        // not. Such a stage gets its begin record as well as its end.
        FakeFlightClock::advance_us(flight::kSlowPassUs);
    }
    const auto all = finish();
    EXPECT_TRUE(stages_of(all, "test.quick").empty());
    const auto slow = stages_of(all, "test.slow");
    ASSERT_EQ(slow.size(), 2u);
    EXPECT_EQ(slow[0]["phase"], "begin");
    EXPECT_EQ(slow[0]["parent_stage"], 0);
    EXPECT_EQ(slow[1]["phase"], "end");
    EXPECT_EQ(slow[1]["call"], slow[0]["call"]);
    EXPECT_EQ(slow[1]["elapsed_us"], flight::kSlowPassUs);
}

TEST_F(StageScopeTest, TheWatchdogListsAnOpenPassStage) {
    start();
    const fs::path folder = flight::directory();
    ASSERT_TRUE(poll_until([&] { return records_of(records(folder), "watchdog").size() == 1; }));
    {
        flight::Scope stuck("test.stuck_pass", flight::every_pass);
        FakeFlightClock::advance_us(flight::kWatchdogIntervalUs);
        flight::note("wake", "writer");
        // The wait must stay inside the block, since the stage is listed as pending only while its
        // scope is open.
        ASSERT_TRUE(poll_until([&] { return records_of(records(folder), "watchdog").size() == 2; }));
    }
    const auto all = finish();
    const auto watchdogs = records_of(all, "watchdog");
    ASSERT_GE(watchdogs.size(), 2u);
    ASSERT_EQ(watchdogs[1]["pending_calls"].size(), 1u);
    EXPECT_EQ(watchdogs[1]["pending_calls"][0]["op"], "test.stuck_pass");
    EXPECT_EQ(watchdogs[1]["pending_calls"][0]["age_us"], flight::kWatchdogIntervalUs);
    // A second without a pass is a stall: its stage is recorded as well.
    EXPECT_EQ(stages_of(all, "test.stuck_pass").size(), 2u);
}

}  // namespace
}  // namespace palvorin::test
