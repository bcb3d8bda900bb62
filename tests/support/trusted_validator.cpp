#include "support/trusted_validator.hpp"

#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace palvorin::test {
namespace {

// Set up once per process, since the namespace stays with the thread.
const TestCertificates& trusted_certificates() {
    static const TempDir folder("palvorin-service-ca");
    static const TestCertificates certificates = [] {
        TestCertificates made = make_test_certificates(folder.path());
        trust_in_default_bundle(made.ca_file, folder.path());
        return made;
    }();
    return certificates;
}

}  // namespace

std::unique_ptr<TrustedValidator> TrustedValidator::start(const TempDir& dir, const StubRoute& route) {
    try {
        auto trusted = std::make_unique<TrustedValidator>();
        trusted->stub = std::make_unique<HttpsStub>(dir / "stub", std::vector<StubRoute>{route}, StubMode::Tls,
                                                    trusted_certificates().loopback);
        return trusted;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the test authority must be trusted in a private mount namespace: " << error.what();
    }
    return nullptr;
}

}  // namespace palvorin::test
