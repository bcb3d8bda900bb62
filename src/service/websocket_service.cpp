#include "service/websocket_service.hpp"

#include <stdexcept>

namespace palvorin::driver {

int run_websocket_service(const std::string&, const std::function<bool()>&, std::optional<std::uint64_t>) {
    throw std::runtime_error(kServiceUnavailableMessage);
}

}  // namespace palvorin::driver
