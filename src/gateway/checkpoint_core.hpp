#pragma once

#include "checkpoint/checkpoint_io.hpp"
#include "gateway/action_table.hpp"
#include "gateway/checkpoint_bridge.hpp"
#include "gateway/checkpoint_documents.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

class CncController;

namespace palvorin::driver {

class CheckpointFileStore;

// What the checkpoint bridge's parts (its queries, saves, clearing,
// recovery and resume) share: the gateway, the machine, the checkpoint
// service made on first use, the operation in progress, the recoveries
// that wait for their "carve", and the counter that tells a restore its
// checkpoint was deleted since it was read. Runs on the service thread.
class CheckpointCore {
public:
    using Host = CheckpointBridge::Host;
    using TimePoint = CheckpointBridge::TimePoint;
    // The service's replies to the operation in progress: its type and body.
    using Replies = std::function<void(const std::string& type, nlohmann::json body)>;

    // A recovery whose files the browser has: it waits for its "carve".
    struct Resume {
        Document checkpoint;
        int line = 0;
        // Tells this recovery from a later one of the same connection.
        std::uint64_t number = 0;
    };

    CheckpointCore(Host& host, MachineController& machine, VeskMachineControls& controls,
                   std::filesystem::path checkpoint_path, std::filesystem::path task_folder, Replies replies);
    ~CheckpointCore();
    CheckpointCore(const CheckpointCore&) = delete;
    CheckpointCore& operator=(const CheckpointCore&) = delete;

    // The service, made over the machine's controller core on first use;
    // throws kCheckpointNeedsController without one.
    CheckpointService& service();
    // The service once it has been made, null before: a tick or a job's end
    // has nothing to do without it.
    CheckpointService* made_service() const { return service_.get(); }
    // An operation runs.
    bool busy() const;

    // A document the loop no longer needs is let go on the worker: freeing
    // a large one takes about as long as reading it.
    void let_go(Document document);
    void drop_resume(std::uint64_t connection);
    void drop_resumes();

    // The program loaded in `core`, a part at a time; callable from any
    // thread (the controller takes its own lock for each part).
    static LoadedProgramLines loaded_program(CncController* core);

    // Runs `prepare` off the loop for `connection`, whose later requests wait
    // for it, and `start` on the loop afterwards with what it prepared (or
    // why it could not); what `start` throws is answered with `action`'s
    // error.
    template <typename Prepared>
    void prepare_off_loop(std::uint64_t connection, const char* action,
                          std::function<void(Preparation<Prepared>&)> prepare,
                          std::function<void(const Preparation<Prepared>&)> start) {
        answer_off_loop(connection, action,
                        [prepare = std::move(prepare), start = std::move(start)]() mutable -> std::function<void()> {
                            auto preparation = std::make_shared<Preparation<Prepared>>();
                            try {
                                prepare(*preparation);
                            } catch (const std::exception& failure) {
                                preparation->failure = failure.what();
                            }
                            return [start = std::move(start), preparation] { start(*preparation); };
                        });
    }

    // What a job off the loop needs to read the checkpoint's files: a store
    // of its own over the service's path and folders.
    std::function<CheckpointFileStore()> store_maker() const;

    // The row of the operation in progress.
    const ActionSpec& row() const;

    // "checkCheckpoint" and "clearCheckpoint": any registered user while
    // nobody else owns the machine.
    void require_registered_user(std::uint64_t connection) const;
    // Only the user whose job a checkpoint saved may recover, restore or
    // delete it (a checkpoint of an earlier form names nobody).
    void require_saver(const nlohmann::json& checkpoint, std::uint64_t connection) const;

    // `connection`'s `action` becomes the operation in progress, at `at`.
    void start(std::uint64_t connection, const std::string& action, TimePoint at);

    Host& host;
    MachineController& machine;
    VeskMachineControls& controls;

    // The operation in progress (or the last one).
    std::uint64_t active_connection = 0;
    std::string active_action;
    std::string active_scope;
    std::string active_user;
    TimePoint now{};

    std::map<std::uint64_t, Resume> resumes;
    std::uint64_t resume_number = 0;
    // Counts the deletions of the stored checkpoint decided on the loop: a
    // restore or a recovery that read the file before one finds nothing.
    std::uint64_t checkpoint_changes = 0;

private:
    // prepare_off_loop's work: `work` runs off the loop and what it returns
    // on the loop, where what that throws is answered with `action`'s error.
    void answer_off_loop(std::uint64_t connection, const char* action, std::function<std::function<void()>()> work);

    std::filesystem::path checkpoint_path_;
    std::filesystem::path task_folder_;
    Replies replies_;
    std::unique_ptr<CheckpointService> service_;
};

}  // namespace palvorin::driver
