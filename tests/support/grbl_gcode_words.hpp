#pragma once

// Internal to the simulated board: the first stage of GRBL's G-code parser.

#include <array>
#include <limits>
#include <optional>
#include <string>

namespace palvorin::test::sim {

// G codes are kept as ten times their number (G1 -> 10, G38.2 -> 382).
enum ModalGroup {
    kGroupNonModal,  // G4 G10 G28 G28.1 G30 G30.1 G53 G92 G92.1
    kGroupMotion,    // G0 G1 G2 G3 G38.x G80
    kGroupPlane,     // G17 G18 G19
    kGroupDistance,  // G90 G91
    kGroupArcMode,   // G91.1
    kGroupFeedMode,  // G93 G94
    kGroupUnits,     // G20 G21
    kGroupCutterComp,  // G40
    kGroupToolLength,  // G43.1 G49
    kGroupCoordinates,  // G54..G59
    kGroupPathMode,    // G61
    kGroupStop,        // M0 M1 M2 M30
    kGroupSpindle,     // M3 M4 M5
    kGroupCoolant,     // M7 M8 M9
    kGroupCount,
};

// The words of one line (already stripped of blanks and comments and
// upper-cased), one command per modal group and one value per letter.
struct GcodeWords {
    std::array<std::optional<int>, kGroupCount> commands;  // G code x10, or M code
    std::array<std::optional<double>, 26> values;          // by letter, 'A' = 0
    bool has_commands() const;
    const std::optional<double>& value(char letter) const { return values[letter - 'A']; }
};

// Reads `line` into `words`. Returns 0, or the GRBL error code of the first
// problem: 1 no letter, 2 bad number, 4 negative value, 20 unsupported,
// 21 modal group twice, 23 non-integer code, 25 repeated word, 27 line number,
// 38 tool number too large.
int read_gcode_words(const std::string& line, GcodeWords& words);

// GRBL's number reader (read_float) keeps the first eight digits, leading
// zeros included; a later digit before the point only adds its place
// ("0000000120" reads 100), one after the point is dropped.
inline constexpr std::size_t kGrblNumberDigits = 8;

// Reads a GRBL number ([+-]digits[.digits]) at `pos`; advances `pos`. Only
// the first `digit_limit` digits count, as above: the board's setting writes
// pass kGrblNumberDigits, its G-code words take every digit (a
// simplification).
bool read_grbl_number(const std::string& text, std::size_t& pos, double& value,
                      std::size_t digit_limit = std::numeric_limits<std::size_t>::max());

}  // namespace palvorin::test::sim
