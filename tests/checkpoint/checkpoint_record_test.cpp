/*
 * Fixes the text format of a checkpoint record and the order in which damage is detected. Encoding
 * validates the record, writes one field per line and ends with a SHA256 line over everything
 * before it. Decoding checks the size, then the presence of the checksum line, then the digest,
 * and only then the fields and the coherence of the whole record. To reach the later checks, the
 * tests alter the body of a good record and seal it again with a matching checksum.
 */
#include "checkpoint/checkpoint_record.hpp"

#include "checkpoint/record_fixtures.hpp"
#include "base/fingerprint.hpp"
#include "support/scoped_locale.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

using palvorin::driver::Checkpoint;
using palvorin::driver::decode_checkpoint;
using palvorin::driver::encode_checkpoint;
using palvorin::driver::fingerprint_job;
using palvorin::driver::validate_checkpoint;
using palvorin::test::sample_checkpoint;
using palvorin::test::seal;
using palvorin::test::thrown_message;

namespace {

// The tests compare whole messages, so these texts must match the thrown ones character for
// character. Several causes share kInvalid, while a mismatch between work, machine and offset has
// its own text.
const std::string kInvalid = "Invalid checkpoint or missing drained stable-Idle boundary";
const std::string kInconsistent = "Checkpoint work/machine coordinates and offset are inconsistent";
const std::string kChecksumMissing = "Checkpoint checksum record is missing";
const std::string kIntegrity = "Checkpoint integrity check failed";
const std::string kSizeInvalid = "Checkpoint size is invalid";

// The record text without its checksum line.
std::string body_of(const std::string& text) { return text.substr(0, text.size() - 72); }

// std::getline drops the line feed and yields no empty line after a final one, so the count equals
// the number of terminated lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The sample's body with the line that begins with `key` replaced by `line`.
std::string body_with(const std::string& key, const std::string& line) {
    std::string out;
    for (const auto& l : split_lines(body_of(encode_checkpoint(sample_checkpoint())))) {
        // rfind with position 0 matches only at the start of the line. A key should include its
        // trailing blank, as in "tool ", so that it can't match a longer field name. If no line
        // matches, the body comes back unchanged. The result has no checksum line and must be
        // sealed before decoding.
        out += (l.rfind(key, 0) == 0 ? line : l) + "\n";
    }
    return out;
}

TEST(CheckpointRecord, EncodesEveryFieldOnItsLineAndReadsBackExactly) {
    const Checkpoint c = sample_checkpoint();
    const std::string text = encode_checkpoint(c);
    const auto lines = split_lines(text);
    // Twenty body lines plus the checksum line.
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[0], "PALVORIN_CHECKPOINT 1");
    EXPECT_EQ(lines[1], "job " + c.job);
    EXPECT_EQ(lines[2], "device router-7 #A");
    EXPECT_EQ(lines[3], "next 2");
    EXPECT_EQ(lines[4], "total 3");
    // Seventeen significant digits are enough to read back the identical double, which is why 0.1
    // appears as 0.10000000000000001. Fewer digits could break the exact comparison at the end of
    // this test.
    EXPECT_EQ(lines[5], "work 0.10000000000000001 -1.0000000000000001e-09 -1.25");
    EXPECT_EQ(lines[8], "aux 2 12.5 9.9999999999999995e-08");
    EXPECT_EQ(lines[9], "frame G55");
    EXPECT_EQ(lines[11], "feed 1200");
    EXPECT_EQ(lines[12], "speed 12000.5");
    EXPECT_EQ(lines[13], "tool 3");
    EXPECT_EQ(lines[14], "spindle 1");
    EXPECT_EQ(lines[15], "clockwise 0");
    EXPECT_EQ(lines[19], "stable 1");
    // The digest covers the body including its last line feed. The line itself takes 72 bytes: 7
    // for "SHA256 " with its blank, 64 hexadecimal digits and a line feed, the number that body_of
    // cuts off.
    EXPECT_EQ(lines[20], "SHA256 " + fingerprint_job(body_of(text)));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);

    EXPECT_EQ(decode_checkpoint(text), c);
}

