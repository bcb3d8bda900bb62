#pragma once

#include "gateway/action_table.hpp"
#include "gateway/browser_connections.hpp"
#include "gateway/gateway_rooms.hpp"
#include "gateway/machine_context.hpp"
#include "gateway/machine_work.hpp"
#include "gateway/pending_starts.hpp"
#include "gateway/scope_files.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace palvorin::driver {

// The machine controls of the machine's owner, once the dispatch has let
// them through its gates: motion (jog, home, zero, probe), manual and
// real-time commands, spindle and laser, configuration, unlock, and the
// task's run: carve (or a checkpoint's entry, or a touch-screen transfer),
// frame, pause, resume, cancel and soft reset. Each is refused with the
// text of what stands in its way, or answered with its row's success.
//
// A carve or frame whose program is not loaded yet has it read (parsed,
// checked, estimated: seconds for 100 MiB) on the background worker, while
// the loop answers everybody and the browser's later requests wait behind
// it; once it is read, every gate is checked again and the program only
// then installed and started, or the request refused as it would have been
// at once. A stop of the user in the meantime withdraws it.
class MachineActions {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Whether `action` is one of the machine controls.
    static bool control_action(std::string_view action);

    MachineActions(const MachineContext& context, GatewayHost& host, MachineLink& link,
                   MachinePublication& publication, TaskUploads& uploads, GcodeBatches& batches);

    // Carries out a control; throws the refusal for the row's error reply.
    void control(std::uint64_t connection, BrowserSession& session, const std::string& action,
                 const nlohmann::json& request, const ActionSpec& row, TimePoint now);

    // A stop (RequestOrder::stop_request) of the local machine by
    // `session`'s user, whichever of its local tabs sent it: that user's
    // carves and frames whose programs are being read, and its recoveries'
    // entries still being prepared, never start; each is answered as
    // withdrawn (kWithdrawnByStop). They are all for the local machine (a tab
    // in MQTT mode has nothing read here), and a stop of a remote device
    // leaves them.
    void withdraw_loading(const BrowserSession& session);
    // The connection has gone: a program being read for it starts nothing.
    void forget(std::uint64_t connection) { loading_.forget(connection); }

private:
    // What a carve or frame does once its program is read: the gates again,
    // the installation and the start (on the loop, at `now`).
    using LoadedStart = std::function<void(BrowserSession& session, PreparedGCode& program, TimePoint now)>;

    void jog(float x, float y, float z, std::int32_t feed, TimePoint now);
    void manual_command(const std::string& command, TimePoint now);
    void realtime_command(const std::string& action, const nlohmann::json& request, TimePoint now);
    void configuration(const std::string& action, const nlohmann::json& request, TimePoint now);
    void operation_started(const std::string& name, const std::string& user_id);
    void unlock(std::uint64_t connection, const BrowserSession& session, TimePoint now);
    void cancel(std::uint64_t connection, const BrowserSession& session, const ActionSpec& row, TimePoint now);
    nlohmann::json control_result();
    void frame(std::uint64_t connection, const BrowserSession& session, const nlohmann::json& request,
               const ActionSpec& row, TimePoint now);
    void frame_started(std::uint64_t connection, const BrowserSession& session, const ActionSpec& row);
    void carve(std::uint64_t connection, const BrowserSession& session, const nlohmann::json& request,
               const ActionSpec& row, TimePoint now);
    const TaskFile& carve_file(const BrowserSession& session, const std::string& file_type) const;
    void carve_started(std::uint64_t connection, const BrowserSession& session, const std::string& file_type,
                       const TaskFile& file, const ActionSpec& row, TimePoint now);
    // The dispatch's gates of a machine control, for one that goes on once
    // its program is read.
    void control_gates(const BrowserSession& session);
    // Reads `file`'s program on the worker for `action` of `connection`,
    // then `start` with it on the loop unless a stop withdrew it.
    void load_off_loop(std::uint64_t connection, const BrowserSession& session, const std::string& action,
                       const TaskFile& file, LoadedStart start);
    void program_read(std::uint64_t connection, std::uint64_t number, const std::shared_ptr<PreparedGCode>& program,
                      const std::string& failure, const LoadedStart& start);

    GatewayHost& host_;
    BrowserConnections& connections_;
    MachineController& machine_;
    VeskMachineControls& controls_;
    MachineWork& work_;
    MachineLink& link_;
    MachinePublication& publication_;
    TaskUploads& uploads_;
    GcodeBatches& batches_;
    CheckpointBridge& checkpoint_;
    ScreenTransferBridge& screen_;
    // Carves and frames whose programs the worker reads.
    PendingStarts loading_;
};

}  // namespace palvorin::driver
