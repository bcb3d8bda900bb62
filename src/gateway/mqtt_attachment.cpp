/*
 * Wires an MQTT gateway to the browser side: its messages leave through the browser connections,
 * its file requests are looked up in the session's uploads, and its user registrations go to the
 * login, whose answer is handed back unchanged.
 */
#include "gateway/mqtt_attachment.hpp"

#include "gateway/browser_login.hpp"
#include "gateway/task_uploads.hpp"
#include "mqtt/mqtt_machine_gateway.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace palvorin::driver {

std::unique_ptr<MqttMachineGateway> attach_mqtt(MqttTransport* transport, GcodeArtifactPublisher* publisher,
                                                BrowserConnections& connections, BrowserLogin& login,
                                                const TaskUploads& uploads,
                                                std::function<void(const std::string&)> log) {
    if (!transport || !publisher) return nullptr;
    MqttGatewayCallbacks mqtt_callbacks;
    // The callbacks hold connections, uploads and login by reference and move into the gateway, so
    // these three must outlive it as well.
    mqtt_callbacks.send = [&connections](std::uint64_t connection, const nlohmann::json& message) {
        connections.send(connection, message);
    };
    mqtt_callbacks.artifact = [&connections, &uploads](std::uint64_t connection,
                                                       const std::string& kind) -> std::optional<GcodeArtifactFile> {
        // Looked up afresh at each request, so a session that has gone or is not authenticated
        // gets no file, the same answer as a kind that resolves to none.
        const BrowserSession* const session = connections.find(connection);
        if (!session || !session->authenticated) return std::nullopt;
        const TaskFile* file = uploads.resolve(session->scope, kind);
        if (!file) return std::nullopt;
        // The lease goes along with the path, so whoever keeps the result keeps the lease too.
        return GcodeArtifactFile{file->path, file->file_type, file->lease};
    };
    mqtt_callbacks.log = std::move(log);
    mqtt_callbacks.register_user = [&login](std::uint64_t connection, const std::string& user_id,
                                            const nlohmann::json& request) {
        return login.admit_mqtt_user(connection, user_id, request);
    };
    return std::make_unique<MqttMachineGateway>(*transport, *publisher, std::move(mqtt_callbacks));
}

}  // namespace palvorin::driver
