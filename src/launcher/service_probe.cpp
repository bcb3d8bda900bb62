/*
 * Tells by plain TCP connects whether anything accepts connections on a range of loopback ports.
 * No data is exchanged, so a listener of whatever kind counts as a service.
 */
#include "launcher/service_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace palvorin::driver {
namespace {

bool connects(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be created is reported like a refused connection.
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr* generic = nullptr;
    static_assert(sizeof(sockaddr_in) >= sizeof(sockaddr));
    void* raw = &address;
    generic = static_cast<sockaddr*>(raw);
    int result = -1;
    do {
        result = ::connect(fd, generic, sizeof(address));
    } while (result != 0 && errno == EINTR);
    ::close(fd);
    return result == 0;
}

}  // namespace

bool service_listening(std::uint16_t first, std::uint16_t last) {
    // The counter is wider than the port type: with `last` at 65535 a 16-bit counter would wrap to
    // 0 and the loop would not end.
    for (std::uint32_t port = first; port <= last; ++port) {
        if (connects(static_cast<std::uint16_t>(port))) return true;
    }
    return false;
}

}  // namespace palvorin::driver
