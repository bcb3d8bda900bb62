/*
 * Splits one G-code line into letter and number pairs and sorts them into a GcodeWords: G and M
 * codes go into one slot per modal group, other letters into one slot per letter.
 * read_gcode_words() walks the line once, with read_grbl_number() moving the position past each
 * number, and stops at the first fault with its status code. It checks form, range and repetition
 * only; whether the words make sense together is left to the caller.
 */
#include "support/grbl_gcode_words.hpp"

#include <cmath>

namespace palvorin::test::sim {

namespace {

constexpr int kErrorExpectedCommandLetter = 1;
constexpr int kErrorBadNumberFormat = 2;
constexpr int kErrorNegativeValue = 4;
constexpr int kErrorUnsupportedCommand = 20;
constexpr int kErrorModalGroupViolation = 21;
constexpr int kErrorCommandValueNotInteger = 23;
constexpr int kErrorWordRepeated = 25;
constexpr int kErrorInvalidLineNumber = 27;
constexpr int kErrorToolNumberTooLarge = 38;
constexpr double kMaxLineNumber = 9999999.0;
constexpr double kMaxToolNumber = 255.0;

// The modal group of a G code (x10), or -1 when GRBL 1.1h does not know it.
int g_group(int code) {
    // Codes are ten times the written number so that decimals fit an integer: G1 is 10, G38.2 is
    // 382 and G43.1 is 431.
    switch (code) {
    case 40: case 100: case 280: case 281: case 300: case 301: case 530: case 920: case 921:
        return kGroupNonModal;
    case 0: case 10: case 20: case 30: case 382: case 383: case 384: case 385: case 800:
        return kGroupMotion;
    case 170: case 180: case 190:
        return kGroupPlane;
    case 900: case 910:
        return kGroupDistance;
    // G91.1 has a group apart from G91, so both may stand on one line.
    case 911:
        return kGroupArcMode;
    case 930: case 940:
        return kGroupFeedMode;
    case 200: case 210:
        return kGroupUnits;
    case 400:
        return kGroupCutterComp;
    case 431: case 490:
        return kGroupToolLength;
    case 540: case 550: case 560: case 570: case 580: case 590:
        return kGroupCoordinates;
    case 610:
        return kGroupPathMode;
    default:
        return -1;
    }
}

// M codes are not scaled, so 30 here is M30, whereas 30 in g_group() is G3.
int m_group(int code) {
    switch (code) {
    case 0: case 1: case 2: case 30: return kGroupStop;
    case 3: case 4: case 5: return kGroupSpindle;
    case 7: case 8: case 9: return kGroupCoolant;
    default: return -1;
    }
}

bool is_known_letter(char letter) {
    switch (letter) {
    // G and M are absent because the reader deals with them before it asks here.
    case 'F': case 'I': case 'J': case 'K': case 'L': case 'N': case 'P': case 'R':
    case 'S': case 'T': case 'X': case 'Y': case 'Z':
        return true;
    default:
        return false;
    }
}

}  // namespace

bool GcodeWords::has_commands() const {
    for (const auto& command : commands) {
        if (command) {
            return true;
        }
    }
    return false;
}

// Reads an optional sign, digits and at most one point from `pos`. On failure `pos` and `value`
// stay untouched; on success `pos` is just past the number. Exponents are not understood, so an E
// ends the number and is left as the next letter.
bool read_grbl_number(const std::string& text, std::size_t& pos, double& value, std::size_t digit_limit) {
    std::size_t i = pos;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    double result = 0.0;
    double scale = 0.0;
    std::size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            // Leading zeros count as digits too. With a limit of 3, "12345" becomes 12300 and
            // "1.2345" becomes 1.23.
            if (++digits > digit_limit) {
                // Past the digits GRBL keeps: the place stays, the digit goes.
                if (!point) {
                    result *= 10.0;
                }
            } else if (point) {
                scale /= 10.0;
                result += (c - '0') * scale;
            } else {
                result = result * 10.0 + (c - '0');
            }
        } else if (c == '.' && !point) {
            point = true;
            scale = 1.0;
        } else {
            // A second point also ends the number: "1.2.3" gives 1.2, and the caller then meets a
            // point where it expects a letter.
            break;
        }
    }
    // A bare sign or point is not a number.
    if (digits == 0) {
        return false;
    }
    value = negative ? -result : result;
    pos = i;
    return true;
}

