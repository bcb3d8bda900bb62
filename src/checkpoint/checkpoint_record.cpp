/*
 * Turns a Checkpoint into a text record and back, with the same validation on both paths. Encoding
 * validates, writes one keyed line per field in a fixed order, then adds a digest of all that
 * text. Decoding works from the outside in: size, checksum line, digest, version, then the fields,
 * and validation last. The field readers each take one line from a shared LineCursor, so a field
 * added, removed or moved on one side must change on the other too.
 */
#include "checkpoint/checkpoint_record.hpp"

#include "base/decimal_text.hpp"
#include "base/fingerprint.hpp"
#include "base/parse_decimal.hpp"

#include <charconv>
#include <cmath>
#include <span>
#include <stdexcept>

namespace palvorin::driver {
namespace {

constexpr const char* kInvalidRecord = "Invalid checkpoint or missing drained stable-Idle boundary";
constexpr const char* kInconsistentOffset = "Checkpoint work/machine coordinates and offset are inconsistent";
constexpr const char* kSizeInvalid = "Checkpoint size is invalid";
constexpr const char* kChecksumMissing = "Checkpoint checksum record is missing";
constexpr const char* kIntegrityFailed = "Checkpoint integrity check failed";
constexpr const char* kUnsupportedVersion = "Unsupported checkpoint version";
constexpr const char* kUnexpectedData = "Unexpected checkpoint data";
constexpr const char* kMalformedField = "Malformed checkpoint field: ";
constexpr const char* kMalformedNumber = "Malformed checkpoint number";
constexpr const char* kExtraNumber = "Extra checkpoint numeric token";
constexpr const char* kMalformedPosition = "Malformed checkpoint position";
constexpr const char* kExtraPosition = "Extra checkpoint position axis";
constexpr const char* kBadAuxCount = "Invalid checkpoint auxiliary axis count";
constexpr const char* kMissingAux = "Missing checkpoint auxiliary machine axis";
constexpr const char* kExtraAux = "Extra checkpoint auxiliary axis";
constexpr const char* kMalformedBoolean = "Malformed checkpoint boolean";

constexpr std::string_view kVersionLine = "PALVORIN_CHECKPOINT 1";
constexpr std::string_view kChecksumKey = "SHA256 ";
constexpr std::size_t kDigestLength = 64;
// "SHA256 " + 64 hexadecimal digits + line feed.
constexpr std::size_t kChecksumLineLength = 7 + kDigestLength + 1;

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// An empty text passes, so the length has to be fixed separately: 64 characters in both uses.
bool is_lower_hex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Holds whether char is signed or not: a byte from 0x80 up is either negative, and so below 0x20,
// or above 0x7E. Line feeds fail too, which keeps the device name on one line of the record.
bool is_printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool all_within_range(const auto& values) {
    for (const double v : values) {
        if (!within_checkpoint_range(v)) return false;
    }
    return true;
}

bool is_rate(double value) { return within_checkpoint_range(value) && value >= 0.0; }

// next may equal total: that is the boundary after the last job line. stable defaults to false in
// Checkpoint, so a record on which it was never set is refused.
bool is_record_field_valid(const Checkpoint& c) {
    const bool identity_ok = c.version == 1 && c.job.size() == kDigestLength && is_lower_hex(c.job) &&
                             !c.device.empty() && c.device.size() <= kCheckpointMaxDeviceLength &&
                             is_printable_ascii(c.device);
    const bool lines_ok = c.total <= kCheckpointMaxLines && c.next <= c.total;
    const bool positions_ok = all_within_range(c.work) && all_within_range(c.machine) &&
                              all_within_range(c.offset) && c.aux.size() <= kCheckpointMaxAuxAxes &&
                              all_within_range(c.aux);
    // Accepts G54 to G59; the size is tested first so that the three indexes stay in range.
    const bool frame_ok = c.frame.size() == 3 && c.frame[0] == 'G' && c.frame[1] == '5' && c.frame[2] >= '4' &&
                          c.frame[2] <= '9';
    const bool modes_ok = frame_ok && (c.motion == "G0" || c.motion == "G1") && is_rate(c.feed) &&
                          is_rate(c.speed) && c.tool >= 0 && c.tool <= kCheckpointMaxTool;
    return identity_ok && lines_ok && positions_ok && modes_ok && c.stable;
}

// ---- reading ---------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char* skip_blanks(const char* p, const char* end) {
    while (p < end && is_blank(*p)) ++p;
    return p;
}

bool only_blanks(const char* p, const char* end) { return skip_blanks(p, end) == end; }

// Lines of the record body, split at line feeds.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : text_(text) {}

