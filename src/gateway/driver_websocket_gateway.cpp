/*
 * Builds the gateway's parts, connects them by reference and drives them from four entry points:
 * an event, a tick, a finished background job and the shutdown. An event goes to the login part,
 * while a tick applies background results first and then runs the periodic steps in a fixed order.
 * Connections dropped on the way are just marked; prune() removes their sessions afterwards, so
 * that no step loses a session it is still using. The parts call back through the host interfaces,
 * which mostly forward to whichever member holds the state. The current job in work_ and the
 * counter sequence_ are shared between several of them.
 */
#include "gateway/driver_websocket_gateway.hpp"

#include "base/fingerprint.hpp"
#include "checkpoint/checkpoint_file_store.hpp"
#include "diagnostics/serial_flight.hpp"
#include "gateway/background_work.hpp"
#include "gateway/browser_connections.hpp"
#include "gateway/browser_login.hpp"
#include "gateway/checkpoint_bridge.hpp"
#include "gateway/gateway_host.hpp"
#include "gateway/gcode_batches.hpp"
#include "gateway/machine_actions.hpp"
#include "gateway/machine_context.hpp"
#include "gateway/machine_link.hpp"
#include "gateway/machine_publication.hpp"
#include "gateway/machine_work.hpp"
#include "gateway/mqtt_attachment.hpp"
#include "gateway/request_dispatch.hpp"
#include "gateway/request_order.hpp"
#include "gateway/screen_transfer_bridge.hpp"
#include "gateway/scope_files.hpp"
#include "gateway/task_uploads.hpp"
#include "gateway/tasks_directory.hpp"
#include "gateway/toolpath_records.hpp"
#include "gateway/toolpath_results.hpp"
#include "gateway/toolpath_uploads.hpp"
#include "mqtt/mqtt_machine_gateway.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

constexpr std::size_t kInstanceIdLength = 24;

// Two random draws and the clock's ticks are joined into a seed, and the seed's fingerprint is cut
// to kInstanceIdLength characters, so a restarted gateway gets a different id.
std::string instance_id() {
    std::random_device random("/dev/urandom");
    const auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
    const std::string seed = std::to_string(random()) + ":" + std::to_string(random()) + ":" + std::to_string(ticks);
    return fingerprint_job(seed).substr(0, kInstanceIdLength);
}

// True as soon as one required callback is empty. Callbacks that are not tested here, such as
// wake, log or transfer_screen, do not stop the construction.
bool incomplete(const GatewayOutbound& outbound, const GatewayCallbacks& callbacks,
                const GatewayAuthentication& authentication) {
    return !outbound.send_text || !outbound.close || !callbacks.list_ports || !callbacks.open || !callbacks.close ||
           !callbacks.is_connected || !authentication.submit || !authentication.poll || !authentication.cancel;
}

// Where task files and the checkpoint file live.
struct GatewayPaths {
    std::filesystem::path tasks_directory;
    std::filesystem::path checkpoint_path;
};

// With an empty `tasks_directory` the checkpoint file is the user's
// default one and task files go to the default tasks directory beside it.
GatewayPaths gateway_paths(std::filesystem::path tasks_directory) {
    GatewayPaths paths;
    if (tasks_directory.empty()) {
        paths.checkpoint_path = java_checkpoint_storage_path();
        paths.tasks_directory = default_tasks_directory(paths.checkpoint_path);
    } else {
        // The checkpoint path has to be built before the next line moves the directory away; in
        // the other order it would be made from a moved-from path.
        paths.checkpoint_path = tasks_directory / kCheckpointFileName;
        paths.tasks_directory = std::move(tasks_directory);
    }
    return paths;
}

}  // namespace

