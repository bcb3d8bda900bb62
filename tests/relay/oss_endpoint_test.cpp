#include "relay/oss_endpoint.hpp"

#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

using namespace palvorin::driver;
using palvorin::test::thrown_message;

TEST(OssEndpoint, AcceptedUrls) {
    struct Case {
        std::string url;
        bool require_https;
        Endpoint expected;
    };
    const std::vector<Case> cases{
        {"http://localhost:8080/up", false, {"localhost", "/up", 8080, false}},
        {"http://127.0.0.1/", false, {"127.0.0.1", "/", 80, false}},
        {"http://[::1]:9000/x?y=1", false, {"::1", "/x?y=1", 9000, false}},
        {"HTTPS://Files.Example.COM", true, {"files.example.com", "/", 443, true}},
        {"https://cdn.example.com?sig=abc", true, {"cdn.example.com", "/?sig=abc", 443, true}},
        {"https://cdn.example.com:8443/a/b?q=1&r=2", true, {"cdn.example.com", "/a/b?q=1&r=2", 8443, true}},
    };
    for (const Case& c : cases) {
        const Endpoint got = parse_endpoint(c.url, c.require_https);
        EXPECT_EQ(got.host, c.expected.host) << c.url;
        EXPECT_EQ(got.target, c.expected.target) << c.url;
        EXPECT_EQ(got.port, c.expected.port) << c.url;
        EXPECT_EQ(got.tls, c.expected.tls) << c.url;
    }
}

TEST(OssEndpoint, RefusedUrls) {
    struct Case {
        std::string url;
        bool require_https;
        std::string message;
    };
    const std::vector<Case> cases{
        {"", false, "OSS URL is malformed"},
        {"https://a.example/ b", false, "OSS URL is malformed"},
        {"https://a.example/#frag", false, "OSS URL is malformed"},
        {"https://a.example/\\x", false, "OSS URL is malformed"},
        {"https://a.example/" + std::string(kMaxOssUrlBytes, 'a'), false, "OSS URL is malformed"},
        {"ftp://a.example/", false, "OSS URLs require HTTPS (HTTP upload allowed only on loopback)"},
        {"http:/127.0.0.1/", false, "OSS URLs require HTTPS (HTTP upload allowed only on loopback)"},
        {"http://127.0.0.1/", true, "OSS URLs require HTTPS (HTTP upload allowed only on loopback)"},
        {"https:///path", false, "OSS URL authority is invalid"},
        {"https://user:pw@a.example/", false, "OSS URL authority is invalid"},
        {"https://[::1", false, "OSS URL IPv6 host is malformed"},
        {"https://[::1]x", false, "OSS URL authority is invalid"},
        {"https://[::1]:", false, "OSS URL port is empty"},
        {"https://[fe80::1]/", false, "OSS URL IPv6 host is unsupported"},
        {"https://a.example:/", false, "OSS URL port is empty"},
        {"https://a_b.example/", false, "OSS URL host is malformed"},
        {"https://:443/", false, "OSS URL host is malformed"},
        {"https://a.example:123456/", false, "OSS URL port is malformed"},
        {"https://a.example:8o/", false, "OSS URL port is malformed"},
        {"https://a.example:0/", false, "OSS URL port is out of range"},
        {"https://a.example:65536/", false, "OSS URL port is out of range"},
        {"http://192.168.1.10:8080/up", false, "Unencrypted OSS uploads are restricted to loopback"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { parse_endpoint(c.url, c.require_https); }), c.message)
            << c.url.substr(0, 80);
    }
}
