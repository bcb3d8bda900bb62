// Browser requests: the pre-scan, the strict parse and the value readers.
#include "gateway/browser_request.hpp"
#include "gateway/request_values.hpp"

#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace palvorin::driver;
using palvorin::test::thrown_message;
using nlohmann::json;

namespace {

// Builds balanced brackets, so nested(2) is [[]] and depth is the one thing that can fail. The
// casts fit the count constructor of std::string; a negative level count would turn into a huge
// size.
std::string nested(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); }

// {"action":"x","pad":"...."} of exactly `size` bytes.
std::string request_of_size(std::size_t size) {
    // The fixed parts take 21 and 2 bytes, so a size of 30 gets 7 letters of padding. A size below
    // 23 would wrap the unsigned subtraction.
    const std::string head = R"({"action":"x","pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Drops the parsed value and keeps the refusal text. Input that parses yields "<no exception>",
// which lets accepted and refused requests share one table.
std::string parse_failure(const std::string& text) {
    return thrown_message<std::invalid_argument>([&] { parse_request(text); });
}

TEST(BrowserRequest, LimitsAndBalance) {
    struct Case {
        std::string text;
        std::string failure;
    };
    // The size and depth limits are inclusive, so each is tried at its last accepted value and one
    // above. In the "\\" row the backslash escapes the other backslash, so the string does end and
    // the second brace closes nothing. Byte positions count from 1: in the trailing row the parser
    // reads "tr" as the start of true and stops at the "a", byte 18.
    const Case cases[] = {
        {request_of_size(kMaxRequestBytes), "<no exception>"},
        {request_of_size(kMaxRequestBytes + 1), "JSON request exceeds 256 KiB"},
        {nested(32), "<no exception>"},
        {nested(33), "JSON nesting exceeds 32 levels"},
        // Brackets inside strings do not count, an escaped quote does not end one.
        {"[" + std::string(R"("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"]]]]")") + "]", "<no exception>"},
        {"}", "Unbalanced JSON"},
        {R"({"a":"\\"}})", "Unbalanced JSON"},
        {"[", "Unbalanced JSON"},
        {R"({"action":"x)", "Unbalanced JSON"},
        // Left to the parser, which names the byte only.
        {R"({"action":})", "Invalid JSON at byte 11"},
        {R"({"action":"x"} trailing)", "Invalid JSON at byte 18"},
        {R"({"action":"x" /* c */})", "Invalid JSON at byte 15"},
    };
    // The cut to 60 characters keeps a failure from printing a request of 256 KiB.
    for (const Case& c : cases) EXPECT_EQ(parse_failure(c.text), c.failure) << c.text.substr(0, 60);
}

TEST(BrowserRequest, SyntaxErrorsNeverQuoteTheRequest) {
    const std::string secret = "sentinel-token-4f1c";
    // The stray x follows the token, so the parser has already read the secret when it fails. The
    // JSON library's own message can quote the last text read, which must not reach the reply.
    const std::string failure = parse_failure(R"({"type":"auth","token":")" + secret + R"(" x})");
    EXPECT_EQ(failure.rfind(kRequestSyntaxPrefix, 0), 0u) << failure;
    EXPECT_EQ(failure.find(secret), std::string::npos) << failure;
}

TEST(BrowserRequest, TextMember) {
    // A member of the wrong type, an absent member and a request that is no object get the same
    // refusal, naming the member asked for.
    const json request = json::parse(R"({"action":"serials","n":1})");
    EXPECT_EQ(text(request, "action"), "serials");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { text(request, "n"); }), "Missing or invalid n");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { text(request, "port"); }), "Missing or invalid port");
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { text(json::array(), "action"); }),
              "Missing or invalid action");
}

TEST(RequestValues, MotionNumbers) {
    struct Case {
        json member;
        std::string outcome;  // the value, or the refusal
    };
    // Blanks around the number and one leading plus are accepted, a second sign is not. Sixty-five
    // ones would fit a double, about 1.1e64, yet are refused, while 1e400 is beyond its range. The
    // values have six decimals because std::to_string prints them so.
    const Case cases[] = {
        {" +12.5\n", "12.500000"},
        {"-3", "-3.000000"},
        {7, "7.000000"},
        {2.25, "2.250000"},
        {"++1", "Invalid size"},
        {"+-1", "Invalid size"},
        {"+", "Invalid size"},
        {"", "Invalid size"},
        {" \t", "Invalid size"},
        {std::string(65, '1'), "Invalid size"},
        {"1e400", "Invalid size"},
        {"1.5x", "Invalid size"},
        {true, "Invalid size"},
        {json::array(), "Invalid size"},
    };
    for (const Case& c : cases) {
        const json object{{"size", c.member}};
        std::string outcome;
        // Value and refusal end up in one string for the comparison. An exception of another type
        // is not caught here and fails the test.
        try {
            outcome = std::to_string(motion_number(object, "size", 0.0, false));
        } catch (const std::invalid_argument& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.member.dump();
    }
    // With true as the last argument an absent member gives the fallback, 4.0. With false it is
    // refused, and the 0.0 passed in is not used.
    EXPECT_EQ(motion_number(json::object(), "size", 4.0, true), 4.0);
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { motion_number(json::object(), "size", 0.0, false); }),
              "Missing size");
}

TEST(RequestValues, FloatAndIntegerRanges) {
    // The lowest int is written as a subtraction because 2147483648 does not fit an int before the
    // minus is applied.
    EXPECT_EQ(motion_integer(-2147483648.0), -2147483647 - 1);
    EXPECT_EQ(motion_integer(2147483647.0), 2147483647);
    // One fraction and the first whole number beyond either end. A double holds all three exactly,
    // so rounding cannot bring them back into range.
    for (const double refused : {2.5, 2147483648.0, -2147483649.0}) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { motion_integer(refused); }),
                  "Expected an integer machine control value")
            << refused;
    }
    // A float holds -1.5 exactly, so plain equality works. The largest float is about 3.4e38,
    // which puts 1e39 out of range though it is an ordinary double.
    EXPECT_EQ(motion_float(-1.5), -1.5f);
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { motion_float(1e39); }), "Motion value exceeds float range");
}

}  // namespace
