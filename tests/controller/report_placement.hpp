#pragma once

// Whether the controller ever counts a status report for a request the board
// had not received when it made that report: a report made before something
// the controller wrote would then be taken to show the board after it.
// Counting a report for an older request than the one it answers is allowed
// (a wait lasts a report longer).
//
// The controller tells, report by report, which request it counted each one
// for (CncController::SetStatusReportObserver); the simulated board tells how
// many requests it had received when it made each report
// (SimulatedGrbl::report_request_counts). Both number requests from the
// first the controller wrote; the reports are lined up once, at a moment when
// every request written has been answered and none is on its way.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "controller/cnc_controller.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"

namespace palvorin::test {

class ReportPlacement {
public:
    // Set before the controller connects: every report it receives is seen.
    explicit ReportPlacement(CncController& controller) : controller_(controller) {
        controller_.SetStatusReportObserver([this](std::uint64_t request) {
            const std::lock_guard<std::mutex> lock(mutex_);
            counted_.push_back(request);
        });
    }
    ~ReportPlacement() { controller_.SetStatusReportObserver({}); }
    ReportPlacement(const ReportPlacement&) = delete;
    ReportPlacement& operator=(const ReportPlacement&) = delete;

    // Lines the controller's reports up with the board's (reports the board
    // made before it saw the port open never arrive). False when the link
    // never came to rest.
    bool LineUp(const SimulatedGrbl& board, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return poll_until(
            [&] {
                const ExchangeCounters before = controller_.GetExchangeCounters();
                if (before.answered != before.status_queries) return false;
                const std::size_t made = board.report_request_counts().size();
                const ExchangeCounters after = controller_.GetExchangeCounters();
                if (after.status_queries != before.status_queries || after.status_reports != before.status_reports ||
                    made < before.status_reports) {
                    return false;
                }
                offset_ = made - before.status_reports;
                lined_up_ = true;
                return true;
            },
            timeout);
    }

    // Every report counted so far was made after the board had received the
    // request it was counted for.
    ::testing::AssertionResult NoneCountedEarly(const SimulatedGrbl& board) const {
        if (!lined_up_) return ::testing::AssertionFailure() << "the reports were never lined up";
        const std::vector<std::size_t> made = board.report_request_counts();
        const std::vector<std::uint64_t> counted = Counted();
        for (std::size_t report = 0; report < counted.size(); ++report) {
            if (counted[report] == 0) continue;
            const std::size_t index = report + offset_;
            if (index >= made.size()) {
                return ::testing::AssertionFailure() << "report " << report + 1 << " was never made by the board";
            }
            if (counted[report] > made[index]) {
                return ::testing::AssertionFailure()
                       << "report " << report + 1 << " was counted for request " << counted[report]
                       << ", made when the board had received " << made[index] << " requests";
            }
        }
        return ::testing::AssertionSuccess() << counted.size() << " reports";
    }

    // The last `count` reports counted were each counted for the very
    // request the board had received last when it made it: the count is in
    // step (behind, each counts for the request before).
    bool LastCountedInStep(const SimulatedGrbl& board, std::size_t count) const {
        if (!lined_up_) return false;
        const std::vector<std::size_t> made = board.report_request_counts();
        const std::vector<std::uint64_t> counted = Counted();
        if (counted.size() < count) return false;
        for (std::size_t report = counted.size() - count; report < counted.size(); ++report) {
            const std::size_t index = report + offset_;
            if (index >= made.size() || counted[report] != made[index]) return false;
        }
        return true;
    }

private:
    // The request each report so far was counted for, in order.
    std::vector<std::uint64_t> Counted() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return counted_;
    }

    CncController& controller_;
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> counted_;
    std::size_t offset_ = 0;
    bool lined_up_ = false;
};

}  // namespace palvorin::test
