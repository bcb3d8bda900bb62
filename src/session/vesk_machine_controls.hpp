#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/grbl_machine_setting.hpp"
#include "session/control_availability.hpp"
#include "session/machine_event.hpp"
#include "session/vesk_operation_result.hpp"

class CncController;

namespace palvorin::driver {

class MachineController;

// The operation facade through which the browser gateway and the command
// line run every machine operation. Each operation tests whether the machine
// may do it now, starts it and answers whether it accepted the request; the
// Z probe, frame and configuration read/write leave their progress in three
// result records that callers poll. Over the controller core the gates are
// the core's Can... predicates and the results are copied from the core.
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
    // written.
    bool load_program(std::shared_ptr<const std::vector<std::string>> program, const std::string& raw_text);
    bool load_program_file(const std::filesystem::path& path);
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

    MachineController& controller_;
    VeskOperationResult probe_result_;
    VeskOperationResult frame_result_;
    VeskOperationResult configuration_result_;
    std::string port_;
    int baud_ = 115200;
    std::filesystem::path temporary_program_;
};

}  // namespace palvorin::driver
