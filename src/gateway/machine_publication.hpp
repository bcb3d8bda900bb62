#pragma once

#include "gateway/browser_connections.hpp"
#include "gateway/command_records.hpp"
#include "gateway/gateway_callbacks.hpp"
#include "gateway/gateway_rooms.hpp"
#include "gateway/machine_context.hpp"
#include "gateway/machine_work.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace palvorin::driver {

struct MachineEvent;

// What the browsers hear of the machine: each tick (and before each
// request) the machine session is sampled and its events become status
// changes, messages and command records; the job's progress and end, the
// pending cancel's completion, the unlock's phases and the operations'
// results are published. Status and progress are queued newest-only: a
// browser that stops reading holds just the latest of each.
class MachinePublication {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    MachinePublication(const MachineContext& context, GatewayCallbacks& callbacks, MachineLink& link);

    // The per-tick publication of what the machine session observed.
    void tick(TimePoint now);

    // The job's progress as a browser sees it (its last one once it ended).
    nlohmann::json progress_data(TimePoint now);
    // The connect reply: the machine is ready for use.
    void ready_response(std::uint64_t connection);
    // A session that registered is told the machine's state and its job's.
    void announce_to_registered(std::uint64_t connection, const BrowserSession& session, TimePoint now);
    // The pending cancel completes once the machine rests after its stop.
    void cancel_completion(TimePoint now);
    // The pending cancel ends, confirmed or failed (nothing when none).
    void finish_cancel(bool confirmed);
    // Publishes the pending unlock's new phase; its end goes to the
    // connections that asked for it.
    void update_unlock();

private:
    nlohmann::json position_data() const;
    nlohmann::json status_data();
    nlohmann::json command_data(const CommandRecords::Command& command, bool done, bool failed,
                                const std::string& reply) const;
    void publish_event(const MachineEvent& event, TimePoint now);
    void job_progress(TimePoint now);
    bool cancel_confirmed(TimePoint now) const;
    void publish_auxiliary();
    void log_stop_outcome();

    BrowserConnections& connections_;
    MachineController& machine_;
    VeskMachineControls& controls_;
    GatewayCallbacks& callbacks_;
    MachineWork& work_;
    MachineLink& link_;
    CheckpointBridge& checkpoint_;
    ScreenTransferBridge& screen_;
    // The last stop whose outcome went to the service log.
    std::uint64_t logged_stop_ = 0;
};

}  // namespace palvorin::driver
