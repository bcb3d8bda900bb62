#pragma once

// The binary frame of a toolpath, batch or result upload as a browser sends
// it, for the benchmarks.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace palvorin::bench {

// A toolpath upload frame: kind, metadata length, metadata, input.
inline std::string upload_frame(int kind, const nlohmann::json& metadata, std::string_view input) {
    const std::string text = metadata.dump();
    std::string frame;
    frame.reserve(3 + text.size() + input.size());
    frame.push_back(static_cast<char>(kind));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xFF));
    frame.append(text).append(input);
    return frame;
}

}  // namespace palvorin::bench
