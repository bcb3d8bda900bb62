#include "gateway/machine_link.hpp"

#include "controller/cnc_controller.hpp"
#include "gateway/action_table.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/browser_login.hpp"
#include "gateway/checkpoint_bridge.hpp"
#include "gateway/envelope.hpp"
#include "gateway/machine_publication.hpp"
#include "gateway/request_values.hpp"
#include "gateway/screen_transfer_bridge.hpp"
#include "gateway/task_uploads.hpp"
#include "session/machine_controller.hpp"
#include "session/serial_port_path.hpp"
#include "session/vesk_machine_controls.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

constexpr const char* kBrowserDisconnected = "Browser disconnected";
constexpr const char* kTransportDisconnected = "Machine transport disconnected";
constexpr const char* kDeviceNotConnected = "Device not connected";
constexpr const char* kOwnedByAnother = "Device is owned by another user";
constexpr const char* kTaskOwnedByAnother = "Task is owned by another user";
constexpr const char* kInvalidPort = "Invalid port";
constexpr const char* kInvalidBaud = "Invalid baudRate";
constexpr double kMinBaud = 1200.0;
constexpr double kMaxBaud = 4000000.0;
constexpr const char* kChangeModel = "Disconnect before changing the machine model";
constexpr const char* kOtherPort = "Disconnect the current port before selecting another";
constexpr const char* kPortDidNotOpen = "Serial port did not open";
constexpr const char* kDisconnectedByUser = "Disconnected by user";
// A connect whose device never reports a status is given up after this long.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr int kSessionDisconnected = 0;
constexpr int kSessionReady = 2;
constexpr int kSessionFaulted = 4;
// A machine whose owner left during a checkpoint move is let go this long
// after the move ended, so that what ended it reaches the machine first.
constexpr std::chrono::milliseconds kReleaseSettle{500};
// A disconnect that stopped the machine waits, after the stop, for the
// machine's first status report (so that a cancel before it completes
// truthfully), at most this long.
constexpr std::chrono::milliseconds kDisconnectSettle{1000};

}  // namespace

MachineLink::MachineLink(const MachineContext& context, GatewayCallbacks& callbacks, MachinePublication& publication,
                         BrowserLogin& login, TaskUploads& uploads)
    : connections_(context.connections),
      machine_(context.machine),
      controls_(context.controls),
      callbacks_(callbacks),
      work_(context.work),
      publication_(publication),
      login_(login),
      uploads_(uploads),
      checkpoint_(context.checkpoint),
      screen_(context.screen) {}

void MachineLink::require_owner(const BrowserSession& session) const {
    require_registered(session);
    if (!callbacks_.is_connected()) throw std::logic_error(kDeviceNotConnected);
    if (owner_ != session.user_id) throw std::logic_error(kOwnedByAnother);
    if (work_.job && work_.job->running && work_.job->user_id != session.user_id) {
        throw std::logic_error(kTaskOwnedByAnother);
    }
}

bool MachineLink::machine_active() const {
    return machine_.active() || machine_.has_manual_operation() || machine_.unlocking() || machine_.stopping() ||
           screen_.running() || checkpoint_.busy();
}

bool MachineLink::cancel_stops_machine(const BrowserSession& session) const {
    if (session.user_id.empty() || session.user_id != owner_ || !callbacks_.is_connected()) return false;
    if (work_.job_running() && work_.job->user_id != session.user_id) return false;
    return machine_active() || controls_.availability().stop;
}

