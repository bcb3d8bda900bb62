#pragma once

#include <string>
#include <vector>

// Exact command texts of the manual machine operations. Every built command
// ends in a line feed; numbers are written in the classic locale. A request
// that cannot be expressed safely (an axis set other than the named ones, a
// value that is not finite) is refused with an empty result; nothing is
// thrown.
class CncCommandBuilder {
public:
    // Largest jog distance written (mm); beyond it, or for a value that is
    // not finite, the jog is refused. Keeps the command far inside the
    // 127-byte receive window.
    static constexpr double kMaxJogDistance = 1e9;
    static constexpr int kMaxLaserPower = 1000;
    static constexpr int kMaxSpindleRpm = 24000;

    // "$J=G91 X.. Y.. Z.. F<feed>\n"; axes that are 0 are left out. Empty
    // when a distance is not finite or exceeds kMaxJogDistance.
    static std::string BuildJogCommand(float x, float y, float z, int feed);
    static std::string BuildLaserOnCommand(int power);
    static std::string BuildSpindleOnCommand(int rpm);
    static std::string BuildSpindleOffCommand();
    // `axes` is one of "X", "Y", "Z", "XY", "ALL" (exact case); anything
    // else gives an empty text.
    static std::string BuildSetZeroCommand(const std::string& axes);
    // Eight lines, each ending in "\n"; empty when a value is not finite.
    static std::string BuildZProbeCommand(float plate_thickness, float max_travel);
    // Six commands tracing the rectangle at rapid speed; empty when a bound
    // is not finite.
    static std::vector<std::string> BuildFrameCommands(float min_x, float max_x, float min_y, float max_y);
    static bool IsLaserOnCommand(const std::string& text);
    static bool IsLaserOffCommand(const std::string& text);
};
