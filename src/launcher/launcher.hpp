#pragma once

#include "launcher/folder_opener.hpp"
#include "launcher/launcher_folders.hpp"
#include "launcher/launcher_view.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::driver {

// The refresh timer's period.
inline constexpr std::chrono::milliseconds kRefreshPeriod{500};
// The driver's longest orderly stop after SIGTERM, from its own bounds, one
// after the other: a touch-screen transfer is waited for up to 15 s (the
// screen's wait for DONE), the browsers get 1 s to take their close, and the
// stop of a moving machine is waited for up to 33 s (up to 20 s for a
// machine that keeps slowing down after its feed hold, 2 s for the banner
// of the reset that follows and up to 10 s more on a link whose replies
// come late, 1 s of margin). A background job (an upload, a merge) gives up
// within 2 s before these; a transfer holds the port, so it and a
// machine's stop never both wait.
inline constexpr std::chrono::seconds kDriverOrderlyStop{15 + 1 + 33};
// SIGKILL comes only this long after SIGTERM: the orderly stop and 10 s for
// the rest of the shutdown (cancelling network work, closing the port).
inline constexpr std::chrono::seconds kDriverStopBound = kDriverOrderlyStop + std::chrono::seconds{10};
// The tail of the session log searched for the driver's last line.
inline constexpr std::size_t kLastLineSearchBytes = 16 * 1024;
// The longest last line shown in the alert; a longer one is cut.
inline constexpr std::size_t kLastLineShownBytes = 400;
// Output read from the session log per refresh; the rest waits for the next.
inline constexpr std::size_t kMaxLogBytesPerRefresh = 16 * 1024 * 1024;

inline constexpr const char* kDriverProgramName = "palvorin-driver";
inline constexpr const char* kSmokeDriverPort = "17519";

struct LauncherSettings {
    bool smoke = false;
    std::string version;
    // The folder palvorin-driver is started from: the launcher's own.
    std::filesystem::path program_directory;
    // Whether a driver already serves on 127.0.0.1:7500..7504.
    std::function<bool()> existing_service;
    // Where smoke runs print their report line.
    std::function<void(const std::string&)> report;
    // The program (and its first arguments) that opens the log folder.
    std::vector<std::string> folder_opener{kFolderOpenerProgram};
};

// The launcher without its user interface: the start-up sequence, the
// driver child, the banner, the states and the quit. An event loop drives
// it: `tick` every refresh period, `child_ended` when the child's pidfd is
// readable, `quit` for a confirmed quit or a stop signal; it ends when
// `exit_code` has a value. Time comes from the caller.
class Launcher {
public:
    using Clock = std::chrono::steady_clock;

    Launcher(LauncherSettings settings, LauncherView& view);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Folders, lock, probe, item, session log, child. False after a failure
    // was shown (then `exit_code` is 1).
    bool start();

    void tick(Clock::time_point now);
    void child_ended(Clock::time_point now);
    // The user confirmed quitting, or a stop signal came: SIGTERM to the
    // child, then SIGKILL when it has not ended `kDriverStopBound` later.
    // With no child running the launcher ends at once.
    void quit(Clock::time_point now);
    // Opens the log folder in the file manager; a failure to do so is shown
    // as an alert, at once or at a later `tick` when the opener fails.
    void open_logs();
    // The opener of the log folder has not ended yet (or `tick` has not seen it).
    bool opening_logs() const;

    bool child_running() const;
    // -1 when there is no child or no pidfd (then `tick` looks for its end).
    int child_pidfd() const;
    LauncherState state() const;
    std::optional<int> exit_code() const;
    const LauncherFolders& folders() const;
    const std::filesystem::path& session_log() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The directory of the running executable (from /proc/self/exe).
std::filesystem::path own_program_directory();

}  // namespace palvorin::driver
