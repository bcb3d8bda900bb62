// What the controller knows of the board's settings for its stop
// (stop_hold_wait.hpp): the setting lines the board prints, the setting
// writes it acknowledges, and what makes them unknown again.

#include <algorithm>

#include "controller/cnc_controller.hpp"
#include "controller/cnc_streaming_policy.hpp"
#include "controller/grbl_settings.hpp"

namespace {

using SettingsEffect = CncStreamingPolicy::SettingsEffect;

// GRBL 1.1 prints it on every restore ("$RST=$", "$RST=#", "$RST=*"), ahead
// of the restore's "ok" and of the reset that follows it.
constexpr std::string_view kRestoringDefaults = "[MSG:Restoring defaults]";
constexpr std::string_view kRestoreOffsets = "$RST=#";

SettingsEffect SettingsEffectOfWritten(const std::string& text) {
    // Job lines are G-code: only a system command writes or restores settings.
    if (text.find('$') == std::string::npos) return SettingsEffect::None;
    return CncStreamingPolicy::SettingsEffectOf(CncStreamingPolicy::AsGrblTakesIt(text));
}

}  // namespace

void CncController::LearnSettingLocked(const std::string& text) {
    GrblMachineSetting setting;
    if (ParseGrblSettingLine(text, setting)) stop.HoldWait().LearnSetting(setting);
}

void CncController::LearnFromBoardLineLocked(const std::string& line, bool stale) {
    if (line.starts_with('$')) {
        LearnSettingLocked(line);
        return;
    }
    if (line != kRestoringDefaults) return;
    // The restore it belongs to is the oldest command in flight, unless a
    // stop or a reset has cleared that since it was written: then the driver
    // cannot tell what was restored.
    const bool offsets_only = !stale && !in_flight.empty() &&
                              CncStreamingPolicy::AsGrblTakesIt(in_flight.front().text) == kRestoreOffsets;
    if (!offsets_only) stop.HoldWait().ForgetSettings();
}

void CncController::LearnWrittenSettingLocked(const std::string& text) {
    // Job lines pass without a copy.
    if (text.find('$') == std::string::npos) return;
    const std::string taken = CncStreamingPolicy::AsGrblTakesIt(text);
    switch (CncStreamingPolicy::SettingsEffectOf(taken)) {
    case SettingsEffect::None:
        break;
    case SettingsEffect::Write:
        LearnSettingLocked(taken);
        break;
    case SettingsEffect::Unknown:
        stop.HoldWait().ForgetSettings();
        break;
    }
}

void CncController::ForgetUnansweredSettingsLocked() {
    const auto may_write_settings = [](const SentCommand& command) {
        return SettingsEffectOfWritten(command.text) != SettingsEffect::None;
    };
    if (std::any_of(in_flight.begin(), in_flight.end(), may_write_settings) ||
        std::any_of(stop.Unanswered().begin(), stop.Unanswered().end(), may_write_settings)) {
        stop.HoldWait().ForgetSettings();
    }
}
