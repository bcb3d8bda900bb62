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
#include "session/controller_policy.hpp"
#include "session/level_scan_plan.hpp"
#include "session/machine_event.hpp"
#include "session/machine_snapshot.hpp"
#include "session/probe_request.hpp"
#include "session/transport.hpp"

class CncController;

namespace palvorin::driver {

class NativeVeskController;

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

    // Bridge mode over a new controller core (which starts its I/O thread).
    MachineController();
    // Bridge mode with the clock read by the operations that take no time.
    explicit MachineController(ClockSource clock);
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
    bool pause_blocked_by_tool_change() const;
    bool feed_override_supported() const;
    bool spindle_override_supported() const;
    std::optional<std::array<double, 3>> work_position() const;
    std::optional<std::array<double, 3>> machine_position() const;

    // ---- Events ------------------------------------------------------------
    // The undrained events, oldest first; the list is left empty.
    std::vector<MachineEvent> drain_events();
    // The single observer; an empty function clears it.
    void set_event_observer(EventObserver observer);

    // ---- Operations --------------------------------------------------------
    void tick(TimePoint now);
    void begin_session(TimePoint now);
    bool load_program_file(const std::filesystem::path& path);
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
    bool send_realtime(std::uint8_t command, TimePoint now);
    bool request_status(TimePoint now);
    void reset(TimePoint now);
    // True when a feed hold was sent.
    bool pause();
    bool resume(TimePoint now);
    void stop(TimePoint now);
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
    void sample_native(TimePoint now);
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
};

// The process-wide transport of bridge mode: made on first use, never
// destroyed; every write throws std::logic_error.
Transport& native_stream_transport();

}  // namespace palvorin::driver
