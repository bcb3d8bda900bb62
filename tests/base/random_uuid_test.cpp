/*
 * Draws 64 identifiers and checks that each is a lower-case version 4 UUID, with 8, 9, a or b
 * opening the fourth group, and that none repeats.
 */
#include "base/random_uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

using namespace palvorin::driver;

TEST(RandomUuid, VersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = random_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}
