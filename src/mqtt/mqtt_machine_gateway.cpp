/*
 * Passes browser requests, timer ticks and closed connections on to Impl, and keeps exceptions
 * from requests, ticks and shutdown out of the service loop. handle and tick store the given time
 * in now_ before the work starts, so that age tests within one call use the same moment. Both
 * leave the work undone once Impl has stopped. The getters answer from the session table, with
 * defaults for a client that has no session.
 */
#include "mqtt/mqtt_machine_gateway.hpp"

#include "diagnostics/serial_flight.hpp"
#include "mqtt/mqtt_machine_gateway_impl.hpp"
#include "mqtt/mqtt_request_fields.hpp"

#include <optional>
#include <utility>

namespace palvorin::driver {

MqttMachineGateway::Impl::Impl(MqttTransport& transport, GcodeArtifactPublisher& publisher,
                               MqttGatewayCallbacks callbacks)
    : transport_(transport), publisher_(publisher), callbacks_(std::move(callbacks)) {}

MqttMachineGateway::MqttMachineGateway(MqttTransport& transport, GcodeArtifactPublisher& publisher,
                                       MqttGatewayCallbacks callbacks)
    : impl_(std::make_unique<Impl>(transport, publisher, std::move(callbacks))) {}

MqttMachineGateway::~MqttMachineGateway() { shutdown(); }

bool MqttMachineGateway::handle(std::uint64_t client, const nlohmann::json& request, const std::string& account_token,
                                TimePoint now) {
    const serial_flight::Scope stage("MqttMachineGateway::handle");
    if (impl_->stopped_) return false;
    impl_->now_ = now;
    try {
        return impl_->handle(client, request, account_token);
    } catch (...) {
        // Whatever failed, the browser learns that its action did not go
        // through, and nothing leaves into the service loop.
        try {
            impl_->error(client, mqtt_text(request, "action"));
        } catch (...) {
        }
        // True even after a failure, because the action counts as dealt with here.
        return true;
    }
}

void MqttMachineGateway::tick(TimePoint now, bool record_stage) {
    std::optional<serial_flight::Scope> stage;
    if (record_stage) stage.emplace("MqttMachineGateway::tick");
    if (impl_->stopped_) return;
    impl_->now_ = now;
    // Each step has its own try, so a failure in one does not hold up the next. Transport events
    // go first, so the later steps run after the newest statuses are in.
    try {
        impl_->transport_events();
    } catch (...) {
    }
    try {
        impl_->artifact_events();
    } catch (...) {
    }
    try {
        impl_->sweep();
    } catch (...) {
    }
}

void MqttMachineGateway::shutdown() {
    const serial_flight::Scope stage("MqttMachineGateway::shutdown");
    try {
        // The destructor comes through here too, so after an explicit shutdown Impl::shutdown is
        // called a second time.
        impl_->shutdown();
    } catch (...) {
    }
}

void MqttMachineGateway::detach(std::uint64_t client) {
    // What was remembered for the user stays, and a new registration can take it up again.
    impl_->remove_subscriber(client);
    impl_->sessions_.erase(client);
}

std::int32_t MqttMachineGateway::connection_type(std::uint64_t client) const {
    const auto found = impl_->sessions_.find(client);
    // Type 1 is also what register_user assumes when a request names none.
    return found == impl_->sessions_.end() ? 1 : found->second.connectionType;
}

std::string MqttMachineGateway::user_id(std::uint64_t client) const {
    const auto found = impl_->sessions_.find(client);
    return found == impl_->sessions_.end() ? std::string() : found->second.userId;
}

std::string MqttMachineGateway::device_id(std::uint64_t client) const {
    const auto found = impl_->sessions_.find(client);
    return found == impl_->sessions_.end() ? std::string() : found->second.deviceId;
}

bool MqttMachineGateway::owns_client(std::uint64_t client) const {
    const auto found = impl_->sessions_.find(client);
    return found != impl_->sessions_.end() && found->second.connectionType == 3;
}

}  // namespace palvorin::driver
