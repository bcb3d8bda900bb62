/*
 * Builds an upload function around libcurl that sends one file per call and returns the download
 * URL from the JSON answer. production_adapter checks the endpoint once and keeps the URL with its
 * TLS flag; each later call goes through upload, which sets up a fresh easy handle, form and
 * header list and then blocks in curl_easy_perform. While that runs, collect_answer and
 * check_cancel work on one Transfer on the stack of upload. The result of the global libcurl setup
 * is shared between calls.
 */
#include "relay/oss_upload_adapter.hpp"

#include "relay/oss_endpoint.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace palvorin::driver {
namespace {

// The setup runs once per process even when several threads upload at the same time. A failed
// setup is remembered and not tried again, so later uploads fail as well.
bool curl_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    return ready;
}

struct Transfer {
    std::string answer;
    bool too_large = false;
    const std::function<bool()>* cancelled = nullptr;
};

// libcurl may deliver the answer in several pieces. Returning fewer bytes than were offered makes
// it abort the transfer, which is how both the size limit and a failed append stop it. Exceptions
// are caught because they must not unwind through C code.
extern "C" size_t collect_answer(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Guards the product below against wrapping; testing count first avoids a division by zero.
    if (count != 0 && size > static_cast<size_t>(-1) / count) return 0;
    const size_t bytes = size * count;
    // The stored answer never grows past the limit, so this subtraction cannot wrap. With 65000
    // bytes stored, a piece of 536 still fits and one of 537 is refused.
    if (bytes > kMaxOssUploadAnswerBytes - transfer->answer.size()) {
        transfer->too_large = true;
        return 0;
    }
    try {
        transfer->answer.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

// A nonzero return makes libcurl abort the transfer. A predicate that throws counts as a request
// to stop, since the exception cannot pass through libcurl.
extern "C" int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        return (*transfer->cancelled)() ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string upload(const std::string& url, bool tls, const GcodeArtifactFile& file, const std::string& token,
                   const std::function<bool()>& cancelled) {
    if (!curl_ready()) throw ArtifactError("OSS upload transport cannot be initialized");
    if (cancelled()) throw std::runtime_error("cancelled");
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw ArtifactError("OSS upload transport cannot be created");
    CURL* handle = easy.get();

    // Declared after easy and therefore destroyed before it, as is the header list.
    std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(handle));
    curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
    if (part == nullptr || curl_mime_name(part, "file") != CURLE_OK ||
        curl_mime_filedata(part, file.path.c_str()) != CURLE_OK ||
        curl_mime_filename(part, file.path.filename().c_str()) != CURLE_OK ||
        curl_mime_type(part, "application/octet-stream") != CURLE_OK) {
        throw ArtifactError("OSS upload request cannot be built");
    }

    // The token goes in this header only, never into the URL or a log.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // "Expect:" without a value removes the header libcurl may add by itself, so the body is sent
    // without waiting for a "100 Continue" answer.
    for (const std::string& line : {std::string("Accept: application/json"), std::string("Expect:"),
                                    "Authorization: Bearer " + token}) {
        // Appending to a non-empty list returns the same head, so the old pointer has to be
        // released before reset, or reset would free the list it is about to hold. On null the old
        // list is untouched and still owned by headers.
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) throw ArtifactError("OSS upload request cannot be built");
        (void)headers.release();
        headers.reset(longer);
    }

    Transfer transfer;
    transfer.cancelled = &cancelled;
    const char* protocols = tls ? "https" : "http";
    // The chain stops at the first option that fails. NOPROGRESS must be 0, or check_cancel would
    // never be called. There is no limit on the total time, only on connecting and on stalling, so
    // a large file may take as long as it keeps moving.
    bool configured = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 0L) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kOssConnectTimeoutSeconds) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kOssLowSpeedSeconds) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get()) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_answer) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_cancel) == CURLE_OK &&
                      curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
    if (!configured) throw ArtifactError("OSS upload transport cannot be configured");

    const CURLcode result = curl_easy_perform(handle);
    // A cancelled upload is not an upload error: the publisher names it.
    if (cancelled()) throw std::runtime_error("cancelled");
    // Tested before result, because the aborted write also makes curl_easy_perform fail and its
    // general error text would hide the real cause.
    if (transfer.too_large) throw ArtifactError("OSS upload answer exceeds limit");
    if (result != CURLE_OK) throw ArtifactError(std::string("OSS upload failed: ") + curl_easy_strerror(result));
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        throw ArtifactError("OSS upload answer has no status");
    }
    // Redirects are not followed, so a 302 ends here as a rejection too.
    if (status < 200 || status > 299) {
        throw ArtifactError("OSS upload rejected (HTTP " + std::to_string(status) + ")");
    }
    // With exceptions switched off, malformed JSON gives a discarded value, which is not an object
    // and fails the next test.
    const nlohmann::json answer = nlohmann::json::parse(transfer.answer, nullptr, false);
    if (!answer.is_object() || !answer.contains("url") || !answer["url"].is_string()) {
        throw ArtifactError("OSS upload answer has no download URL");
    }
    return answer["url"].get<std::string>();
}

}  // namespace

GcodeUploadAdapter production_adapter(const std::string& uploadUrl) {
    const Endpoint endpoint = parse_endpoint(uploadUrl, false);
    // The URL is copied into the lambda, so the adapter does not depend on the lifetime of the
    // argument.
    return [url = uploadUrl, tls = endpoint.tls](const GcodeArtifactFile& file, const std::string& token,
                                                 const std::function<bool()>& cancelled) {
        return upload(url, tls, file, token, cancelled);
    };
}

}  // namespace palvorin::driver
