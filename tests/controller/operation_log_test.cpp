/*
 * Checks the operation log through a clock the tests supply, so that the time stamps in its rows
 * can be compared exactly. Rows are added, then read back as entries or plain texts. Sequence
 * numbers run through the tests: they start at 1, and neither dropping old rows nor clearing the
 * log sets them back.
 */
#include "controller/operation_log.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// A wall-clock time at the given local time of day (on 15 January 2024).
std::chrono::system_clock::time_point LocalTime(int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 15;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out whether daylight saving applies; a fixed 0 could shift the hour in
    // zones that have it in January.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

TEST(OperationLog, RowsCarryTimeDirectionTextAndLine) {
    auto now = LocalTime(9, 5, 7);
    // Captured by reference, so assigning `now` later changes the time the next row is stamped
    // with.
    OperationLog log([&] { return now; });
    EXPECT_EQ(log.LastSequence(), 0u);
    log.Add("G1 X1", true, 4);
    now = LocalTime(23, 59, 59);
    log.Add("ok", false, -1);

    const std::vector<ControllerLogEntry> rows = log.Entries();
    // Ends the test here on a wrong count, before the rows are indexed.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].sequence, 1u);
    EXPECT_EQ(rows[0].text, "[09:05:07] >> G1 X1");
    EXPECT_EQ(rows[0].line, 4);
    EXPECT_EQ(rows[1].sequence, 2u);
    EXPECT_EQ(rows[1].text, "[23:59:59] << ok");
    EXPECT_EQ(rows[1].line, -1);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"[09:05:07] >> G1 X1", "[23:59:59] << ok"}));
    EXPECT_EQ(log.LastSequence(), 2u);
}

TEST(OperationLog, KeepsTheNewestRowsAndCountsOnAfterClear) {
    OperationLog log([] { return LocalTime(12, 0, 0); });
    // One row more than fits: row 1 is dropped, leaving sequences 2 to 1001.
    for (std::size_t i = 1; i <= OperationLog::kMaxRows + 1; ++i) log.Add("row " + std::to_string(i), false, -1);
    const std::vector<ControllerLogEntry> rows = log.Entries();
    ASSERT_EQ(rows.size(), OperationLog::kMaxRows);
    EXPECT_EQ(rows.front().sequence, 2u);
    EXPECT_EQ(rows.front().text, "[12:00:00] << row 2");
    EXPECT_EQ(rows.back().sequence, 1001u);

    // Only the rows after a sequence number: none after the newest, all
    // kept ones after one that has already been dropped.
    const std::vector<ControllerLogEntry> after = log.EntriesAfter(999);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.front().sequence, 1000u);
    EXPECT_EQ(after.back().text, "[12:00:00] << row 1001");
    EXPECT_TRUE(log.EntriesAfter(1001).empty());
    EXPECT_EQ(log.EntriesAfter(0).size(), OperationLog::kMaxRows);

    log.Clear();
    EXPECT_TRUE(log.Entries().empty());
    EXPECT_EQ(log.LastSequence(), 1001u);
    // Numbering goes on from 1001, so a reader holding an old sequence number still finds this row
    // as newer.
    log.Add("after", true, -1);
    EXPECT_EQ(log.Entries().front().sequence, 1002u);
}

TEST(OperationLog, DetailedLoggingSwitch) {
    OperationLog log;
    EXPECT_FALSE(log.IsDetailedLoggingEnabled());
    log.SetDetailedLoggingEnabled(true);
    EXPECT_TRUE(log.IsDetailedLoggingEnabled());
    log.Add("?", true, -1);
    const std::string text = log.Entries().front().text;
    // The system clock's local time: "[HH:MM:SS] >> ?".
    ASSERT_EQ(text.size(), 15u);
    EXPECT_EQ(text.substr(0, 1), "[");
    // Index 9 is the closing bracket, after "[" and the eight characters of the time, which vary
    // by run.
    EXPECT_EQ(text.substr(9), "] >> ?");
}

}  // namespace
