/*
 * Turns untrusted text into JSON behind cheap checks of size and nesting, and reports each failure
 * as std::invalid_argument, so callers need handle only one kind of refusal.
 */
#include "gateway/browser_request.hpp"

#include "base/json_nesting.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace palvorin::driver {

namespace {

// Size and bracket structure, in one pass before the parser allocates anything.
void prescan(std::string_view text) {
    // Size comes first, so an oversized request is not even scanned.
    if (text.size() > kMaxRequestBytes) throw std::invalid_argument(kRequestTooLarge);
    switch (scan_json_nesting(text, kMaxRequestDepth)) {
    case JsonNesting::Balanced:
        return;
    case JsonNesting::TooDeep:
        throw std::invalid_argument(kRequestTooDeep);
    case JsonNesting::Unbalanced:
        throw std::invalid_argument(kRequestUnbalanced);
    }
}

}  // namespace

nlohmann::json parse_request(std::string_view text) {
    prescan(text);
    try {
        // The arguments mean no callback, exceptions on, comments not skipped.
        return nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::parse_error& error) {
        throw std::invalid_argument(kRequestSyntaxPrefix + std::to_string(error.byte));
    }
}

// The result refers into `json`, so the document must outlive it; do not pass a temporary and keep
// the reference.
const std::string& text(const nlohmann::json& json, std::string_view name) {
    if (json.is_object()) {
        const auto found = json.find(name);
        if (found != json.end() && found->is_string()) return found->get_ref<const std::string&>();
    }
    throw std::invalid_argument(kMissingOrInvalidPrefix + std::string(name));
}

}  // namespace palvorin::driver
