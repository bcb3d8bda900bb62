#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace palvorin::driver {

class MachineController;

inline constexpr const char* kScreenTransferRefused =
    "Screen file transfer requires an idle machine and an available transfer port";
inline constexpr const char* kScreenControlsLocked = "Screen file transfer in progress; machine controls are locked";
inline constexpr const char* kScreenHoldMessage = "Waiting for screen download session to expire";
inline constexpr const char* kScreenPortReserved = "Serial port reserved for screen download";
inline constexpr const char* kScreenSavedMessage = "File saved to screen SD; USB machining start is not available";
inline constexpr const char* kScreenNoFileName = "Screen transfer ended without the name of a saved file";
inline constexpr const char* kScreenLaunchFailed = "Screen transfer could not start: ";
inline constexpr const char* kScreenCannotReadSent = "Cannot read selected G-code";
// After a failed transfer "connect" is refused this long, so that the screen
// can leave its download session.
inline constexpr std::chrono::seconds kScreenDownloadHold{11};
// Shutdown asks a running transfer to stop and waits at most this long for
// its worker: the download's longest own time-out (the wait for DONE). The
// download sees the stop at its next read wait or block write, so the
// worker usually ends within one serial time-out (100 ms).
inline constexpr std::chrono::seconds kScreenTransferStopBound{15};

// A task file copied to the machine's touch screen: the "carve" of a
// touch-screen machine. The serial port is lent to a worker thread that runs
// the download; `poll`, on the service thread, reports its progress and
// outcome to the user who asked and gives the port back to the machine
// session once the screen saved the file. At most one transfer at a time;
// it cannot be cancelled by the browser, only stopped by shutdown.
class ScreenTransferBridge {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Transfer = std::function<std::string(const std::string& port, const std::filesystem::path& file,
                                               std::shared_ptr<const std::string> content, bool compress,
                                               std::function<void(int)> progress, std::stop_token stop)>;
    // Starts the worker thread running the given body; throws when it
    // cannot (std::system_error). A seam for tests.
    using Launcher = std::function<std::jthread(std::function<void(std::stop_token)>)>;

    // What the bridge needs of the gateway.
    class Host {
    public:
        virtual ~Host() = default;
        // True when the gateway has nothing of its own going on (no job, no
        // pending cancel, no checkpoint operation).
        virtual bool screen_transfer_allowed() const = 0;
        // Lets go of the machine: closes the port, marks the session
        // disconnected, forgets the loaded program, the job and the command records.
        virtual void release_for_screen(TimePoint now) = 0;
        // Opens the port again at the command rate and starts the session; throws on failure.
        virtual void reopen_after_screen(const std::string& port, TimePoint now) = 0;
        virtual void publish_to(const nlohmann::json& envelope, const std::string& user_id) = 0;
    };

    // The task file to send: its path (which names it on the screen), the
    // file holding the bytes as the browser sent them with their length
    // (empty path: the task file is sent as it is) and the lease that keeps
    // both on disk. The worker reads the bytes as sent, off the service loop.
    struct TaskFile {
        std::filesystem::path path;
        std::filesystem::path sent;
        std::uint64_t sent_bytes = 0;
        std::shared_ptr<const void> lease;
    };

    ScreenTransferBridge(Host& host, MachineController& machine, Transfer transfer, Launcher launcher = {});
    ~ScreenTransferBridge();
    ScreenTransferBridge(const ScreenTransferBridge&) = delete;
    ScreenTransferBridge& operator=(const ScreenTransferBridge&) = delete;

    bool running() const { return record_ != nullptr; }
    // "connect" must wait: a transfer failed less than kScreenDownloadHold ago.
    bool holding(TimePoint now) const { return now < hold_until_; }

    // Starts sending `file` over `port` for `user_id`. Throws
    // std::logic_error kScreenTransferRefused unless the machine is connected,
    // ready, exactly "Idle", not changing tools, doing nothing else and the
    // host allows it; kScreenLaunchFailed + reason when the worker cannot
    // start. Either way nothing has changed. The worker is started first and
    // waits until the port has been released.
    void begin(const TaskFile& file, const std::string& port, const std::string& user_id, std::string task_id,
               bool compress, TimePoint now);
    // Publishes a changed percentage and, once the worker ended, the outcome.
    void poll(TimePoint now);
    // Asks a running worker to stop and waits for it, at most
    // kScreenTransferStopBound; nothing is published. Afterwards no transfer exists.
    void stop();

private:
    struct Worker {
        std::atomic<int> percent{0};
        std::mutex mutex;
        std::condition_variable_any released;
        bool go = false;
    };
    struct Record {
        std::string task_id;
        std::string user_id;
        std::string port;
        int published = -1;
        std::shared_ptr<Worker> worker;
        std::future<std::string> result;
        std::jthread thread;
    };

    void failed(const Record& record, const std::string& message, TimePoint now);
    static void finish_thread(Record& record);

    Host& host_;
    MachineController& machine_;
    Transfer transfer_;
    Launcher launcher_;
    std::unique_ptr<Record> record_;
    TimePoint hold_until_{};
};

}  // namespace palvorin::driver