// The wiring of the gateway's rooms: each holds its own state and reaches
// the others it needs by reference; this class owns them all, answers what
// the toolpath, batch, touch-screen and checkpoint parts ask of the gateway,
// and runs the steps of an event, a tick and the shutdown in their order.
class DriverWebSocketGateway::Impl final : public GatewayHost,
                                           public ScreenTransferBridge::Host,
                                           public CheckpointBridge::Host {
public:
    // Members are built in the order of their declaration, and several receive references to
    // members that do not exist yet: link_ gets publication_ and login_, and toolpath_results_
    // gets this object. A constructor of such a part may store the reference but must not call
    // through it.
    Impl(GatewayOutbound outbound, MachineController& machine, GatewayAuthentication authentication,
         GatewayCallbacks callbacks, std::string version, std::filesystem::path tasks_directory,
         ToolpathService* toolpath)
        : paths_(gateway_paths(std::move(tasks_directory))),
          machine_(machine),
          controls_(machine),
          auth_(std::move(authentication)),
          callbacks_(std::move(callbacks)),
          version_(std::move(version)),
          instance_id_(instance_id()),
          connections_(std::move(outbound), auth_),
          toolpath_results_(*this, toolpath_records_, toolpath),
          toolpath_uploads_(*this, toolpath_records_, toolpath_results_, toolpath),
          batches_(*this, toolpath_records_),
          uploads_(*this, connections_, controls_, toolpath_records_, toolpath_uploads_, batches_),
          machine_context_{connections_, machine_, controls_, work_, checkpoint_, screen_},
          link_(machine_context_, callbacks_, publication_, login_, uploads_),
          publication_(machine_context_, callbacks_, link_),
          actions_(machine_context_, *this, link_, publication_, uploads_, batches_),
          login_(connections_, auth_, version_, toolpath_results_, requests_),
          dispatch_(connections_, callbacks_, version_,
                    RequestDispatch::Rooms{login_, publication_, link_, actions_, uploads_, batches_,
                                           toolpath_records_, toolpath_results_, checkpoint_, screen_, mqtt_}),
          requests_(connections_, dispatch_, callbacks_.wake, callbacks_.background_gate,
                    callbacks_.background_pause),
          checkpoint_(*this, machine_, controls_, paths_.checkpoint_path, paths_.tasks_directory),
          screen_(*this, machine_, callbacks_.transfer_screen, callbacks_.start_screen_worker) {
        // The arguments have been moved into the members by now, so the check reads them there.
        // Throwing here destroys the parts already built, and no gateway comes into being.
        if (incomplete(connections_.outbound(), callbacks_, auth_)) throw std::invalid_argument(kIncompleteCallbacks);
    }

    // Runs after the constructor, when all parts exist. Until then mqtt_ is null, and the steps
    // below test it before each use.
    void attach(MqttTransport* transport, GcodeArtifactPublisher* publisher) {
        mqtt_ = attach_mqtt(transport, publisher, connections_, login_, uploads_, callbacks_.log);
    }

    // ---- An event, a tick, the removal of dropped connections, the shutdown ----

    void handle(WebSocketEvent& event, TimePoint now) {
        // After the shutdown has begun, late events are dropped without an answer.
        if (shut_down_) return;
        login_.handle(event, now);
    }

    void tick(TimePoint now, bool record_stage) {
        if (shut_down_) return;
        // Outcomes of the worker are applied first, so the steps below already see their effects
        // in the same tick.
        requests_.apply_background(now);
        if (mqtt_) mqtt_->tick(now, record_stage);
        login_.authentication_results(now);
        toolpath_results_.tick(now);
        link_.transport_loss();
        // The loop holds references into the session map. Erasing a session here would invalidate
        // the iteration, which is why dropped ones are skipped and left to prune().
        for (auto& [connection, session] : connections_.sessions()) {
            if (connections_.dropped(connection)) continue;
            login_.keep_alive(connection, session, now);
            // Asked a second time because keep_alive() has run since the first test and the
            // connection may have been dropped meanwhile.
            if (session.awaiting_connect && !connections_.dropped(connection)) {
                link_.connect_reply(connection, session, now);
            }
        }
        publication_.tick(now);
    }

    bool shut_down() const { return shut_down_; }
    // Lets finished background work take effect between two ticks; the public wrapper tests for
    // the shutdown and prunes afterwards.
    bool apply_background(TimePoint now) { return requests_.apply_background(now); }

    // Works in two passes: the sessions are removed first, while the scopes and the owner they
    // leave behind are noted, and the other parts are told after that. They then find just the
    // remaining sessions when they look who is still there.
    void prune(TimePoint now) {
        if (connections_.dropped_connections().empty()) return;
        bool owner_left = false;
        std::set<std::string> left_scopes;
        for (const std::uint64_t connection : connections_.dropped_connections()) {
            const BrowserSession* const session = connections_.find(connection);
            // Comes before the session test, so a dropped connection that has no session is still
            // detached.
            if (mqtt_) mqtt_->detach(connection);
            if (!session) continue;
            // The scope is copied, as the session is erased below. The set also merges tabs: two
            // dropped tabs of one scope lead to a single browsers_left() call.
            if (session->authenticated && !session->scope.empty()) left_scopes.insert(session->scope);
            // Without the empty test, a session with no user id would match a machine that has no
            // owner and count as the owner leaving.
            if (!link_.owner().empty() && session->user_id == link_.owner()) owner_left = true;
            checkpoint_.closed(connection);
            actions_.forget(connection);
            requests_.discard(connection);
            // Ends the life of what `session` points to, so everything that reads it stands above.
            // The parts that keep entries by connection number have been told by now.
            connections_.sessions().erase(connection);
        }
        // Cleared after the loop that walks this list and before the calls below; a connection
        // dropped by one of those stays marked for the next prune().
        connections_.clear_dropped();
        // Called for a scope even when other browsers of it are still connected.
        for (const std::string& scope : left_scopes) toolpath_results_.browsers_left(scope, now);
        if (owner_left) link_.owner_left(now);
    }

    void shutdown(TimePoint now) {
        if (shut_down_) return;
        // Set before any step runs, so a nested or second call returns at once, and events and
        // ticks do nothing from here on.
        shut_down_ = true;
        // A machine that moves or holds work is stopped first (feed hold,
        // then the soft reset once it stands), never behind the worker's
        // job; the host lets that stop end before it closes the port.
        checkpoint_.stop_for_shutdown(now);
        // Asked after the checkpoint part has handled its own stop, so the answer reflects what is
        // still left to stop.
        if (controls_.availability().stop) controls_.stop(now);
        // Nothing a worker still holds is stored: its files go with it.
        requests_.stop();
        // The worker has been stopped by now, so none of its outcomes can reach the parts that are
        // shut down from here on.
        if (mqtt_) mqtt_->shutdown();
        toolpath_results_.shutdown();
        screen_.stop();
        for (const auto& [connection, session] : connections_.sessions()) {
            connections_.close(connection, kCloseShuttingDown);
        }
        // prune() does not test shut_down_, so connections marked as dropped during the shutdown
        // still get their full removal.
        prune(now);
    }

    void publish(const nlohmann::json& envelope, const std::string& user_id) {
        connections_.publish(envelope, user_id);
    }
    bool background_idle() const { return requests_.idle(); }
    const std::filesystem::path& tasks_directory() const { return paths_.tasks_directory; }
    const std::filesystem::path& checkpoint_path() const { return paths_.checkpoint_path; }
    std::size_t session_count() const { return connections_.sessions().size(); }

    // ---- What the toolpath and batch parts ask of the gateway ----

    void send(std::uint64_t connection, const nlohmann::json& envelope) noexcept override {
        connections_.send(connection, envelope);
    }
    void send_raw(std::uint64_t connection, std::string_view text) noexcept override {
        connections_.send_raw(connection, text);
    }
    void send_binary(std::uint64_t connection, std::string_view bytes) noexcept override {
        connections_.send_binary(connection, bytes);
    }
    void send_binary(std::uint64_t connection, std::shared_ptr<const std::string> bytes) noexcept override {
        connections_.send_binary(connection, std::move(bytes));
    }
    bool binary_delivery() const override { return connections_.binary_delivery(); }
    std::vector<std::uint64_t> scope_connections(const std::string& scope) const override {
        return connections_.scope_connections(scope);
    }
    // Either condition alone locks the files: an active machine without a job of the gateway, or a
    // running job.
    bool task_files_locked() const override { return link_.machine_active() || work_.job_running(); }
    // The counter also numbers resumed jobs. From 41, a resumed job becomes "task-42" and the next
    // call here returns 43, so a sequence may have gaps but no repeats.
    std::uint64_t next_sequence() override { return ++sequence_; }
    const std::string& gateway_instance_id() const override { return instance_id_; }
    const std::filesystem::path& task_directory() const override { return paths_.tasks_directory; }
    std::map<std::string, ScopeFiles>& scope_files() override { return uploads_.scopes(); }
    void require_scope_capacity(const std::string& scope) override { uploads_.require_scope_capacity(scope); }
    void clear_files(const std::string& scope) override { uploads_.clear_files(scope); }
    void discard_resume(std::uint64_t connection) override { checkpoint_.forget(connection); }
    // A caller with no connection to name passes 0, as CheckpointResume::job_ended() does for
    // deleting the stored checkpoint.
    void run_off_loop(std::uint64_t connection, BackgroundWork::Job job) override {
        requests_.run_off_loop(connection, std::move(job));
    }

    // ---- What the touch-screen and checkpoint bridges ask of the gateway ----

    bool screen_transfer_allowed() const override {
        // A cancel that is still pending blocks the transfer even though its job no longer runs,
        // as does a checkpoint action in progress.
        return !work_.job_running() && !work_.cancel_id && !checkpoint_.busy();
    }
    void release_for_screen(TimePoint) override { link_.release_for_screen(); }
    void reopen_after_screen(const std::string& port, TimePoint now) override {
        link_.reopen_after_screen(port, now);
    }
    void publish_to(const nlohmann::json& envelope, const std::string& user_id) override {
        connections_.publish(envelope, user_id);
    }
    void send_to(std::uint64_t connection, const nlohmann::json& envelope) override {
        connections_.send(connection, envelope);
    }
    void send_binary_to(std::uint64_t connection, std::shared_ptr<const std::string> bytes) override {
        connections_.send_binary(connection, std::move(bytes));
    }
    bool connection_open(std::uint64_t connection) const override { return connections_.connection_open(connection); }
    // An unknown connection gives an empty string, so a caller that must refuse it needs
    // require_registered() or require_owner() as well.
    std::string user_of(std::uint64_t connection) const override {
        const BrowserSession* const session = connections_.find(connection);
        return session ? session->user_id : std::string();
    }
    std::string scope_of(std::uint64_t connection) const override {
        const BrowserSession* const session = connections_.find(connection);
        return session ? session->scope : std::string();
    }
    void require_registered(std::uint64_t connection) const override {
        // The qualification is needed: unqualified, the name would find this member, which hides
        // the namespace's function.
        driver::require_registered(connections_.at(connection));
    }
    void require_owner(std::uint64_t connection) const override { link_.require_owner(connections_.at(connection)); }
    std::string machine_owner() const override { return link_.owner(); }
    bool job_running() const override { return work_.job_running(); }
    // The job record outlives its running flag, so the user can still be read after a checkpoint
    // has stopped the job; it is empty only when there is no record or the record names no user.
    std::string job_user() const override { return work_.job ? work_.job->user_id : std::string(); }
    void job_stopped_by_checkpoint(TimePoint now) override {
        if (!work_.job) return;
        // The progress is taken while the job still counts as running and kept as an immutable
        // snapshot. Clearing the flag first could change what progress_data() reports.
        work_.job->final_progress = std::make_shared<const nlohmann::json>(publication_.progress_data(now));
        work_.job->running = false;
    }
    std::string start_resumed_job(const std::string& user_id, const std::string& file_type,
                                  const std::string& file_name, TimePoint now) override {
        // Takes its number from the same counter as next_sequence(), which keeps task ids distinct
        // within one gateway instance.
        return work_.start_job(user_id, "task-" + std::to_string(++sequence_), file_type, file_name, now).job_id;
    }
    std::optional<std::filesystem::path> loaded_program() const override { return uploads_.loaded_program(); }
    void set_loaded_program(const std::filesystem::path& path) override { uploads_.set_loaded_program(path); }
    std::optional<CheckpointBridge::TaskFile> task_file(const std::string& scope,
                                                        const std::string& file_type) const override {
        return uploads_.task_file(scope, file_type);
    }
    std::string default_file_type(const std::string& scope) const override {
        return uploads_.default_file_type(scope);
    }
    void set_default_file_type(const std::string& scope, const std::string& file_type) override {
        uploads_.set_default_file_type(scope, file_type);
    }
    void store_recovered_file(const std::string& scope, const std::string& file_type,
                              const std::filesystem::path& path, std::uint64_t bytes) override {
        uploads_.store_recovered_file(scope, file_type, path, bytes);
    }
    void stop_machine(TimePoint now) override { link_.stop_machine(now); }
    TimePoint outcome_time() const override { return requests_.outcome_time(); }

private:
    // The order of these members matters: they are built from top to bottom and destroyed from
    // bottom to top, whatever order the initialiser list has. Moving one can leave another with a
    // reference to something already gone.
    GatewayPaths paths_;
    // Held by reference and not owned: the controller has to outlive the gateway.
    MachineController& machine_;
    VeskMachineControls controls_;
    // Stands before connections_, whose constructor is given it.
    GatewayAuthentication auth_;
    GatewayCallbacks callbacks_;
    std::string version_;
    std::string instance_id_;
    // Raised before use, so the first number handed out is 1.
    std::uint64_t sequence_ = 0;
    bool shut_down_ = false;
    BrowserConnections connections_;
    // The one record of the current job and a pending cancel. The machine parts reach it through
    // machine_context_, and the host methods above read it directly.
    MachineWork work_;
    std::unique_ptr<MqttMachineGateway> mqtt_;
    ToolpathRecords toolpath_records_;
    ToolpathResults toolpath_results_;
    ToolpathUploads toolpath_uploads_;
    GcodeBatches batches_;
    // The rooms reach each other by reference; none calls another while
    // they are built.
    TaskUploads uploads_;
    // Passes the shared parts on as one bundle. checkpoint_ and screen_ are built later, so they
    // must not be used through it during construction.
    MachineContext machine_context_;
    MachineLink link_;
    MachinePublication publication_;
    MachineActions actions_;
    BrowserLogin login_;
    RequestDispatch dispatch_;
    // Owns the background worker: ended before the rooms its outcomes reach.
    RequestOrder requests_;
    // Last: they call back into everything above while they go.
    CheckpointBridge checkpoint_;
    // Destroyed first, while the machine link and the connections it calls back into still exist.
    ScreenTransferBridge screen_;
};

