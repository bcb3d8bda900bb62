/*
 * Turns a level map into checksummed text and back, and carries that text to and from disk. Saving
 * builds the complete text in memory before the atomic write starts; loading bounds the size,
 * reads the whole file and hands it to the decoder. The decoder verifies the digest before it
 * reads a single field, then passes the fields to the map's constructor, which applies the
 * remaining checks on the geometry.
 */
#include "gcode/level_map_file.hpp"

#include "base/decimal_text.hpp"
#include "base/fingerprint.hpp"
#include "base/parse_decimal.hpp"
#include "base/regular_file.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace palvorin::driver {
namespace {

constexpr std::string_view kVersionLine = "PALVORIN_LEVEL_MAP 1";
constexpr std::string_view kRecordTag = "SHA256 ";
// Tag (7), digest (64) and the closing line feed add up to the 72 bytes of kLevelMapFileMinBytes;
// the three must change together.
constexpr std::size_t kDigestChars = 64;

constexpr const char* kBadSize = "Level-map file size is invalid";
constexpr const char* kBadIntegrity = "Level-map integrity check failed";
constexpr const char* kBadVersion = "Unsupported level-map version";
constexpr const char* kBadGrid = "Incomplete or oversized level-map grid";
constexpr const char* kBadHeight = "Missing or non-finite level-map height";
constexpr const char* kExtraFields = "Unexpected level-map fields";

constexpr const char* kCannotPersist = "Cannot persist level-map temporary file";
constexpr const char* kCannotOpen = "Cannot open level map";
constexpr const char* kTooLarge = "Level map is too large";
constexpr const char* kIncompleteRead = "Cannot read complete level map";

// Reads white-space separated fields the way a classic-locale input stream
// extracts them: each extraction skips white space first and stops where its
// number ends, so "1.5x" yields 1.5 and leaves "x" for the next field.
class FieldReader {
public:
    explicit FieldReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // std::from_chars takes no plus sign, so one is skipped here; a minus sign or a value beyond
    // 64 bits returns false. After a failure the cursor may already stand behind the plus, so the
    // reader should not be used further.
    bool read(std::uint64_t& value) {
        skip_space();
        if (p_ < end_ && *p_ == '+') ++p_;
        const auto result = std::from_chars(p_, end_, value);
        if (result.ec != std::errc{}) return false;
        p_ = result.ptr;
        return true;
    }

    bool read(double& value) {
        skip_space();
        const auto result = parse_signed_decimal(p_, end_, value);
        if (result.ec != std::errc{}) return false;
        p_ = result.ptr;
        return true;
    }

    // Skips trailing white space first, so the line feed after the last height does not count as
    // an extra field.
    bool at_end() {
        skip_space();
        return p_ == end_;
    }

private:
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    const char* p_;
    const char* end_;
};

}  // namespace

std::string encode_level_map(const LevelMap& map) {
    std::string text;
    // Only an estimate to avoid repeated growth; a longer text still fits, at the cost of a
    // reallocation.
    text.reserve(64 + map.heights().size() * 24 + kRecordTag.size() + kDigestChars + 1);
    text += kVersionLine;
    text += '\n';
    text += std::to_string(map.rows()) + ' ' + std::to_string(map.cols()) + '\n';
    append_full_precision(text, map.min_x());
    text += ' ';
    append_full_precision(text, map.min_y());
    text += ' ';
    append_full_precision(text, map.x_step());
    text += ' ';
    append_full_precision(text, map.y_step());
    text += '\n';
    text += std::to_string(map.heights().size()) + '\n';
    for (const double height : map.heights()) {
        append_full_precision(text, height);
        text += '\n';
    }
    // The digest must be taken before the tag is appended: it covers everything up to and
    // including the line feed after the last height, the same range the decoder hashes.
    const std::string digest = fingerprint_job(text);
    text += kRecordTag;
    text += digest;
    text += '\n';
    return text;
}

