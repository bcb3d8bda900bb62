/*
 * Checks the SHA-256 job fingerprint in three ways: against known digests, against the portable
 * implementation at every short length, and against the system's sha256sum tool on large random
 * data. Passing false to sha256_hex selects the portable path, so both it and the path used by
 * fingerprint_job are held to the same digests.
 */
#include "base/fingerprint.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>

using palvorin::driver::fingerprint_job;
using palvorin::driver::detail::sha256_hex;

namespace {

struct Vector {
    std::string input;
    const char* digest;
};

std::vector<Vector> fips_vectors() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Fingerprint, MatchesStandardVectorsOnBothPaths) {
    for (const auto& v : fips_vectors()) {
        EXPECT_EQ(fingerprint_job(v.input), v.digest) << "length " << v.input.size();
        EXPECT_EQ(sha256_hex(v.input, false), v.digest) << "portable, length " << v.input.size();
    }
}

TEST(Fingerprint, PaddingBoundariesAgreeBetweenPaths) {
    // Lengths around the one- and two-block padding limits (55, 56, 63, 64...).
    std::mt19937 rng(7);
    // Starts empty and gains one random byte after the checks of each round, so its length equals
    // n. Padding adds at least 9 bytes to a 64-byte block: 55 bytes still fit in one, 56 need a
    // second.
    std::string data;
    for (std::size_t n = 0; n <= 200; ++n) {
        const std::string a = fingerprint_job(data);
        EXPECT_EQ(a.size(), 64u);
        EXPECT_EQ(a, sha256_hex(data, false)) << "length " << n;
        EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
        data.push_back(static_cast<char>(rng()));
    }
}

std::string run_sha256sum(const std::filesystem::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    // An empty result fails the caller's length check, as does a run of the tool that prints
    // nothing.
    if (pipe == nullptr) return {};
    std::array<char, 128> buffer{};
    std::string out;
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    pclose(pipe);
    // The tool prints the digest first and then the file name; the first 64 characters are the
    // digest.
    return out.substr(0, 64);
}

TEST(Fingerprint, AgreesWithSha256sumOnLargeRandomInputs) {
    palvorin::test::TempDir dir;
    std::mt19937_64 rng(2026);
    // The tails of 17 and 63 bytes differ in padding: the first fits its block, the second spills
    // into another.
    for (std::size_t size : {std::size_t{3} * 1024 * 1024 + 17, std::size_t{8} * 1024 * 1024 + 63}) {
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        const auto file = dir / "random.bin";
        palvorin::test::write_file(file, data);
        const std::string expected = run_sha256sum(file);
        // Stops here if the tool gave no digest, before any comparison with it.
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(fingerprint_job(data), expected);
        EXPECT_EQ(sha256_hex(data, false), expected);
    }
}

}  // namespace
