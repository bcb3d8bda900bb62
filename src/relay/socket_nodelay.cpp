/*
 * Switches Nagle's algorithm off on sockets that other code opened, by walking the process's own
 * descriptors in /proc/self/fd. The caller takes a snapshot with open_tcp_sockets, lets the
 * connection be made, then passes the snapshot to disable_nagle_on_new_sockets, which changes just
 * the sockets missing from it that lead to the given port.
 */
#include "relay/socket_nodelay.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace palvorin::driver {
namespace {

// Calls `visit(fd, inode)` for every open stream socket of the process.
void for_each_tcp_socket(const std::function<void(int, std::uint64_t)>& visit) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that opendir itself holds
        // on the folder.
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        struct stat info {};
        if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
            continue;
        }
        visit(static_cast<int>(fd), static_cast<std::uint64_t>(info.st_ino));
    }
    ::closedir(folder);
}

// Gives the peer's port in host byte order, or -1 for an unconnected socket or another address
// family; -1 equals no std::uint16_t port in the caller's comparison.
int remote_port(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    return -1;
}

}  // namespace

std::set<std::uint64_t> open_tcp_sockets() {
    std::set<std::uint64_t> found;
    for_each_tcp_socket([&](int, std::uint64_t inode) { found.insert(inode); });
    return found;
}

int disable_nagle_on_new_sockets(const std::set<std::uint64_t>& before, std::uint16_t port) {
    int changed = 0;
    for_each_tcp_socket([&](int fd, std::uint64_t inode) {
        // Inode numbers are compared because a descriptor number is reused once its socket is
        // closed.
        if (before.count(inode) != 0 || remote_port(fd) != port) return;
        const int on = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++changed;
    });
    return changed;
}

}  // namespace palvorin::driver
