/*
 * Checks how the answer of the remote authentication service is judged and how a token is turned
 * into an identity text. Small helpers build tokens and deeply nested JSON from readable pieces,
 * so that a table row differs from a valid input in just the point it tests. The outcomes differ
 * in form: a response gives true or false, a token without a usable identity gives an empty
 * string, and the part decoder throws std::invalid_argument.
 */
#include "https/auth_identity.hpp"
#include "https/remote_auth_service.hpp"

#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace palvorin::driver;
using palvorin::test::thrown_message;

namespace {

// Encodes without padding, six bits at a time. For "a" (97) the top six bits give 24, "Y"; the two
// bits left over, 01, are filled with zeros to 010000, which is 16, "Q", so the result is "YQ".
std::string base64url(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        // The cast matters for bytes from 0x80 up: where char is signed they would be extended
        // with one bits and spoil the bits already waiting in the buffer.
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 63u]);
        }
        // Keeps only the bits not yet written, at most four here, so the buffer cannot grow
        // however long the input is.
        buffer &= (1u << bits) - 1u;
    }
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63u]);
    return out;
}

const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// The signature is inserted as given, already encoded, so that a case can pass a malformed one.
// The default decodes to "sig"; no key is involved, and only its encoding matters to these tests.
std::string jwt(const std::string& header, const std::string& payload, const std::string& signature = "c2ln") {
    return base64url(header) + "." + base64url(payload) + "." + signature;
}

