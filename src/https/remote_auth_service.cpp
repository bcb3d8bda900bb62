/*
 * Validates account tokens on background threads while the caller submits work and collects
 * results without waiting. submit puts a request into a free slot under a growing sequence number,
 * a worker in run takes the oldest, calls the validator for its origin class with the mutex
 * released, and stores the verdict for poll to hand out. cancel raises a mark in the slot, which
 * workers, poll and the running request compare with the sequence. make_validator builds the HTTPS
 * validators, whose replies accepts_auth_response judges. The constructors start the workers once
 * the slots and validators exist, and the destructor joins them.
 */
#include "https/remote_auth_service.hpp"

#include "base/json_nesting.hpp"
#include "https/auth_identity.hpp"
#include "https/auth_rules.hpp"
#include "https/macos_http_request.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace palvorin::driver {

namespace {

using nlohmann::json;

constexpr int kMaxAuthResponseDepth = 16;
constexpr std::size_t kMinAuthUrlBytes = 9;
constexpr std::size_t kMaxAuthUrlBytes = 2048;
constexpr std::int64_t kAcceptedCode = 200;

// submit moves a slot from kFree to kQueued, a worker to kRunning and then kDone. Queued and done
// slots may be freed by whoever holds the mutex, but a running one only by the worker that took
// it.
enum SlotState : std::uint32_t { kFree = 0, kQueued = 1, kRunning = 2, kDone = 3 };

// A validator that can be told to give up: the remote one stops its request.
using CancellableValidator = std::function<bool(const std::string& token, const HttpCancelPredicate& cancelled)>;

// An empty validator stays empty instead of being wrapped, because a wrapping lambda would be
// callable and hide the gap from the check in Impl. A validator wrapped here runs to its end even
// when cancelled; its result is dropped afterwards.
CancellableValidator ignoring_cancel(RemoteAuthService::Validator validator) {
    if (!validator) return {};
    return [validator = std::move(validator)](const std::string& token, const HttpCancelPredicate&) {
        return validator(token);
    };
}

CancellableValidator make_validator(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    const std::string_view text = url;
    bool plain = text.size() >= kMinAuthUrlBytes && text.size() <= kMaxAuthUrlBytes && text.starts_with(scheme) &&
                 text.find('#') == std::string_view::npos;
    for (const char c : text) plain = plain && c >= 0x21 && c <= 0x7E;
    if (!plain)
        throw std::invalid_argument("Remote authentication requires an HTTPS URL without fragments/control bytes");
    const std::string_view rest = text.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        throw std::invalid_argument("Authentication endpoint must not include credentials");
    if (text.find('\\') != std::string_view::npos || authority.find('?') != std::string_view::npos)
        throw std::invalid_argument("Invalid authentication authority");

    // The lambda owns a copy of the URL, since it outlives the constructor argument.
    return [url](const std::string& token, const HttpCancelPredicate& cancelled) {
        if (!valid_auth_token(token)) return false;
        ToolpathHttpRequest request;
        request.method = "GET";
        request.maxResponseBytes = kMaxAuthResponseBytes;
        // The token goes out exactly as the browser gave it ("Bearer " included).
        const std::vector<std::string> headers = {"Authorization: " + token};
        try {
            const ToolpathHttpResponse response =
                macos_http_request(url, request, headers, cancelled, "", kAuthRequestTimeoutSeconds);
            return response.status >= 0 &&
                   accepts_auth_response(static_cast<std::uint32_t>(response.status), response.body);
        } catch (...) {
            // A transport error, time-out or cancel counts as a refusal, so a token is accepted
            // only on a complete, matching reply.
            return false;
        }
    };
}

std::string built_in_validation_url(std::string_view host) {
    return "https://" + std::string(host) + std::string(kAuthValidatePath);
}

}  // namespace

bool accepts_auth_response(std::uint32_t status, std::string_view body) {
    if (status < 200 || status > 299 || body.empty() || body.size() > kMaxAuthResponseBytes) return false;
    if (scan_json_nesting(body, kMaxAuthResponseDepth) != JsonNesting::Balanced) return false;
    bool refused = false;
    bool seen_code = false;
    bool seen_data = false;
    // The parsed object keeps one value per key, so repeats can only be noticed while parsing.
    // Top-level keys arrive at depth 1: in {"code":500,"code":200,"data":true} the second "code"
    // finds seen_code set and refuses the reply.
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth > kMaxAuthResponseDepth) refused = true;
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            // For any other key this refers to seen_data, but it is then neither read nor written.
            bool& seen = key == "code" ? seen_code : seen_data;
            if (key == "code" || key == "data") {
                if (seen) refused = true;
                seen = true;
            }
        }
        return true;
    };
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and fails the next test.
    const json value = json::parse(body, watch, false);
    if (refused || !value.is_object()) return false;
    const auto code = value.find("code");
    const auto data = value.find("data");
    if (code == value.end() || data == value.end()) return false;
    if (!code->is_number_integer() || !data->is_boolean()) return false;
    // The number is read in the signedness it was stored with, so a huge unsigned value is not
    // converted to a signed one before the comparison. 200.0 and "200" have already failed the
    // integer test.
    const bool code_accepted = code->is_number_unsigned() ? code->get<std::uint64_t>() == kAcceptedCode
                                                          : code->get<std::int64_t>() == kAcceptedCode;
    return code_accepted && data->get<bool>();
}

