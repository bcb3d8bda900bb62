#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/grbl_machine_setting.hpp"
#include "controller/grbl_state.hpp"
#include "session/control_availability.hpp"
#include "session/machine_event.hpp"
#include "session/vesk_operation_result.hpp"

class CncController;
struct PreparedGCode;

namespace palvorin::driver {

class MachineController;

// The operation facade through which the browser gateway and the command
// line run every machine operation. Each operation tests whether the machine
// may do it now, starts it and answers whether it accepted the request; the
// Z probe, frame and configuration read/write leave their progress in three
// result records that callers poll. Over the controller core the gates are
// the core's Can... predicates and the results are copied from the core.
// Over a controller in transport mode the facade computes its gates from the
// session snapshot and learns the fate of its commands from the
// controller's events (observe).
//
// Bound to one MachineController for its whole life: created right after it
// and destroyed before it, on its thread. Exceptions of the controller reach
// the caller.
class VeskMachineControls {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr const char* kProgramFilePrefix = "palvorin-native-input-";
    static constexpr const char* kSaveProgramError = "Cannot save native program input";

    explicit VeskMachineControls(MachineController& controller);
    ~VeskMachineControls();
    VeskMachineControls(const VeskMachineControls&) = delete;
    VeskMachineControls& operator=(const VeskMachineControls&) = delete;

    // ---- Queries -------------------------------------------------------------
    // The status state text up to its first ':'; without a status
    // "Connecting" while connected, else "Disconnected".
    std::string base_state() const;
    ControlAvailability availability();
    // Transport mode: a manual operation, commands in the receive window, a
    // tool change tracked or failed, or TC:1 reported.
    bool pending() const;
    bool laser_enabled() const;
    bool spindle_enabled() const;
    bool probe_calibrated() const;
    const VeskOperationResult& probe_result();
    const VeskOperationResult& frame_result();
    const VeskOperationResult& configuration_result();
    // Minimum X, maximum X, minimum Y, maximum Y of the loaded program.
    std::optional<std::array<float, 4>> bounds() const;

    // ---- Program and connection ------------------------------------------------
    // Writes the program to a temporary file and loads it. False (and no
    // file left behind) when there is no program, the machine cannot load
    // now or the load failed; a failed load keeps the previous program file.
    // Throws std::runtime_error(kSaveProgramError) when the file cannot be
    // written. The text is released once it is in the file, before the
    // load: a caller that hands it over (std::move) holds no copy while the
    // controller reads the program.
    bool load_program(std::shared_ptr<const std::vector<std::string>> program, std::string raw_text);
    bool load_program_file(const std::filesystem::path& path);
    // The program of `path` as CncController::PrepareGCode read it already.
    bool load_prepared_program(const std::filesystem::path& path, PreparedGCode& program);
    void set_connection_info(const std::string& port, int baud);
    void disconnected();
    const std::string& port() const { return port_; }
    int baud() const { return baud_; }

    // ---- Machine operations (true: accepted) -------------------------------------
    bool start(TimePoint now);
    bool pause();
    bool resume(TimePoint now);
    bool stop(TimePoint now);
    bool soft_reset(TimePoint now);
    bool home(TimePoint now);
    bool unlock(TimePoint now);
    bool jog(float x, float y, float z, int feed, TimePoint now);
    bool jog_cancel();
    bool realtime(std::uint8_t byte, TimePoint now);
    // `axes`: "X", "Y", "Z", "XY" or "ALL".
    bool set_zero(const std::string& axes, TimePoint now);
    bool mdi(const std::string& text, TimePoint now);
    bool set_laser(bool on, int power, TimePoint now);
    bool set_spindle(bool on, int speed, TimePoint now);
    bool z_probe(float plate_thickness, float max_travel, TimePoint now);
    bool frame(TimePoint now);
    bool read_configuration(TimePoint now);
    bool write_configuration(const std::vector<GrblMachineSetting>& settings, TimePoint now);

    void reset_probe_result();
    void reset_frame_result();
    void reset_configuration_result();

    // Rebuilds the three result records from the controller core; their
    // accessors call it before they answer.
    void refresh_native_outputs();
    // Called for every event of the controller; nothing to track over the
    // controller core.
    void observe(const MachineEvent& event, TimePoint now);

private:
    CncController& core() const;

    // ---- Transport mode ----
    // A command builder's text as lines: split at '\n', one trailing '\r'
    // dropped, empty lines skipped.
    static std::vector<std::string> builder_lines(const std::string& text);
    ControlAvailability stream_availability() const;
    bool stream_busy() const;
    bool stream_load_program(std::shared_ptr<const std::vector<std::string>> program, const std::string& raw_text);
    void stream_disconnected();
    bool stream_stop(TimePoint now, bool reset);
    bool stream_set_spindle(bool on, int speed, TimePoint now);
    bool stream_z_probe(float plate_thickness, float max_travel, TimePoint now);
    bool stream_frame(TimePoint now);
    bool stream_read_configuration(TimePoint now);
    bool stream_write_configuration(const std::vector<GrblMachineSetting>& settings, TimePoint now);
    bool stream_mdi(const std::string& text, TimePoint now);
    void stream_observe(const MachineEvent& event, TimePoint now);
    void process_ack(const std::string& command, const std::string& reply, bool is_error, TimePoint now);
    void clear_auxiliary(const std::string& reason);
    void sync_auxiliary_flags();
    void start_program(TimePoint now);

    MachineController& controller_;
    VeskOperationResult probe_result_;
    VeskOperationResult frame_result_;
    VeskOperationResult configuration_result_;
    std::string port_;
    int baud_ = 115200;
    std::filesystem::path temporary_program_;

    // Transport mode.
    GrblState cached_;
    std::uint64_t last_sequence_ = 0;
    std::shared_ptr<const std::vector<std::string>> program_;
    std::optional<std::array<float, 4>> bounds_;
    bool laser_on_ = false;
    bool spindle_on_ = false;
    // An "M5" for the spindle was queued and not yet acknowledged.
    bool spindle_off_pending_ = false;
    bool probe_calibrated_ = false;
    bool start_deferred_ = false;
    bool probe_acknowledged_ = false;
    bool frame_acknowledged_ = false;
    std::deque<std::string> probe_queue_;
    std::deque<std::string> frame_queue_;
    std::deque<std::string> configuration_queue_;
    std::vector<std::string> collected_lines_;
};

}  // namespace palvorin::driver
