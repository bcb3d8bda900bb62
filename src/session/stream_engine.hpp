#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "controller/grbl_state.hpp"
#include "gcode/level_map.hpp"
#include "session/controller_policy.hpp"
#include "session/job_state.hpp"
#include "session/level_scan_plan.hpp"
#include "session/line_framer.hpp"
#include "session/probe_cycle.hpp"
#include "session/stable_idle_tracker.hpp"
#include "session/stream_window.hpp"
#include "session/tool_change_barrier.hpp"
#include "session/transport.hpp"

namespace palvorin::driver {

// A written command awaiting its "ok" or "error:".
struct StreamEngineFlight {
    std::uint64_t id = 0;
    // Zero-based program line index; 0 for other commands.
    std::uint64_t line = 0;
    std::chrono::steady_clock::time_point sent{};
    bool probe = false;
    bool manual = false;
    bool priority = false;
    bool auxiliary = false;
    // Time the command itself may take on top of the acknowledgement
    // time-out (the travel of a probing move).
    std::chrono::milliseconds extra{0};
};

// The state of the session's own GRBL stream engine (transport mode of
// MachineController). Only MachineController reads and writes it; the
// behaviour lives in its machine_controller_*.cpp files.
struct StreamEngine {
    using TimePoint = std::chrono::steady_clock::time_point;

    // Longest line the controller may send.
    static constexpr std::size_t kMaxLineBytes = 4096;
    // A status report or "[GC:" reply older than this is not fresh.
    static constexpr std::chrono::seconds kFreshness{3};

    using Flight = StreamEngineFlight;

    struct ManualCommand {
        std::string text;
        // A facade configuration write: its error reply keeps the queue.
        bool auxiliary = false;
    };

    // Refusals shared by the gate and the operations.
    static constexpr const char* kNotReady = "Machine session is not ready; reset or reconnect after a fault";
    static constexpr const char* kOwned = "Another operation still owns the machine";

    StreamEngine(Transport& transport, const ControllerPolicy& policy, TimePoint now);

    // Forgets a tracked tool change and the recovery latch of its fault.
    void reset_tool_change() {
        adapter.reset();
        tool_change_fault_latch = false;
        tool_change_fault_text.clear();
    }
    // Ends a checkpoint run and any restoration stepping.
    void end_checkpoint_run() {
        checkpoint_run = false;
        restoration_count = 0;
        single_step_restoration = false;
        stream_held = false;
    }

    StreamWindow window;
    LineFramer framer;
    ToolChangeBarrier adapter;
    StableIdleTracker idle;
    std::vector<std::string> program;
    std::deque<Flight> flights;
    TimePoint last_status_time{};
    bool has_status = false;
    TimePoint session_start{};
    TimePoint last_poll{};
    JobState paused_job_state = JobState::Running;
    bool transport_connected = false;
    bool hold_requested = false;
    bool fault_was_tool_change = false;
    bool program_end_sent = false;
    bool session_fault = false;
    bool job_fault = false;
    bool auxiliary = false;
    bool motion_auxiliary = false;
    bool tool_change_fault_latch = false;
    // The text of the tool-change fault that ran the queue-clearing recovery.
    std::string tool_change_fault_text;
    bool receiving = false;
    std::deque<ManualCommand> manual;
    std::deque<std::string> priority;
    GrblState cached;
    bool build_info_queried = false;
    TimePoint unlock_start{};
    std::uint64_t unlock_id = 0;
    bool unlock_written = false;

    // Exclusive probe operations and level scans.
    ProbeCycle probe;
    bool probe_active = false;
    bool scan_running = false;
    LevelScanPlan scan_plan;
    std::vector<double> heights;
    std::uint64_t point_index = 0;
    double scan_work_offset_z = 0.0;
    std::optional<LevelMap> level_map;
    std::optional<std::vector<double>> work_offset;
    std::optional<std::vector<double>> probe_start_work_offset;

    // Checkpoint runs and resumed jobs.
    std::uint64_t send_limit = 0;
    bool single_step_restoration = false;
    std::uint64_t restoration_count = 0;
    bool stream_held = false;
    bool checkpoint_run = false;
    std::vector<std::string> program_copy;
    std::uint64_t boundary_line = 0;
    TimePoint boundary_time{};
    bool boundary_reached = false;
    std::optional<std::array<double, 3>> boundary_work;
    std::optional<std::array<double, 3>> boundary_machine;
    std::vector<double> boundary_aux;
    std::string gc_reply;
    TimePoint gc_time{};
    bool gc_received = false;

    std::uint64_t session_number = 0;
};

// The controller's start-up banner: the line begins with "Grbl" or "GRBL"
// once the noise a reset leaves in front of it (bytes outside 0x21..0x7E)
// is dropped.
bool is_startup_banner(std::string_view line);

}  // namespace palvorin::driver
