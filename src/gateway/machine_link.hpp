#pragma once

#include "gateway/browser_connections.hpp"
#include "gateway/gateway_callbacks.hpp"
#include "gateway/gateway_rooms.hpp"
#include "gateway/machine_context.hpp"
#include "gateway/machine_work.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace palvorin::driver {

// One machine, one owner: the serial port the browsers share, whose user
// owns it, and how it is let go. A connect opens the port (or joins the
// open one) and is answered once the machine can be used; a disconnect
// stops a machine that moves or holds work before the port closes; the
// transport's loss and the touch-screen transfer let it go too, and so does
// the owner's leaving, once what runs on the machine has ended or been
// stopped (a carve runs to its end).
class MachineLink {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    MachineLink(const MachineContext& context, GatewayCallbacks& callbacks, MachinePublication& publication,
                BrowserLogin& login, TaskUploads& uploads);

    const std::string& owner() const { return owner_; }
    const std::string& port_name() const { return port_name_; }
    const std::string& model_name() const { return model_name_; }

    // The gate of every machine control: a registered session of the
    // machine's owner, the port open, nobody else's job running.
    void require_owner(const BrowserSession& session) const;
    // Something runs on the machine that the gateway follows (a job's
    // stream, an operation, an unlock, a stop, a transfer, checkpoint moves).
    bool machine_active() const;
    // A "cancel" of `session` is the machine's stop, not its login's
    // toolpath generation's: its user may control the machine (the owner,
    // nobody else's job running) and the machine is not at rest (it runs
    // something the gateway follows, or the stop finds motion: the board
    // reports Run, Jog, Hold, Home or Door, a move was answered since the
    // last report, commands are in flight).
    bool cancel_stops_machine(const BrowserSession& session) const;

    void connect(std::uint64_t connection, BrowserSession& session, const nlohmann::json& request, TimePoint now);
    // The periodic step of a session whose connect waits for the machine.
    void connect_reply(std::uint64_t connection, BrowserSession& session, TimePoint now);
    // True when the machine was let go at once and the reply is due now.
    bool disconnect(std::uint64_t connection, BrowserSession& session, TimePoint now);
    void disconnect_reply(std::uint64_t connection);

    // Sessions of `owner()` have gone (the gateway removed them): the
    // machine is let go now, or once what runs on it has ended (see
    // let_go_if_left).
    void owner_left(TimePoint now);
    // The port closed under the gateway (the host's transport ended).
    void transport_loss();
    // The steps of the machine's tick, in its order: the release after a
    // checkpoint move; a port the machine session gave up is closed; the
    // disconnects waiting for their stop; the machine of an owner who left
    // let go once it stands idle (a bool test unless an owner has left).
    void release_after_checkpoint(TimePoint now);
    void close_lost_transport();
    void finish_disconnects(TimePoint now);
    void let_go_if_left(TimePoint now);

    // Everything off: the machine's stop (feed hold, then the soft reset
    // once it stands), whether or not it moves.
    void stop_machine(TimePoint now);
    // The touch-screen transfer takes the port, and gives it back.
    void release_for_screen();
    void reopen_after_screen(const std::string& port, TimePoint now);

private:
    bool ready_for_use(TimePoint now) const;
    void finish_disconnect(TimePoint now);
    bool machine_left_alone() const;
    bool owner_has_session() const;
    void let_go(TimePoint now);
    bool motion_operation_runs();
    void release_machine(const char* reason, bool announce);

    BrowserConnections& connections_;
    MachineController& machine_;
    VeskMachineControls& controls_;
    GatewayCallbacks& callbacks_;
    MachineWork& work_;
    MachinePublication& publication_;
    BrowserLogin& login_;
    TaskUploads& uploads_;
    CheckpointBridge& checkpoint_;
    ScreenTransferBridge& screen_;

    std::string owner_;
    std::string port_name_;
    std::string model_name_;
    bool transport_open_ = false;
    bool release_after_checkpoint_ = false;
    std::optional<TimePoint> checkpoint_ended_;
    // The owner's last browser left while the machine was not idle: it is
    // let go once it stands idle with no job (unless the owner comes back).
    bool owner_gone_ = false;
    // The stop begun for the owner who left has been sent: once it ends the
    // machine is let go, whatever its state then.
    bool stopped_for_owner_ = false;
    // Disconnects that wait for the stop they began, and since when the
    // stop has ended.
    std::set<std::uint64_t> disconnecting_;
    std::optional<TimePoint> disconnect_settle_;
};

}  // namespace palvorin::driver
