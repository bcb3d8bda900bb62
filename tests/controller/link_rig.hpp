#pragma once

// A controller on the real clock, as in production, against the simulated
// board on a link whose delays the test changes: opened on a fast link (the
// reports lined up with the board's while each request is answered before
// the next goes out), then slowed, stopped and judged. Shared by the tests
// of links that slow down and of bytes lost on them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "controller/cnc_controller.hpp"
#include "controller_logs.hpp"
#include "report_placement.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::test {

class LinkRig {
protected:
    // A board whose held machine takes `hold_decel_seconds` to stand, its
    // replies 100 ms late, connected, ready and lined up.
    void Open(double hold_decel_seconds) {
        using namespace std::chrono_literals;
        SimulatedGrblOptions options;
        options.time_scale = 1.0;
        options.reply_delay = 100ms;
        options.hold_decel_real_seconds = hold_decel_seconds;
        board = std::make_unique<SimulatedGrbl>(options);
        ASSERT_TRUE(controller.Connect(board->device_path(), 115200));
        ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 10s))
            << Logs();
        ASSERT_TRUE(placement.LineUp(*board)) << Logs();
    }

    // Stops, and waits for the stop's end.
    void Stop() {
        using namespace std::chrono_literals;
        controller.StopJob();
        ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 60s)) << Logs();
    }

    // Standing, held and reset without an alarm, the position kept, the
    // reset taken, and no report counted early.
    void ExpectStoppedStanding() {
        const StopStatus status = controller.GetStopStatus();
        const SimulatedGrblSnapshot after = board->snapshot();
        EXPECT_NE(after.last_alarm, 3) << "reset while the machine moved\n" << Logs();
        EXPECT_FALSE(after.position_lost);
        EXPECT_TRUE(status.hold_completed) << Logs();
        EXPECT_FALSE(status.hold_timed_out) << Logs();
        EXPECT_FALSE(status.reset_unconfirmed) << Logs();
        EXPECT_TRUE(placement.NoneCountedEarly(*board)) << Logs();
    }

    void RunJob(const std::string& program) {
        write_file(dir / "job.gcode", program);
        controller.LoadGCode((dir / "job.gcode").string());
        ASSERT_TRUE(controller.CanStartJob()) << Logs();
        controller.StartJob();
    }

    std::string Logs() const { return LogText(controller); }

    TempDir dir{"palvorin-link"};
    std::unique_ptr<SimulatedGrbl> board;
    CncController controller;
    ReportPlacement placement{controller};
};

}  // namespace palvorin::test
