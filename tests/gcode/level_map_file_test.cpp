/*
 * Checks the text form of a height map in both directions and its way to and from disk. A file is
 * a body of white-space separated fields followed by a SHA256 record over that body. Damage tests
 * alter a finished file and expect the integrity error, whereas layout tests pass a wrong body
 * through sealed, which adds a matching record so that decoding gets as far as the fields. The
 * disk tests work in a temporary directory and count its entries to see whether a save left extra
 * files.
 */
#include "gcode/level_map_file.hpp"

#include "base/fingerprint.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using palvorin::driver::AtomicWriteOptions;
using palvorin::driver::AtomicWriteStep;
using palvorin::driver::decode_level_map;
using palvorin::driver::encode_level_map;
using palvorin::driver::fingerprint_job;
using palvorin::driver::LevelMap;
using palvorin::driver::load_level_map;
using palvorin::driver::save_level_map;
using palvorin::test::read_file;
using palvorin::test::TempDir;
using palvorin::test::thrown_message;
using palvorin::test::write_file;

namespace {

// A body with a correct checksum record after it.
std::string sealed(const std::string& body) { return body + "SHA256 " + fingerprint_job(body) + "\n"; }

// == would treat -0.0 and 0.0 as equal; comparing bytes also notices a lost sign.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_map(const LevelMap& a, const LevelMap& b) {
    EXPECT_EQ(a.rows(), b.rows());
    EXPECT_EQ(a.cols(), b.cols());
    EXPECT_TRUE(same_bits(a.min_x(), b.min_x()));
    EXPECT_TRUE(same_bits(a.min_y(), b.min_y()));
    EXPECT_TRUE(same_bits(a.x_step(), b.x_step()));
    EXPECT_TRUE(same_bits(a.y_step(), b.y_step()));
    // The assertion leaves the function on a size mismatch, so the loop cannot index past the end
    // of b.
    ASSERT_EQ(a.heights().size(), b.heights().size());
    for (std::size_t i = 0; i < a.heights().size(); ++i) {
        EXPECT_TRUE(same_bits(a.heights()[i], b.heights()[i])) << "height " << i;
    }
}

// Text that decodes without an exception fails here too, because thrown_message then returns a
// marker that matches none of the messages.
void expect_decode_error(const std::string& text, const char* message) {
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { decode_level_map(text); }), message);
}

// The values exercise the number format: 0.1 needs seventeen digits, 0.00001 is written with an
// exponent, and -0.0 has to keep its sign.
const LevelMap& sample_map() {
    static const LevelMap map(2, 2, 0, 0.1, 0.00001, 2.5, {5, 0.1, -2.5, -0.0});
    return map;
}

TEST(LevelMapFile, EncodesTheExactTextWithSeventeenDigits) {
    const std::string body =
        "PALVORIN_LEVEL_MAP 1\n2 2\n0 0.10000000000000001 1.0000000000000001e-05 2.5\n4\n"
        "5\n0.10000000000000001\n-2.5\n-0\n";
    EXPECT_EQ(encode_level_map(sample_map()), sealed(body));
    // The record is "SHA256 " with 7 bytes, 64 hex digits and a line feed: 72 bytes. Other tests
    // use 72 to find where the body ends.
    EXPECT_EQ(sealed(body).size() - body.size(), 72u);
}

TEST(LevelMapFile, RoundTripsEveryDoubleBitForBit) {
    // Subnormal numbers belong in the round trip because strtod may report a range error for them
    // although the value is usable. A reader that took every range error for damage would reject
    // its own output.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const LevelMap map(3, 2, -1234.5678901234567, 1e-300, 1.0 / 3.0, 0.7,
                       {tiny, -tiny, 4e-320, std::numeric_limits<double>::max(), -1e308, 0.30000000000000004});
    expect_same_map(decode_level_map(encode_level_map(map)), map);
    expect_same_map(decode_level_map(encode_level_map(sample_map())), sample_map());
}

