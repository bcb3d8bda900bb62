#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>

namespace palvorin::driver {

// Who registered a userId: the hash of the authenticated token and the
// login identity (empty when the authentication service named none).
struct UserCredential {
    std::string token_hash;
    std::string identity;
};
using UserCredentials = std::map<std::string, UserCredential>;

// The userId a registration request names: a JSON integer's decimal text or
// a string of 1 to 128 bytes that does not begin with the token scope prefix.
// Throws std::invalid_argument otherwise.
std::string registration_user_id(const nlohmann::json& request);

// Admits `user_id` for a connection authenticated with `token` and
// `identity` whose current userId is `current` (empty when none): a
// "userToken" must equal the token, a userId registered before must belong
// to the same token or identity, a connection keeps its userId, and at most
// 64 userIds are registered. Stores the credential on success; throws
// std::invalid_argument / std::logic_error with the refusal otherwise.
void admit_user(UserCredentials& credentials, const std::string& user_id, const nlohmann::json& request,
                const std::string& token, const std::string& identity, const std::string& current);

}  // namespace palvorin::driver
