/*
 * Sets up a TLS endpoint whose certificate chains to a test authority, and signs further
 * certificates under that authority. The authority is built and installed on first use and kept in
 * function-local statics, so later calls share one set of files. Issuing an identity runs the
 * openssl command twice, first for a key and request, then to sign the request with the
 * authority's key. Starting a validator brings up a stub for one route and turns exceptions into a
 * test failure and a null result.
 */
#include "support/trusted_validator.hpp"

#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace palvorin::test {

namespace {

// Blocks for up to 60 seconds. A result other than exit status 0 throws with the child's output,
// so callers can rely on the files they asked for.
void openssl(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child(argv, folder / "openssl-named.out");
    if (child.wait_for(std::chrono::seconds(60)) != 0) throw std::runtime_error("openssl failed: " + child.output());
}

}  // namespace

const TestCertificates& trusted_test_authority() {
    // Static because the certificate paths point into this folder and later signing reads the
    // authority's files from there.
    static const TempDir folder("palvorin-trusted-authority");
    // If this initialiser throws, the static stays uninitialised and the next call tries again.
    static const TestCertificates certificates = [] {
        TestCertificates made = make_test_certificates(folder.path());
        trust_in_default_bundle(made.ca_file, folder.path());
        return made;
    }();
    return certificates;
}

TestIdentity issue_trusted_identity(const std::filesystem::path& folder, const std::string& host) {
    const TestCertificates& authority = trusted_test_authority();
    std::filesystem::create_directories(folder);
    const TestIdentity identity{folder / (host + ".pem"), folder / (host + ".key")};
    const auto config = folder / (host + ".cnf");
    // One file serves both commands: the request reads [req] and [dn], the signing step reads
    // [named]. The host is inserted unescaped, so it must suit a file name as well as a DNS entry.
    write_file(config, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + host +
                           "\n[named]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                           "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:" + host + "\n");
    const auto request = folder / (host + ".csr");
    openssl(folder, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     identity.key.string(), "-subj", "/CN=" + host, "-config", config.string(), "-out",
                     request.string()});
    // The authority's key lies beside its certificate.
    const auto authority_key = authority.ca_file.parent_path() / "authority.key";
    // The extensions are supplied here because x509 does not carry them over from the request by
    // default; without them the certificate would lack its DNS name.
    openssl(folder, {"x509", "-req", "-in", request.string(), "-CA", authority.ca_file.string(), "-CAkey",
                     authority_key.string(), "-set_serial", "2001", "-days", "2", "-out",
                     identity.certificate.string(), "-extfile", config.string(), "-extensions", "named"});
    return identity;
}

std::unique_ptr<TrustedValidator> TrustedValidator::start(const std::filesystem::path& folder, const StubRoute& route,
                                                          const std::optional<TestIdentity>& identity) {
    try {
        auto trusted = std::make_unique<TrustedValidator>();
        // The authority is only consulted here when no identity is given.
        trusted->stub = std::make_unique<HttpsStub>(folder / "stub", std::vector<StubRoute>{route}, StubMode::Tls,
                                                    identity ? *identity : trusted_test_authority().loopback);
        return trusted;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the test authority must be trusted in a private mount namespace: " << error.what();
    }
    return nullptr;
}

}  // namespace palvorin::test