void MachineLink::connect(std::uint64_t connection, BrowserSession& session, const nlohmann::json& request,
                          TimePoint now) {
    if (request.contains("userId")) login_.register_machine_user(session, request);
    require_registered(session);
    if (!owner_.empty() && owner_ != session.user_id) throw std::logic_error(kOwnedByAnother);
    if (screen_.holding(now)) throw std::logic_error(kScreenHoldMessage);
    std::string model;
    if (request.contains("modelName")) model = text(request, "modelName");
    const std::string& given = text(request, "port");
    if (given.empty() || given.size() > kMaxSerialPortNameBytes) throw std::invalid_argument(kInvalidPort);
    // Checked here as well as by the host: no callback sees a name that
    // could address anything but a serial device.
    const std::string port = normalize_serial_port(given);
    const double baud = number(request, "baudRate", 115200.0, true);
    if (baud < kMinBaud || baud > kMaxBaud || std::floor(baud) != baud) {
        throw std::invalid_argument(kInvalidBaud);
    }
    if (callbacks_.is_connected()) {
        if (!model.empty() && model != model_name_) throw std::logic_error(kChangeModel);
        if (port != port_name_) throw std::logic_error(kOtherPort);
        owner_ = session.user_id;
    } else {
        callbacks_.open(port, static_cast<std::uint32_t>(baud));
        if (!callbacks_.is_connected()) throw std::runtime_error(kPortDidNotOpen);
        port_name_ = port;
        model_name_ = model;
        owner_ = session.user_id;
        transport_open_ = true;
        controls_.set_connection_info(port, static_cast<int>(baud));
        machine_.begin_session(now);
        work_.commands.clear();
    }
    session.awaiting_connect = true;
    session.connect_started = now;
    if (ready_for_use(now)) {
        publication_.ready_response(connection);
        session.awaiting_connect = false;
    }
}

// The connect reply tells the browser that the machine can be used: it
// reports its state and what the connect set off (the answers to the
// line ends, the build-info query) is over, so that a program or a jog
// sent on the reply is not refused as long as that lasts.
bool MachineLink::ready_for_use(TimePoint now) const {
    if (machine_.snapshot().session != kSessionReady || !machine_.fresh_status(now)) return false;
    const CncController* core = machine_.native();
    return core == nullptr || core->ConnectExchangeDone();
}

void MachineLink::connect_reply(std::uint64_t connection, BrowserSession& session, TimePoint now) {
    const int state = machine_.snapshot().session;
    if (ready_for_use(now)) {
        session.awaiting_connect = false;
        publication_.ready_response(connection);
    } else if (state == kSessionDisconnected || state == kSessionFaulted) {
        session.awaiting_connect = false;
        connections_.error(connection, "DEVICE_CONNECT", "21030001", machine_.snapshot().message);
    } else if (now - session.connect_started >= kConnectTimeout) {
        // A device that never reports a status (wrong baud rate, not
        // GRBL) would leave the reply owed for ever.
        session.awaiting_connect = false;
        const std::string port = port_name_;
        if (transport_open_ && owner_ == session.user_id) release_machine(kBrowserDisconnected, false);
        connections_.error(connection, "DEVICE_CONNECT", "21030001", "No machine status from " + port + " within 10 s");
    }
}

// Closing the port alone would leave GRBL running out what it holds
// unattended: a machine that moves or holds work is stopped first (feed
// hold, then the soft reset once it stands), and the port is closed and
// the reply sent once that stop has ended (finish_disconnects).
bool MachineLink::disconnect(std::uint64_t connection, BrowserSession& session, TimePoint now) {
    require_owner(session);
    if (checkpoint_.busy()) {
        // A checkpoint move may have begun after the last report.
        stop_machine(now);
    } else if (controls_.availability().stop) {
        controls_.stop(now);
    }
    if (work_.job && work_.job->running) {
        MachineWork::Job& job = *work_.job;
        job.final_progress = std::make_shared<const nlohmann::json>(publication_.progress_data(now));
        job.running = false;
        job.error = kDisconnectedByUser;
        connections_.publish(response(kStatusError, "CARVE_ERROR", "23330007",
                                      nlohmann::json{{"fileName", job.file_name}, {"message", kDisconnectedByUser}}),
                             job.user_id);
    }
    if (machine_.stopping() || !disconnecting_.empty()) {
        disconnecting_.insert(connection);
        return false;
    }
    release_machine(kDisconnectedByUser, false);
    return true;
}

