// The checkpoint service end to end: the real controller core on the
// simulated GRBL board. A running job is saved mid-way, its work offset is
// lost with a controller reset, the coordinates are restored, the tool is
// brought back to the resume line and the job finishes from there.

#include "checkpoint/checkpoint_service.hpp"
#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kTimeScale = 0.1;  // real seconds per machine second

// A pocket floor cut in 5 mm strokes at Z -1 with spindle and flood coolant.
std::vector<std::string> JobLines() {
    std::vector<std::string> lines = {"G21", "G90", "G0 Z5", "G0 X0 Y0", "M3 S10000", "M8", "G1 Z-1 F300"};
    // 120 strokes, about 4 s here: the save always comes mid-job, however
    // late a loaded machine runs the test.
    for (int i = 1; i <= 120; ++i) {
        lines.push_back("G1 X" + std::to_string(5 * i) + " Y" + std::to_string(i % 2 == 0 ? 0 : 4) + " F1200");
    }
    lines.insert(lines.end(), {"G0 Z5", "M9", "M5", "G0 X0 Y0"});
    return lines;
}

class CheckpointServiceBoard : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatedGrblOptions options;
        options.time_scale = kTimeScale;
        clock = std::make_unique<TestClock>(1.0 / kTimeScale);
        board = std::make_unique<SimulatedGrbl>(options);
        controller = std::make_unique<CncController>(clock->reader());
        ASSERT_TRUE(controller->Connect(board->device_path(), 115200));
        ASSERT_TRUE(Idle());
        std::filesystem::create_directories(tasks);
        service = std::make_unique<driver::CheckpointService>(
            Io(), dir.path() / "store" / "checkpoint-current.json",
            [this](const std::string& type, const json& body) { events.emplace_back(type, body); }, Options());
    }

    // The callbacks as the gateway binds them to the controller core.
    driver::CheckpointIo Io() {
        driver::CheckpointIo io;
        io.begin = [this](bool during_job) { return controller->BeginCheckpoint(during_job); };
        io.channel = [this] { return controller->GetCheckpointChannel(); };
        io.send = [this](const std::string& command) { return controller->SendCheckpointCommand(command); };
        io.poll = [this] { controller->SendRealtimeCmd('?'); };
        io.end = [this] { controller->EndCheckpoint(); };
        io.queue = [this](std::size_t first, std::size_t count) { return controller->GetJobLineTexts(first, count); };
        return io;
    }

    driver::CheckpointFileOptions Options() const {
        driver::CheckpointFileOptions options;
        options.task_folder = tasks;
        return options;
    }

    bool Idle() {
        return poll_until([&] {
            return controller->GetState().state == "Idle" && controller->GetRxBufferFill() == 0 &&
                   controller->CanSendMDICommand();
        });
    }

    bool Mdi(const std::string& command) {
        const std::size_t before = board->executed_lines().size();
        controller->SendMDICommand(command);
        return board->wait_until([&] { return board->executed_lines().size() > before; }) && Idle();
    }

    // Ticks the service as the service loop does, with the loop's clock,
    // until an event other than "progress"; returns its type.
    std::string Run(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const std::size_t seen = events.size();
        while (std::chrono::steady_clock::now() < deadline) {
            service->tick(clock->now());
            for (std::size_t i = seen; i < events.size(); ++i) {
                if (events[i].first != "progress") return events[i].first;
            }
            std::this_thread::sleep_for(2ms);
        }
        return "";
    }

    std::string Logs() const {
        std::string text;
        for (const std::string& row : controller->GetLogs()) text += row + "\n";
        return text;
    }

    TempDir dir{"palvorin-checkpoint-board"};
    std::filesystem::path tasks = dir.path() / "tasks";
    std::unique_ptr<TestClock> clock;
    std::unique_ptr<SimulatedGrbl> board;
    std::unique_ptr<CncController> controller;
    std::unique_ptr<driver::CheckpointService> service;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(CheckpointServiceBoard, SaveRestoreResumeCutsTheWholeProgramOnce) {
    const std::vector<std::string> program = JobLines();
    std::string text;
    for (const std::string& line : program) text += line + "\n";
    const std::filesystem::path job = tasks / "job.gcode";
    write_file(job, text);

    // The work zero lies away from the machine zero, through a G92 offset
    // that a controller reset will clear.
    ASSERT_TRUE(Mdi("G0 X40 Y30 Z-10"));
    ASSERT_TRUE(Mdi("G92 X0 Y0 Z0"));

    controller->LoadGCode(job.string());
    ASSERT_EQ(controller->GetQueue().size(), program.size());
    const std::size_t before_job = board->executed_lines().size();
    controller->StartJob();
    ASSERT_TRUE(poll_until([&] { return controller->GetProcessedLines() >= 15; }, 10s)) << Logs();

    service->save(job,
                  {{"activeFileType", "gcode"},
                   {"recoveryFiles", {{{"fileType", "gcode"}, {"path", job.string()}, {"fileSize", text.size()}}}}},
                  json::object(), clock->now());
    ASSERT_EQ(Run(), "checkpoint_saved") << events.back().second << Logs();
    const json checkpoint = service->load();
    const int resume_line = checkpoint.at("resumeLine");
    ASSERT_GT(resume_line, 16);
    ASSERT_LT(resume_line, static_cast<int>(program.size()));
    EXPECT_TRUE(checkpoint.at("hardwareCoordinateCheckEnabled").get<bool>());
    EXPECT_EQ(checkpoint.at("modalBefore").at("spindle"), "M3");
    EXPECT_EQ(checkpoint.at("modalBefore").at("coolant"), "M8");
    SimulatedGrblSnapshot parked = board->snapshot();
    EXPECT_EQ(parked.spindle, 5);
    EXPECT_FALSE(parked.flood);
    EXPECT_NEAR(parked.wpos[2], 3.8, 0.01);

    // The job lines cut before the save: everything the board executed
    // from the job's start up to the first checkpoint command.
    std::vector<std::string> executed = board->executed_lines();
    std::vector<std::string> cut(executed.begin() + static_cast<std::ptrdiff_t>(before_job), executed.end());
    cut.erase(std::find(cut.begin(), cut.end(), "$G"), cut.end());
    ASSERT_EQ(cut.size(), static_cast<std::size_t>(resume_line - 1));

    // A controller reset loses the G92 offset: the work position is wrong now.
    // (Idle once the controller has taken the reset's banner: before it, the
    // report of the parked machine still says Idle.)
    const std::uint64_t banners = controller->GetExchangeCounters().controller_resets;
    controller->SoftReset();
    ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().controller_resets > banners; }, 10s))
        << Logs();
    ASSERT_TRUE(Idle()) << Logs();
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().g92 == std::array<double, 3>{0, 0, 0}; }));
    EXPECT_GT(std::fabs(board->snapshot().wpos[0] - parked.wpos[0]), 30.0);

    service->restore(checkpoint, json::object(), true, clock->now());
    ASSERT_EQ(Run(), "coordinates_restored") << events.back().second << Logs();
    EXPECT_TRUE(events.back().second.at("machinePositionVerified").get<bool>());
    EXPECT_TRUE(events.back().second.at("hardwareCoordinateVerified").get<bool>());
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(board->snapshot().wpos[axis], parked.wpos[axis], 0.001);

    service->entry(checkpoint, resume_line, clock->now());
    ASSERT_EQ(Run(), "entry_ready") << events.back().second << Logs();
    const SimulatedGrblSnapshot entered = board->snapshot();
    EXPECT_EQ(entered.spindle, 3);
    EXPECT_TRUE(entered.flood);
    const auto cut_position = checkpoint.at("cutWpos");
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(entered.wpos[axis], cut_position[axis].get<double>(), 0.001);

    // The gateway's part: load the checkpoint's copy of the job and stream
    // it from the resume line.
    const std::size_t before_resume = board->executed_lines().size();
    controller->LoadGCode(checkpoint.at("originalFileName").get<std::string>());
    ASSERT_TRUE(controller->StartJobAtLine(resume_line - 1)) << Logs();
    double seconds = 0;
    ASSERT_TRUE(poll_until([&] { return controller->ConsumeJobCompletion(seconds); }, 20s)) << Logs();
    ASSERT_TRUE(Idle());

    executed = board->executed_lines();
    cut.insert(cut.end(), executed.begin() + static_cast<std::ptrdiff_t>(before_resume), executed.end());
    EXPECT_EQ(cut, program);
    const SimulatedGrblSnapshot end = board->snapshot();
    EXPECT_NEAR(end.wpos[0], 0.0, 0.001);
    EXPECT_NEAR(end.wpos[1], 0.0, 0.001);
    EXPECT_NEAR(end.wpos[2], 5.0, 0.001);
    EXPECT_EQ(end.overrun_bytes, 0u);
    EXPECT_EQ(end.error_replies, 0u);
}

