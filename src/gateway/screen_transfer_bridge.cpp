/*
 * Runs a file transfer on a worker thread while the calling thread keeps all dealings with the
 * host. begin launches the worker parked, has the host release the port, then opens the gate. From
 * there the worker reports through an atomic percentage and a future, which poll turns into
 * messages for the user. A non-null record_ is what marks a transfer as running; poll and stop
 * move it out before they end the thread.
 */
#include "gateway/screen_transfer_bridge.hpp"

#include "base/interrupt_signals.hpp"
#include "gateway/envelope.hpp"
#include "gateway/task_file.hpp"
#include "session/machine_controller.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

constexpr int kSessionReady = 2;
constexpr const char* kWorkerStopped = "Screen transfer stopped before it began";

// Started from the service loop, whose interrupt signals are open: the
// worker gets them blocked from its first instruction.
std::jthread launch_thread(std::function<void(std::stop_token)> body) {
    // A new thread inherits its creator's signal mask, and this guard is destroyed only after the
    // returned jthread has been constructed.
    const InterruptsBlocked blocked;
    return std::jthread(std::move(body));
}

}  // namespace

ScreenTransferBridge::ScreenTransferBridge(Host& host, MachineController& machine, Transfer transfer,
                                           Launcher launcher)
    : host_(host),
      machine_(machine),
      transfer_(std::move(transfer)),
      launcher_(launcher ? std::move(launcher) : Launcher(launch_thread)) {}

// Without this, the record's jthread would join with no time bound when the members are destroyed.
ScreenTransferBridge::~ScreenTransferBridge() { stop(); }

void ScreenTransferBridge::begin(const TaskFile& file, const std::string& port, const std::string& user_id,
                                 std::string task_id, bool compress, TimePoint now) {
    const MachineSnapshot& snapshot = machine_.snapshot();
    const bool idle = snapshot.status && snapshot.status->state == "Idle" && snapshot.status->tool_change != true;
    // All conditions are tested before anything is created or released, so a refusal has nothing
    // to undo. An empty `transfer_` refuses every request.
    if (!transfer_ || record_ || !host_.screen_transfer_allowed() || machine_.active() ||
        machine_.has_manual_operation() || machine_.unlocking() || !machine_.fresh_status(now) ||
        snapshot.session != kSessionReady || !idle) {
        throw std::logic_error(kScreenTransferRefused);
    }

    auto record = std::make_unique<Record>();
    record->task_id = std::move(task_id);
    record->user_id = user_id;
    record->port = port;
    record->worker = std::make_shared<Worker>();
    // Shared because std::function needs a copyable callable and std::promise can only be moved.
    auto promise = std::make_shared<std::promise<std::string>>();
    record->result = promise->get_future();

    // The worker starts parked: a launch that fails leaves the machine as it was.
    auto body = [worker = record->worker, transfer = transfer_, port, path = file.path, sent = file.sent,
                 sent_bytes = file.sent_bytes, lease = file.lease, compress, promise](std::stop_token stop) {
        try {
            {
                std::unique_lock lock(worker->mutex);
                // The wait returns the predicate's value: false means a stop came while `go` was
                // still unset, so the transfer is not entered. Once `go` is set the worker
                // proceeds, and a later stop reaches the transfer through its token.
                if (!worker->released.wait(lock, stop, [&] { return worker->go; })) {
                    throw std::runtime_error(kWorkerStopped);
                }
            }
            auto progress = [worker](int percent) { worker->percent.store(percent, std::memory_order_release); };
            std::shared_ptr<const std::string> content;
            if (!sent.empty()) {
                try {
                    // read_task_file throws unless it gets exactly `sent_bytes` bytes, so a
                    // shortened file ends as a failed transfer. With no `sent` path, `content`
                    // stays null.
                    content = std::make_shared<const std::string>(read_task_file(sent, sent_bytes));
                } catch (const std::runtime_error&) {
                    throw std::runtime_error(kScreenCannotReadSent);
                }
            }
            promise->set_value(transfer(port, path, std::move(content), compress, progress, stop));
        } catch (...) {
            // An exception leaving the thread body would terminate the process; stored here, it
            // makes the future ready and is rethrown by get() in poll.
            promise->set_exception(std::current_exception());
        }
    };
    try {
        record->thread = launcher_(std::move(body));
    } catch (const std::exception& failure) {
        throw std::runtime_error(kScreenLaunchFailed + std::string(failure.what()));
    }
    try {
        host_.release_for_screen(now);
    } catch (...) {
        // The worker is still parked, so the stop request wakes it and it ends without touching
        // the port. `record_` has not been set yet, so no transfer is left behind.
        finish_thread(*record);
        throw;
    }
    {
        // `go` changes under the mutex so that the worker cannot test it, miss the notification
        // and then sleep on.
        std::lock_guard lock(record->worker->mutex);
        record->worker->go = true;
    }
    record->worker->released.notify_all();
    record_ = std::move(record);
    // `published` starts at -1 and `percent` at 0, so this first poll reports a percentage at
    // once, even 0.
    poll(now);
}

