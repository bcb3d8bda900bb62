/*
 * Drives a WebSocket server and its raw clients from a single thread. Nothing moves in the server
 * unless the harness polls it, so each waiting helper alternates server polls with non-blocking
 * client reads until a condition holds or time runs out. Clients collect received bytes in a
 * buffer, from which the HTTP reply is taken first and complete frames after it. Server events
 * gather in one growing list, which the upgrade step uses to learn the new client's id. The free
 * functions build client bytes and choose ports.
 */
#include "support/websocket_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace palvorin::test {

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The port is
// released before returning, so another process may claim it; start_on_free_port copes with that
// by retrying.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address = loopback_address(0);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::system_error(errno, std::generic_category(), "bind");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::uint16_t start_on_free_port(WebSocketServer& server) {
    for (int attempt = 0;; ++attempt) {
        const std::uint16_t port = free_port();
        try {
            return server.start(port, port);
        } catch (const std::runtime_error&) {
            // Attempts run from 0 to 20, so the error of the 21st failed start reaches the caller.
            // Errors from free_port lie outside the try and are not retried.
            if (attempt == 20) throw;
        }
    }
}

// Extra headers must be empty or complete lines that each end in CRLF, because the final CRLF
// appended here is what ends the header block.
std::string upgrade_request(std::string_view extra_headers, std::string_view path) {
    return "GET " + std::string(path) +
           " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           std::string(kSampleKey) + "\r\nSec-WebSocket-Version: 13\r\n" + std::string(extra_headers) + "\r\n";
}

// The length form changes only how the size is encoded, not the payload: 5 bytes with form 126
// give the extended length 00 05. A forced form below 126 is written as the length itself, even if
// it disagrees with the payload.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin,
                         std::optional<std::uint8_t> length_form, std::array<std::uint8_t, 4> key) {
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
    const std::uint64_t size = payload.size();
    // The shortest form is the default: 125 bytes fit the 7-bit field, 126 bytes use form 126 with
    // 00 7E, and 65536 bytes need form 127.
    const std::uint8_t form = length_form ? *length_form : size < 126 ? static_cast<std::uint8_t>(size)
                                                        : size <= 0xFFFF ? 126
                                                                         : 127;
    frame.push_back(static_cast<char>(0x80 | form));
    if (form == 126) {
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else if (form == 127) {
        // Eight bytes, most significant first, as network order requires.
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    frame.append(reinterpret_cast<const char*>(key.data()), key.size());
    const std::size_t start = frame.size();
    frame.append(payload);
    // The key repeats every four payload bytes. With the default key, a leading 'H' (0x48) becomes
    // 0x48 ^ 0x37 = 0x7F.
    for (std::size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

// The code goes first in network order, so 1000 becomes 03 E8. The reason is not limited here:
// beyond 123 bytes the payload exceeds the 125 bytes that the protocol allows a control frame.
std::string client_close(std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason);
    return client_frame(0x8, payload);
}

std::uint16_t ServerFrame::close_code() const {
    // Zero stands for a missing or truncated code.
    if (payload.size() < 2) return 0;
    // The casts to unsigned stop sign extension: in 03 E8 the second byte may be a negative char,
    // which would overwrite the high byte in the OR. With them the result is 1000.
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                      static_cast<std::uint8_t>(payload[1]));
}

std::string ServerFrame::close_reason() const { return payload.size() < 2 ? std::string() : payload.substr(2); }

// The connect is blocking, so a constructed client is connected; only afterwards does the socket
// become non-blocking, which lets reads and writes share the thread with server polls.
RawClient::RawClient(std::uint16_t port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved because close may change errno. The descriptor is closed by hand since the
        // destructor does not run when a constructor throws.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "connect");
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Without this, small frames could be held back while earlier data awaits acknowledgement.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t RawClient::write_some(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
        // A full socket or an interrupted call is temporary and leaves the flag alone, so a caller
        // seeing 0 must check write_failed before retrying.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) write_failed_ = true;
        return 0;
    }
    return static_cast<std::size_t>(n);
}

// Works only once the server has accepted the connection, since until then no descriptor for its
// end exists.
void limit_server_send_buffer(const RawClient& client, int bytes) {
    sockaddr_in client_address{};
    sockaddr_in server_address{};
    socklen_t client_size = sizeof client_address;
    socklen_t server_size = sizeof server_address;
    if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&client_address), &client_size) != 0 ||
        ::getpeername(client.fd(), reinterpret_cast<sockaddr*>(&server_address), &server_size) != 0) {
        throw std::system_error(errno, std::generic_category(), "client address");
    }
    const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        if (fd == client.fd()) continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        // Passes over descriptors that are not IPv4 sockets, and listening sockets, which have no
        // peer.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;
        }
        // The two ends mirror each other: the server's local address is the client's peer, and the
        // reverse.
        if (!same(local, server_address) || !same(peer, client_address)) continue;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
            throw std::system_error(errno, std::generic_category(), "SO_SNDBUF");
        }
        return;
    }
    throw std::runtime_error("the server's end of the connection is not a socket of this process");
}

bool RawClient::read_available() {
    char buffer[65536];
    while (!eof_) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            received_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // A reset or other hard error counts as the end of the stream too. Bytes received earlier
        // stay in the buffer and can still be taken.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) eof_ = true;
        break;
    }
    return !eof_;
}

std::optional<std::string> RawClient::take_http_reply() {
    const std::size_t end = received_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string reply = received_.substr(0, end + 4);
    // Only the reply is removed; frames that arrived right behind it remain for take_frame.
    received_.erase(0, end + 4);
    return reply;
}

