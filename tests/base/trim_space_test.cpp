#include "base/trim_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using palvorin::driver::trim_space;

TEST(TrimSpace, RemovesClassicWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_space(" \t\v\f\r\nG1 X1\n "), "G1 X1");
    EXPECT_EQ(trim_space("\t\v\f\r\n x y \n"), "x y");
    EXPECT_EQ(trim_space(" \t "), "");
    EXPECT_EQ(trim_space(""), "");
    EXPECT_EQ(trim_space("a"), "a");
    // Other bytes are no white space: NUL, non-breaking space, other controls.
    const std::string kept("\0a\xA0\x1F", 4);
    EXPECT_EQ(trim_space(kept), kept);
    // A view into the text, not a copy.
    const std::string text = "  abc ";
    EXPECT_EQ(trim_space(text).data(), text.data() + 2);
}

}  // namespace
