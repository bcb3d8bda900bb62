/*
 * Holds the fixed rules of the MQTT gateway: which reply type and codes an action uses, whether it
 * is relayed or refused, and which jog distances and command texts may reach a device. The
 * functions only read constant data, so they keep no state between calls and need no order. The
 * ownership test is derived from the relayed set, and the protocol test builds on the line test.
 * The reply table and the two action sets are separate lists, so a new action has to be entered in
 * each one that concerns it.
 */
#include "mqtt/mqtt_action_table.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

namespace palvorin::driver {

namespace {

// Counted in UTF-16 units, not bytes: 120 Chinese characters of three bytes each fit, while 61
// characters above U+FFFF make 122 units and do not.
constexpr std::size_t kMaxLineUnits = 120;

// Built on the first call and kept until the program ends, so references to its rows stay valid.
// The keys are views of string literals and need no storage of their own.
const std::map<std::string_view, MqttActionSpec>& table() {
    static const std::map<std::string_view, MqttActionSpec> kTable = {
        {"registerUserInfo", {"DEVICE_REGISTER_USER_INFO", "21000001", "20030001"}},
        {"changeConnectionType", {"DEVICE_CHANGE_CONNECTION_TYPE", "21000002", "21010004"}},
        {"selectDevice", {"DEVICE_CONNECT", "21000005", "21030001"}},
        {"connect", {"DEVICE_CONNECT", "21000005", "21030001"}},
        {"disconnect", {"DEVICE_STATUS_CHANGE", "22050002", "21030003"}},
        {"jog", {"DEVICE_CONTROL_JOG", "21100001", "21130001"}},
        {"home", {"DEVICE_CONTROL_HOME", "21100003", "21130003"}},
        {"unlock", {"DEVICE_CONTROL_UNLOCK", "21100004", "21130004"}},
        {"softReset", {"DEVICE_CONTROL_SOFT_RESET", "21100005", "21130005"}},
        {"resetXY", {"DEVICE_CONTROL_RESET_XY", "21100008", "21130008"}},
        {"resetZ", {"DEVICE_CONTROL_RESET_Z", "21100009", "21130009"}},
        {"manualCommand", {"MACHINE_COMMAND_SENT", "22000001", "20030001"}},
        {"mqttProtocolCommand", {"MACHINE_COMMAND_SENT", "22000001", "20030001"}},
        {"carve", {"DEVICE_CONTROL_CARVE", "23300001", "23330002"}},
        {"pause", {"DEVICE_CONTROL_CARVE_PAUSE", "23300002", "23330003"}},
        {"resume", {"DEVICE_CONTROL_CARVE_RESUME", "23300003", "23330004"}},
        {"cancel", {"DEVICE_CONTROL_CARVE_CANCEL", "23300005", "23330006"}},
        {"jogToPosition", {"DEVICE_CONTROL_JOG_TO_POSITION", "21100002", "21020001"}},
        {"hold", {"DEVICE_CONTROL_HOLD", "21100006", "21130006"}},
        {"recover", {"DEVICE_CONTROL_RECOVER", "21100007", "21130007"}},
        {"spindle", {"DEVICE_CONTROL_SPINDLE", "21200006", "21020001"}},
        {"unSpindle", {"DEVICE_CONTROL_UN_SPINDLE", "21200007", "21020001"}},
        {"adjustedTool", {"DEVICE_CONTROL_ADJUSTED_TOOL", "21200001", "21020001"}},
        {"frame", {"DEVICE_CONTROL_CARVE_FRAME", "23300004", "23330005"}},
        {"setLaserMode", {"DEVICE_CONTROL_SET_LASER_MODE", "21200008", "21230008"}},
        {"autoToolSetting", {"AUTO_TOOL_SETTING", "23400001", "23430001"}},
        {"probeTest", {"PROBE_TEST", "21200001", "21230001"}},
        {"saveCheckpoint", {"DEVICE_CONTROL_SAVE_CHECKPOINT", "23300001", "23330007"}},
        {"recoverCheckpoint", {"DEVICE_CONTROL_RECOVER_CHECKPOINT", "23300001", "23330007"}},
        {"restoreCheckpointCoordinates", {"DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES", "23300001", "23330007"}},
    };
    return kTable;
}

// Compared as a whole, so "$41=0" and "$41=1" pass but "$41=2" does not.
constexpr std::array<std::string_view, 15> kProtocolTexts = {
    "$LED_ON",        "$LED_OFF",       "$KNIFE_INFO",    "$KNIFE_STATUS", "$KNIFE_ABORT",
    "$KNIFE_RELEASE", "$KNIFE_DOOR_ON", "$KNIFE_DOOR_OFF", "$INSPECT_START", "$INSPECT_SKIP",
    "$SOUND_VOLUME",  "$SOUND_ADD",     "$SOUND_RED",     "$41=0",         "$41=1"};
// Each ends in "=", so the command name must match in full; what follows is checked only as part
// of a valid line.
constexpr std::array<std::string_view, 8> kProtocolPrefixes = {"$KNIFE_CAL=", "$KNIFE_REPL=", "$KNIFE_SET=",
                                                               "$KNIFE_NEW=", "$KNIFE_GET=",  "$KNIFE_COVER=",
                                                               "$KNIFE_TAKE=", "$SOUND_SET="};
constexpr std::array<double, 12> kJogDistances = {0.1, 1, 5, 10, 50, -0.1, -0.5, -1, -2, -5, -10, -50};

}  // namespace

// Never fails: an action without a row gets the shared fallback, whose static storage keeps the
// returned reference valid.
const MqttActionSpec& mqtt_action_spec(std::string_view action) {
    static const MqttActionSpec kOther{"OTHER", "20000001", "20010002"};
    const auto found = table().find(action);
    return found == table().end() ? kOther : found->second;
}

// Names match exactly, case included. No name is in both this set and the refused one.
bool mqtt_relayed_action(std::string_view action) {
    static const std::set<std::string_view> kRelayed = {
        "connect", "disconnect",    "jog",                 "home",  "unlock", "softReset", "resetXY",
        "resetZ",  "manualCommand", "mqttProtocolCommand", "carve", "pause",  "resume",    "cancel"};
    return kRelayed.contains(action);
}

// Derived from the relayed set, so an action added there falls under the job owner check unless it
// is excluded here.
bool mqtt_owned_action(std::string_view action) {
    return action != "connect" && action != "disconnect" && mqtt_relayed_action(action);
}

// Four of these, such as "autoLevel", have no row in the table and are therefore described by the
// "OTHER" fallback.
bool mqtt_refused_action(std::string_view action) {
    static const std::set<std::string_view> kRefused = {
        "jogToPosition",   "hold",      "recover",        "spindle",     "unSpindle", "adjustedTool",
        "frame",           "setLaserMode", "autoToolSetting", "probeTest", "alignPlanarTool", "toolOperation",
        "deployProbe",     "autoLevel", "saveCheckpoint", "recoverCheckpoint", "restoreCheckpointCoordinates"};
    return kRefused.contains(action);
}

// Exact comparison works because a decimal such as 0.1 parsed from JSON gives the same double as
// the literal in the table. A computed value that is off by the last bit is refused, as are 0 and
// NaN.
bool mqtt_jog_distance(double distance) {
    for (const double allowed : kJogDistances) {
        if (distance == allowed) return true;
    }
    return false;
}

// Decodes one character per round: the lead byte gives the length and the top bits, the following
// bytes add six bits each, and the finished code point is then checked and counted.
bool mqtt_valid_line(std::string_view text) {
    if (text.empty()) return false;
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 1;
        std::uint32_t code = lead;
        // Two-byte leads start at C2, because C0 and C1 could only spell ASCII characters in an
        // overlong form.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        } else if (lead >= 0x80) {
            // Catches the remaining leads: a continuation byte without a lead (80 to BF), C0, C1,
            // and F5 to FF.
            return false;
        }
        // Must come before the loop below, which would otherwise read past the end of a text cut
        // off within a character.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
            // For the bytes E4 B8 AD the code goes from 0x4 to 0x138 to 0x4E2D.
            code = (code << 6) | (next & 0x3Fu);
        }
        // Tested on the decoded value, so that a C1 control written as two bytes, such as C2 85
        // for U+0085, is caught too. Refusing CR and LF keeps the text to a single line.
        if (code < 32 || (code >= 127 && code <= 159)) return false;
        // Characters above U+FFFF take a surrogate pair in UTF-16, hence two units.
        units += code > 0xFFFF ? 2 : 1;
        if (units > kMaxLineUnits) return false;
        i += length;
    }
    return true;
}

// The line test comes first, so a text that matches a prefix is still refused when it is too long
// or holds a control character.
bool mqtt_allowed_protocol(std::string_view text) {
    if (!mqtt_valid_line(text)) return false;
    for (const std::string_view exact : kProtocolTexts) {
        if (text == exact) return true;
    }
    for (const std::string_view prefix : kProtocolPrefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace palvorin::driver
