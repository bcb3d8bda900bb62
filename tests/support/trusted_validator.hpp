#pragma once

// The account-token validation endpoint of the whole-service tests: an HTTPS
// stub on loopback whose certificate comes from a throwaway authority that
// libcurl's default store trusts in the test thread's own mount namespace
// (the driver started from that thread inherits it).

#include "support/https_stub.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace palvorin::test {

// The validator's answer that accepts a token.
inline constexpr const char* kAcceptingValidation = R"({"code":200,"data":true})";

// The test authority, trusted in the calling thread's mount namespace; made
// and installed once per process (the namespace stays with the thread).
const TestCertificates& trusted_test_authority();

// A certificate for `host` issued by the trusted authority, written to `folder`.
TestIdentity issue_trusted_identity(const std::filesystem::path& folder, const std::string& host);

struct TrustedValidator {
    // The validation URL to hand the driver (DRIVER_AUTH_URL).
    std::string url() const { return stub->origin() + "/validate"; }

    // A stub serving `route` (path "/validate" for url()) with `identity`, by
    // default the loopback certificate of the trusted authority. Null, after a
    // test failure naming why, when the authority cannot be trusted.
    static std::unique_ptr<TrustedValidator> start(const std::filesystem::path& folder, const StubRoute& route,
                                                   const std::optional<TestIdentity>& identity = std::nullopt);

    std::unique_ptr<HttpsStub> stub;
};

}  // namespace palvorin::test
