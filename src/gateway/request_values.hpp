#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace palvorin::driver {

// Longest number text a machine value may be given as.
inline constexpr std::size_t kMaxMotionTextBytes = 64;
inline constexpr const char* kMotionFloatRange = "Motion value exceeds float range";
inline constexpr const char* kMotionIntegerRange = "Expected an integer machine control value";

// Readers of request members; every refusal is std::invalid_argument.

// The finite JSON number at object[key]; "Invalid <key>" for another type or
// a non-finite value. Absent: `fallback` when `optional`, else "Missing <key>".
double number(const nlohmann::json& object, std::string_view key, double fallback, bool optional);

// Like number, but also a string of at most 64 bytes: blanks (space, tab,
// CR, LF) trimmed, one leading '+' allowed before a digit or '.', the rest a
// whole decimal number with a finite value; "Invalid <key>" otherwise.
double motion_number(const nlohmann::json& object, std::string_view key, double fallback, bool optional);

// x as a float; "Motion value exceeds float range" beyond the float range.
float motion_float(double x);

// x as a 32-bit integer; "Expected an integer machine control value" unless
// it is whole and in range.
std::int32_t motion_integer(double x);

}  // namespace palvorin::driver
