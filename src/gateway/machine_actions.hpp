#pragma once

#include "gateway/action_table.hpp"
#include "gateway/browser_connections.hpp"
#include "gateway/gateway_rooms.hpp"
#include "gateway/machine_context.hpp"
#include "gateway/machine_work.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace palvorin::driver {

// The machine controls of the machine's owner, once the dispatch has let
// them through its gates: motion (jog, home, zero, probe), manual and
// real-time commands, spindle and laser, configuration, unlock, and the
// task's run: carve (or a checkpoint's entry, or a touch-screen transfer),
// frame, pause, resume, cancel and soft reset. Each is refused with the
// text of what stands in its way, or answered with its row's success.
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

private:
    void jog(float x, float y, float z, std::int32_t feed, TimePoint now);
    void manual_command(const std::string& command, TimePoint now);
    void realtime_command(const std::string& action, const nlohmann::json& request, TimePoint now);
    void configuration(const std::string& action, const nlohmann::json& request, TimePoint now);
    void operation_started(const std::string& name, const std::string& user_id);
    void unlock(std::uint64_t connection, const BrowserSession& session, TimePoint now);
    void cancel(std::uint64_t connection, const BrowserSession& session, const ActionSpec& row, TimePoint now);
    nlohmann::json control_result();
    void frame(const BrowserSession& session, const nlohmann::json& request, TimePoint now);
    void carve(std::uint64_t connection, const BrowserSession& session, const nlohmann::json& request,
               const ActionSpec& row, TimePoint now);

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
};

}  // namespace palvorin::driver
