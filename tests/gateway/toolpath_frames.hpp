/*
 * Builds binary upload frames and feeds them to a gateway whose toolpath service is a fake. A
 * frame goes in as a WebSocket event at the fixture's current time, and the replies are read back
 * per connection from the traffic the fixture recorded.
 */
#pragma once

// Toolpath upload frames and a gateway with a scripted toolpath service.

#include "support/fake_toolpath.hpp"
#include "gateway_fixture.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace palvorin::test {

// kind, big-endian metadata length, metadata, input.
inline std::string toolpath_frame(int kind, const std::string& metadata, const std::string& input) {
    std::string frame(1, static_cast<char>(kind));
    // The length takes two bytes, high byte first: 300 becomes 0x01 0x2C. Metadata must therefore
    // stay within 65535 bytes.
    frame.push_back(static_cast<char>((metadata.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(metadata.size() & 0xFF));
    return frame + metadata + input;
}

inline std::string toolpath_frame(int kind, const nlohmann::json& metadata, const std::string& input) {
    return toolpath_frame(kind, metadata.dump(), input);
}

// Chunk metadata of one upload with its tool configuration.
inline nlohmann::json chunk_meta(std::uint64_t index, std::uint64_t total, const nlohmann::json& config) {
    return nlohmann::json{{"chunkIndex", index}, {"totalChunks", total}, {"toolConfig", config}};
}

struct ToolpathGateway {
    ToolpathGateway() : f(&cloud) {}

    void send(std::uint64_t connection, const std::string& frame, std::uint64_t receive_ms = 0) {
        driver::WebSocketEvent event;
        event.kind = driver::WebSocketEvent::Kind::binary;
        event.client = connection;
        event.payload = frame;
        event.duration_ms = receive_ms;
        f.gateway->handle(std::move(event), f.now);
        // With settle on, background work is done before this returns, so a test can read the
        // replies at once.
        if (f.settle) f.finish_background();
    }

    // Replies of `connection` of one type, in order.
    std::vector<nlohmann::json> of_type(std::uint64_t connection, const std::string& type) const {
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& reply : f.sent_to(connection)) {
            // The object check comes first because value() throws on any other JSON type.
            if (reply.is_object() && reply.value("type", "") == type) found.push_back(reply);
        }
        return found;
    }

    nlohmann::json last(std::uint64_t connection) const {
        const auto replies = f.sent_to(connection);
        return replies.empty() ? nlohmann::json() : replies.back();
    }

    // Declared before the fixture, which takes its address: it is built first and destroyed last.
    FakeToolpath cloud;
    GatewayFixture f;
};

}  // namespace palvorin::test