// For 2 levels this gives "[[]]". The cases place it inside an object, which adds one level:
// nested(15) makes a depth of 16 and is accepted, nested(16) makes 17 and is refused.
std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(AuthResponse, AcceptsOnlyCode200WithDataTrue) {
    const std::string accept = R"({"code":200,"data":true})";
    // Spaces after a JSON value are valid, so this body is exactly as long as allowed and still
    // accepted; the case with one more space fails on length alone.
    const std::string padded_to_limit = accept + std::string(kMaxAuthResponseBytes - accept.size(), ' ');
    // The code must be the integer 200: a string, 200.0 and 2e2 are refused although the last two
    // have the same value. A repeated key is refused even when both values agree, but the same key
    // inside a nested object is no repeat. Brackets within a string do not count as depth.
    const struct {
        std::uint32_t status;
        std::string body;
        bool accepted;
    } cases[] = {
        {200, accept, true},
        {299, R"({"data":true,"msg":"ok","code":200,"extra":{"code":1,"data":false}})", true},
        {200, R"({"code":200,"data":true,"s":"[[[[[[[[[[[[[[[[[[{{{{ \" ]]"})", true},
        {200, R"({"code":200,"data":true,"x":)" + nested(15) + "}", true},
        {200, padded_to_limit, true},
        {200, R"({"code":200,"data":false})", false},
        {199, accept, false},
        {204, "", false},
        {301, accept, false},
        {200, R"({"code":"200","data":true})", false},
        {200, R"({"code":200.0,"data":true})", false},
        {200, R"({"code":2e2,"data":true})", false},
        {200, R"({"code":-200,"data":true})", false},
        {200, R"({"code":200,"data":"true"})", false},
        {200, R"({"code":200,"data":null})", false},
        {200, R"({"code":200})", false},
        {200, R"({"code":200,"code":200,"data":true})", false},
        {200, R"({"code":200,"data":true,"data":true})", false},
        {200, R"({"code":200,"data":true,"x":)" + nested(16) + "}", false},
        {200, padded_to_limit + " ", false},
        {200, "]" + accept, false},
        {200, R"([{"code":200,"data":true}])", false},
        {200, "not json", false},
        {200, R"({"code":200,"data":true)", false},
    };
    // The text is cut to 80 bytes because some bodies are padded up to the size limit.
    for (const auto& c : cases)
        EXPECT_EQ(accepts_auth_response(c.status, c.body), c.accepted) << c.status << " " << c.body.substr(0, 80);
}

TEST(AuthIdentity, NamesTheAccountOfAWellFormedToken) {
    const std::string sub = R"({"sub":"user-1"})";
    std::string many_audiences = R"({"sub":"u","aud":[)";
    // Makes a0 to a64, all different. Repeated audiences are merged into one, so 65 equal names
    // would not test the limit on their number.
    for (int i = 0; i < 65; ++i) many_audiences += (i ? ",\"a" : "\"a") + std::to_string(i) + "\"";
    many_audiences += "]}";
    // The identity is a JSON array of issuer, subject and audiences, with null for an absent
    // issuer or audience. A single audience string becomes a list of one, and lists are sorted
    // without repeats, so their order in the token does not change the identity.
    const struct {
        std::string what;
        std::string token;
        std::string identity;
    } cases[] = {
        {"subject only", jwt(kHs256, sub), R"([null,"user-1",null])"},
        {"issuer and one audience", jwt(kHs256, R"({"iss":"https://id.example","sub":"u","aud":"app"})"),
         R"(["https://id.example","u",["app"]])"},
        {"audiences sorted and distinct", jwt(kHs256, R"({"sub":"u","aud":["b","a","b"]})"), R"([null,"u",["a","b"]])"},
        {"Bearer prefix", "Bearer " + jwt(R"({"alg":"ES256"})", sub), R"([null,"user-1",null])"},
        {"bearer prefix", "bearer " + jwt(R"({"alg":"EdDSA"})", sub), R"([null,"user-1",null])"},
        {"non-ASCII subject", jwt(kHs256, "{\"sub\":\"J\\u00fcrgen\"}"), "[null,\"J\xc3\xbcrgen\",null]"},
        {"same key in sibling objects", jwt(kHs256, R"({"sub":"u","x":{"k":1},"y":{"k":2}})"), R"([null,"u",null])"},
        {"opaque token", "opaque-token-value", ""},
        {"algorithm none", jwt(R"({"alg":"none"})", sub), ""},
        {"algorithm missing", jwt(R"({"typ":"JWT"})", sub), ""},
        {"crit header", jwt(R"({"alg":"HS256","crit":["exp"]})", sub), ""},
        {"b64 header", jwt(R"({"alg":"HS256","b64":false})", sub), ""},
        {"two parts", base64url(kHs256) + "." + base64url(sub), ""},
        {"four parts", jwt(kHs256, sub) + ".eA", ""},
        {"no subject", jwt(kHs256, R"({"iss":"x"})"), ""},
        {"numeric subject", jwt(kHs256, R"({"sub":7})"), ""},
        {"empty subject", jwt(kHs256, R"({"sub":""})"), ""},
        {"subject of 2049 bytes", jwt(kHs256, R"({"sub":")" + std::string(2049, 's') + "\"}"), ""},
        {"subject with a control byte", jwt(kHs256, R"({"sub":"a\u0001"})"), ""},
        {"subject with DEL", jwt(kHs256, R"({"sub":"a\u007f"})"), ""},
        {"issuer null", jwt(kHs256, R"({"sub":"u","iss":null})"), ""},
        {"empty audience list", jwt(kHs256, R"({"sub":"u","aud":[]})"), ""},
        {"65 audiences", jwt(kHs256, many_audiences), ""},
        {"numeric audience", jwt(kHs256, R"({"sub":"u","aud":["a",1]})"), ""},
        {"repeated key", jwt(kHs256, R"({"sub":"a","sub":"b"})"), ""},
        {"repeated nested key", jwt(kHs256, R"({"sub":"a","x":{"k":1,"k":2}})"), ""},
        {"repeated header key", jwt(R"({"alg":"none","alg":"HS256"})", sub), ""},
        {"payload not an object", jwt(kHs256, R"(["sub"])"), ""},
        {"deep header", jwt(R"({"alg":"HS256","x":)" + nested(16) + "}", sub), ""},
        {"bad signature byte", jwt(kHs256, sub, "c2ln+"), ""},
        {"noncanonical signature", jwt(kHs256, sub, "YR"), ""},
        {"padded signature", jwt(kHs256, sub, "YQ=="), ""},
        {"empty signature", jwt(kHs256, sub, ""), ""},
        {"invalid UTF-8 subject", jwt(kHs256, "{\"sub\":\"a\xff\"}"), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_auth_identity(c.token), c.identity) << c.what;
}

TEST(AuthIdentity, DecodesCanonicalBase64urlOnly) {
    // Unused low bits of the last character must be zero: "YQ" leaves 0000 and gives "a", while
    // "YR" leaves 0001 and is refused, so two spellings cannot stand for the same bytes. Five
    // characters cannot be valid, as the fifth carries only six bits.
    const struct {
        std::string part;
        std::string result;  // the bytes, or the refusal
    } cases[] = {
        {"YQ", "a"},
        {"YWI", "ab"},
        {"YWJj", "abc"},
        {"-_-_", "\xfb\xff\xbf"},
        {"", "Invalid JWT encoding"},
        {"YWJjZ", "Invalid JWT encoding"},
        {"YQ==", "Invalid JWT encoding"},
        {"YW+j", "Invalid JWT encoding"},
        {"YR", "Noncanonical JWT encoding"},
        {"YWJ", "Noncanonical JWT encoding"},
    };
    for (const auto& c : cases) {
        std::string result;
        const std::string message = thrown_message<std::invalid_argument>([&] { result = decode_jwt_part(c.part); });
        // thrown_message returns "<no exception>" when the call went through; only then is the
        // decoded text compared, otherwise the refusal is.
        EXPECT_EQ(message == "<no exception>" ? result : message, c.result) << c.part;
    }
}

}  // namespace
