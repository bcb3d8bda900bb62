// Browser sessions of the MQTT gateway: registration, connection type,
// device selection, and the replies every part sends through.

#include "mqtt/mqtt_machine_gateway_impl.hpp"
#include "mqtt/mqtt_request_fields.hpp"

namespace palvorin::driver {

namespace {

constexpr const char* kCodeMissingUser = "21010001";
constexpr const char* kCodeWrongConnectionType = "21010004";
constexpr const char* kCodeRegistrationRefused = "20030001";

}  // namespace

// False leaves the request to the browser gateway; true means it has been dealt with here. The
// three session actions work in any connection type because they are the way into type 3; other
// actions reach relay only in that type.
bool MqttMachineGateway::Impl::handle(std::uint64_t client, const nlohmann::json& request, const std::string& token) {
    const std::string action = mqtt_text(request, "action");
    const auto found = sessions_.find(client);
    // A changed login token replaces the upload token as well, so the session does not keep one
    // from the earlier login.
    if (found != sessions_.end() && found->second.accountToken != token) {
        found->second.accountToken = token;
        found->second.uploadToken = token;
    }
    if (action == "registerUserInfo") return register_user(client, request, token);
    if (action == "changeConnectionType") return change_connection_type(client, request);
    if (action == "selectDevice") return select_device(client, request);
    const auto current = sessions_.find(client);
    if (current == sessions_.end() || current->second.connectionType != 3) {
        if (action != "mqttProtocolCommand") return false;
        // send drops messages for a client without a session, so one is made before the error is
        // sent.
        session(client);
        error(client, action);
        return true;
    }
    return relay(client, action, request);
}

bool MqttMachineGateway::Impl::register_user(std::uint64_t client, const nlohmann::json& request,
                                             const std::string& token) {
    const std::string action = "registerUserInfo";
    const std::int32_t type = mqtt_to_int(mqtt_number(request, "connectionType", 1.0), 1);
    const std::string device = mqtt_trim(mqtt_text(request, "deviceId"));
    session(client);
    if (type == 3 && !require_device(client, device, action)) return true;
    const std::string userId = mqtt_trim(mqtt_text(request, "userId"));
    if (userId.empty()) {
        error(client, action, kCodeMissingUser);
        return true;
    }
    // The userId is only taken on the browser gateway's word: bound to the
    // connection's authenticated token, within the registration cap, not a
    // reserved name. A "userToken" must be that same token.
    const nlohmann::json& userToken = mqtt_field(request, "userToken");
    // A missing or null userToken passes; a value of any type other than string is refused.
    const bool token_matches = userToken.is_null() || (userToken.is_string() && userToken == token);
    // A user already remembered has room even at the cap, where only new ones are turned away.
    const bool room = remembered_.contains(userId) || remembered_.size() < kMaxMqttRememberedUsers;
    bool accepted = false;
    if (token_matches && room && callbacks_.register_user) {
        try {
            accepted = callbacks_.register_user(client, userId, request);
        } catch (...) {
            accepted = false;
        }
    }
    if (!accepted) {
        // Nothing is stored. In local mode the browser gateway gives its own
        // refusal, with its reason.
        if (type != 3) return false;
        error(client, action, kCodeRegistrationRefused);
        return true;
    }
    Session& current = session(client);
    // Saved first because the remembered session may replace the whole current one, and its tokens
    // can be from an earlier login. What survives from it is, for instance, the device: a user
    // last on mill7 who registers with type 1 and no deviceId keeps mill7.
    const std::string chosen = current.uploadToken.empty() ? token : current.uploadToken;
    const auto remembered = remembered_.find(userId);
    if (remembered != remembered_.end()) current = remembered->second;
    current.userId = userId;
    current.connectionType = type;
    current.uploadToken = chosen;
    current.accountToken = token;
    // A userToken that is given equals the login token here, so it takes the place of a different
    // upload token.
    if (userToken.is_string() && !userToken.get_ref<const std::string&>().empty()) current.uploadToken = token;
    if (!device.empty()) current.deviceId = device;
    remember(current);
    // For the other types the session is stored here too, but the answer is left to the browser
    // gateway.
    if (type != 3) return false;
    // The client becomes a watcher before the reply is built, and the cached status is sent after
    // it, so the browser hears of the registration before it gets that status.
    activate(client, device);
    const bool up = online(device);
    send(client, {{"status", "success"},
                  {"type", "DEVICE_REGISTER_USER_INFO"},
                  {"code", "21000001"},
                  {"data",
                   {{"deviceId", device},
                    {"monitoring", true},
                    {"online", up},
                    {"transportOnline", up},
                    {"grblOnline", grbl(device)}}}});
    send_cached(client, device);
    return true;
}

bool MqttMachineGateway::Impl::change_connection_type(std::uint64_t client, const nlohmann::json& request) {
    const std::string action = "changeConnectionType";
    const std::int32_t type = mqtt_to_int(mqtt_number(request, "connectionType", 0.0), 0);
    const auto found = sessions_.find(client);
    // Without a user, type 3 is refused under the registration action, since that is the missing
    // step; other types are left to the browser gateway.
    if (found == sessions_.end() || found->second.userId.empty()) {
        if (type != 3) return false;
        session(client);
        error(client, "registerUserInfo", kCodeMissingUser);
        return true;
    }
    Session& current = found->second;
    const bool mqtt_mode = current.connectionType == 3;
    // Changes into type 3, or from it to 1 or 2, are answered here. From 3 to 1 gets the reply
    // below, from 3 to 7 an error, and from 1 to 2 is only noted before the browser gateway takes
    // over.
    if (type == 3 || (mqtt_mode && (type == 1 || type == 2))) {
        current.connectionType = type;
        remember(current);
        send(client, {{"status", "success"},
                      {"type", "DEVICE_CHANGE_CONNECTION_TYPE"},
                      {"code", "21000002"},
                      {"data", {{"connectionType", type}}}});
        return true;
    }
    if (mqtt_mode) {
        error(client, action, kCodeWrongConnectionType);
        return true;
    }
    if (type == 1 || type == 2) current.connectionType = type;
    return false;
}

bool MqttMachineGateway::Impl::select_device(std::uint64_t client, const nlohmann::json& request) {
    const std::string action = "selectDevice";
    Session& current = session(client);
    if (current.userId.empty()) {
        error(client, action, kCodeMissingUser);
        return true;
    }
    // No deviceId means the session's last one; an empty string does not, and require_device
    // refuses it.
    const std::string device =
        mqtt_field(request, "deviceId").is_null() ? current.deviceId : mqtt_trim(mqtt_text(request, "deviceId"));
    if (!require_device(client, device, action)) return true;
    activate(client, device);
    const bool up = online(device);
    send(client, {{"status", "success"},
                  {"type", "DEVICE_CONNECT"},
                  {"code", "21000005"},
                  {"data",
                   {{"deviceId", device},
                    {"isConnected", up},
                    {"online", up},
                    {"transportOnline", up},
                    {"grblOnline", grbl(device)}}}});
    send_cached(client, device);
    return true;
}

MqttMachineGateway::Impl::Session& MqttMachineGateway::Impl::session(std::uint64_t client) { return sessions_[client]; }

bool MqttMachineGateway::Impl::require_device(std::uint64_t client, const std::string& device,
                                              std::string_view action) {
    // Only the check uses the trimmed copy; callers go on with their own string and so must trim
    // it first.
    const std::string id = mqtt_trim(device);
    const MqttSettings& settings = transport_.settings();
    if (!settings.enabled || id.empty() || !settings.device_allowed(id) || !device_room(id)) {
        error(client, action);
        return false;
    }
    return true;
}

bool MqttMachineGateway::Impl::device_room(const std::string& device) const {
    // A device with a record keeps its place when the cap is reached; the limits below hold for
    // new ones.
    if (devices_.contains(device)) return true;
    return !device.empty() && device.size() <= kMaxMqttDeviceIdBytes && device != kMqttBroadcastSegment &&
           devices_.size() < kMaxMqttDevices;
}

void MqttMachineGateway::Impl::activate(std::uint64_t client, const std::string& device) {
    Session& current = session(client);
    current.deviceId = device;
    current.connectionType = 3;
    // The order of the tests matters: the insert happens before the transport is asked, so a
    // device chosen while it is down is still in subscribed_ when the connected event comes. A
    // second insert gives false, so choosing the device again does not repeat the subscriptions.
    if (device_room(device) && subscribed_.insert(device).second && transport_.connected()) subscribe_topics(device);
    remove_subscriber(client);
    if (Device* found = record(device)) found->subscribers.insert(client);
    remember(current);
}

void MqttMachineGateway::Impl::remember(const Session& current) {
    if (current.userId.empty()) return;
    if (!remembered_.contains(current.userId) && remembered_.size() >= kMaxMqttRememberedUsers) return;
    remembered_[current.userId] = current;
}

void MqttMachineGateway::Impl::send(std::uint64_t client, const nlohmann::json& message) {
    if (!callbacks_.send || !sessions_.contains(client)) return;
    // A failing callback must not end the loop in broadcast, where other clients are still to be
    // served.
    try {
        callbacks_.send(client, message);
    } catch (...) {
    }
}

void MqttMachineGateway::Impl::error(std::uint64_t client, std::string_view action, std::string_view code) {
    const MqttActionSpec& spec = mqtt_action_spec(action);
    send(client, {{"status", "error"},
                  {"type", spec.type},
                  {"code", code.empty() ? spec.error_code : code},
                  {"data", nullptr}});
}

void MqttMachineGateway::Impl::log(const std::string& line) noexcept {
    if (!callbacks_.log) return;
    // An exception leaving a noexcept function would end the process.
    try {
        callbacks_.log(line);
    } catch (...) {
    }
}

}  // namespace palvorin::driver
