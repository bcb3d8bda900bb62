/*
 * Translates the machine session's values into the texts and JSON that browsers and the service
 * log receive. The functions keep no state and work only from their arguments, so the same input
 * gives the same output. Values outside a table's range fall back to a fixed entry instead of
 * reading past its end.
 */
#include "gateway/machine_status.hpp"

#include "session/control_availability.hpp"
#include "session/machine_snapshot.hpp"
#include "session/vesk_operation_result.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace palvorin::driver {

// Cuts to whole seconds and treats negative input as 0. 3725900 ms gives 3725 s and so "01:02:05".
// Hours do not roll over into days: 100 hours read "100:00:00".
std::string duration_text(std::int64_t milliseconds) {
    const std::int64_t seconds = milliseconds < 0 ? 0 : milliseconds / 1000;
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = seconds / 60 % 60;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(seconds % 60));
    return text;
}

nlohmann::json control_flags(const ControlAvailability& a) {
    return nlohmann::json{{"load", a.load},         {"jog", a.jog},         {"jogCancel", a.jog_cancel},
                          {"home", a.home},         {"unlock", a.unlock},   {"reset", a.reset},
                          {"setZero", a.set_zero},  {"probe", a.probe},     {"mdi", a.mdi},
                          {"laser", a.laser},       {"spindle", a.spindle}, {"config", a.config},
                          {"start", a.start},       {"pause", a.pause},     {"resume", a.resume},
                          {"stop", a.stop},         {"frame", a.frame}};
}

nlohmann::json operation_result(const VeskOperationResult& result) {
    // Indexed by the operation's state, so the order has to follow OperationState from None to
    // Failed. The range check below turns a state outside it into "ready".
    static constexpr const char* kStates[] = {"ready", "running", "success", "failed"};
    nlohmann::json settings = nlohmann::json::array();
    for (const GrblMachineSetting& setting : result.settings) {
        settings.push_back(nlohmann::json{{"number", setting.number}, {"value", setting.value}});
    }
    const bool known = result.state >= OperationState::None && result.state <= OperationState::Failed;
    return nlohmann::json{{"status", known ? kStates[result.state] : "ready"},
                          {"operation", result.operation},
                          {"content", result.content},
                          {"message", result.message},
                          {"completed", result.completed},
                          {"total", result.total},
                          {"settings", std::move(settings)}};
}

namespace {

// `name` is the fixed word sent as the phase; `text` is the message for the user.
struct UnlockPhase {
    const char* name;
    const char* text;
};

constexpr const char* kUnlockInterrupted = "报警恢复已中断，请检查机床状态";

// The position is the phase number. "complete" must stay at index 6, which the publication
// compares with, and a new entry also needs the upper bound in unlock_phase raised.
constexpr UnlockPhase kUnlockPhases[] = {
    {"interrupted", kUnlockInterrupted},
    {"waiting_restart", "正在软复位，等待机床重启；旧任务已终止"},
    {"waiting_status", "机床已重启，正在确认状态"},
    {"waiting_send", "正在发送解锁指令"},
    {"waiting_ack", "解锁指令已发送，等待机床回复"},
    {"waiting_idle", "机床已回复，正在确认稳定空闲状态"},
    {"complete", "机床已确认解锁指令；软复位为独立操作"},
    {"failed", kUnlockInterrupted},
};

// Phase 0 and anything outside 1 to 7, negative numbers included, read as "interrupted".
const UnlockPhase& unlock_phase(int phase) { return kUnlockPhases[phase >= 1 && phase <= 7 ? phase : 0]; }

}  // namespace

const char* unlock_phase_name(int phase) { return unlock_phase(phase).name; }
const char* unlock_phase_text(int phase) { return unlock_phase(phase).text; }

// A stop can have several marks set; the first match decides, so the order is the ranking. One
// that is marked both board_restarted and hold_completed is logged as restarted, and "held"
// appears only when none of the marks above it is set.
std::string machine_stop_log_line(const StopStatus& stop) {
    if (stop.reset_unconfirmed) {
        return std::string("machine_stop outcome=reset_unconfirmed note=") + kStopResetUnconfirmed;
    }
    if (stop.board_restarted) return std::string("machine_stop outcome=restarted note=") + kStopBoardRestarted;
    if (stop.found_alarm) return std::string("machine_stop outcome=alarm note=") + kStopFoundAlarm;
    if (stop.homing_stopped) return std::string("machine_stop outcome=homing_stopped note=") + kStopHomingStopped;
    if (stop.tool_change_cut_off) {
        return std::string("machine_stop outcome=tool_change_cut_off note=") + kStopToolChangeCutOff;
    }
    if (stop.hold_completed) return "machine_stop outcome=held";
    if (stop.hold_timed_out) return std::string("machine_stop outcome=hold_timed_out note=") + kStopPositionMayBeLost;
    return "machine_stop outcome=interrupted";
}

// `wait` is the time actually allowed, link round trip included, not just the fixed part.
std::string cancel_unconfirmed_log_line(const std::string& machine_state, std::chrono::seconds wait) {
    return "machine_cancel outcome=unconfirmed machine_state=" + machine_state +
           " note=no status report showed the machine at rest within " + std::to_string(wait.count()) +
           " s of the end of its stop";
}

// Drops the substate and converts ASCII letters only, whatever the locale: "Hold:0" becomes
// "HOLD". Without a colon find returns npos and the whole state is kept.
std::string machine_state_text(const MachineSnapshot& snapshot) {
    if (!snapshot.status) return "DISCONNECTED";
    std::string state = snapshot.status->state.substr(0, snapshot.status->state.find(':'));
    for (char& c : state) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return state;
}

// Returns the letters between "|Pn:" and the next '|' or '>': "<Idle|Pn:XZ|FS:0,0>" gives "XZ". A
// report cut off before either sign yields all that is left, one without the field an empty
// string.
std::string trigger_pin(std::string_view raw_status) {
    const std::size_t field = raw_status.find("|Pn:");
    if (field == std::string_view::npos) return {};
    const std::string_view rest = raw_status.substr(field + 4);
    return std::string(rest.substr(0, rest.find_first_of(">|")));
}

// Grbl acts on these bytes as soon as they arrive, outside its line buffer: 0x18 is the soft
// reset, '?' the status query, '!' the feed hold and '~' the resume. Pass the byte as an unsigned
// value: a signed char holding 0x85 would arrive as -123 and miss the upper range.
bool realtime_command_byte(int byte) {
    return byte == 0x18 || byte == '?' || byte == '!' || byte == '~' || (byte >= 0x80 && byte <= 0xFF);
}

}  // namespace palvorin::driver