TEST(CheckpointRecord, RoundTripIgnoresTheProcessLocale) {
    // With a decimal comma in force, locale-dependent output would write 0,1 and locale-dependent
    // input would stop at the point. The locale has to stay active through both encoding and
    // decoding.
    const palvorin::test::ScopedLocale german("de_DE.utf8");
    if (!german.active()) GTEST_SKIP() << "no decimal-comma locale installed";
    const Checkpoint c = sample_checkpoint();
    const std::string text = encode_checkpoint(c);
    const Checkpoint back = decode_checkpoint(text);

    EXPECT_NE(text.find("work 0.10000000000000001 "), std::string::npos) << text;
    EXPECT_EQ(back, c);
}

TEST(CheckpointRecord, ValidationRefusesIncoherentRecords) {
    struct Case {
        const char* name;
        std::function<void(Checkpoint&)> change;
        std::string message;  // empty: accepted
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Pairs on either side of a limit show where it lies: an offset error of 0.005 passes and 0.02
    // doesn't, a device of 128 characters passes and 129 doesn't. The case beyond 1e9 moves
    // machine along with work, so the coordinates still agree and the range check alone can refuse
    // it. The line feed in a device name would otherwise add a forged "next 0" line to the record.
    const std::vector<Case> cases = {
        {"offset off by 0.02", [](Checkpoint& c) { c.offset[1] += 0.02; }, kInconsistent},
        {"offset off by 0.005", [](Checkpoint& c) { c.offset[2] -= 0.005; }, ""},
        {"next equal to total", [](Checkpoint& c) { c.next = c.total; }, ""},
        {"next beyond total", [](Checkpoint& c) { c.next = c.total + 1; }, kInvalid},
        {"too many lines", [](Checkpoint& c) { c.total = 10'000'001; }, kInvalid},
        {"not stable", [](Checkpoint& c) { c.stable = false; }, kInvalid},
        {"version 2", [](Checkpoint& c) { c.version = 2; }, kInvalid},
        {"uppercase job", [](Checkpoint& c) { c.job[0] = 'A'; c.job[1] = 'B'; }, kInvalid},
        {"short job", [](Checkpoint& c) { c.job.pop_back(); }, kInvalid},
        {"empty device", [](Checkpoint& c) { c.device.clear(); }, kInvalid},
        {"device of 128", [](Checkpoint& c) { c.device.assign(128, 'd'); }, ""},
        {"device of 129", [](Checkpoint& c) { c.device.assign(129, 'd'); }, kInvalid},
        {"device with a line feed", [](Checkpoint& c) { c.device = "a\nnext 0"; }, kInvalid},
        {"device with DEL", [](Checkpoint& c) { c.device = "a\x7f"; }, kInvalid},
        {"frame G53", [](Checkpoint& c) { c.frame = "G53"; }, kInvalid},
        {"frame G5", [](Checkpoint& c) { c.frame = "G5"; }, kInvalid},
        {"frame G59", [](Checkpoint& c) { c.frame = "G59"; }, ""},
        {"motion G2", [](Checkpoint& c) { c.motion = "G2"; }, kInvalid},
        {"negative feed", [](Checkpoint& c) { c.feed = -1; }, kInvalid},
        {"NaN speed", [nan](Checkpoint& c) { c.speed = nan; }, kInvalid},
        {"negative tool", [](Checkpoint& c) { c.tool = -1; }, kInvalid},
        {"tool above the limit", [](Checkpoint& c) { c.tool = 1'000'001; }, kInvalid},
        {"four auxiliary axes", [](Checkpoint& c) { c.aux = {1, 2, 3, 4}; }, kInvalid},
        {"infinite auxiliary axis", [](Checkpoint& c) { c.aux = {INFINITY}; }, kInvalid},
        {"work beyond 1e9", [](Checkpoint& c) { c.work[0] = 1.5e9; c.machine[0] = c.offset[0] + 1.5e9; }, kInvalid},
        {"NaN machine", [nan](Checkpoint& c) { c.machine[2] = nan; }, kInvalid},
    };
    for (const auto& k : cases) {
        Checkpoint c = sample_checkpoint();
        k.change(c);
        if (k.message.empty()) {
            EXPECT_NO_THROW(validate_checkpoint(c)) << k.name;
            // An accepted record must also survive the round trip, so validation can't allow a
            // value that the format is unable to carry.
            EXPECT_EQ(decode_checkpoint(encode_checkpoint(c)), c) << k.name;
        } else {
            EXPECT_EQ(thrown_message<std::invalid_argument>([&] { validate_checkpoint(c); }), k.message) << k.name;
            // Encoding refuses with the same message, so an incoherent record never becomes text.
            EXPECT_EQ(thrown_message<std::invalid_argument>([&] { encode_checkpoint(c); }), k.message) << k.name;
        }
    }
}

TEST(CheckpointRecord, AnyChangedByteOrUppercaseChecksumFailsTheIntegrityCheck) {
    const std::string text = encode_checkpoint(sample_checkpoint());
    const std::size_t body = text.size() - 72;
    // The bound leaves out the last body byte, the line feed before the checksum line. Changing
    // that one gives the missing-checksum error instead, as the next test shows.
    for (std::size_t i = 0; i + 1 < body; ++i) {
        std::string tampered = text;
        // Flipping the lowest bit guarantees a different byte. Many of these changes also break a
        // field, yet the integrity error is expected for each, because the digest is compared
        // before the fields are read.
        tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { decode_checkpoint(tampered); }), kIntegrity)
            << "byte " << i;
    }
    std::string upper = text;
    // Skips the 7 bytes of "SHA256 " to find a letter within the digest. Uppercase denotes the
    // same hexadecimal value but is refused, since the comparison is by exact text.
    const std::size_t digit = upper.find_first_of("abcdef", body + 7);
    ASSERT_NE(digit, std::string::npos);
    upper[digit] = static_cast<char>(upper[digit] - 'a' + 'A');
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { decode_checkpoint(upper); }), kIntegrity);
}

