/*
 * Each reader works on a local cursor and value and commits both only after every check has
 * passed. The decimal readers share one helper that leaves range and finiteness settled for a
 * double.
 */
#include "base/number_scan.hpp"

#include <charconv>
#include <cmath>

#include "base/parse_decimal.hpp"

namespace {

// Reads an optional sign and a decimal at `p` without skipping blanks.
bool ScanSignedDecimal(const char*& p, const char* end, double& out) {
    double value = 0.0;
    const auto result = palvorin::driver::parse_signed_decimal(p, end, value);
    if (result.ec != std::errc{} || !std::isfinite(value)) return false;
    p = result.ptr;
    out = value;
    return true;
}

const char* SkipSpace(const char* p, const char* end) {
    while (p < end && IsClassicSpace(*p)) ++p;
    return p;
}

}  // namespace

bool IsClassicSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ScanFloat(const char*& p, const char* end, float& out) {
    const char* q = SkipSpace(p, end);
    double value = 0.0;
    if (!ScanSignedDecimal(q, end, value)) return false;
    // A finite double can still lie outside float: 1e39 narrows to infinity and is refused here.
    const float narrowed = static_cast<float>(value);
    if (!std::isfinite(narrowed)) return false;
    p = q;
    out = narrowed;
    return true;
}

bool ScanInt(const char*& p, const char* end, int& out) {
    const char* q = SkipSpace(p, end);
    // std::from_chars accepts "-" but not "+", so the plus is stepped over by hand. Without the
    // check behind it, "+-5" would be read as -5.
    if (q < end && *q == '+') {
        ++q;
        if (q < end && *q == '-') return false;
    }
    int value = 0;
    const auto result = std::from_chars(q, end, value, 10);
    if (result.ec != std::errc{}) return false;
    p = result.ptr;
    out = value;
    return true;
}

bool ParseWholeDouble(std::string_view text, double& out) {
    const char* p = text.data();
    const char* end = p + text.size();
    double value = 0.0;
    // The cursor must have reached the end, so "1.5x" fails although "1.5" was read.
    if (!ScanSignedDecimal(p, end, value) || p != end) return false;
    out = value;
    return true;
}
