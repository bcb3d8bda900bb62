#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace palvorin::driver {

// One finished login validation as the gateway takes it.
struct GatewayAuthResult {
    std::uint64_t client = 0;
    bool accepted = false;
    // Names the account the validator accepted; empty when unknown.
    std::string identity;
};

// The gateway's view of the remote authentication service: the three
// non-blocking calls it makes on the service thread, and whether connections
// without an Origin header may log in at all. The service host fills it
// over its authentication service; tests fill it with fakes.
struct GatewayAuthentication {
    // Queues one validation; false when it was not queued (retried by the gateway).
    std::function<bool(std::uint64_t client, const std::string& token, const std::string& origin)> submit;
    // The validations finished since the last call; never blocks.
    std::function<std::vector<GatewayAuthResult>()> poll;
    // Forgets every pending validation of the connection; never blocks.
    std::function<void(std::uint64_t client)> cancel;
    // False: a connection without Origin is refused when it opens.
    bool allow_missing_origin = false;
};

}  // namespace palvorin::driver