void ScreenTransferBridge::poll(TimePoint now) {
    if (!record_) return;
    Record& record = *record_;
    const int percent = record.worker->percent.load(std::memory_order_acquire);
    // Just the latest value is seen: if the worker passes 10, 11 and 12 between two polls, the
    // user gets 12.
    if (percent != record.published) {
        record.published = percent;
        host_.publish_to(response(kStatusProgress, "CARVE_PROGRESS", "23340001",
                                  nlohmann::json{{"taskId", record.task_id},
                                                 {"phase", "screenTransfer"},
                                                 {"transferPercent", percent},
                                                 {"canCancel", false}}),
                         record.user_id);
    }
    // A zero wait merely tests the future, so the calling thread is not held up by a running
    // transfer.
    if (record.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    // Moved out first, so running() is already false during the host calls below and the record is
    // freed on every way out. The result is ready, so finish_thread goes straight to the join.
    const std::unique_ptr<Record> done = std::move(record_);
    finish_thread(*done);
    std::string name;
    try {
        name = done->result.get();
    } catch (const std::exception& failure) {
        failed(*done, failure.what(), now);
        return;
    } catch (...) {
        failed(*done, "Screen transfer failed", now);
        return;
    }
    // A worker that reports no name has not told where the file went: that
    // is no success, and the browser must hear of it.
    if (name.empty()) {
        failed(*done, kScreenNoFileName, now);
        return;
    }
    // A saved file goes out with the same status, type and code as a failure; `phase` and
    // `fileName` tell them apart.
    host_.publish_to(response(kStatusError, "CARVE_ERROR", "23330007",
                              nlohmann::json{{"taskId", done->task_id},
                                             {"fileName", name},
                                             {"phase", "screenFileSaved"},
                                             {"started", false},
                                             {"message", kScreenSavedMessage}}),
                     done->user_id);
    // The file is already saved, so a failed reopen is reported as a connection error and starts
    // no hold.
    try {
        host_.reopen_after_screen(done->port, now);
    } catch (const std::exception& failure) {
        host_.publish_to(response(kStatusError, "DEVICE_CONNECT", "21030001",
                                  nlohmann::json{{"message", failure.what()}}),
                         done->user_id);
    }
}

void ScreenTransferBridge::failed(const Record& record, const std::string& message, TimePoint now) {
    // The hold counts from the poll that noticed the failure: seen at second 100, holding() is
    // true until second 111. The port is not reopened on this path.
    hold_until_ = now + kScreenDownloadHold;
    host_.publish_to(response(kStatusError, "CARVE_ERROR", "23330007",
                              nlohmann::json{{"taskId", record.task_id},
                                             {"phase", "screenTransferFailed"},
                                             {"message", message}}),
                     record.user_id);
}

void ScreenTransferBridge::stop() {
    if (!record_) return;
    // Emptying `record_` first makes a repeated stop, such as the destructor's, do nothing.
    const std::unique_ptr<Record> record = std::move(record_);
    finish_thread(*record);
}

void ScreenTransferBridge::finish_thread(Record& record) {
    if (!record.thread.joinable()) return;
    record.thread.request_stop();
    // The future becomes ready just before the thread body ends, so it serves as a join with a
    // time limit. Detaching on time-out also keeps the jthread destructor from joining.
    if (record.result.valid() &&
        record.result.wait_for(kScreenTransferStopBound) != std::future_status::ready) {
        // Everything the worker touches it owns itself: letting it run out
        // on its own cannot harm the gateway.
        record.thread.detach();
        return;
    }
    record.thread.join();
}

}  // namespace palvorin::driver
