#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_record.hpp"
#include "controller/grbl_capabilities.hpp"
#include "controller/stop_status.hpp"
#include "gcode/level_map.hpp"
#include "session/acknowledgement_text.hpp"
#include "session/controller_policy.hpp"
#include "session/level_scan_plan.hpp"
#include "session/machine_event.hpp"
#include "session/machine_snapshot.hpp"
#include "session/probe_request.hpp"
#include "session/transport.hpp"

class CncController;
struct PreparedGCode;

namespace palvorin::driver {

class NativeVeskController;
struct StreamEngine;
struct StreamEngineFlight;

// The one machine session object of the driver: the session's snapshot, its
// events, and every machine operation that the operation facade and its
// callers need.
//
// The default constructor runs the session over the controller core through
// the bridge NativeVeskController (bridge mode): every operation delegates to
// the core and then re-samples it into the snapshot and events. Operations
// that belong to the session's own GRBL stream engine (transport mode) throw
// std::logic_error in this mode before doing anything else.
//
// Belongs to one thread (the service loop or the command line's main thread);
// the observer is called synchronously on it. Not copyable, not movable.
class MachineController {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using EventObserver = std::function<void(const MachineEvent&)>;
    // Reads the current time for the operations that take none (pause,
    // disconnected, load_program_file).
    using ClockSource = std::function<TimePoint()>;

    // Undrained events beyond this drop the oldest.
    static constexpr std::size_t kMaxEvents = 1024;

    // Texts of the refusals of bridge mode.
    static constexpr const char* kStreamWindowRefusal = "Native vesk I/O must never enter the legacy stream window";
    static constexpr const char* kFileLoadingRefusal = "File loading belongs to the native vesk backend";
    static constexpr const char* kManualRefusal = "Native controller cannot accept manual commands";
    static constexpr const char* kSequenceRefusal = "Use the original vesk operation API for command sequences";
    static constexpr const char* kPriorityRefusal =
        "Use the original vesk Frame operation instead of a second priority sender";
    static constexpr const char* kUnlockRefusal = "Native controller cannot unlock in its current state";
    static constexpr const char* kDeployProbeRefusal = "Probe deployment is not an original vesk controller operation";
    static constexpr const char* kRetractProbeRefusal = "Probe retraction is not an original vesk controller operation";
    static constexpr const char* kProbePointRefusal = "Use the original vesk ZProbe operation";
    static constexpr const char* kScanLevelRefusal = "Level scanning is not an original vesk controller operation";
    static constexpr const char* kCheckpointStreamRefusal =
        "Checkpoint streaming is not an original vesk controller operation";
    static constexpr const char* kCheckpointCaptureRefusal =
        "Checkpoint capture is not an original vesk controller operation";
    static constexpr const char* kCheckpointResumeRefusal =
        "Checkpoint resume is not an original vesk controller operation";

    static constexpr const char* kInvalidPolicy = "Invalid machine controller timeout policy";

    // Bridge mode over a new controller core (which starts its I/O thread).
    MachineController();
    // Bridge mode with the clock read by the operations that take no time
    // and by the controller core (its polls, time-outs and stop bound).
    explicit MachineController(ClockSource clock);
    // Transport mode: the session streams GRBL itself over `transport`, which
    // must outlive the controller. The caller owns the link: it feeds every
    // received chunk to receive() and calls tick() regularly. `now` is the
    // caller's steady time (the first status poll is measured from it).
    // Throws std::invalid_argument kInvalidPolicy for a bad policy.
    MachineController(Transport& transport, ControllerPolicy policy, TimePoint now);
    ~MachineController();
    MachineController(const MachineController&) = delete;
    MachineController& operator=(const MachineController&) = delete;

    // The controller core behind the bridge; null when there is no bridge.
    CncController* native();
    const CncController* native() const;

    // ---- State -------------------------------------------------------------
    // Valid until the next call into the controller.
    const MachineSnapshot& snapshot() const { return snapshot_; }
    bool connected() const;
    bool active() const;
    bool fresh_status(TimePoint now) const;
    bool has_manual_operation() const;
    bool unlocking() const;
    // The stop begun by stop() still runs: its feed hold or its soft reset
    // is out and the machine does not stand yet (bridge mode; false in
    // transport mode, whose stop is immediate).
    bool stopping() const;
    StopStatus stop_status() const;
    // The longest the running stop may still take (CncController::
    // GetStopTimeLeft; zero when none runs or in transport mode).
    std::chrono::milliseconds stop_time_left() const;
    bool pause_blocked_by_tool_change() const;
    bool feed_override_supported() const;
    bool spindle_override_supported() const;
    std::optional<std::array<double, 3>> work_position() const;
    std::optional<std::array<double, 3>> machine_position() const;

