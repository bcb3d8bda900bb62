#include "https/macos_http_request.hpp"

#include "https/shared_trust_store.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace palvorin::driver {

namespace {

constexpr std::uint64_t kTimeoutBlockBytes = 65536;
constexpr std::uint64_t kTimeoutFloorBlocks = 120;
constexpr std::uint64_t kTimeoutBlockCap = 1740;
constexpr std::int64_t kTimeoutBlockExtraSeconds = 120;

// A throwing predicate counts as a cancel: nothing is sent on its behalf.
bool cancel_requested(const HttpCancelPredicate& cancel) {
    try {
        return cancel && cancel();
    } catch (...) {
        return true;
    }
}

bool global_init_succeeded() {
    static const bool succeeded = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    return succeeded;
}

// The state one transfer's callbacks work on.
struct Transfer {
    ToolpathHttpResponse response;
    std::uint64_t limit = 0;
    const HttpCancelPredicate* cancel = nullptr;
    bool limit_exceeded = false;

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return 0;
        const std::size_t incoming = size * count;
        const std::uint64_t collected = transfer->response.body.size();
        if (transfer->limit - collected < incoming) {
            transfer->limit_exceeded = true;
            return 0;
        }
        try {
            transfer->response.body.append(data, incoming);
        } catch (const std::bad_alloc&) {
            return 0;
        } catch (const std::length_error&) {
            return 0;
        }
        return incoming;
    }

    // Room for a body of the declared size, at most the limit, made once: a
    // body grown by appending leaves its growth steps resident in the
    // requesting thread's heap long after the response is gone. Without the
    // room the body grows as it comes.
    void reserve(std::uint64_t declared) {
        const std::uint64_t bytes = std::min(declared, limit);
        if (bytes == 0 || bytes > response.body.max_size()) return;
        try {
            response.body.reserve(static_cast<std::size_t>(bytes));
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }

    static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        const auto* transfer = static_cast<const Transfer*>(user);
        return cancel_requested(*transfer->cancel) ? 1 : 0;
    }
};

struct EasyHandle {
    CURL* handle = curl_easy_init();
    ~EasyHandle() {
        if (handle) curl_easy_cleanup(handle);
    }
};

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void append(const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) throw std::bad_alloc();
        list = grown;
    }
};

// libcurl is told not to use signals, which also stops it from shielding the
// process from SIGPIPE. A peer that resets the connection while we write
// would then end the process, so SIGPIPE is blocked on this thread for the
// transfer, and one raised by it is taken off the pending set afterwards.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        was_pending_ = pending();
    }
    ~SigpipeBlock() {
        if (!was_pending_ && pending()) {
            const timespec no_wait{};
            while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    bool pending() const {
        sigset_t set;
        sigemptyset(&set);
        return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
    }
    sigset_t pipe_{};
    sigset_t previous_{};
    bool was_pending_ = false;
};

bool has_content_type(const std::vector<std::string>& headers) {
    constexpr std::string_view name = "content-type:";
    return std::any_of(headers.begin(), headers.end(), [&](const std::string& line) {
        if (line.size() < name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = line[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != name[i]) return false;
        }
        return true;
    });
}

template <class Value>
void set_option(CURL* handle, CURLoption option, Value value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        throw std::runtime_error("Cannot configure HTTP transport");
}

}  // namespace

std::int64_t derived_http_timeout_seconds(std::uint64_t body_bytes) {
    if (body_bytes == 0) return kHttpBodylessTimeoutSeconds;
    const std::uint64_t blocks = body_bytes / kTimeoutBlockBytes + (body_bytes % kTimeoutBlockBytes != 0 ? 1 : 0);
    if (blocks < kTimeoutFloorBlocks) return kHttpUploadFloorSeconds;
    return static_cast<std::int64_t>(std::min(blocks, kTimeoutBlockCap)) + kTimeoutBlockExtraSeconds;
}

ToolpathHttpResponse macos_http_request(const std::string& url, const ToolpathHttpRequest& request,
                                        const std::vector<std::string>& headers,
                                        const HttpCancelPredicate& cancel, const std::string& ca_file,
                                        std::int64_t timeout_seconds) {
    if (!global_init_succeeded()) throw std::runtime_error("Cannot initialize HTTP transport");
    if (cancel_requested(cancel)) throw std::runtime_error("HTTP request cancelled");

    EasyHandle easy;
    if (!easy.handle) throw std::runtime_error("Cannot create HTTP transport");
    CURL* const handle = easy.handle;

    // Header lines and the URL reach libcurl as C strings: a NUL byte would
    // cut them short without a trace, so it is refused like a line break.
    const bool send_body = !request.body.empty() || request.method == "POST";
    HeaderList list;
    for (const std::string& line : headers) {
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw std::invalid_argument("Invalid HTTP header");
        list.append(line);
    }
    // libcurl would add "Content-Type: application/x-www-form-urlencoded" to
    // any body sent without a type of its own; an empty value removes it.
    if (send_body && !has_content_type(headers)) list.append("Content-Type:");
    if (url.find('\0') != std::string::npos) throw std::runtime_error("Cannot configure HTTP transport");

    const std::int64_t total_seconds =
        timeout_seconds != 0 ? timeout_seconds : derived_http_timeout_seconds(request.body.size());
    Transfer transfer;
    transfer.limit = request.maxResponseBytes;
    transfer.cancel = &cancel;
    transfer.reserve(request.declaredResponseBytes);

    set_option(handle, CURLOPT_URL, url.c_str());
    set_option(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set_option(handle, CURLOPT_MAXREDIRS, 0L);
    set_option(handle, CURLOPT_PROXY, "");
    set_option(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set_option(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trusted authorities come from a store loaded once and shared, not
    // from the bundle decoded again for every request.
    TrustStoreLease trust;
    if (use_shared_trust_store(handle, ca_file, trust) != CURLE_OK)
        throw std::runtime_error("Cannot configure HTTP transport");
    set_option(handle, CURLOPT_NOSIGNAL, 1L);
    set_option(handle, CURLOPT_VERBOSE, 0L);
    set_option(handle, CURLOPT_CONNECTTIMEOUT, kHttpConnectTimeoutSeconds);
    set_option(handle, CURLOPT_TIMEOUT, static_cast<long>(total_seconds));
    set_option(handle, CURLOPT_LOW_SPEED_LIMIT, kHttpLowSpeedBytesPerSecond);
    set_option(handle, CURLOPT_LOW_SPEED_TIME, kHttpLowSpeedSeconds);
    set_option(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (send_body) {
        set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set_option(handle, CURLOPT_POSTFIELDS, request.body.data());
    }
    set_option(handle, CURLOPT_HTTPHEADER, list.list);
    set_option(handle, CURLOPT_WRITEFUNCTION, &Transfer::write);
    set_option(handle, CURLOPT_WRITEDATA, &transfer);
    set_option(handle, CURLOPT_NOPROGRESS, 0L);
    set_option(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
    set_option(handle, CURLOPT_XFERINFODATA, &transfer);

    CURLcode result = CURLE_OK;
    {
        const SigpipeBlock sigpipe_block;
        result = curl_easy_perform(handle);
    }

    if (cancel_requested(cancel)) throw std::runtime_error("HTTP request cancelled");
    if (transfer.limit_exceeded) throw std::runtime_error("HTTP response exceeds size limit");
    if (result != CURLE_OK) throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(result));
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        throw std::runtime_error("Cannot read HTTP response status");
    transfer.response.status = static_cast<std::int32_t>(status);
    return std::move(transfer.response);
}

}  // namespace palvorin::driver