TEST(LevelMapFile, RefusesDamagedOrEditedFiles) {
    const std::string good = encode_level_map(sample_map());
    const std::size_t record = good.size() - 72;
    for (std::size_t i = 0; i < good.size() - 1; ++i) {
        std::string bad = good;
        // Flipping the lowest bit often leaves a well-formed file, such as 5 turning into 4, so
        // only the checksum can tell.
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        expect_decode_error(bad, "Level-map integrity check failed");
        // Every body byte and the first record byte have been tried at this point. The jump, plus
        // the loop's own increment, resumes at size - 9 and covers the last eight digest digits.
        if (i == record) i = good.size() - 10;  // inside the record a few bytes suffice
    }
    std::string upper = good;
    // Starts after "SHA256 ", so only the digest changes. It stands for the same number in upper
    // case, which shows that the record is compared as text.
    for (std::size_t i = record + 7; i < good.size() - 1; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    expect_decode_error(upper, "Level-map integrity check failed");

    std::string crlf;
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    expect_decode_error(crlf, "Level-map integrity check failed");
    expect_decode_error(good.substr(0, good.size() - 1) + " ", "Level-map integrity check failed");
    // The extra byte shifts the last 72 bytes, so they no longer start at the record.
    expect_decode_error(good + "\n", "Level-map integrity check failed");
    expect_decode_error(std::string(100, 'x'), "Level-map integrity check failed");
}

TEST(LevelMapFile, RefusesFilesOfImpossibleSize) {
    // 71 bytes cannot hold even the record. The message differs from the integrity one, so size is
    // checked first.
    expect_decode_error(std::string(71, '\n'), "Level-map file size is invalid");
    expect_decode_error(std::string(32 * 1024 * 1024 + 1, '\n'), "Level-map file size is invalid");
}

TEST(LevelMapFile, ChecksTheLayoutBehindAValidRecord) {
    const std::string head = "PALVORIN_LEVEL_MAP 1\n";
    // Both oversized grids, 2 x 4097 and 1001 x 1000, come without heights yet expect the grid
    // message, so the limits have to apply before any height is read. -2 matters because unsigned
    // stream input accepts a minus sign and wraps to a huge number. The zero step in the last
    // entry passes the field checks and is refused with the message of the LevelMap constructor.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"PALVORIN_LEVEL_MAP 2\n2 2\n0 0 1 1\n4\n0\n0\n0\n0\n", "Unsupported level-map version"},
        {"PALVORIN_LEVEL_MAP 1 \n2 2\n0 0 1 1\n4\n0\n0\n0\n0\n", "Unsupported level-map version"},
        {head + "1 5\n0 0 1 1\n5\n0\n0\n0\n0\n0\n", "Incomplete or oversized level-map grid"},
        {head + "2 2\n0 0 1 1\n5\n0\n0\n0\n0\n0\n", "Incomplete or oversized level-map grid"},
        {head + "2 4097\n0 0 1 1\n8194\n", "Incomplete or oversized level-map grid"},
        {head + "1001 1000\n0 0 1 1\n1001000\n", "Incomplete or oversized level-map grid"},
        {head + "-2 2\n0 0 1 1\n4\n0\n0\n0\n0\n", "Incomplete or oversized level-map grid"},
        {head + "2 2\n0 nan 1 1\n4\n0\n0\n0\n0\n", "Incomplete or oversized level-map grid"},
        {head + "2 2\n0 0 1e400 1\n4\n0\n0\n0\n0\n", "Incomplete or oversized level-map grid"},
        {head + "2 2\n0 0 1 1\n", "Incomplete or oversized level-map grid"},
        {head + "2 2\n0 0 1 1\n4\n0\nnan\n0\n0\n", "Missing or non-finite level-map height"},
        {head + "2 2\n0 0 1 1\n4\n0\ninf\n0\n0\n", "Missing or non-finite level-map height"},
        {head + "2 2\n0 0 1 1\n4\n0\n0\n0\n", "Missing or non-finite level-map height"},
        {head + "2 2\n0 0 1 1\n4\n0\n1e999\n0\n0\n", "Missing or non-finite level-map height"},
        {head + "2 2\n0 0 1 1\n4\n0\n0\n0\n0\n7\n", "Unexpected level-map fields"},
        {head + "2 2\n0 0 1 1\n4\n0\n0\n0\n0x\n", "Unexpected level-map fields"},
        // An earlier record-like line is body text: only the last record counts.
        {head + "2 2\n0 0 1 1\n4\n0\n0\n0\n0\nSHA256 " + std::string(64, '0') + "\n", "Unexpected level-map fields"},
        {head + "2 2\n0 0 0 1\n4\n0\n0\n0\n0\n", "Level map must be a finite complete rectangular grid"},
    };
    for (const auto& [body, message] : cases) expect_decode_error(sealed(body), message);
    // Stream-style fields: any white space separates, a leading '+' is read.
    const LevelMap map = decode_level_map(sealed(head + "+2\t2 0 0\n1 1 4 0 0.5 1 +1.5\n"));
    // The line breaks fall in other places than encode_level_map puts them: origin and steps 0 0 1
    // 1 span two lines, and the count 4 shares a line with the heights.
    EXPECT_EQ(map.heights(), (std::vector<double>{0, 0.5, 1, 1.5}));
}

