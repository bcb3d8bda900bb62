#pragma once

#include <string>
#include <string_view>

// Classifies outgoing command texts for the send pump. Pure functions; each
// has its own comment rules (see the definitions).
class CncStreamingPolicy {
public:
    // "$KNIFE_RELEASE" or "$KNIFE_REPL=#<digits>", blanks and letter case
    // ignored.
    static bool IsToolChangeCommand(const std::string& text);
    // Commands that must be written with nothing else in flight and nothing
    // behind them until acknowledged: settings and start-up line writes,
    // "$$", "$#", "$I", "$N", "$RST=", and lines with G10, G28, G30 or
    // G54-G59.
    static bool RequiresSingleStep(const std::string& text);
    // M2 (any leading zeros) or M30 outside comments.
    static bool IsProgramEndCommand(std::string_view text);
    // Whether the text holds a byte that GRBL acts on the moment it arrives,
    // wherever it stands in a line: soft reset 0x18, status query '?',
    // cycle start '~', feed hold '!' and the extended realtime commands
    // 0x80-0xFF. Such a byte is taken out of the line, so the line would
    // both do something else and upset the receive-window count.
    static bool HasRealtimeByte(std::string_view text);
};