LevelMap decode_level_map(const std::string& text) {
    // The lower bound also keeps the subtraction of record_bytes below from wrapping around.
    if (text.size() < kLevelMapFileMinBytes || text.size() > kLevelMapFileMaxBytes) {
        throw std::invalid_argument(kBadSize);
    }
    // Searches from the end, and the tag must start a line exactly 72 bytes before the end: in a
    // text of 172 bytes, at offset 100. This makes the digest view below exactly 64 characters
    // that lie inside the text.
    const std::size_t record = text.rfind(kRecordTag);
    const std::size_t record_bytes = kRecordTag.size() + kDigestChars + 1;
    if (record == std::string::npos || record == 0 || text[record - 1] != '\n' ||
        record != text.size() - record_bytes || text.back() != '\n') {
        throw std::invalid_argument(kBadIntegrity);
    }
    const std::string_view body(text.data(), record);
    const std::string_view digest(text.data() + record + kRecordTag.size(), kDigestChars);
    // The comparison is by character, so the digest must be spelled just as fingerprint_job writes
    // it.
    if (digest != fingerprint_job(body)) throw std::invalid_argument(kBadIntegrity);

    const std::size_t first_break = body.find('\n');
    // The whole first line must match; even a carriage return before its line feed is refused.
    if (body.substr(0, first_break) != kVersionLine) throw std::invalid_argument(kBadVersion);
    FieldReader fields(first_break == std::string_view::npos ? std::string_view{} : body.substr(first_break + 1));

    std::uint64_t rows = 0, cols = 0, count = 0;
    double min_x = 0, min_y = 0, x_step = 0, y_step = 0;
    // Evaluation stops at the first failure, so cols is known to be at least 2 before it divides.
    // The limits also bound the allocation below to 1000000 heights, whatever count the file
    // states. A grid of 3 rows and 4 columns needs a count of 12.
    if (!fields.read(rows) || !fields.read(cols) || !fields.read(min_x) || !fields.read(min_y) ||
        !fields.read(x_step) || !fields.read(y_step) || !fields.read(count) || rows < LevelMap::kMinLines ||
        rows > LevelMap::kMaxLines || cols < LevelMap::kMinLines || cols > LevelMap::kMaxLines ||
        rows > LevelMap::kMaxPoints / cols || count != rows * cols) {
        throw std::invalid_argument(kBadGrid);
    }
    std::vector<double> heights(count);
    for (double& height : heights) {
        if (!fields.read(height) || !std::isfinite(height)) throw std::invalid_argument(kBadHeight);
    }
    if (!fields.at_end()) throw std::invalid_argument(kExtraFields);
    // Zero, negative or non-finite steps get this far and are refused by the constructor, with its
    // own message.
    return LevelMap(rows, cols, min_x, min_y, x_step, y_step, std::move(heights));
}

void save_level_map(const std::filesystem::path& path, const LevelMap& map, const AtomicWriteOptions& options) {
    // Encoding happens outside the try block, so a failure here leaves before any file is touched.
    const std::string text = encode_level_map(map);
    try {
        write_file_atomically(path, text, options);
    } catch (const AtomicWriteError& error) {
        // The temporary file failed (create, write, flush): the map in place
        // is untouched. A failure to put it in place passes on as it is.
        if (error.before_rename()) throw std::runtime_error(kCannotPersist);
        throw;
    }
}

LevelMap load_level_map(const std::filesystem::path& path) {
    std::string text;
    try {
        const RegularFile file(path);
        // The size is tested before the read, so an oversized file is refused without its contents
        // being loaded. The handler below takes FileReadError only, so this length_error reaches
        // the caller as it is.
        if (file.size() > kLevelMapFileMaxBytes) throw std::length_error(kTooLarge);
        text = file.read_all(file.size());
        // Catches a read that returns fewer bytes than the size reported, before the decoder could
        // blame the checksum.
        if (text.size() != file.size()) throw std::runtime_error(kIncompleteRead);
    } catch (const FileReadError& error) {
        switch (error.failure()) {
        case FileReadFailure::Open: throw std::runtime_error(kCannotOpen);
        case FileReadFailure::NotRegular:
            // A FIFO or device would block the open or never end.
            throw std::filesystem::filesystem_error("Cannot read level map", path,
                                                    std::make_error_code(std::errc::not_supported));
        // TooLarge from the reader is reported as an incomplete read; the "too large" message
        // comes from the size test above alone.
        case FileReadFailure::TooLarge:
        case FileReadFailure::Read: throw std::runtime_error(kIncompleteRead);
        }
    }
    return decode_level_map(text);
}

}  // namespace palvorin::driver
