/*
 * Looks up the reply type and the success and error codes for an action name. Both lookups read
 * one constant map, and spec falls back to a shared default row when the name is missing. That
 * fallback looks like a normal result, so a caller that must tell an unknown action from a known
 * one asks in_action_table. Since the rows are static, the references handed out need no owner and
 * stay valid while the program runs.
 */
#include "gateway/action_table.hpp"

#include <map>

namespace palvorin::driver {

namespace {

using Table = std::map<std::string, ActionSpec, std::less<>>;

// Holds the map as a function-local static, which C++ initializes once even when several threads
// make the first call together. A repeated key would not be reported: std::map keeps one row per
// key and ignores the other.
const Table& table() {
    // Rows are not unique by content: "jog" and "jogXYZ" carry the same type and codes, as do
    // "feedOverride" and "spindleOverride", so a reply code cannot be mapped back to one action.
    static const Table rows = {
        {"registerUserInfo", {"DEVICE_REGISTER_USER_INFO", "21000001", "21010001"}},
        {"changeConnectionType", {"DEVICE_CHANGE_CONNECTION_TYPE", "21000002", "21010004"}},
        {"serials", {"DEVICE_CONTROL_SERIALS", "21000004", "21030006"}},
        {"connect", {"DEVICE_CONNECT", "21000005", "21030001"}},
        {"disconnect", {"DEVICE_STATUS_CHANGE", "21000006", "21030003"}},
        {"home", {"DEVICE_CONTROL_HOME", "21100003", "21130003"}},
        {"unlock", {"DEVICE_CONTROL_UNLOCK", "21100004", "21130004"}},
        {"jog", {"DEVICE_CONTROL_JOG", "21100001", "21130001"}},
        {"jogToPosition", {"DEVICE_CONTROL_JOG_TO_POSITION", "21100002", "21130002"}},
        {"jogXYZ", {"DEVICE_CONTROL_JOG", "21100001", "21130001"}},
        {"jogCancel", {"DEVICE_CONTROL_JOG_CANCEL", "21100010", "21130010"}},
        {"realtimeCommand", {"DEVICE_CONTROL_REALTIME", "21100100", "21130100"}},
        {"feedOverride", {"DEVICE_CONTROL_REALTIME", "21100100", "21130100"}},
        {"spindleOverride", {"DEVICE_CONTROL_REALTIME", "21100100", "21130100"}},
        {"setZero", {"DEVICE_CONTROL_SET_ZERO", "21100100", "21130100"}},
        {"mdi", {"OTHER", "20000001", "20030001"}},
        {"laser", {"DEVICE_CONTROL_LASER", "21100100", "21130100"}},
        {"unLaser", {"DEVICE_CONTROL_LASER", "21100100", "21130100"}},
        {"zProbe", {"MACHINE_CONTROL_OPERATION", "21100100", "21130100"}},
        {"machineConfigRead", {"MACHINE_CONTROL_OPERATION", "21100100", "21130100"}},
        {"machineConfigWrite", {"MACHINE_CONTROL_OPERATION", "21100100", "21130100"}},
        {"machineControlResult", {"MACHINE_CONTROL_RESULT", "21100100", "21130100"}},
        {"softReset", {"DEVICE_CONTROL_SOFT_RESET", "21100005", "21130005"}},
        {"hold", {"DEVICE_CONTROL_HOLD", "21100006", "21130006"}},
        {"recover", {"DEVICE_CONTROL_RECOVER", "21100007", "21130007"}},
        {"resetXY", {"DEVICE_CONTROL_RESET_XY", "21100008", "21130008"}},
        {"resetZ", {"DEVICE_CONTROL_RESET_Z", "21100009", "21130009"}},
        {"spindle", {"DEVICE_CONTROL_SPINDLE", "21200006", "21230006"}},
        {"unSpindle", {"DEVICE_CONTROL_UN_SPINDLE", "21200007", "21230007"}},
        {"manualCommand", {"OTHER", "20000001", "20030001"}},
        {"carve", {"DEVICE_CONTROL_CARVE", "23300001", "23330001"}},
        {"frame", {"DEVICE_CONTROL_CARVE_FRAME", "23300004", "23310003"}},
        {"pause", {"DEVICE_CONTROL_CARVE_PAUSE", "23300002", "23330003"}},
        {"resume", {"DEVICE_CONTROL_CARVE_RESUME", "23300003", "23330004"}},
        {"cancel", {"DEVICE_CONTROL_CARVE_CANCEL", "23300005", "23330006"}},
        {"checkCheckpoint", {"DEVICE_CONTROL_CHECK_CHECKPOINT", "23300008", "23330007"}},
        {"recoverCheckpoint", {"DEVICE_CONTROL_RECOVER_CHECKPOINT", "23300009", "23330007"}},
        {"saveCheckpoint", {"DEVICE_CONTROL_SAVE_CHECKPOINT", "23300010", "23330007"}},
        {"clearCheckpoint", {"DEVICE_CONTROL_CLEAR_CHECKPOINT", "23300011", "23330007"}},
        {"restoreCheckpointCoordinates", {"DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES", "23300012", "23330007"}},
        {"checkDriverVersion", {"APP_VERSION", "20000002", "20030001"}},
    };
    return rows;
}

}  // namespace

const ActionSpec& spec(std::string_view action) {
    // Shares type and success code with "mdi" and "manualCommand" but differs in the error code,
    // 20010002 against their 20030001. It is static because the function returns a reference to
    // it.
    static const ActionSpec default_row{"OTHER", "20000001", "20010002"};
    const Table& rows = table();
    // The transparent comparator std::less<> lets find take the string_view without building a
    // std::string. "jog" finds its row, while "Jog" misses and gets the default.
    const auto found = rows.find(action);
    return found != rows.end() ? found->second : default_row;
}

bool in_action_table(std::string_view action) { return table().contains(action); }

}  // namespace palvorin::driver
