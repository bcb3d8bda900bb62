#include "https/shared_trust_store.hpp"

#include "base/regular_file.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palvorin::driver {
namespace {

// Bundles kept loaded at once (the system's, a configured private authority,
// and a few more); the one used longest ago gives way.
constexpr std::size_t kMaxCachedBundles = 8;
// A larger file is no certificate bundle: it is refused as unreadable.
constexpr std::uint64_t kMaxBundleBytes = std::uint64_t{64} << 20;

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePointer = std::unique_ptr<X509_STORE, StoreFree>;

std::atomic<std::uint64_t> g_loads{0};

// The whole file; false when it cannot be read or is no regular file of a
// bundle's size.
bool read_bundle(const std::string& path, std::string& bytes) {
    try {
        const RegularFile file(path);
        bytes = file.read_all(kMaxBundleBytes);
        return true;
    } catch (const FileReadError&) {
        return false;
    }
}

// A store of the bundle's certificates and revocation lists, with the
// folder as a lookup by name and the chain-building flags libcurl gives its
// own stores; null when the bundle holds neither or cannot be decoded.
StorePointer decode_store(const std::string& bytes, const std::string& folder) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    StorePointer store(X509_STORE_new());
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (!store || bio == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (items == nullptr) return nullptr;
    int added = 0;
    bool failed = false;
    for (int i = 0; i < sk_X509_INFO_num(items) && !failed; ++i) {
        const X509_INFO* item = sk_X509_INFO_value(items, i);
        if (item->x509 != nullptr) {
            failed = X509_STORE_add_cert(store.get(), item->x509) != 1;
            ++added;
        }
        if (item->crl != nullptr && !failed) {
            failed = X509_STORE_add_crl(store.get(), item->crl) != 1;
            ++added;
        }
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    if (failed || added == 0) return nullptr;
    if (!folder.empty() && X509_STORE_load_path(store.get(), folder.c_str()) != 1) return nullptr;
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// Loaded stores by bundle and folder. A lookup reads the bundle (a few
// hundred KiB from the page cache) and compares it with the bytes its store
// was decoded from: a changed file, however it changed, is decoded again,
// and an unchanged one never is. Decoding happens under the lock, so that
// transfers starting together wait for one decoding instead of each doing
// their own.
class StoreCache {
public:
    // The store for the bundle with one reference for the caller, or null.
    X509_STORE* acquire(const std::string& bundle, const std::string& folder) {
        std::string bytes;
        if (!read_bundle(bundle, bytes)) return nullptr;
        std::lock_guard lock(mutex_);
        Entry* entry = find(bundle, folder);
        if (entry == nullptr || entry->bytes != bytes) {
            StorePointer store = decode_store(bytes, folder);
            g_loads.fetch_add(1);
            if (!store) return nullptr;
            if (entry == nullptr) entry = &make_room();
            entry->bundle = bundle;
            entry->folder = folder;
            entry->bytes = std::move(bytes);
            entry->store = std::move(store);
        }
        entry->last_use = ++uses_;
        return X509_STORE_up_ref(entry->store.get()) == 1 ? entry->store.get() : nullptr;
    }

private:
    struct Entry {
        std::string bundle;
        std::string folder;
        // What the store was decoded from.
        std::string bytes;
        StorePointer store;
        std::uint64_t last_use = 0;
    };

    Entry* find(const std::string& bundle, const std::string& folder) {
        for (Entry& entry : entries_) {
            if (entry.bundle == bundle && entry.folder == folder) return &entry;
        }
        return nullptr;
    }

    Entry& make_room() {
        if (entries_.size() < kMaxCachedBundles) return entries_.emplace_back();
        return *std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t uses_ = 0;
};

StoreCache& cache() {
    // Never destroyed: transfers on other threads may still hold stores at
    // exit, and OpenSSL cleans itself up at exit in an order of its own.
    static StoreCache* const instance = new StoreCache;
    return *instance;
}

// libcurl calls this once the SSL context is set up, before the handshake:
// the context's own (empty) store gives way to the shared one.
CURLcode install_store(CURL*, void* ssl_context, void* store) {
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

}  // namespace

TrustStoreLease::~TrustStoreLease() { X509_STORE_free(store_); }

TrustStoreLease& TrustStoreLease::operator=(TrustStoreLease&& other) noexcept {
    if (this != &other) {
        X509_STORE_free(store_);
        store_ = other.store_;
        other.store_ = nullptr;
    }
    return *this;
}

CURLcode use_shared_trust_store(CURL* handle, const std::string& ca_file, TrustStoreLease& lease) {
    // libcurl's own defaults, which it would otherwise load for this transfer.
    char* default_bundle = nullptr;
    char* default_folder = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &default_bundle) != CURLE_OK) default_bundle = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &default_folder) != CURLE_OK) default_folder = nullptr;
    const std::string bundle = !ca_file.empty() ? ca_file : default_bundle != nullptr ? default_bundle : "";
    const std::string folder = default_folder != nullptr ? default_folder : "";

    lease = TrustStoreLease(bundle.empty() ? nullptr : cache().acquire(bundle, folder));
    for (const CURLoption option : {CURLOPT_CAINFO, CURLOPT_CAPATH}) {
        if (const CURLcode refused = curl_easy_setopt(handle, option, static_cast<char*>(nullptr)); refused != CURLE_OK)
            return refused;
    }
    if (const CURLcode refused = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &install_store);
        refused != CURLE_OK)
        return refused;
    return curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(lease.store()));
}

std::uint64_t trust_store_loads() { return g_loads.load(); }

}  // namespace palvorin::driver