    // A final line feed ends the last line and starts no new one: "a\nb\n" gives "a", "b", then
    // false. An empty line in between does count as a line.
    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        const std::size_t end = text_.find('\n', pos_);
        const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
        line = text_.substr(pos_, stop - pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The keys passed in end with a blank, so "tool 5" yields "5". Exactly one line is consumed per
// call, so a missing or misplaced field shows up here as a wrong key.
std::string_view line_value(LineCursor& cursor, std::string_view key) {
    std::string_view line;
    if (!cursor.next(line) || line.size() < key.size() || line.substr(0, key.size()) != key) {
        refuse(kMalformedField + std::string(key));
    }
    return line.substr(key.size());
}

// One number at `p` (blanks skipped first); nullptr when none can be read.
template <typename T>
const char* read_number(const char* p, const char* end, T& value) {
    p = skip_blanks(p, end);
    if constexpr (std::is_floating_point_v<T>) {
        const auto result = parse_decimal(p, end, value);
        return result.ec == std::errc{} ? result.ptr : nullptr;
    } else {
        // Overflow is reported as an error. For an unsigned type a minus sign does not parse, so
        // "next -1" is refused and cannot wrap to a huge count.
        const auto result = std::from_chars(p, end, value);
        return result.ec == std::errc{} ? result.ptr : nullptr;
    }
}

template <typename T>
T scalar(LineCursor& cursor, std::string_view key) {
    const std::string_view text = line_value(cursor, key);
    const char* end = text.data() + text.size();
    T value{};
    const char* p = read_number(text.data(), end, value);
    if (p == nullptr) refuse(kMalformedNumber);
    // "next 12.5" ends here: the integer reader takes 12 and leaves ".5".
    if (!only_blanks(p, end)) refuse(kExtraNumber);
    return value;
}

bool boolean(LineCursor& cursor, std::string_view key) {
    const int value = scalar<int>(cursor, key);
    if (value != 0 && value != 1) refuse(kMalformedBoolean);
    return value == 1;
}

// Reads `count` blank-separated doubles; returns nullptr at the first that is missing.
const char* read_values(const char* p, const char* end, double* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Values must be separated: "1-2" is not two numbers.
        if (p == end || !is_blank(*p)) return nullptr;
        p = read_number(p, end, out[i]);
        if (p == nullptr) return nullptr;
    }
    return p;
}

// The first number follows the key's own blank and is read directly; read_values insists on a
// blank before each of the other two. Two numbers are refused as malformed, four as an extra axis.
std::array<double, 3> coordinates(LineCursor& cursor, std::string_view key) {
    const std::string_view text = line_value(cursor, key);
    const char* end = text.data() + text.size();
    std::array<double, 3> values{};
    const char* p = read_number(text.data(), end, values[0]);
    if (p != nullptr) p = read_values(p, end, values.data() + 1, 2);
    if (p == nullptr) refuse(kMalformedPosition);
    if (!only_blanks(p, end)) refuse(kExtraPosition);
    return values;
}

// The line holds a count and then that many values: "aux 2 1.5 -3" gives 1.5 and -3, "aux 2 1.5"
// lacks an axis and "aux 1 1.5 -3" has one too many. For "aux 0" read_values returns its start
// pointer unchanged, and the result is empty.
std::vector<double> auxiliary(LineCursor& cursor, std::string_view key) {
    const std::string_view text = line_value(cursor, key);
    const char* end = text.data() + text.size();
    std::uint64_t count = 0;
    const char* p = read_number(text.data(), end, count);
    // Checked before the vector is sized, so a huge count never becomes an allocation.
    if (p == nullptr || count > kCheckpointMaxAuxAxes) refuse(kBadAuxCount);
    std::vector<double> values(static_cast<std::size_t>(count));
    p = read_values(p, end, values.data(), values.size());
    if (p == nullptr) refuse(kMissingAux);
    if (!only_blanks(p, end)) refuse(kExtraAux);
    return values;
}

// ---- writing ---------------------------------------------------------------

// `key` and each value behind a blank, with 17 significant digits.
void append_line(std::string& out, std::string_view key, std::span<const double> values) {
    out.append(key);
    for (const double v : values) {
        out.push_back(' ');
        append_full_precision(out, v);
    }
    out.push_back('\n');
}

void append_line(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(" ").append(value).push_back('\n');
}

}  // namespace

bool within_checkpoint_range(double value) {
    return std::isfinite(value) && std::fabs(value) <= kCheckpointMaxMagnitude;
}

// The field check has to come first: it rejects NaN, for which the drift comparison would be false
// and so pass. With machine 10 and work 4, an offset of 5.995 leaves a drift of 0.005 and is
// accepted; 5.98 leaves 0.02 and is refused.
void validate_checkpoint(const Checkpoint& checkpoint) {
    if (!is_record_field_valid(checkpoint)) refuse(kInvalidRecord);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double drift = checkpoint.machine[axis] - checkpoint.work[axis] - checkpoint.offset[axis];
        if (std::fabs(drift) > kCheckpointOffsetTolerance) refuse(kInconsistentOffset);
    }
}