TEST(CheckpointRecord, DamagedForeignOrMisSizedFilesAreRefused) {
    const std::string text = encode_checkpoint(sample_checkpoint());
    std::string crlf;
    for (const char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    std::string no_line_feed_before_checksum = text;
    // 73 bytes from the end is the last byte of the body, just ahead of the 72-byte checksum line.
    no_line_feed_before_checksum[text.size() - 73] = ' ';
    const std::string foreign =
        "{\"version\":1,\"originalFileName\":\"job.nc\",\"line\":1200,\"sha256\":\"00\",\"x\":0,\"y\":0}\n";

    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // 71 bytes is one short of a bare checksum line. The case with only a checksum line adds a
    // character to get past that minimum. The last case has a checksum line of the right length,
    // so it is recognised as one and fails on its content instead.
    const std::vector<Case> cases = {
        {"empty", "", kSizeInvalid},
        {"71 bytes", std::string(71, 'a'), kSizeInvalid},
        {"16385 bytes", std::string(16385, '\n'), kSizeInvalid},
        {"carriage returns", crlf, kChecksumMissing},
        {"last byte cut", text.substr(0, text.size() - 1), kChecksumMissing},
        {"first half only", text.substr(0, text.size() / 2), kChecksumMissing},
        {"data after checksum", text + "x\n", kChecksumMissing},
        {"checksum line only", text.substr(text.size() - 72) + "1", kChecksumMissing},
        {"no line feed before checksum", no_line_feed_before_checksum, kChecksumMissing},
        {"foreign JSON", foreign, kChecksumMissing},
        {"checksum not hexadecimal", body_of(text) + "SHA256 " + std::string(64, 'z') + "\n", kIntegrity},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { decode_checkpoint(k.bytes); }), k.message) << k.name;
    }
}

