#pragma once

// A token validation endpoint the driver trusts: a local HTTPS stub whose
// certificate comes from a test authority added to libcurl's default store.

#include "support/https_stub.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace palvorin::test {

// The test authority, trusted by libcurl's default store in the test
// thread's own mount namespace (the driver inherits it); set up once per
// process, since the namespace stays with the thread.
inline const TestCertificates& trusted_certificates() {
    static const TempDir folder("palvorin-service-ca");
    static const TestCertificates certificates = [] {
        TestCertificates made = make_test_certificates(folder.path());
        trust_in_default_bundle(made.ca_file, folder.path());
        return made;
    }();
    return certificates;
}

// A validation endpoint on loopback with a certificate of the trusted authority.
struct TrustedStub {
    std::string url() const { return stub->origin() + "/validate"; }

    // The stub, or a failure naming why the authority cannot be trusted.
    static std::unique_ptr<TrustedStub> start(const TempDir& dir, const StubRoute& route) {
        try {
            auto trusted = std::make_unique<TrustedStub>();
            trusted->stub = std::make_unique<HttpsStub>(dir / "stub", std::vector<StubRoute>{route}, StubMode::Tls,
                                                        trusted_certificates().loopback);
            return trusted;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the test authority must be trusted in a private mount namespace: " << error.what();
        }
        return nullptr;
    }

    std::unique_ptr<HttpsStub> stub;
};

}  // namespace palvorin::test
