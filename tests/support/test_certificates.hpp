#pragma once

#include <filesystem>

namespace palvorin::test {

// A certificate with its private key (PEM files).
struct TestIdentity {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// A throwaway certificate authority and server certificates, made with the
// `openssl` command in a folder of the test's own.
struct TestCertificates {
    std::filesystem::path ca_file;  // the authority's certificate
    TestIdentity loopback;          // localhost, 127.0.0.1 and ::1, issued by the authority
    TestIdentity other_name;        // "other-name.invalid" only, issued by the authority
    TestIdentity self_signed;       // localhost and 127.0.0.1, signed by itself
};

// Writes the authority and the three server identities into `folder`;
// throws std::runtime_error with openssl's output when a step fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder);

// Makes the calling thread (and the threads it starts afterwards) see
// libcurl's default CA bundle with `ca_file` appended: the thread moves into a
// mount namespace of its own and a copy of the bundle, written into `folder`,
// is bind-mounted over the original there. Nothing outside the thread changes.
// Needs root (CAP_SYS_ADMIN); throws std::runtime_error naming the step and
// the system's reason when it cannot be done.
void trust_in_default_bundle(const std::filesystem::path& ca_file, const std::filesystem::path& folder);

}  // namespace palvorin::test
