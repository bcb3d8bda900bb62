#pragma once

#include <string>
#include <string_view>

namespace palvorin::driver {

// The identity text of an account token the remote endpoint has accepted:
// the token (after an optional "Bearer "/"bearer ") read as a JSON Web Token
// without checking its signature, and written as the compact JSON array
// [iss or null, sub, sorted distinct audiences or null]. Empty for anything
// that is not such a token (opaque tokens, algorithm "none", "crit" or "b64"
// headers, repeated keys, bad claims, non-canonical base64url, ...). Only
// names the account; it never decides acceptance.
std::string derive_auth_identity(std::string_view token);

// Decodes one base64url part of a token (no padding). Throws invalid_argument
// "Invalid JWT encoding" for an empty part, a length of 4k+1 or a byte outside
// the alphabet, and "Noncanonical JWT encoding" when the unused low bits of the
// last character are not zero.
std::string decode_jwt_part(std::string_view part);

}  // namespace palvorin::driver