DriverWebSocketGateway::DriverWebSocketGateway(GatewayOutbound outbound, MachineController& machine,
                                               GatewayAuthentication authentication, GatewayCallbacks callbacks,
                                               std::string version, std::filesystem::path tasks_directory,
                                               ToolpathService* toolpath, MqttTransport* mqtt,
                                               GcodeArtifactPublisher* publisher)
    : impl_(std::make_unique<Impl>(std::move(outbound), machine, std::move(authentication), std::move(callbacks),
                                   std::move(version), std::move(tasks_directory), toolpath)) {
    // impl_ is complete at this point, so an exception from here still destroys it properly.
    impl_->attach(mqtt, publisher);
}

// Defaulted here because deleting the Impl needs its full definition. It does not run shutdown(),
// which is what stops the machine and closes the connections.
DriverWebSocketGateway::~DriverWebSocketGateway() = default;

// The event is copied because the handling takes it by non-const reference and may change it;
// callers that can give theirs up use the overload below.
void DriverWebSocketGateway::handle(const WebSocketEvent& event, TimePoint now) {
    WebSocketEvent copy = event;
    handle(std::move(copy), now);
}

void DriverWebSocketGateway::handle(WebSocketEvent&& event, TimePoint now) {
    const serial_flight::Scope stage("DriverWebSocketGateway::handle");
    impl_->handle(event, now);
    // Connections dropped while the event was handled are removed once no handler is on the stack
    // any more.
    impl_->prune(now);
}

