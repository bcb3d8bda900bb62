#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

// OpenSSL's certificate store (X509_STORE).
struct x509_store_st;

namespace palvorin::driver {

// Keeps one shared certificate store alive for the transfer that uses it.
class TrustStoreLease {
public:
    TrustStoreLease() = default;
    explicit TrustStoreLease(x509_store_st* store) : store_(store) {}
    ~TrustStoreLease();
    TrustStoreLease(TrustStoreLease&& other) noexcept : store_(other.store_) { other.store_ = nullptr; }
    TrustStoreLease& operator=(TrustStoreLease&& other) noexcept;
    TrustStoreLease(const TrustStoreLease&) = delete;
    TrustStoreLease& operator=(const TrustStoreLease&) = delete;

    // Null when the bundle could not be loaded.
    x509_store_st* store() const { return store_; }

private:
    x509_store_st* store_ = nullptr;
};

// Makes the transfer on `handle` verify its peer against the authorities of
// `ca_file` (empty: libcurl's default bundle) and, as libcurl itself does,
// those found by name in libcurl's default certificate folder. The bundle is
// decoded once and the store shared by every transfer that trusts the same
// file, at once and one after another; each transfer reads the file and
// compares it with what the store was decoded from, and a changed file is
// decoded again. Peer and host verification stay as the handle has them.
//
// Sets the handle's CA options and its SSL context callback; the returned
// lease must outlive the transfer. A bundle that cannot be read or holds no
// certificate fails the transfer as libcurl would fail it
// (CURLE_SSL_CACERT_BADFILE), and is tried again by the next transfer.
// Returns the code of the first option libcurl refused, CURLE_OK otherwise.
CURLcode use_shared_trust_store(CURL* handle, const std::string& ca_file, TrustStoreLease& lease);

// Bundles read and decoded so far in this process (for tests and benchmarks).
std::uint64_t trust_store_loads();

}  // namespace palvorin::driver