void MachineLink::disconnect_reply(std::uint64_t connection) {
    const ActionSpec& row = spec("disconnect");
    connections_.send(connection, response(kStatusSuccess, row.type, "21000006",
                                           nlohmann::json{{"isConnected", false},
                                                          {"state", "DISCONNECTED"},
                                                          {"status", "DISCONNECTED"}}));
}

void MachineLink::finish_disconnects(TimePoint now) {
    if (!disconnecting_.empty()) finish_disconnect(now);
}

// The stop a disconnect began has ended and the machine has reported
// where it stands (or did not within kDisconnectSettle): the port is
// closed and every waiting disconnect answered.
void MachineLink::finish_disconnect(TimePoint now) {
    if (machine_.stopping()) return;
    if (!disconnect_settle_) disconnect_settle_ = now;
    const bool reported = machine_.snapshot().session == kSessionReady && machine_.fresh_status(now);
    if (!reported && machine_.connected() && now - *disconnect_settle_ < kDisconnectSettle) return;
    if (work_.cancel_id) publication_.cancel_completion(now);
    if (transport_open_) release_machine(kDisconnectedByUser, false);
    const std::set<std::uint64_t> waiting = std::move(disconnecting_);
    disconnecting_.clear();
    disconnect_settle_.reset();
    for (const std::uint64_t connection : waiting) {
        if (connections_.connection_open(connection)) disconnect_reply(connection);
    }
}

void MachineLink::release_after_checkpoint(TimePoint now) {
    if (!release_after_checkpoint_ || checkpoint_.busy()) return;
    // The machine is let go once the move's end (and the reset that
    // switches everything off) has settled.
    if (!checkpoint_ended_) checkpoint_ended_ = now;
    if (now - *checkpoint_ended_ >= kReleaseSettle && machine_.snapshot().session == kSessionReady &&
        machine_.fresh_status(now)) {
        release_after_checkpoint_ = false;
        checkpoint_ended_.reset();
        if (machine_left_alone()) {
            release_machine(kBrowserDisconnected, true);
        }
    }
}

void MachineLink::close_lost_transport() {
    if (transport_open_ && !machine_.connected() && callbacks_.is_connected()) callbacks_.close();
}

void MachineLink::owner_left(TimePoint now) {
    // Only the owner's own leaving lets the machine go: another user's
    // tab, or a refused connection, never disconnects it.
    if (owner_.empty() || owner_has_session()) return;
    // A checkpoint move runs on; the machine is let go once it has ended
    // and settled.
    if (checkpoint_.busy()) release_after_checkpoint_ = true;
    owner_gone_ = true;
    let_go(now);
}

void MachineLink::let_go_if_left(TimePoint now) {
    if (owner_gone_) let_go(now);
}

// The machine of an owner who has no browser left is let go as soon as it
// stands idle with no job, and checked again on every tick until then:
// whatever ran when the last tab closed (a carve, an operation, an unlock,
// a command, a stop) holds the port only until it has ended.
//
// What runs meanwhile:
//  * A carve (a job, also one resumed from a checkpoint) runs on to its
//    end, as it would with the tab open; a checkpoint move ends on its own.
//  * A frame or a Z probe is motion the owner started and nobody else may
//    stop (another user is refused as not the owner): it is stopped like
//    a jog, with the shared stop (feed hold, then the soft reset once the
//    machine stands).
//  * An unlock, a homing cycle, a configuration read or write and a
//    manual command still in flight are let finish: stopping them gains
//    nothing (GRBL ignores a feed hold while homing; a reset then raises
//    an alarm).
//  * Motion with nothing in flight (a jog, an answered manual move, a
//    held or failed program; the last report may predate the move) is
//    stopped: closing the port would leave GRBL running it out
//    unattended.
void MachineLink::let_go(TimePoint now) {
    if (owner_.empty() || owner_has_session()) {
        // Released meanwhile, or the owner came back: the machine stays theirs.
        owner_gone_ = false;
        stopped_for_owner_ = false;
        return;
    }
    if (work_.job_running() || machine_.active() || release_after_checkpoint_ || checkpoint_.busy() ||
        screen_.running()) {
        return;
    }
    // A stop, the cancel it completes or a disconnect waiting for it ends first.
    if (machine_.stopping() || work_.cancel_id || !disconnecting_.empty() || !callbacks_.is_connected()) return;
    if (!stopped_for_owner_) {
        if (motion_operation_runs()) {
            // Stopped once the stop can begin (an instant between the
            // operation's commands is let pass).
            if (controls_.availability().stop) stopped_for_owner_ = controls_.stop(now);
            return;
        }
        if (machine_.has_manual_operation() || machine_.unlocking()) return;
        if (controls_.availability().stop) {
            stopped_for_owner_ = controls_.stop(now);
            return;
        }
    } else if (machine_.has_manual_operation() || machine_.unlocking()) {
        // What the stop's reset set off (the firmware's start-up answers).
        return;
    }
    release_machine(kBrowserDisconnected, true);
}