    // ---- Transport mode only (false, empty or no effect in bridge mode) -----
    bool transport_mode() const { return engine_ != nullptr; }
    // How this mode joins a command and its reply in "ack" and
    // "error-reply" texts.
    AcknowledgementOrder acknowledgement_order() const {
        return transport_mode() ? AcknowledgementOrder::CommandFirst : AcknowledgementOrder::ReplyFirst;
    }
    // The controller's receive buffer (also the longest program line).
    std::size_t receive_window() const { return policy_.receive_window; }
    std::optional<std::array<double, 3>> strict_work_position() const;
    std::optional<std::array<double, 3>> strict_machine_position() const;
    // Machine positions of the axes after Z. Throws std::logic_error when
    // unknown.
    std::vector<double> auxiliary_machine_position() const;
    // The level map of the last completed scan.
    std::optional<LevelMap> level_map() const;
    bool session_fault_latched() const;
    bool job_fault_latched() const;
    // Commands are counted in the receive window.
    bool window_busy() const;
    // The window halted because a write may not have reached the controller.
    bool delivery_uncertain() const;
    bool tool_change_active() const;
    bool tool_change_failed() const;
    bool tool_change_awaiting_completion() const;
    // The last status report carried TC:1.
    bool tool_change_reported() const;
    // The facade's two flags: some facade operation runs; a probe or frame runs.
    void set_auxiliary_flags(bool auxiliary, bool motion);

    // ---- Events ------------------------------------------------------------
    // The undrained events, oldest first; the list is left empty.
    std::vector<MachineEvent> drain_events();
    // The single observer; an empty function clears it.
    void set_event_observer(EventObserver observer);

    // ---- Operations --------------------------------------------------------
    void tick(TimePoint now);
    void begin_session(TimePoint now);
    bool load_program_file(const std::filesystem::path& path);
    // The program of `path` that CncController::PrepareGCode read already
    // (bridge mode only).
    bool load_prepared_program(const std::filesystem::path& path, PreparedGCode& program);
    bool start_loaded_program(TimePoint now, int start_line);
    void execute(std::vector<std::string> lines, TimePoint now);
    void send_manual(const std::string& command, TimePoint now);
    void send_manual_sequence(const std::vector<std::string>& lines, TimePoint now, bool allow_hold,
                              bool connected_only, bool auxiliary);
    void send_priority_sequence(const std::vector<std::string>& lines, TimePoint now);
    // False when the core does not allow a jog now; otherwise reads the line
    // with parse_jog_line (whose std::invalid_argument propagates) and jogs.
    bool send_jog(const std::string& line, TimePoint now);
    bool cancel_jog();
    void unlock(TimePoint now);
    // True when the byte did what it asks; false without a connection, for an
    // override the firmware has not confirmed, and for a byte the core
    // refuses (a cycle start while a stop runs or a tool change holds it).
    bool send_realtime(std::uint8_t command, TimePoint now);
    bool request_status(TimePoint now);
    void reset(TimePoint now);
    // True when a feed hold was sent.
    bool pause();
    bool resume(TimePoint now);
    // Ends the job or motion: in bridge mode the controller core's stop
    // (feed hold, then the soft reset once the machine stands, bounded),
    // which runs on after the call; the session's job is stopped at once.
    // reset() is the soft reset at once.
    void stop(TimePoint now);
    // The same stop even when the core sees nothing to stop (its last
    // report may predate a move): everything off, the position kept.
    // Transport mode: reset().
    void stop_machine(TimePoint now);
    void disconnected(const std::string& reason, bool transport_lost);
    void checkpoint_finished(TimePoint now);
    void hint_machine_state(const std::string& state);
    void observe_capabilities(const std::string& line);
    void clear_loaded_program_fault();
    void receive(std::string_view bytes, TimePoint now);

