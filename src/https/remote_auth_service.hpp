#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// Pending validations the service holds at once (one per connection).
inline constexpr std::size_t kAuthSlots = 16;
// Largest validation reply body read, in bytes.
inline constexpr std::size_t kMaxAuthResponseBytes = 65536;
// Total time one validation request may take.
inline constexpr std::int64_t kAuthRequestTimeoutSeconds = 20;
// The validation path on the two built-in hosts.
inline constexpr std::string_view kAuthValidatePath = "/api/auth/user/validate";

// One finished validation that was not cancelled.
struct AuthResult {
    std::uint64_t client = 0;
    bool accepted = false;
    std::string identity;  // empty when not accepted or when none could be derived
};

// True for a 2xx reply whose body (1 to 65536 bytes, at most 16 levels) is a
// JSON object with the integer "code" 200 and the boolean "data" true; "data"
// false and every other shape refuse. A repeated top-level "code" or "data"
// refuses; other fields are ignored.
bool accepts_auth_response(std::uint32_t status, std::string_view body);

// Validates account tokens against a remote HTTPS endpoint on worker threads,
// so that the service thread never waits for the network. submit, poll and
// cancel are called from the service thread only and never block: submit and
// poll only try the lock, cancel takes none. Up to 16 validations run at once,
// one per connection; a cancelled or stopping validation ends its running
// request within one progress interval of the HTTP transport.
class RemoteAuthService {
public:
    using Validator = std::function<bool(const std::string& token)>;

    // The service host's constructor: `url` validates connections without an
    // Origin header (allowed when `allow_missing_origin`); the web application
    // origin and the service or loopback origins are validated against the
    // built-in URLs. Throws invalid_argument for a URL that is not plain
    // HTTPS, carries credentials or has a bad authority.
    RemoteAuthService(const std::string& url, bool allow_missing_origin);
    // One validator for every origin class; missing Origin allowed.
    explicit RemoteAuthService(Validator validator);
    // A validator per origin class; all three must be callable.
    RemoteAuthService(Validator validator, Validator web_app_validator, Validator service_validator);
    ~RemoteAuthService();
    RemoteAuthService(const RemoteAuthService&) = delete;
    RemoteAuthService& operator=(const RemoteAuthService&) = delete;

    // Queues one validation; false when it was not queued (refused origin or
    // token, lock busy, stopping, a pending validation of the same client, or
    // all slots in use).
    bool submit(std::uint64_t client, std::string_view token, std::string_view origin);
    // Finished validations in slot order; empty when the lock is busy.
    std::vector<AuthResult> poll();
    // Forgets every pending validation of `client`; its result is never reported.
    void cancel(std::uint64_t client);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::driver