class RemoteAuthService::Impl {
public:
    // The atomics are read without the mutex by cancel and by the running request's predicate. The
    // token, origin class, verdict and identity are touched only with the mutex held.
    struct Slot {
        std::atomic<std::uint32_t> state{kFree};
        std::atomic<std::uint64_t> client{0};
        std::atomic<std::uint64_t> sequence{0};
        std::atomic<std::uint64_t> cancel_mark{0};
        std::string token;
        int origin_class = kOriginRefused;
        bool accepted = false;
        std::string identity;

        // The mark holds the highest cancelled sequence and survives reuse of the slot. After
        // sequence 7 is cancelled, a new request with sequence 12 in the same slot is not
        // affected, as 7 >= 12 is false.
        bool cancelled() const { return cancel_mark.load() >= sequence.load(); }
        // Call with the mutex held. The state is stored last, once the old token and identity are
        // gone.
        void free() {
            token.clear();
            accepted = false;
            identity.clear();
            state.store(kFree);
        }
    };

    Impl(CancellableValidator main, CancellableValidator web_app, CancellableValidator service, bool allow_missing)
        : main_(std::move(main)),
          web_app_(std::move(web_app)),
          service_(std::move(service)),
          allow_missing_origin_(allow_missing) {
        if (!main_) throw std::invalid_argument("Remote authentication validator must be callable");
    }

    // One worker per slot, so that no validation waits behind a slow one.
    void start() {
        try {
            for (std::size_t i = 0; i < kAuthSlots; ++i) workers_.emplace_back([this] { run(); });
        } catch (...) {
            // Threads already started must be joined here: the service's destructor does not run
            // when its constructor throws, and destroying a joinable std::thread ends the process.
            stop();
            throw;
        }
    }

    void stop() {
        {
            // Setting the flag under the mutex keeps a worker from missing the wake between
            // testing its condition and going to sleep. The lock is released before the joins
            // because workers need it to finish.
            const std::lock_guard lock(mutex_);
            stopping_.store(true);
        }
        wake_.notify_all();
        for (std::thread& worker : workers_)
            if (worker.joinable()) worker.join();
    }

    bool submit(std::uint64_t client, std::string_view token, std::string_view origin) {
        const int origin_class = classify_auth_origin(origin);
        if (origin_class == kOriginRefused) return false;
        if (origin_class == kOriginMissing && !allow_missing_origin_) return false;
        if (!valid_auth_token(token)) return false;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        // Sequences must keep growing for both queue order and cancel marks, so submitting stops
        // before the counter could wrap.
        if (stopping_.load() || next_sequence_ == std::numeric_limits<std::uint64_t>::max()) return false;
        Slot* chosen = nullptr;
        // The scan goes on after a free slot is found, as a later slot may hold the same client. A
        // cancelled validation blocks its client too, until its slot is freed.
        for (Slot& slot : slots_) {
            if (slot.state.load() != kFree) {
                if (slot.client.load() == client) return false;
            } else if (!chosen) {
                chosen = &slot;
            }
        }
        if (!chosen) return false;
        chosen->client.store(client);
        chosen->sequence.store(next_sequence_++);
        chosen->token.assign(token);
        chosen->origin_class = origin_class;
        chosen->accepted = false;
        chosen->identity.clear();
        // Stored last, so that a scan without the lock that sees kQueued also sees this request's
        // client and sequence.
        chosen->state.store(kQueued);
        lock.unlock();
        wake_.notify_one();
        return true;
    }

    std::vector<AuthResult> poll() {
        std::vector<AuthResult> results;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return results;
        for (Slot& slot : slots_) {
            const std::uint32_t state = slot.state.load();
            if (state == kDone && !slot.cancelled()) {
                // The identity is moved out before free() clears the slot.
                results.push_back(AuthResult{slot.client.load(), slot.accepted, std::move(slot.identity)});
                slot.free();
            } else if ((state == kDone || state == kQueued) && slot.cancelled()) {
                slot.free();
            }
        }
        return results;
    }