int read_gcode_words(const std::string& line, GcodeWords& words) {
    // Clears what an earlier line left. After an error the words read before the fault remain, so
    // the result is usable only when 0 is returned.
    words = GcodeWords{};
    std::size_t pos = 0;
    while (pos < line.size()) {
        const char letter = line[pos];
        // Spaces and lower-case letters fail here, so the line must arrive stripped and in upper
        // case.
        if (letter < 'A' || letter > 'Z') {
            return kErrorExpectedCommandLetter;
        }
        ++pos;
        double value = 0.0;
        if (!read_grbl_number(line, pos, value)) {
            return kErrorBadNumberFormat;
        }
        if (letter == 'G' || letter == 'M') {
            const double whole = std::trunc(value);
            const int tenths = static_cast<int>(std::lround((value - whole) * 10.0));
            const int number = static_cast<int>(whole);
            const double hundredths = (value - whole) * 100.0;
            // Guards against a second decimal. G38.25 would otherwise round to 382 or 383, both
            // known codes; its 25 hundredths differ from 20 or 30, so it is refused. The tolerance
            // absorbs floating-point error.
            const bool one_decimal = std::fabs(hundredths - tenths * 10.0) < 1e-6;
            if (value < 0) {
                return kErrorUnsupportedCommand;
            }
            int group = -1;
            int code = 0;
            if (letter == 'G') {
                code = number * 10 + tenths;
                group = one_decimal ? g_group(code) : -1;
                // G1.5 gives code 15, which is unknown, but G1 is known, so the answer is 23. G99
                // is unknown even as a whole code and gives 20.
                if (group < 0) {
                    // A known whole code with a decimal part is "not an integer".
                    return g_group(number * 10) >= 0 && tenths != 0 ? kErrorCommandValueNotInteger
                                                                     : kErrorUnsupportedCommand;
                }
            } else {
                code = number;
                group = m_group(code);
                if (group < 0) {
                    return kErrorUnsupportedCommand;
                }
                // The group is checked first, so M3.5 gives 23 while M99.5 gives 20.
                if (tenths != 0 || !one_decimal) {
                    return kErrorCommandValueNotInteger;
                }
            }
            // G0 and G1 on one line clash as two motion codes. The non-modal group has a single
            // slot as well, so G4 with G53 is refused too.
            if (words.commands[group]) {
                return kErrorModalGroupViolation;
            }
            words.commands[group] = code;
            continue;
        }
        if (!is_known_letter(letter)) {
            return kErrorUnsupportedCommand;
        }
        // Indexed by distance from A, so X uses slot 23.
        auto& slot = words.values[letter - 'A'];
        if (slot) {
            // Comes before the range checks, so "F100F-1" reports the repetition and not the
            // negative value.
            return kErrorWordRepeated;
        }
        // Only these letters refuse negative values; axis words, arc offsets and R may be below
        // zero.
        switch (letter) {
        case 'F': case 'N': case 'P': case 'S': case 'T':
            if (value < 0) {
                return kErrorNegativeValue;
            }
            break;
        default:
            break;
        }
        if (letter == 'N' && value > kMaxLineNumber) {
            return kErrorInvalidLineNumber;
        }
        if (letter == 'T' && value > kMaxToolNumber) {
            return kErrorToolNumberTooLarge;
        }
        // Stored only after every check, so a refused word never reaches the slot.
        slot = value;
    }
    return 0;
}

}  // namespace palvorin::test::sim