std::string encode_checkpoint(const Checkpoint& c) {
    // Also guards the format: job, device, frame and motion are known to hold no line feed before
    // they are written, so none can spill into a second line.
    validate_checkpoint(c);
    std::string text(kVersionLine);
    text.push_back('\n');
    append_line(text, "job", c.job);
    append_line(text, "device", c.device);
    append_line(text, "next", std::to_string(c.next));
    append_line(text, "total", std::to_string(c.total));
    append_line(text, "work", c.work);
    append_line(text, "machine", c.machine);
    append_line(text, "offset", c.offset);
    append_line(text, "aux " + std::to_string(c.aux.size()), c.aux);
    append_line(text, "frame", c.frame);
    append_line(text, "motion", c.motion);
    append_line(text, "feed", {&c.feed, 1});
    append_line(text, "speed", {&c.speed, 1});
    append_line(text, "tool", std::to_string(c.tool));
    append_line(text, "spindle", c.spindle ? "1" : "0");
    append_line(text, "clockwise", c.clockwise ? "1" : "0");
    append_line(text, "coolant", c.coolant ? "1" : "0");
    append_line(text, "mist", c.mist ? "1" : "0");
    append_line(text, "confirm_tool", c.confirm_tool ? "1" : "0");
    append_line(text, "stable", c.stable ? "1" : "0");
    // Covers the text up to and including the line feed after the stable field. decode_checkpoint
    // hashes the same stretch, so nothing may be appended between this line and the checksum.
    const std::string digest = fingerprint_job(text);
    text.append(kChecksumKey).append(digest).push_back('\n');
    return text;
}

Checkpoint decode_checkpoint(std::string_view bytes) {
    if (bytes.size() < kCheckpointMinBytes || bytes.size() > kCheckpointMaxBytes) refuse(kSizeInvalid);

    // Searched from the end because a device name may itself contain "SHA256 ".
    const std::size_t mark = bytes.rfind(kChecksumKey);
    // At least 72 bytes are present, the length of the checksum line, so the subtraction cannot
    // wrap, and testing mark == 0 first keeps mark - 1 in range. Together the tests leave exactly
    // 64 characters for the digest.
    if (mark == std::string_view::npos || mark == 0 || mark != bytes.size() - kChecksumLineLength ||
        bytes[mark - 1] != '\n' || bytes.back() != '\n') {
        refuse(kChecksumMissing);
    }
    const std::string_view digest = bytes.substr(mark + kChecksumKey.size(), kDigestLength);
    const std::string_view body = bytes.substr(0, mark);
    // Done before any field is parsed, so a damaged version line is reported as an integrity
    // failure and not as an unsupported version.
    if (!is_lower_hex(digest) || digest != fingerprint_job(body)) refuse(kIntegrityFailed);

    LineCursor cursor(body);
    std::string_view first;
    if (!cursor.next(first) || first != kVersionLine) refuse(kUnsupportedVersion);

    Checkpoint c;
    c.version = 1;
    c.job = std::string(line_value(cursor, "job "));
    c.device = std::string(line_value(cursor, "device "));
    c.next = scalar<std::uint64_t>(cursor, "next ");
    c.total = scalar<std::uint64_t>(cursor, "total ");
    c.work = coordinates(cursor, "work ");
    c.machine = coordinates(cursor, "machine ");
    c.offset = coordinates(cursor, "offset ");
    c.aux = auxiliary(cursor, "aux ");
    c.frame = std::string(line_value(cursor, "frame "));
    c.motion = std::string(line_value(cursor, "motion "));
    c.feed = scalar<double>(cursor, "feed ");
    c.speed = scalar<double>(cursor, "speed ");
    c.tool = scalar<std::int32_t>(cursor, "tool ");
    c.spindle = boolean(cursor, "spindle ");
    c.clockwise = boolean(cursor, "clockwise ");
    c.coolant = boolean(cursor, "coolant ");
    c.mist = boolean(cursor, "mist ");
    c.confirm_tool = boolean(cursor, "confirm_tool ");
    c.stable = boolean(cursor, "stable ");

    std::string_view rest;
    // Even an empty line after the last field counts as unexpected data.
    if (cursor.next(rest)) refuse(kUnexpectedData);

    // The readers check form only; ranges, frame, motion and offset are judged here. "tool -1",
    // for example, parses and is refused at this point.
    validate_checkpoint(c);
    return c;
}

}  // namespace palvorin::driver