void DriverWebSocketGateway::tick(TimePoint now, bool record_stage) {
    // An optional, so that an unrecorded tick creates no stage at all. When present it lives until
    // the function returns and therefore covers prune() too.
    std::optional<serial_flight::Scope> stage;
    if (record_stage) stage.emplace("DriverWebSocketGateway::tick");
    impl_->tick(now, record_stage);
    impl_->prune(now);
}

void DriverWebSocketGateway::shutdown(TimePoint now) {
    const serial_flight::Scope stage("DriverWebSocketGateway::shutdown");
    // No prune() is needed after this call, as the shutdown ends with its own.
    impl_->shutdown(now);
}

void DriverWebSocketGateway::publish(const nlohmann::json& envelope, const std::string& user_id) {
    impl_->publish(envelope, user_id);
}

bool DriverWebSocketGateway::background_idle() const { return impl_->background_idle(); }

bool DriverWebSocketGateway::apply_background(TimePoint now) {
    // The worker was stopped in the shutdown, so there is nothing to apply, and the caller hears
    // false.
    if (impl_->shut_down()) return false;
    const bool applied = impl_->apply_background(now);
    // An applied outcome can drop connections just as an event can, so they are removed here
    // instead of waiting for the next tick.
    impl_->prune(now);
    return applied;
}

const std::filesystem::path& DriverWebSocketGateway::tasks_directory() const { return impl_->tasks_directory(); }
const std::filesystem::path& DriverWebSocketGateway::checkpoint_path() const { return impl_->checkpoint_path(); }
std::size_t DriverWebSocketGateway::session_count() const { return impl_->session_count(); }

}  // namespace palvorin::driver
