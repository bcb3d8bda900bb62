/*
 * Decides which userId a registering connection may use and records who owns it.
 * registration_user_id extracts and checks the name; admit_user does not repeat those checks, so
 * it relies on a name that has passed them. Every refusal is thrown before the map is written, so
 * a refused registration leaves the stored credentials unchanged.
 */
#include "gateway/user_registration.hpp"

#include "base/fingerprint.hpp"
#include "gateway/driver_websocket_gateway.hpp"
#include "gateway/browser_request.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace palvorin::driver {

namespace {

constexpr const char* kReservedUserId = "Invalid or reserved userId";
constexpr const char* kTokenDiffers = "Registered token differs from authenticated token";
constexpr const char* kUserIdTaken = "UserId already belongs to a different authenticated token";
constexpr const char* kUserIdFixed = "A registered connection cannot change userId";
constexpr const char* kRegistrationFull = "User registration capacity reached";

}  // namespace

std::string registration_user_id(const nlohmann::json& request) {
    std::string user_id;
    const auto given = request.find("userId");
    // The number 42 becomes the text "42" and so names the same user as the string "42".
    if (given != request.end() && given->is_number_integer()) {
        user_id = given->dump();
    } else {
        user_id = text(request, "userId");
    }
    if (user_id.empty() || user_id.size() > kMaxUserIdBytes || user_id.starts_with(kTokenScopePrefix)) {
        throw std::invalid_argument(kReservedUserId);
    }
    return user_id;
}

void admit_user(UserCredentials& credentials, const std::string& user_id, const nlohmann::json& request,
                const std::string& token, const std::string& identity, const std::string& current) {
    const auto user_token = request.find("userToken");
    if (user_token != request.end() && !user_token->is_null()) {
        if (text(request, "userToken") != token) throw std::invalid_argument(kTokenDiffers);
    }
    const std::string token_hash = fingerprint_job(token);
    const auto stored = credentials.find(user_id);
    if (stored != credentials.end()) {
        const UserCredential& owner = stored->second;
        const bool same_token = owner.token_hash == token_hash;
        // An empty stored identity never matches, or two logins without one would pass as the same
        // owner.
        const bool same_identity = !owner.identity.empty() && owner.identity == identity;
        if (!same_token && !same_identity) throw std::logic_error(kUserIdTaken);
    }
    if (!current.empty() && current != user_id) throw std::logic_error(kUserIdFixed);
    // Only a new name needs room, so a known user can register again when the map is full.
    if (stored == credentials.end() && credentials.size() >= kMaxRegisteredUsers) {
        throw std::logic_error(kRegistrationFull);
    }
    // This also replaces an existing entry: an owner recognised by identity alone leaves the new
    // token's hash here, and the former hash no longer matches.
    credentials[user_id] = UserCredential{token_hash, identity};
}

}  // namespace palvorin::driver
