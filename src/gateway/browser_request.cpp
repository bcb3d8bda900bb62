#include "gateway/browser_request.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace palvorin::driver {

namespace {

void prescan(std::string_view text) {
    if (text.size() > kMaxRequestBytes) throw std::invalid_argument(kRequestTooLarge);
    bool in_string = false;
    bool escaped = false;
    int depth = 0;
    for (const char byte : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (byte == '\\') {
                escaped = true;
            } else if (byte == '"') {
                in_string = false;
            }
            continue;
        }
        if (byte == '"') {
            in_string = true;
        } else if (byte == '[' || byte == '{') {
            if (++depth > kMaxRequestDepth) throw std::invalid_argument(kRequestTooDeep);
        } else if (byte == ']' || byte == '}') {
            if (depth == 0) throw std::invalid_argument(kRequestUnbalanced);
            --depth;
        }
    }
}

}  // namespace

nlohmann::json parse_request(std::string_view text) {
    prescan(text);
    try {
        return nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::parse_error& error) {
        throw std::invalid_argument(kRequestSyntaxPrefix + std::to_string(error.byte));
    }
}

const std::string& text(const nlohmann::json& json, std::string_view name) {
    if (json.is_object()) {
        const auto found = json.find(name);
        if (found != json.end() && found->is_string()) return found->get_ref<const std::string&>();
    }
    throw std::invalid_argument(kMissingOrInvalidPrefix + std::string(name));
}

}  // namespace palvorin::driver
