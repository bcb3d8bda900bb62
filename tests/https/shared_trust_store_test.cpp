#include "https/macos_http_request.hpp"
#include "https/shared_trust_store.hpp"

#include "support/https_stub.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "support/thrown_message.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;

namespace {

const HttpCancelPredicate kNeverCancel = [] { return false; };

ToolpathHttpRequest get_request() {
    ToolpathHttpRequest request;
    request.method = "GET";
    request.maxResponseBytes = 1024;
    return request;
}

// The body, or the failure text.
std::string fetch(const std::string& url, const std::string& ca_file) {
    try {
        return macos_http_request(url, get_request(), {}, kNeverCancel, ca_file, 0).body;
    } catch (const std::exception& error) {
        return error.what();
    }
}

std::string failed(CURLcode code) { return std::string("HTTP request failed: ") + curl_easy_strerror(code); }

TestCertificates certificates_in(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return make_test_certificates(folder);
}

class SharedTrustStoreTest : public ::testing::Test {
protected:
    TempDir dir{"shared-trust"};
    TestCertificates trusted = certificates_in(dir / "trusted");
    TestCertificates other = certificates_in(dir / "other");
    HttpsStub stub{dir / "stub", {StubRoute("/ok", 200, "fine"), StubRoute("/alive", 200, "again").keeping_alive()},
                   StubMode::Tls, trusted.loopback};
    std::filesystem::path bundle = dir / "bundle.pem";
};

// Requests verify against the bundle as the file is now: an authority that
// did not issue the peer's certificate is refused, and rewriting the same
// file is seen by the next request.
TEST_F(SharedTrustStoreTest, VerifiesAgainstTheBundleAsTheFileIsNow) {
    const std::string url = stub.origin() + "/ok";
    const std::string right = read_file(trusted.ca_file);
    const std::string wrong = read_file(other.ca_file);
    const struct {
        const std::string* content;
        std::string outcome;
    } steps[] = {
        {&wrong, failed(CURLE_PEER_FAILED_VERIFICATION)},
        {&right, "fine"},
        {&wrong, failed(CURLE_PEER_FAILED_VERIFICATION)},
        {&right, "fine"},
    };
    for (const auto& step : steps) {
        write_file(bundle, *step.content);
        EXPECT_EQ(fetch(url, bundle.string()), step.outcome);
        EXPECT_EQ(fetch(url, bundle.string()), step.outcome) << "the second request after the change";
    }
}

// A bundle is decoded once for any number of requests, also when they start
// together; a missing one fails each request as libcurl would, until it is
// there.
TEST_F(SharedTrustStoreTest, DecodesABundleOnceForRequestsTogetherAndInTurn) {
    const std::string url = stub.origin() + "/ok";
    EXPECT_EQ(fetch(url, bundle.string()), failed(CURLE_SSL_CACERT_BADFILE));
    EXPECT_EQ(fetch(url, bundle.string()), failed(CURLE_SSL_CACERT_BADFILE));

    write_file(bundle, read_file(trusted.ca_file));
    const std::uint64_t loads = trust_store_loads();
    constexpr int kTogether = 16;
    std::atomic<int> ready{0};
    std::vector<std::string> outcomes(kTogether);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTogether; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kTogether) std::this_thread::yield();
            outcomes[static_cast<std::size_t>(i)] = fetch(url, bundle.string());
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "fine");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fetch(url, bundle.string()), "fine");
    EXPECT_EQ(trust_store_loads(), loads + 1);
}

// Every request has a connection of its own, even when the server would
// keep one open (which a handle used twice does take up again).
TEST_F(SharedTrustStoreTest, EveryRequestHasAConnectionOfItsOwn) {
    write_file(bundle, read_file(trusted.ca_file));
    const std::string url = stub.origin() + "/alive";
    EXPECT_EQ(fetch(url, bundle.string()), "again");
    EXPECT_EQ(fetch(url, bundle.string()), "again");

    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) {
        return size * count;
    });
    EXPECT_EQ(curl_easy_perform(handle), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(handle), CURLE_OK);
    curl_easy_cleanup(handle);

    ASSERT_TRUE(stub.wait_for_requests(4));
    const auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[0].connection, seen[1].connection) << "the driver's requests share no connection";
    EXPECT_EQ(seen[2].connection, seen[3].connection) << "the stub keeps the connection for a client that asks";
}

}  // namespace