    // ---- Operations of the session's own stream engine only -----------------
    void deploy_probe(TimePoint now);
    void retract_probe(TimePoint now);
    void probe_point(const ProbeRequest& request, TimePoint now);
    void scan_level(const LevelScanPlan& plan, TimePoint now);
    void execute_to_checkpoint(const std::vector<std::string>& lines, std::uint64_t boundary, TimePoint now);
    Checkpoint capture_checkpoint(const std::string& device, TimePoint now, int tool) const;
    void resume_checkpoint(const Checkpoint& checkpoint, const std::vector<std::string>& lines,
                           const std::string& device, double safe_z, TimePoint now, bool operator_confirmed,
                           int tool);

private:
    // ---- Stream engine (transport mode) ----
    void pump(TimePoint now);
    void pump_job(TimePoint now);
    // Writes one ordinary command and records its flight; false when it was
    // not written (a halted window has failed the session then).
    bool send_flight(const std::string& command, StreamEngineFlight flight, TimePoint now);
    void probe_pump(TimePoint now);
    void process_line(const std::string& line, TimePoint now);
    void process_banner(const std::string& line, TimePoint now);
    void process_alarm(const std::string& line);
    void process_status(const std::string& line, TimePoint now);
    void process_reply(const std::string& line, TimePoint now);
    void process_job_reply(const std::string& line, bool error, std::uint64_t index, TimePoint now);
    void update_auxiliary_after_reply(bool error);
    void notify_ack(const std::string& command, const std::string& reply, bool is_error, TimePoint now, int value);
    void fail(const std::string& message, bool hold, bool tool_change_related = false);
    void require_available(TimePoint now, bool allow_alarm) const;
    void update_counters();
    void stream_tick(TimePoint now);
    bool exclusive_mode() const;
    bool manual_outstanding() const;
    bool job_active() const;
    std::string base_state() const;
    void set_state_text(const std::string& text);
    bool write_realtime(std::uint8_t command);
    void new_session_number();
    void clear_queues();
    void end_probe_operation();
    void begin_probe_operation(TimePoint now);
    void start_job(std::vector<std::string> lines, TimePoint now, bool allow_alarm, std::uint64_t send_limit,
                   std::uint64_t restoration);
    void reach_boundary(TimePoint now);
    // The job state running with every counter at 0.
    void begin_running(std::uint64_t total_lines);
    void become_draining();
    void stream_begin_session(TimePoint now);
    void stream_disconnected(const std::string& reason, bool transport_lost);
    void stream_execute(std::vector<std::string> lines, TimePoint now);
    void stream_send_manual(const std::string& command, TimePoint now);
    void stream_send_manual_sequence(const std::vector<std::string>& lines, TimePoint now, bool allow_hold,
                                     bool connected_only, bool auxiliary);
    void stream_send_priority_sequence(const std::vector<std::string>& lines, TimePoint now);
    bool stream_send_realtime(std::uint8_t command, TimePoint now);
    void stream_reset(TimePoint now);
    bool stream_pause();
    bool stream_resume(TimePoint now);
    void stream_stop(TimePoint now);
    void stream_clear_loaded_program_fault();
    void stream_unlock(TimePoint now);
    bool stream_send_jog(const std::string& line, TimePoint now);
    bool ready_for_manual() const;
    StreamEngine& engine() const;

    void sample_native(TimePoint now);
    // Bridge mode: ends the job with one of the core's reset or stop
    // operations; the session's job stops while the port stays open.
    void end_job(void (*operation)(CncController&), TimePoint now);
    void event(std::string_view kind, std::string_view text, int value);
    NativeVeskController& bridge() const;

    // Declared first so that it is destroyed last: the core's I/O thread is
    // joined after everything else of the session has gone.
    std::unique_ptr<NativeVeskController> bridge_;
    ClockSource clock_;
    ControllerPolicy policy_;
    // The byte sink of the session's own stream engine; in bridge mode one
    // that refuses every write.
    Transport& transport_;
    GrblCapabilities capabilities_;
    MachineSnapshot snapshot_;
    std::deque<MachineEvent> events_;
    EventObserver observer_;
    std::uint64_t event_sequence_ = 0;
    TimePoint step_time_{};
    // Transport mode only.
    std::unique_ptr<StreamEngine> engine_;
};

// The process-wide transport of bridge mode: made on first use, never
// destroyed; every write throws std::logic_error.
Transport& native_stream_transport();

}  // namespace palvorin::driver
