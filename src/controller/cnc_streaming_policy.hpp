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
    // A homing cycle as GRBL takes the line in: "$H", or a single axis's
    // "$HX", "$HY", "$HZ" (comments, blanks and letter case as GRBL reads
    // them).
    static bool IsHomingCommand(const std::string& text);
    // Commands that must be written with nothing else in flight and nothing
    // behind them until acknowledged: settings and start-up line writes,
    // "$$", "$#", "$I", "$N", "$RST=", every other "$" line that may write a
    // setting (SettingsEffectOf: "$120.0=5", "$+120=5", "$1/20=5"; GRBL
    // writes its EEPROM for it and may miss serial bytes meanwhile), each
    // "$" line read as GRBL takes it in ("$N/1=G0X0" and "$/I=ABC" write,
    // "$/RST=#" restores), and lines with G10, G28, G30 or G54-G59.
    static bool RequiresSingleStep(const std::string& text);
    // A line after whose "ok" GRBL resets itself, as GRBL takes it in: a
    // restore ("$RST=$", "$RST=#", "$RST=*"), and "$C" when it leaves check
    // mode (GRBL then says "[MSG:Disabled]" before its "ok"; entering check
    // mode resets nothing).
    static bool MayResetBoard(const std::string& text);
    // A "$" line, as GRBL takes it in, that GRBL runs only while the
    // machine stands in Idle or Alarm and answers "error:8" while moves run
    // or are planned: homing ("$H", "$HX"), settings and start-up line
    // writes, "$N", "$I", "$#", "$RST=", "$SLP", "$$" and "$C" (which GRBL
    // refuses in a cycle or hold), and any other "$" command but "$", "$G",
    // "$X" and a jog ("$J="). The tool-magazine commands are not among
    // them: the tool-change barrier has its own wait for a standing machine.
    static bool RunsOnlyAtRest(const std::string& text);
    // A line that, answered "ok", leaves a machine that stood at rest
    // standing: an empty line, or one of GRBL's "$" commands that moves
    // nothing ("$", "$$", "$#", "$G", "$I", "$N", "$X", "$C", "$RST=",
    // build info, start-up line and setting writes). Not "$H": GRBL runs
    // the start-up lines, which may move, once homing has ended. Blanks,
    // comments and letter case as GRBL reads them.
    static bool LeavesMachineAtRest(const std::string& text);
    // Whether GRBL may still move the machine after answering the command
    // "ok" (it answers a move once it is planned, before it runs): a jog
    // ("$J="), or a G-code line with an axis or arc word (X Y Z A B C I J K
    // R) or G28/G30 (to a stored position), unless G10, G92 or G43.1 take
    // the axis words as values. Other "$" commands move nothing
    // after their answer ("$H" is answered once homing has ended), nor do
    // lines such as "M3 S1000" or "G4 P1"; blanks, letter case and comments
    // are ignored.
    static bool MaySetMachineMoving(const std::string& text);
    // M2 (any leading zeros) or M30 outside comments.
    static bool IsProgramEndCommand(std::string_view text);
    // Whether the text holds a byte that GRBL acts on the moment it arrives,
    // wherever it stands in a line: soft reset 0x18, status query '?',
    // cycle start '~', feed hold '!' and the extended realtime commands
    // 0x80-0xFF. Such a byte is taken out of the line, so the line would
    // both do something else and upset the receive-window count.
    static bool HasRealtimeByte(std::string_view text);
    // The line as GRBL 1.1 takes it in: realtime bytes, blanks, control
    // characters and '/' (block delete, which GRBL ignores) dropped, a '('
    // comment ended by the first ')' (no nesting), the rest of the line after
    // a ';' dropped, letters upper-cased.
    static std::string AsGrblTakesIt(const std::string& text);

    // What a line the board answered "ok" did to its settings.
    enum class SettingsEffect {
        // G-code, or a "$" command that writes no setting ("$$", "$#", "$G",
        // "$I", "$X", "$H", "$J=", "$C", "$SLP", "$N", start-up and build
        // info lines, "$RST=#", the tool-magazine and checkpoint commands).
        None,
        // One setting, in GRBL's plain form: '$', a number up to 255 without
        // a leading zero, '=', a decimal of at most eight digits without a
        // sign. GRBL reads it exactly as written.
        Write,
        // Anything else: a restore of the defaults ("$RST=$", "$RST=*"), or a
        // line GRBL may read as another setting than it seems to name (it
        // reads the number as a decimal with a sign, a point and only its
        // first eight digits: "$120.0=5", "$+120=5" and "$0000000120=5" write
        // $120, $120 and $100). The settings learnt before no longer hold.
        Unknown,
    };
    // `taken` is a line as GRBL takes it in (AsGrblTakesIt).
    static SettingsEffect SettingsEffectOf(const std::string& taken);
};