// Consumes nothing until the whole frame is present, so it can be called again after more bytes
// arrive. For 82 7E 01 2C the header is 4 bytes and the length (1 << 8) | 0x2C = 300, so 304 bytes
// are needed.
std::optional<ServerFrame> RawClient::take_frame() {
    if (received_.size() < 2) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(received_.data());
    std::size_t header = 2;
    std::uint64_t length = bytes[1] & 0x7F;
    if (length == 126) header = 4;
    if (length == 127) header = 10;
    if (received_.size() < header) return std::nullopt;
    if (header > 2) {
        length = 0;
        for (std::size_t i = 2; i < header; ++i) length = (length << 8) | bytes[i];
    }
    const bool masked = (bytes[1] & 0x80) != 0;
    // The mask key is skipped but not applied, so the payload of a masked frame is returned still
    // masked.
    if (masked) header += 4;
    if (received_.size() < header + length) return std::nullopt;
    ServerFrame frame;
    frame.first_byte = bytes[0];
    frame.opcode = bytes[0] & 0x0F;
    frame.masked = masked;
    frame.payload = received_.substr(header, static_cast<std::size_t>(length));
    received_.erase(0, header + static_cast<std::size_t>(length));
    return frame;
}

Harness::Harness(TestClock* clock, std::uint64_t receive_memory_budget)
    : server(clock ? clock->reader() : WebSocketServer::Clock{}, receive_memory_budget) {
    port = start_on_free_port(server);
}

std::vector<WebSocketEvent> Harness::poll_once() {
    std::vector<WebSocketEvent> fresh = server.poll();
    events.insert(events.end(), fresh.begin(), fresh.end());
    return fresh;
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout.
// It runs once per round and may have side effects such as taking a frame.
bool Harness::pump_until(const std::function<bool()>& done, std::vector<RawClient*> clients,
                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        poll_once();
        for (RawClient* client : clients) client->read_available();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Wait briefly for anything to arrive on the clients' side.
        std::vector<pollfd> fds;
        // A client at end of stream would be reported ready at once and make the loop spin. The
        // server's sockets are not watched, so the 1 ms limit on the wait is what gets the server
        // polled again.
        for (RawClient* client : clients)
            if (!client->at_eof()) fds.push_back({client->fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 1);
    }
}

// Server and client share this thread, so a full socket empties only if the server is polled
// between writes. Reading the client as well keeps the server's own output from backing up.
bool Harness::send_all(RawClient& client, std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bytes.empty()) {
        bytes.remove_prefix(client.write_some(bytes));
        if (bytes.empty()) break;
        if (client.write_failed() || std::chrono::steady_clock::now() >= deadline) return false;
        poll_once();
        client.read_available();
    }
    return true;
}

std::pair<std::unique_ptr<RawClient>, std::uint64_t> Harness::open_client(std::string_view extra_headers) {
    return upgrade(std::make_unique<RawClient>(port), extra_headers);
}

std::pair<std::unique_ptr<RawClient>, std::uint64_t> Harness::open_small_client(int bytes) {
    // The receive buffer is set before connecting, but the server's send buffer can be limited
    // only after the upgrade, when its socket surely exists.
    auto opened = upgrade(std::make_unique<RawClient>(port, bytes), {});
    limit_server_send_buffer(*opened.first, bytes);
    return opened;
}

std::pair<std::unique_ptr<RawClient>, std::uint64_t> Harness::upgrade(std::unique_ptr<RawClient> client,
                                                                      std::string_view extra_headers) {
    const std::size_t opened_before = count(WebSocketEvent::Kind::open);
    if (!send_all(*client, upgrade_request(extra_headers))) throw std::runtime_error("upgrade request not sent");
    std::optional<std::string> reply;
    const bool ok = pump_until(
        [&] {
            // Taken once and kept, because taking removes it from the buffer and the reply and the
            // open event may show up in different rounds.
            if (!reply) reply = client->take_http_reply();
            return reply && count(WebSocketEvent::Kind::open) > opened_before;
        },
        {client.get()});
    if (!ok || reply->find("101 Switching Protocols") == std::string::npos)
        throw std::runtime_error("upgrade failed");
    // The last open event wins, as events are appended in order. Upgrades must therefore run one
    // at a time, or the id could belong to another client.
    std::uint64_t id = 0;
    for (const auto& event : events)
        if (event.kind == WebSocketEvent::Kind::open) id = event.client;
    return {std::move(client), id};
}

// Trying the frame before the end-of-stream test hands out frames that arrived just before a
// close. An empty result means either end of stream or time-out.
std::optional<ServerFrame> Harness::next_frame(RawClient& client) {
    std::optional<ServerFrame> frame;
    pump_until([&] { return (frame = client.take_frame()).has_value() || client.at_eof(); }, {&client});
    return frame;
}

bool Harness::wait_eof(RawClient& client) {
    return pump_until([&] { return client.at_eof(); }, {&client});
}

std::vector<WebSocketEvent> Harness::of(WebSocketEvent::Kind kind, std::uint64_t client) const {
    std::vector<WebSocketEvent> out;
    for (const auto& event : events)
        if (event.kind == kind && event.client == client) out.push_back(event);
    return out;
}

// Counts across clients and since the list began, so callers compare with an earlier count, as
// upgrade does.
std::size_t Harness::count(WebSocketEvent::Kind kind) const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [kind](const WebSocketEvent& e) { return e.kind == kind; }));
}

}  // namespace palvorin::test
