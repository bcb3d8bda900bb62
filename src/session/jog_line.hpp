#pragma once

#include <string>

namespace palvorin::driver {

// A relative jog read from a "$J=" command line.
struct JogLine {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    int feed = 0;

    bool operator==(const JogLine&) const = default;
};

inline constexpr const char* kExpectedJog = "Expected a $J jog command";
inline constexpr const char* kInvalidJogCommand = "Invalid jog command";
inline constexpr const char* kInvalidJogWord = "Invalid jog word";
inline constexpr const char* kInvalidJogNumber = "Invalid jog number";

// Reads the words after the first "$J=" of `line`, split at white space:
// "G91" and "G21" are skipped, X, Y and Z set the distances, F the feed
// (truncated to an integer); absent values are 0. Numbers are strict
// decimals (no trailing text, no locale), distances within the command
// builder's jog limit and the feed within int. Throws std::invalid_argument:
// kExpectedJog without "$J=", kInvalidJogCommand for a word of one character,
// kInvalidJogWord for another letter, kInvalidJogNumber for a bad number.
JogLine parse_jog_line(const std::string& line);

}  // namespace palvorin::driver
