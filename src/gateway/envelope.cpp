/*
 * Builds the JSON envelopes for browsers and turns them into text: the error builder goes through
 * the general one, so members of the data are lifted to the top level in one place, and
 * serialization is a separate step on the finished envelope.
 */
#include "gateway/envelope.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace palvorin::driver {

namespace {

void copy_member(nlohmann::json& envelope, const nlohmann::json& data, const char* from, const char* to) {
    const auto found = data.find(from);
    if (found != data.end()) envelope[to] = *found;
}

}  // namespace

nlohmann::json response(std::string_view status, std::string_view type, std::string_view code, nlohmann::json data) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["status"] = std::string(status);
    envelope["type"] = std::string(type);
    envelope["code"] = std::string(code);
    envelope["data"] = std::move(data);
    // A reference is enough although members are added to the envelope below: its object is a
    // std::map by default, where insertions leave existing elements in place.
    const nlohmann::json& body = envelope["data"];
    const bool object = body.is_object();

    if (type == "DEVICE_STATUS_CHANGE" && object) copy_member(envelope, body, "isConnected", "isConnected");
    if (type == "CARVE_PROGRESS" && object) {
        for (const char* key : {"total", "remainingTime", "spentTime"}) copy_member(envelope, body, key, key);
    }
    if ((type == "MACHINE_COMMAND_SENT" || type == "MACHINE_COMMAND_COMPLETE" || type == "MACHINE_COMMAND_ERROR") &&
        object) {
        copy_member(envelope, body, "command", "message");
    }
    if (type == "DEVICE_CONTROL_SERIALS" && object) copy_member(envelope, body, "ports", "message");
    if (type == "DEVICE_CONTROL_CARVE_CANCEL") envelope["message"] = body;
    // Must stay last: a MACHINE_COMMAND_ERROR with data {"command":"M5","message":"busy"} first
    // gets the message "M5" and, with the error status, ends with "busy".
    if (status == kStatusError && object) copy_member(envelope, body, "message", "message");
    return envelope;
}

nlohmann::json error_response(std::string_view type, std::string_view code, std::string_view message) {
    return response(kStatusError, type, code, nlohmann::json{{"message", std::string(message)}});
}

std::string serialize_envelope(const nlohmann::json& envelope) {
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace palvorin::driver
