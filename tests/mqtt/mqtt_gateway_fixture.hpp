#pragma once

// The MQTT device gateway on a fake transport, with the real artifact
// publisher behind an in-memory upload adapter, the browser gateway's
// registration rules, and time points the test moves.

#include "gateway/user_registration.hpp"
#include "mqtt/mqtt_machine_gateway.hpp"
#include "relay/gcode_artifact_publisher.hpp"

#include "support/fake_mqtt_transport.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::test {

using Json = nlohmann::json;

inline constexpr const char* kDevice = "cnc-a1";

palvorin::driver::MqttSettings gateway_settings();

class GatewayFixture {
public:
    explicit GatewayFixture(palvorin::driver::MqttSettings settings = gateway_settings());

    // One browser request; the connection's token defaults to its own.
    bool handle(std::uint64_t client, Json request, const std::string& token = {});
    void tick();
    void advance(std::chrono::milliseconds step) { now += step; }
    std::string token_of(std::uint64_t client) const { return "tok-" + std::to_string(client); }

    // Registers the client as user-<client> in MQTT mode on `device`.
    void enter(std::uint64_t client, const std::string& device = kDevice);
    // A status message from `device` handled by one tick.
    void status(const Json& payload, const std::string& device = kDevice);
    // The acknowledgement of the last publication (or of `reqId`) from `device`.
    void ack(const Json& fields, const std::string& device = kDevice, std::string reqId = {});
    // The payload of the newest publication.
    Json last_command() const;
    std::string last_req_id() const { return last_command().value("reqId", std::string()); }
    // Messages sent to the client, and those of one type.
    std::vector<Json> to(std::uint64_t client) const;
    std::vector<Json> of_type(std::uint64_t client, const std::string& type) const;
    Json last_to(std::uint64_t client) const;
    bool log_has(const std::string& text) const;
    // A task file the artifact lookup returns for (client, kind).
    void select_file(std::uint64_t client, const std::string& kind, const std::string& content);
    // Ticks until the publisher answered the upload (real time, bounded).
    bool tick_until_published(std::size_t publications);

    TempDir dir{"palvorin-mqtt-gateway"};
    FakeMqttTransport transport;
    std::mutex uploads_mutex;
    std::map<std::string, std::string> uploads;  // snapshot file name -> bytes
    bool upload_fails = false;
    palvorin::driver::GcodeArtifactPublisher publisher;
    std::vector<std::pair<std::uint64_t, Json>> sent;
    std::vector<std::string> log;
    std::string current_token;
    bool log_throws = false;
    palvorin::driver::UserCredentials credentials;
    std::map<std::uint64_t, std::string> registered;  // what the rules accepted, per client
    // The registration callback accepts every userId (to see the gateway's own checks).
    bool permissive_rules = false;
    std::map<std::pair<std::uint64_t, std::string>, palvorin::driver::GcodeArtifactFile> files;
    std::unique_ptr<palvorin::driver::MqttMachineGateway> gateway;
    palvorin::driver::MqttMachineGateway::TimePoint now{std::chrono::hours(1)};
};

}  // namespace palvorin::test
