/*
 * Builds the log text for browser traffic: request_line turns one incoming event into at most one
 * line, and reply_lines turns one outgoing text into up to two. Both parse without exceptions and
 * read string members through field, so malformed JSON or a member of another type gives an empty
 * result instead of an error. Replies pass a plain text search first, and the JSON parse is paid
 * for only when that search or machine tracing calls for it. Nothing is kept between calls.
 */
#include "service/service_log_lines.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace palvorin::driver {

namespace {

constexpr std::array<std::string_view, 9> kTracedTypes = {
    "CARVE_ERROR",          "CARVE_SUCCESS",         "CARVE_PROGRESS",
    "MACHINE_COMMAND_SENT", "MACHINE_MESSAGE_INFO",  "DEVICE_STATUS_CHANGE",
    "MACHINE_COMMAND_ERROR", "MACHINE_MESSAGE_ERROR", "MACHINE_COMMAND_COMPLETE"};

// may_be_logged searches this same list, so a type added here passes both the text filter and the
// final choice in reply_lines.
constexpr std::array<std::string_view, 6> kLoggedTypes = {"CNC_STAGE",       "AUTH_FAILED",
                                                          "CARVE_RESULT",    "GCODE_FILE_SAVED",
                                                          "MACHINE_MESSAGE_ERROR", "DEVICE_REGISTER_USER_INFO"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether a reply may have a log line without machine tracing: its status
// is "error" or its type is "OTHER" or a logged one. Every JSON string
// without a \u escape stands in the text as it is, so a reply without any
// of them, and without \u, needs no parse (most replies: statuses, progress).
bool may_be_logged(std::string_view text) {
    const auto has = [text](std::string_view part) { return text.find(part) != std::string_view::npos; };
    // A match anywhere in the text counts, even in a nested member, so this can say yes too often;
    // reply_lines then decides on the parsed members.
    return has("\\u") || has("\"error\"") || has("\"OTHER\"") ||
           std::any_of(kLoggedTypes.begin(), kLoggedTypes.end(), has);
}

nlohmann::json parse_quietly(std::string_view text) {
    // The last argument turns exceptions off: bad input yields a discarded value, for which
    // is_object() is false, and the callers test exactly that.
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace

std::string field(const nlohmann::json& json, std::string_view name) {
    if (!json.is_object()) return {};
    const auto found = json.find(name);
    if (found == json.end() || !found->is_string()) return {};
    const std::string& value = found->get_ref<const std::string&>();
    return value.substr(0, kMaxLoggedFieldBytes);
}

std::string request_line(const WebSocketEvent& event) {
    std::string line = "ws_event client=" + std::to_string(event.client);
    switch (event.kind) {
    case WebSocketEvent::Kind::open:
        return line + " opened";
    case WebSocketEvent::Kind::text: {
        const nlohmann::json request = parse_quietly(event.payload);
        if (!request.is_object()) return {};
        return line + " action=" + field(request, "action") + " type=" + field(request, "type");
    }
    case WebSocketEvent::Kind::binary:
        line += " binary bytes=" + std::to_string(event.payload.size());
        if (!event.payload.empty()) {
            // Going through unsigned char keeps a high first byte positive: 0x90 is logged as
            // opcode=144.
            line += " opcode=" + std::to_string(static_cast<unsigned>(static_cast<unsigned char>(event.payload[0])));
        }
        return line;
    case WebSocketEvent::Kind::closed:
        return line + " closed reason=" + event.payload;
    case WebSocketEvent::Kind::receiving:
        break;
    }
    return {};
}

std::vector<std::string> reply_lines(std::uint64_t connection, std::string_view text, bool machine_trace) {
    std::vector<std::string> lines;
    // With tracing on, the filter is skipped, because traced types such as CARVE_PROGRESS are not
    // among the strings it looks for.
    if (!machine_trace && !may_be_logged(text)) return lines;
    const nlohmann::json reply = parse_quietly(text);
    if (!reply.is_object()) return lines;
    const std::string type = field(reply, "type");
    const std::string status = field(reply, "status");
    const std::string client = std::to_string(connection);
    if (machine_trace && one_of(kTracedTypes, type)) {
        lines.push_back("machine_trace client=" + client + " payload=" + std::string(text));
    }
    // The code has to be a JSON string; a numeric one reads as empty through field and does not
    // match.
    const bool logged = status == "error" || (type == "OTHER" && field(reply, "code") == "20000001") ||
                        one_of(kLoggedTypes, type);
    if (!logged) return lines;
    std::string line = "ws_response client=" + client + " type=" + type + " code=" + field(reply, "code") +
                       " status=" + status;
    const auto data = reply.find("data");
    if (data != reply.end() && data->is_object()) {
        if (data->contains("traceId")) line += " trace=" + field(*data, "traceId");
        line += " message=" + field(*data, "message");
        if (type == "MACHINE_MESSAGE_ERROR") line += " raw_message=" + field(*data, "rawMessage");
        const auto progress = data->find("progress");
        // field would return nothing for a number, so dump() writes it as JSON text.
        if (progress != data->end() && progress->is_number()) line += " progress=" + progress->dump();
    }
    lines.push_back(std::move(line));
    return lines;
}

}  // namespace palvorin::driver
