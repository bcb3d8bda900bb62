/*
 * Works out where the service finds its files, where it writes its logs and which ports it may
 * try, from the process's environment and the location of its executable.
 */
#include "service/service_paths.hpp"

#include "cli/machine_action.hpp"
#include "link/websocket_server.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace palvorin::driver {

std::filesystem::path executable_directory() {
    std::error_code error;
    const std::filesystem::path image = std::filesystem::canonical("/proc/self/exe", error);
    if (!error && image.has_parent_path()) return image.parent_path();
    return std::filesystem::current_path();
}

std::filesystem::path log_directory() {
    const char* configured = std::getenv(kLogDirectoryVariable);
    if (configured != nullptr && *configured != '\0') return configured;
    return executable_directory() / kDefaultLogDirectory;
}

std::pair<std::uint16_t, std::uint16_t> service_port_range(const char* value) {
    if (value == nullptr || *value == '\0') return {kWebSocketFirstPort, kWebSocketLastPort};
    const std::string_view text(value);
    std::uint64_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The end check refuses trailing characters, as in "7500x". Parsing into 64 bits lets 70000
    // arrive whole and fail the range test, where 16 bits could not hold it; longer numbers that
    // overflow even 64 bits set error.
    if (error != std::errc{} || end != text.data() + text.size() || port < kLowestServicePort || port > 65535) {
        throw std::invalid_argument(kServicePortRange);
    }
    const auto single = static_cast<std::uint16_t>(port);
    return {single, single};
}

}  // namespace palvorin::driver
