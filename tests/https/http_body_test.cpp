/*
 * Checks that copies of an HttpBody share one buffer until one is given new bytes, and that sizes
 * and comparisons count embedded NULs.
 */
#include "https/http_body.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

using palvorin::driver::HttpBody;

TEST(HttpBodyTest, CopiesReadOneBufferAndReplacingBytesLeavesOtherHoldersAlone) {
    const HttpBody original(std::string("abc\0def", 7));
    HttpBody copy = original;
    EXPECT_EQ(copy.data(), original.data());
    EXPECT_EQ(copy, std::string_view("abc\0def", 7));
    // The copy must move to a buffer of its own here; writing into the shared one would change
    // original too.
    copy.assign(3, 'z');
    EXPECT_EQ(copy, "zzz");
    EXPECT_EQ(original.size(), 7u);
    EXPECT_EQ(std::string(original.begin(), original.end()), std::string("abc\0def", 7));
}

TEST(HttpBodyTest, EmptyBodiesAndASharedBufferKeptAlive) {
    for (const HttpBody& empty : {HttpBody(), HttpBody(""), HttpBody(std::string())}) {
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(empty.size(), 0u);
        EXPECT_EQ(empty, "");
    }
    auto buffer = std::make_shared<const std::string>("shared bytes");
    const char* bytes = buffer->data();
    // Moving the pointer in leaves body as the sole owner, so the bytes stay readable only if body
    // holds on to them.
    const HttpBody body(std::move(buffer));
    EXPECT_EQ(body.data(), bytes);
    std::ostringstream printed;
    printed << body;
    EXPECT_EQ(printed.str(), "shared bytes");
}