    void cancel(std::uint64_t client) {
        for (Slot& slot : slots_) {
            if (slot.state.load() == kFree || slot.client.load() != client) continue;
            const std::uint64_t sequence = slot.sequence.load();
            std::uint64_t mark = slot.cancel_mark.load();
            // A failed exchange reloads the mark, so the loop ends once the mark has reached this
            // sequence, and it never lowers a mark.
            while (mark < sequence && !slot.cancel_mark.compare_exchange_weak(mark, sequence)) {
            }
        }
        // An idle worker can free the cancelled slot at once; otherwise poll does so on its next
        // scan.
        wake_.notify_one();
    }

private:
    // The conditions must match what take_oldest_queued acts on. If this reported work that the
    // scan leaves alone, run would spin without sleeping.
    bool work_available() const {
        if (stopping_.load()) return true;
        for (const Slot& slot : slots_) {
            const std::uint32_t state = slot.state.load();
            if (state == kQueued || (state == kDone && slot.cancelled())) return true;
        }
        return false;
    }

    // Frees cancelled slots and returns the oldest queued one, or null.
    Slot* take_oldest_queued() {
        Slot* oldest = nullptr;
        for (Slot& slot : slots_) {
            const std::uint32_t state = slot.state.load();
            if ((state == kQueued || state == kDone) && slot.cancelled()) {
                slot.free();
            } else if (state == kQueued && (!oldest || slot.sequence.load() < oldest->sequence.load())) {
                oldest = &slot;
            }
        }
        return oldest;
    }

    // An origin class without a validator of its own falls back to the main one, which the
    // constructor guarantees is callable.
    const CancellableValidator& validator_for(int origin_class) const {
        if (origin_class == kOriginServiceOrLoopback && service_) return service_;
        if (origin_class == kOriginWebApplication && web_app_) return web_app_;
        return main_;
    }

    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return work_available(); });
            if (stopping_.load()) return;
            Slot* slot = take_oldest_queued();
            // Null means the wake was only for freeing cancelled slots, so the worker goes back to
            // waiting.
            if (!slot) continue;
            std::string token = std::move(slot->token);
            slot->token.clear();
            const int origin_class = slot->origin_class;
            const std::uint64_t sequence = slot->sequence.load();
            // From here the other scans leave the slot alone, which lets this worker keep its
            // pointer while the mutex is released.
            slot->state.store(kRunning);
            lock.unlock();

            const HttpCancelPredicate cancelled = [this, slot, sequence] {
                return stopping_.load() || slot->cancel_mark.load() >= sequence;
            };
            bool accepted = false;
            // An exception leaving the thread function would end the process, so it is turned into
            // a refusal.
            try {
                accepted = validator_for(origin_class)(token, cancelled);
            } catch (...) {
                accepted = false;
            }
            std::string identity = accepted ? derive_auth_identity(token) : std::string();
            token.clear();

            lock.lock();
            // A cancel or stop may have come while the mutex was released; the verdict is then
            // discarded and the slot freed.
            if (stopping_.load() || slot->cancelled() || slot->sequence.load() != sequence) {
                slot->free();
            } else {
                slot->accepted = accepted;
                slot->identity = std::move(identity);
                slot->state.store(kDone);
            }
        }
    }

    std::array<Slot, kAuthSlots> slots_;
    CancellableValidator main_;
    CancellableValidator web_app_;
    CancellableValidator service_;
    bool allow_missing_origin_ = true;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    // Starts at 1 because a fresh slot's mark is 0, which would make sequence 0 count as
    // cancelled.
    std::uint64_t next_sequence_ = 1;
    std::vector<std::thread> workers_;
};

RemoteAuthService::RemoteAuthService(const std::string& url, bool allow_missing_origin)
    : impl_(std::make_unique<Impl>(make_validator(url),
                                   make_validator(built_in_validation_url(kWebApplicationHost)),
                                   make_validator(built_in_validation_url(kAuthServiceHost)), allow_missing_origin)) {
    impl_->start();
}

RemoteAuthService::RemoteAuthService(Validator validator)
    : impl_(std::make_unique<Impl>(ignoring_cancel(std::move(validator)), CancellableValidator(),
                                   CancellableValidator(), true)) {
    impl_->start();
}

RemoteAuthService::RemoteAuthService(Validator validator, Validator web_app_validator, Validator service_validator) {
    if (!validator) throw std::invalid_argument("Remote authentication validator must be callable");
    // Impl accepts empty validators here and would use the main one in their place, so a gap has
    // to be caught before the move.
    if (!web_app_validator || !service_validator) throw std::invalid_argument("Missing environment validator");
    impl_ = std::make_unique<Impl>(ignoring_cancel(std::move(validator)), ignoring_cancel(std::move(web_app_validator)),
                                   ignoring_cancel(std::move(service_validator)), true);
    impl_->start();
}

// Workers use the slots and validators inside Impl, so they are joined before it is destroyed.
RemoteAuthService::~RemoteAuthService() { impl_->stop(); }

bool RemoteAuthService::submit(std::uint64_t client, std::string_view token, std::string_view origin) {
    return impl_->submit(client, token, origin);
}

std::vector<AuthResult> RemoteAuthService::poll() { return impl_->poll(); }

void RemoteAuthService::cancel(std::uint64_t client) { impl_->cancel(client); }

}  // namespace palvorin::driver