TEST(CheckpointRecord, SealedButMalformedFieldsAreRefusedByTheirReader) {
    struct Case {
        std::string key;
        std::string line;
        std::string message;
    };
    // Each line is sealed with a valid checksum, so the field readers are what refuses it. Whole
    // numbers are read up to the first character that doesn't fit: "tool 1.5" yields 1 and leaves
    // ".5" as an extra token. "work 1-2 3" fails because the numbers need a blank between them,
    // and "next -1" is refused rather than wrapped to a huge unsigned value. The last four lines
    // are well formed and fail only in the validation of the complete record.
    const std::vector<Case> cases = {
        {"PALVORIN", "PALVORIN_CHECKPOINT 1 ", "Unsupported checkpoint version"},
        {"PALVORIN", "PALVORIN_CHECKPOINT 2", "Unsupported checkpoint version"},
        {"device ", "devices x", "Malformed checkpoint field: device "},
        {"tool ", "tool", "Malformed checkpoint field: tool "},
        {"aux ", "aux 4 1 2 3 4", "Invalid checkpoint auxiliary axis count"},
        {"aux ", "aux -1", "Invalid checkpoint auxiliary axis count"},
        {"aux ", "aux 2 1", "Missing checkpoint auxiliary machine axis"},
        {"aux ", "aux 1 1 2", "Extra checkpoint auxiliary axis"},
        {"tool ", "tool 1.5", "Extra checkpoint numeric token"},
        {"tool ", "tool 99999999999", "Malformed checkpoint number"},
        {"feed ", "feed abc", "Malformed checkpoint number"},
        {"feed ", "feed inf", "Malformed checkpoint number"},
        {"next ", "next -1", "Malformed checkpoint number"},
        {"spindle ", "spindle 2", "Malformed checkpoint boolean"},
        {"mist ", "mist 1.0", "Extra checkpoint numeric token"},
        {"work ", "work 1 2", "Malformed checkpoint position"},
        {"work ", "work 1-2 3", "Malformed checkpoint position"},
        {"work ", "work 1 2 3 4", "Extra checkpoint position axis"},
        {"stable ", "stable 0", kInvalid},
        {"frame ", "frame G53", kInvalid},
        {"motion ", "motion G2", kInvalid},
        {"offset ", "offset -200.18 -150.000000099 -40", kInconsistent},
    };
    for (const auto& k : cases) {
        const std::string bytes = seal(body_with(k.key, k.line));
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { decode_checkpoint(bytes); }), k.message) << k.line;
    }

    const std::string body = body_of(encode_checkpoint(sample_checkpoint()));
    // The added line feed makes an empty line after the last field, and even that counts as
    // unexpected data.
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { decode_checkpoint(seal(body + "\n")); }),
              "Unexpected checkpoint data");
    const std::size_t total = body.find("total ");
    // Joins the text before the total line to the text after its line feed. The reader expects
    // fields in a fixed order, so it meets the work line where total should be and names total as
    // malformed.
    const std::string without_total = body.substr(0, total) + body.substr(body.find('\n', total) + 1);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { decode_checkpoint(seal(without_total)); }),
              "Malformed checkpoint field: total ");
}

TEST(CheckpointRecord, ReadsAcceptableVariantsOfFields) {
    Checkpoint c = sample_checkpoint();
    c.device = "bench SHA256 0123";  // the checksum record is the last occurrence
    EXPECT_EQ(decode_checkpoint(encode_checkpoint(c)), c);

    c = sample_checkpoint();
    c.aux.clear();
    const std::string no_aux = encode_checkpoint(c);
    // An empty list is written as a bare count, with no blank after the 0.
    EXPECT_NE(no_aux.find("\naux 0\n"), std::string::npos);
    EXPECT_TRUE(decode_checkpoint(no_aux).aux.empty());

    // Blanks around numbers are tolerated as by formatted input.
    const Checkpoint spaced = decode_checkpoint(seal(body_with("next ", "next  1 ")));
    // The sealed line has two blanks before the number and one after it, and still reads as 1.
    EXPECT_EQ(spaced.next, 1u);
}

}  // namespace
