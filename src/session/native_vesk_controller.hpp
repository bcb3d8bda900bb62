#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session/machine_snapshot.hpp"

class CncController;
struct PreparedGCode;

namespace palvorin::driver {

// Connects the machine session to the controller core: owns the process's
// one CncController (and with it the core's I/O thread), loads and starts
// programs on it and recognises its refusals, keeps the session's job state
// and unlock request, and on every sample turns the core's state, counters
// and new operation-log rows into the snapshot and session events. Used by
// one thread at a time (the one driving MachineController).
class NativeVeskController {
public:
    using Clock = std::chrono::steady_clock;
    using Emit = std::function<void(std::string_view kind, std::string_view text, int value)>;

    // The log is read at most this often, sooner when the connection changed.
    static constexpr std::chrono::milliseconds kLogReadInterval{50};
    // The diagnostics note of the controller's state is made at once when the
    // state or the connection changes; a change of the line counters alone is
    // noted at most this often (a job's progress, not every line).
    static constexpr std::chrono::milliseconds kSnapshotNoteInterval{1000};
    // A status event is raised on every change and at least this often.
    static constexpr std::chrono::milliseconds kStatusEventInterval{200};
    // An unlock whose "$X" is not answered within this time has failed.
    static constexpr std::chrono::milliseconds kUnlockAcknowledgementTimeout{10000};
    static constexpr const char* kUnlockNotAcknowledged = "Unlock was not acknowledged by the controller";
    static constexpr const char* kProgramFilePrefix = "palvorin-native-vesk-";
    static constexpr const char* kSaveInputError = "Cannot save native G-code input";
    static constexpr const char* kCannotLoad = "Native controller cannot load a program in its current state";
    static constexpr const char* kCannotStart = "Native controller cannot start this program";

    NativeVeskController();
    // Over a controller core that reads `clock` (its polls, time-outs and
    // the bound of its stop).
    explicit NativeVeskController(std::function<Clock::time_point()> clock);
    ~NativeVeskController();
    NativeVeskController(const NativeVeskController&) = delete;
    NativeVeskController& operator=(const NativeVeskController&) = delete;

    CncController& native();
    const CncController& native() const;

    // Loads a program file into the core. False when the core refused the
    // load, could not open the file or rejected one of its lines; the message
    // then tells why.
    bool load_file(const std::filesystem::path& path);
    // The same for the program of `path` that CncController::PrepareGCode
    // has already read (on another thread): only its installation is left.
    bool load_prepared_file(const std::filesystem::path& path, PreparedGCode& program);
    // Writes the lines to a temporary program file, loads and starts it.
    // Throws std::runtime_error when the file cannot be written and
    // std::logic_error when the core refuses the program or its start.
    void execute(std::vector<std::string> lines);
    // Starts the loaded program at a zero-based line (below 1: the first).
    bool start_job(int start_line);
    void job_paused(bool paused);
    void job_stopped();
    // An unlock was requested at `now`; its "$X" is awaited from here on.
    void unlocking_requested(Clock::time_point now);
    bool has_manual_operation() const;

    // Fills the snapshot and raises events through `emit`.
    void sample(MachineSnapshot& snapshot, Clock::time_point now, const Emit& emit);

    // The last refusal or fault text.
    const std::string& message() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::driver
