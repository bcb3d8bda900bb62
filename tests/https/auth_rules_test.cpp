/*
 * Checks two rules with tables: into which class an origin falls, and whether a token has
 * acceptable bytes and length. Each row goes straight to the function under test and does not
 * depend on the others.
 */
#include "https/auth_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace palvorin::driver;

namespace {

struct OriginCase {
    std::string origin;
    int expected;
};

TEST(AuthRules, ClassifiesOrigins) {
    // Built from the constants, so the rows follow a change of host name.
    const std::string web = "https://" + std::string(kWebApplicationHost);
    const std::string service = "https://" + std::string(kAuthServiceHost);
    // Origins are compared as exact text: another letter case, a final slash or a user part is
    // refused. Only the loopback hosts may carry a port, from 0 to 65535 with leading zeros
    // allowed; the 20-digit port checks that a large number does not wrap into that range.
    const std::vector<OriginCase> cases = {
        {"", kOriginMissing},
        {web, kOriginWebApplication},
        {service, kOriginServiceOrLoopback},
        {"http://localhost", kOriginServiceOrLoopback},
        {"https://localhost", kOriginServiceOrLoopback},
        {"http://127.0.0.1:3000", kOriginServiceOrLoopback},
        {"https://localhost:65535", kOriginServiceOrLoopback},
        {"http://localhost:00080", kOriginServiceOrLoopback},
        {"http://localhost:0", kOriginServiceOrLoopback},
        {"http://localhost:65536", kOriginRefused},
        {"http://localhost:99999999999999999999", kOriginRefused},
        {"http://localhost:", kOriginRefused},
        {"http://localhost:80a", kOriginRefused},
        {"http://localhost:80:81", kOriginRefused},
        {"http://localhost/", kOriginRefused},
        {"http://localhost:3000/", kOriginRefused},
        {"HTTP://localhost", kOriginRefused},
        {"http://LOCALHOST", kOriginRefused},
        {"http://user@localhost", kOriginRefused},
        {"http://[::1]:3000", kOriginRefused},
        {"http://localhost.evil.example", kOriginRefused},
        {"http://127.0.0.2", kOriginRefused},
        {"ws://localhost", kOriginRefused},
        {"null", kOriginRefused},
        {"https://example.com", kOriginRefused},
        {web + "/", kOriginRefused},
        {web + ":443", kOriginRefused},
        {"http://" + std::string(kWebApplicationHost), kOriginRefused},
        {service + "/", kOriginRefused},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_auth_origin(c.origin), c.expected) << "origin: " << c.origin;
}

TEST(AuthRules, ChecksTokenSyntax) {
    // Spaces alone are refused, so one other character makes this token of the greatest length
    // valid. The limit must stay above 4000 for the index to be in range.
    std::string longest(kMaxAuthTokenBytes, ' ');
    longest[4000] = 'x';
    // The length is given for the token with a zero byte because the string would otherwise end at
    // "abc", which is valid.
    const struct {
        std::string token;
        bool valid;
    } cases[] = {
        {"abc.DEF-123_~", true},
        {"Bearer eyJhbGciOi", true},
        {"x", true},
        {" x ", true},
        {longest, true},
        {std::string(kMaxAuthTokenBytes + 1, 'a'), false},
        {"", false},
        {"     ", false},
        {"abc\tdef", false},
        {"abc\ndef", false},
        {std::string("abc\0def", 7), false},
        {"abc\x7f", false},
        {"caf\xc3\xa9", false},
    };
    // Prints the size instead of the token, since some tokens hold control bytes or are very long.
    for (const auto& c : cases) EXPECT_EQ(valid_auth_token(c.token), c.valid) << "token of " << c.token.size() << " bytes";
}

}  // namespace