bool MachineLink::motion_operation_runs() {
    return controls_.frame_result().state == OperationState::Running ||
           controls_.probe_result().state == OperationState::Running;
}

// The machine's owner has no browser left, its port is open, and it runs
// nothing the gateway follows (a job, an operation, a stop, a transfer).
bool MachineLink::machine_left_alone() const {
    return !owner_.empty() && !owner_has_session() && callbacks_.is_connected() && !machine_active() &&
           !(work_.job && work_.job->running);
}

bool MachineLink::owner_has_session() const { return connections_.has_user(owner_); }

void MachineLink::transport_loss() {
    if (screen_.running() || !transport_open_ || callbacks_.is_connected()) return;
    transport_open_ = false;
    if (machine_.snapshot().session != kSessionDisconnected) machine_.disconnected(kTransportDisconnected, true);
    controls_.disconnected();
    publication_.finish_cancel(false);
    connections_.publish(response(kStatusSuccess, "DEVICE_STATUS_CHANGE", "21000006",
                                  nlohmann::json{{"connectionInfo", port_name_},
                                                 {"connectionType", 1},
                                                 {"isConnected", false},
                                                 {"positionData", nlohmann::json::object()},
                                                 {"state", "DISCONNECTED"},
                                                 {"status", "DISCONNECTED"}}),
                         std::string());
    owner_.clear();
    owner_gone_ = false;
    stopped_for_owner_ = false;
    port_name_.clear();
    work_.commands.clear();
}

void MachineLink::release_machine(const char* reason, bool announce) {
    machine_.disconnected(reason, false);
    controls_.disconnected();
    callbacks_.close();
    transport_open_ = false;
    publication_.finish_cancel(false);
    owner_.clear();
    owner_gone_ = false;
    stopped_for_owner_ = false;
    port_name_.clear();
    work_.commands.clear();
    work_.pending_unlock.reset();
    for (auto& [connection, session] : connections_.sessions()) session.awaiting_connect = false;
    if (!announce) return;
    connections_.publish(
        response(kStatusSuccess, "DEVICE_STATUS_CHANGE", "21000006",
                 nlohmann::json{{"isConnected", false}, {"state", "DISCONNECTED"}, {"status", "DISCONNECTED"}}),
        std::string());
}

void MachineLink::stop_machine(TimePoint now) {
    machine_.stop_machine(now);
    work_.commands.clear();
}

void MachineLink::release_for_screen() {
    callbacks_.close();
    machine_.disconnected(kScreenPortReserved, false);
    controls_.disconnected();
    uploads_.forget_loaded_program();
    work_.job.reset();
    work_.commands.clear();
}

void MachineLink::reopen_after_screen(const std::string& port, TimePoint now) {
    constexpr std::uint32_t kCommandBaud = 115200;
    callbacks_.open(port, kCommandBaud);
    if (!callbacks_.is_connected()) throw std::runtime_error(kPortDidNotOpen);
    controls_.set_connection_info(port, static_cast<int>(kCommandBaud));
    machine_.begin_session(now);
}

}  // namespace palvorin::driver