TEST(LevelMapFile, SaveReplacesTheFileInOneStepAndLeavesNothingBehind) {
    TempDir dir;
    const auto path = dir / "surface.map";
    write_file(path, "old");
    save_level_map(path, sample_map());
    EXPECT_EQ(read_file(path), encode_level_map(sample_map()));
    expect_same_map(load_level_map(path), sample_map());
    save_level_map(path, sample_map());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    // One entry means that neither the first save nor the one over an existing file left a
    // temporary file beside the target.
    EXPECT_EQ(entries, 1u);
}

TEST(LevelMapFile, FailedSaveKeepsTheOldFile) {
    TempDir dir;
    const auto path = dir / "surface.map";
    write_file(path, "old");
    for (const auto step : {AtomicWriteStep::Create, AtomicWriteStep::Write, AtomicWriteStep::Sync,
                            AtomicWriteStep::Rename}) {
        AtomicWriteOptions options;
        // The hook is given the step about to run, and returning true makes that step fail. One
        // round per step shows that the old content survives a failure at any of the four.
        options.fail_at = [step](AtomicWriteStep at) { return at == step; };
        try {
            save_level_map(path, sample_map(), options);
            ADD_FAILURE() << "save succeeded";
        } catch (const std::runtime_error& e) {
            if (step == AtomicWriteStep::Rename) {
                EXPECT_NE(std::string(e.what()).find("rename"), std::string::npos) << e.what();
            } else {
                EXPECT_STREQ(e.what(), "Cannot persist level-map temporary file");
            }
        }
        EXPECT_EQ(read_file(path), "old");
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    // Here the failure is real, not injected: the parent directory does not exist, so no temporary
    // file can be created in it.
    EXPECT_THROW(save_level_map(dir / "missing" / "surface.map", sample_map()), std::runtime_error);
}

TEST(LevelMapFile, LoadRefusesMissingOversizedAndSpecialFiles) {
    TempDir dir;
    try {
        load_level_map(dir / "absent.map");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open level map");
    }
    write_file(dir / "big.map", std::string(32 * 1024 * 1024 + 1, '\n'));
    try {
        load_level_map(dir / "big.map");
        ADD_FAILURE();
    } catch (const std::length_error& e) {
        // decode_level_map reports this size as an invalid_argument, so the length_error shows
        // that loading applies a limit of its own first.
        EXPECT_STREQ(e.what(), "Level map is too large");
    }
    write_file(dir / "short.map", std::string(71, '\n'));
    EXPECT_THROW(load_level_map(dir / "short.map"), std::invalid_argument);
    // A FIFO without a writer would block a plain open for ever.
    const auto fifo = dir / "fifo.map";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // filesystem_error derives from runtime_error, the type used for a missing file; asking for
    // the narrower type keeps the two cases apart.
    EXPECT_THROW(load_level_map(fifo), std::filesystem::filesystem_error);
    EXPECT_THROW(load_level_map(dir.path()), std::filesystem::filesystem_error);
}

}  // namespace
