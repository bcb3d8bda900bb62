/*
 * Drives a MqttMachineGateway one step at a time, with no broker. Requests enter through handle
 * and device messages through the fake transport; the callbacks set up in the constructor record
 * replies in sent and lines in log, where the query methods find them. Device messages take effect
 * on a tick, so status and ack tick right after queueing one. Publications are read back from the
 * transport, and ack answers the newest by default, so it has to follow the command it
 * acknowledges.
 */
#include "mqtt_gateway_fixture.hpp"

#include "support/poll_until.hpp"

#include <stdexcept>
#include <thread>

namespace palvorin::test {

using namespace palvorin::driver;

MqttSettings gateway_settings() {
    MqttSettings settings;
    settings.brokerUrl = "tcp://127.0.0.1:1";
    settings.clientId = "gateway-test";
    return settings;
}

// The callbacks capture this, so the fixture must stay at one address. The gateway member is
// declared after the maps, transport and publisher it reaches, so it is destroyed before them.
GatewayFixture::GatewayFixture(MqttSettings settings)
    : transport(std::move(settings)),
      publisher([this](const GcodeArtifactFile& file, const std::string&, const std::function<bool()>&) {
          if (upload_fails) throw std::runtime_error("upload refused");
          const std::string name = file.path.filename().string();
          // The lock keeps the map consistent when an upload runs on another thread than the test.
          std::lock_guard<std::mutex> lock(uploads_mutex);
          uploads[name] = read_file(file.path);
          return "https://files.example.test/" + name;
      }) {
    MqttGatewayCallbacks callbacks;
    callbacks.send = [this](std::uint64_t client, const nlohmann::json& message) { sent.emplace_back(client, message); };
    callbacks.log = [this](const std::string& line) {
        // Recorded before the throw, so a test can still find the line while logging fails.
        log.push_back(line);
        if (log_throws) throw std::runtime_error("log down");
    };
    callbacks.artifact = [this](std::uint64_t client, const std::string& kind) -> std::optional<GcodeArtifactFile> {
        const auto found = files.find({client, kind});
        if (found == files.end()) return std::nullopt;
        return found->second;
    };
    // The browser gateway's rules, as it applies them to a session
    // authenticated with token_of(client).
    callbacks.register_user = [this](std::uint64_t client, const std::string& user_id, const nlohmann::json& request) {
        if (permissive_rules) return true;
        try {
            if (registration_user_id(request) != user_id) return false;
            // Indexing registered creates an empty entry for a client not seen before, even when
            // admit_user throws. An accepted client is therefore one with a non-empty value.
            admit_user(credentials, user_id, request, current_token, {}, registered[client]);
        } catch (const std::exception&) {
            return false;
        }
        registered[client] = user_id;
        return true;
    };
    gateway = std::make_unique<MqttMachineGateway>(transport, publisher, std::move(callbacks));
}

bool GatewayFixture::handle(std::uint64_t client, Json request, const std::string& token) {
    // Stored before the gateway runs because register_user is not given the token and reads it
    // from here.
    current_token = token.empty() ? token_of(client) : token;
    return gateway->handle(client, request, current_token, now);
}

void GatewayFixture::tick() { gateway->tick(now); }

void GatewayFixture::enter(std::uint64_t client, const std::string& device) {
    handle(client, {{"action", "registerUserInfo"},
                    {"userId", "user-" + std::to_string(client)},
                    {"connectionType", 3},
                    {"deviceId", device}});
}

void GatewayFixture::status(const Json& payload, const std::string& device) {
    transport.message("cnc/" + device + "/status", payload.dump());
    tick();
}

void GatewayFixture::ack(const Json& fields, const std::string& device, std::string reqId) {
    Json payload = fields;
    // Set after copying fields, so a caller's own type or reqId does not survive.
    payload["type"] = "cmd_ack";
    payload["reqId"] = reqId.empty() ? last_req_id() : reqId;
    transport.message("cnc/" + device + "/notify", payload.dump());
    tick();
}

Json GatewayFixture::last_command() const {
    // The null value has no members: last_req_id, and so an ack without a reqId, needs an earlier
    // publication.
    if (transport.publications.empty()) return Json();
    return Json::parse(transport.publications.back().payload);
}

std::vector<Json> GatewayFixture::to(std::uint64_t client) const {
    std::vector<Json> out;
    for (const auto& [id, message] : sent) {
        if (id == client) out.push_back(message);
    }
    return out;
}

std::vector<Json> GatewayFixture::of_type(std::uint64_t client, const std::string& type) const {
    std::vector<Json> out;
    for (const Json& message : to(client)) {
        if (message.value("type", "") == type) out.push_back(message);
    }
    return out;
}

Json GatewayFixture::last_to(std::uint64_t client) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
        if (it->first == client) return it->second;
    }
    return Json();
}

bool GatewayFixture::log_has(const std::string& text) const {
    for (const std::string& line : log) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

void GatewayFixture::select_file(std::uint64_t client, const std::string& kind, const std::string& content) {
    // Client 1 with kind "gcode" gets gcode-1.gc, so two clients' files of one kind stay apart.
    const auto path = dir / (kind + "-" + std::to_string(client) + ".gc");
    write_file(path, content);
    files[{client, kind}] = GcodeArtifactFile{path, kind, {}};
}

bool GatewayFixture::tick_until_published(std::size_t publications) {
    return poll_until([&] {
        tick();
        // Counts every publication since the fixture was built, not those since this call.
        if (transport.publications.size() >= publications) return true;
        for (const auto& [client, message] : sent) {
            // A carve that fails before publishing ends in such a reply. Stopping on it saves the
            // full wait, so true does not by itself prove a publication.
            if (message.value("type", "") == "DEVICE_CONTROL_CARVE") return true;
        }
        return false;
    }, std::chrono::seconds(20));
}

}  // namespace palvorin::test