// A machine moved between save and restore: the coordinates are not touched.
TEST_F(CheckpointServiceBoard, RestoreRefusesAMachineThatWasMoved) {
    std::string text = "G21\nG90\nG0 Z2\n";
    // About 6 s here: the save always comes mid-job.
    for (int i = 1; i <= 200; ++i) text += "G1 X" + std::to_string(4 * i) + " Y1 Z-0.5 F1500\n";
    const std::filesystem::path job = tasks / "job.gcode";
    write_file(job, text);
    controller->LoadGCode(job.string());
    controller->StartJob();
    ASSERT_TRUE(poll_until([&] { return controller->GetProcessedLines() >= 10; }, 10s)) << Logs();
    service->save(job, json::object(), json::object(), clock->now());
    ASSERT_EQ(Run(), "checkpoint_saved") << events.back().second << Logs();
    const json checkpoint = service->load();

    ASSERT_TRUE(Mdi("G91 G0 X3"));
    ASSERT_TRUE(Mdi("G90"));
    const std::size_t sent_before = board->received_lines().size();
    service->restore(checkpoint, json::object(), false, clock->now());
    ASSERT_EQ(Run(), "error");
    EXPECT_EQ(events.back().second.at("message"), driver::kMachineMoved);
    const std::vector<std::string> received = board->received_lines();
    EXPECT_EQ(std::vector<std::string>(received.begin() + static_cast<std::ptrdiff_t>(sent_before), received.end()),
              (std::vector<std::string>{"M5", "M9"}));
}

}  // namespace
}  // namespace palvorin::test
