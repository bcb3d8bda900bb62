#include "link/websocket_server.hpp"

#include "base/utf8_validator.hpp"
#include "link/websocket_frame.hpp"
#include "link/websocket_handshake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace palvorin::driver {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr int kListenBacklog = 8;
constexpr std::size_t kReceiveChunkBytes = 16384;
// Smallest step by which a message buffer grows (unless the frame is smaller).
constexpr std::size_t kMinMessageGrowth = 65536;

// Outgoing payloads beyond this cannot be framed with a 64-bit length.
constexpr std::uint64_t kMaxOutgoingPayload = (std::uint64_t{1} << 63) + 256;
// Control items (close frames) may go this far past the byte limit, so a
// close always fits behind a full queue.
constexpr std::uint64_t kControlFrameAllowance = 2 + kMaxControlPayloadBytes;
constexpr std::size_t kMaxCloseReasonBytes = 123;
// Longest single wait (poll() counts in int milliseconds).
constexpr std::chrono::milliseconds::rep kMaxWaitMilliseconds = 60000;

constexpr const char* kTextInvalidHeader = "Invalid frame header";
constexpr const char* kTextNoncanonicalLength = "Noncanonical frame length";
constexpr const char* kTextInvalidContinuation = "Invalid message continuation";
constexpr const char* kTextMessageLimit = "Message exceeds configured limit";
constexpr const char* kTextTextLimit = "Text message exceeds 256 KiB limit";
constexpr const char* kTextMemoryBudget = "WebSocket receive memory budget exhausted";
constexpr const char* kTextInvalidUtf8 = "Invalid message UTF-8";
constexpr const char* kTextIncompleteUtf8 = "Incomplete message UTF-8";
constexpr const char* kTextInvalidClosePayload = "Invalid close payload";
constexpr const char* kTextInvalidCloseCode = "Invalid close code";
constexpr const char* kTextInvalidCloseReason = "Invalid close reason UTF-8";
constexpr const char* kTextIdleUpload = "Incomplete upload idle for 30 seconds";
constexpr const char* kTextFrameTooSlow = "Incomplete frame exceeded 180 seconds";
constexpr const char* kTextMessageTooSlow = "Message exceeded 180 seconds";
constexpr const char* kTextHandshakeTimeout = "WebSocket handshake timed out";
constexpr const char* kTextSendStalled = "WebSocket send stalled";
constexpr const char* kTextQueueLimit = "WebSocket send queue limit exceeded";
constexpr const char* kTextClosedBeforeUpgrade = "WebSocket connection closed before upgrade";
constexpr const char* kTextPeerClosedTcp = "TCP connection closed";

constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseInvalidData = 1007;
constexpr std::uint16_t kClosePolicy = 1008;
constexpr std::uint16_t kCloseTooBig = 1009;
constexpr std::uint16_t kCloseTryAgainLater = 1013;

bool is_data_opcode(std::uint8_t opcode) {
    return opcode == kOpcodeContinuation || opcode == kOpcodeText || opcode == kOpcodeBinary;
}

bool is_control_opcode(std::uint8_t opcode) {
    return opcode == kOpcodeClose || opcode == kOpcodePing || opcode == kOpcodePong;
}

std::string errno_text(int error) { return std::to_string(error); }

// Errors of accept() that mean the process or the system is out of a
// resource for now.
bool is_resource_accept_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Errors of accept() that concern only the one pending connection: the
// classic four, and the network errors Linux passes on from the new socket.
bool is_transient_accept_error(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
        return true;
    default:
        return false;
    }
}

}  // namespace

struct WebSocketServer::Impl {
    // One encoded frame waiting to be sent: `bytes`, then, for a message
    // queued with a shared payload, that payload as it is (never copied). A
    // message queued with a key is replaced by the next one queued with the
    // same key while it is unsent.
    struct Outgoing {
        std::string bytes;
        std::string key;
        std::shared_ptr<const std::string> payload;

        std::uint64_t size() const { return bytes.size() + (payload ? payload->size() : 0); }
    };

    struct Client {
        int fd = -1;
        std::uint64_t id = 0;

        // Connection state.
        bool open = false;
        bool front_whole = false;
        bool terminated = false;
        bool closing = false;
        bool finish_after_flush = false;
        bool close_timer_armed = false;
        TimePoint accepted_at{};
        TimePoint close_begun_at{};
        TimePoint last_send_progress{};
        TimePoint last_receive{};
        std::string receive;
        std::deque<Outgoing> send_queue;
        std::size_t front_offset = 0;
        std::uint64_t queued_bytes = 0;
        std::string close_description;

        // Frame state.
        bool in_payload = false;
        bool frame_incomplete = false;
        TimePoint frame_started_at{};
        std::uint8_t frame_opcode = 0;
        bool frame_fin = false;
        std::uint64_t frame_remaining = 0;
        std::uint64_t frame_read = 0;
        std::array<std::uint8_t, 4> mask{};
        std::string control_payload;

        // Message state.
        std::uint8_t message_opcode = 0;
        std::uint32_t message_frames = 0;
        TimePoint message_started_at{};
        std::string message;
        Utf8Validator utf8;

        bool message_in_progress() const { return message_opcode != 0; }
    };

    Clock clock;
    std::uint64_t receive_memory_budget;
    int listener = -1;
    std::uint16_t port = 0;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Client> clients;
    std::uint64_t cursor = 0;
    std::vector<WebSocketEvent> events;
    bool io = false;
    // The last poll stopped at a budget with work left (bytes or frames
    // still to take, connections not visited, connections to accept):
    // wait() then returns at once.
    bool work_left = false;
    // Signalled by wake() from any thread; read by wait().
    int wake_fd = -1;
    std::vector<pollfd> watched;
    std::vector<std::uint64_t> watched_clients;  // beside `watched`: the connection of each entry, 0 for none
    // What the last wait() found ready, for the poll after it: that poll
    // accepts only when the listener was ready and reads only the
    // connections that were ready or hold bytes not parsed yet, so that an
    // idle pass makes no system call. A poll without a wait before it looks
    // at everything.
    bool readiness_known = false;
    bool listener_ready = false;
    std::vector<std::uint64_t> ready_clients;

    Impl(Clock c, std::uint64_t budget) : clock(std::move(c)), receive_memory_budget(budget) {
        if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
        wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd < 0) throw std::runtime_error("Cannot create WebSocket wake event (error " + errno_text(errno) + ")");
    }

    ~Impl() {
        for (auto& [id, client] : clients)
            if (client.fd >= 0) ::close(client.fd);
        if (listener >= 0) ::close(listener);
        ::close(wake_fd);
    }

    // ---- Waiting ------------------------------------------------------------

    void wake() const noexcept {
        const std::uint64_t one = 1;
        // A full counter (never in practice) is a wake that is already due.
        [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
    }

    bool wait(std::chrono::milliseconds timeout) {
        watched.clear();
        watched_clients.clear();
        watched.push_back(pollfd{wake_fd, POLLIN, 0});
        watched_clients.push_back(0);
        const std::size_t listener_entry = watched.size();
        if (listener >= 0) {
            watched.push_back(pollfd{listener, POLLIN, 0});
            watched_clients.push_back(0);
        }
        for (const auto& [id, c] : clients) {
            if (c.terminated || c.fd < 0) continue;
            short wanted = 0;
            // A connection that finishes once its output is out reads nothing more.
            if (!(c.closing && c.finish_after_flush)) wanted |= POLLIN;
            if (!c.send_queue.empty()) wanted |= POLLOUT;
            if (wanted == 0) continue;
            watched.push_back(pollfd{c.fd, wanted, 0});
            watched_clients.push_back(id);
        }
        const auto clamped = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, kMaxWaitMilliseconds);
        const int ready = ::poll(watched.data(), watched.size(), work_left ? 0 : static_cast<int>(clamped));
        std::uint64_t count = 0;
        while (::read(wake_fd, &count, sizeof count) > 0) {
        }
        readiness_known = ready >= 0;
        listener_ready = listener >= 0 && watched[listener_entry].revents != 0;
        ready_clients.clear();
        for (std::size_t i = 0; i < watched.size(); ++i) {
            // Writing is tried whenever output is queued; readiness to read,
            // or an error or hang-up, is what counts here.
            if (watched_clients[i] != 0 && (watched[i].revents & ~POLLOUT) != 0) {
                ready_clients.push_back(watched_clients[i]);
            }
        }
        // An interrupted wait counts as woken: the caller looks again.
        return work_left || ready != 0;
    }

    TimePoint now() const { return clock(); }

    void emit(WebSocketEvent::Kind kind, const Client& client, std::string payload = {},
              std::uint64_t duration_ms = 0, std::string origin = {}) {
        WebSocketEvent event;
        event.kind = kind;
        event.client = client.id;
        event.payload = std::move(payload);
        event.duration_ms = duration_ms;
        event.origin = std::move(origin);
        events.push_back(std::move(event));
    }

    // ---- Listener ---------------------------------------------------------

    std::uint16_t start(std::uint16_t first, std::uint16_t last) {
        if (first == 0 || last < first) throw std::invalid_argument("Invalid WebSocket port range");
        if (listener >= 0) return port;
        int last_error = 0;
        for (std::uint32_t candidate = first; candidate <= last; ++candidate) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) throw std::runtime_error("Cannot create WebSocket listener");
            // Lets a restarted service take its port back while connections of
            // the previous run linger in TIME_WAIT. On Linux it does not let a
            // second listener share a port that is in use.
            const int one = 1;
            if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
                const int error = errno;
                ::close(fd);
                throw std::runtime_error("Cannot set WebSocket listener address reuse (socket error " +
                                         errno_text(error) + ")");
            }
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(candidate));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, kListenBacklog) == 0) {
                listener = fd;
                port = static_cast<std::uint16_t>(candidate);
                return port;
            }
            last_error = errno;
            ::close(fd);
        }
        throw std::runtime_error("No WebSocket port available on 127.0.0.1:" + std::to_string(first) + ".." +
                                 std::to_string(last) + " (socket error " + errno_text(last_error) + ")");
    }

    // ---- Poll -------------------------------------------------------------

    std::vector<WebSocketEvent> poll() {
        if (listener < 0) throw std::logic_error("WebSocket server is not started");
        io = false;
        work_left = false;
        const bool selective = std::exchange(readiness_known, false);
        if (!selective || listener_ready) accept_connections();
        sweep_timeouts();
        io_pass(selective);
        std::erase_if(clients, [](const auto& entry) { return entry.second.terminated; });
        return std::exchange(events, {});
    }

    void accept_connections() {
        // Connections still waiting once the attempts are used up are taken
        // in the next poll, which wait() does not delay.
        work_left = true;
        for (int attempt = 0; attempt < kWebSocketAcceptsPerPoll; ++attempt) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) {
                    work_left = false;
                    return;
                }
                if (is_transient_accept_error(error)) continue;
                // Out of descriptors or kernel memory: the connection stays in
                // the backlog and is taken on a later pass, once something has
                // been freed; the service and its open connections go on.
                if (is_resource_accept_error(error)) {
                    work_left = false;
                    return;
                }
                throw std::runtime_error("WebSocket accept failed: " + errno_text(error));
            }
            if (live_connections() >= kMaxWebSocketConnections) {
                ::close(fd);
                continue;
            }
            const int one = 1;
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const TimePoint t = now();
            Client client;
            client.fd = fd;
            client.id = next_id++;
            client.accepted_at = client.last_receive = client.last_send_progress = client.close_begun_at = t;
            clients.emplace(client.id, std::move(client));
        }
    }

    std::size_t live_connections() const {
        return static_cast<std::size_t>(
            std::count_if(clients.begin(), clients.end(), [](const auto& entry) { return !entry.second.terminated; }));
    }

    void sweep_timeouts() {
        const TimePoint t = now();
        for (auto& [id, c] : clients) {
            if (c.terminated) continue;
            if (c.closing && c.close_timer_armed && t - c.close_begun_at >= kWebSocketCloseTimeout) {
                terminate(c, c.close_description);
                continue;
            }
            if (!c.open && t - c.accepted_at >= kWebSocketHandshakeTimeout) {
                terminate(c, kTextHandshakeTimeout);
                continue;
            }
            bool acted = false;
            if (!c.closing && (c.frame_incomplete || c.message_in_progress())) {
                acted = true;
                if (t - c.last_receive >= kWebSocketIdleUploadTimeout) {
                    begin_close(c, kClosePolicy, kTextIdleUpload, true);
                } else if (c.frame_incomplete && t - c.frame_started_at >= kWebSocketFrameTimeout) {
                    begin_close(c, kClosePolicy, kTextFrameTooSlow, true);
                } else if (c.message_in_progress() && t - c.message_started_at >= kWebSocketMessageTimeout) {
                    begin_close(c, kClosePolicy, kTextMessageTooSlow, true);
                } else {
                    acted = false;
                }
            }
            if (!acted && !c.send_queue.empty() && t - c.last_send_progress >= kWebSocketSendStallTimeout)
                terminate(c, kTextSendStalled);
        }
    }

    // `selective`: read only the connections the last wait() found ready and
    // those holding unparsed bytes.
    void io_pass(bool selective) {
        if (clients.empty()) return;
        const TimePoint deadline = now() + kWebSocketIoBudget;
        auto it = clients.upper_bound(cursor);
        if (it == clients.end()) it = clients.begin();
        for (std::size_t visits = clients.size(); visits > 0; --visits) {
            if (now() >= deadline) {
                work_left = true;
                break;
            }
            Client& c = it->second;
            cursor = c.id;
            try {
                if (!c.terminated) write_client(c, deadline);
                const bool readable = !selective || !c.receive.empty() ||
                                      std::find(ready_clients.begin(), ready_clients.end(), c.id) != ready_clients.end();
                if (!c.terminated && readable) read_client(c, deadline);
            } catch (const std::bad_alloc&) {
                // Running out of memory ends this connection, never the service.
                out_of_memory(c);
            }
            if (++it == clients.end()) it = clients.begin();
        }
    }

    // ---- Connection end ---------------------------------------------------

    void terminate(Client& c, const std::string& reason) {
        if (c.terminated) return;
        ::close(c.fd);
        c.fd = -1;
        c.terminated = true;
        if (c.open) emit(WebSocketEvent::Kind::closed, c, reason);
        c.receive = std::string();
        c.send_queue = std::deque<Outgoing>();
        c.front_offset = 0;
        c.queued_bytes = 0;
        c.message = std::string();
        c.control_payload = std::string();
    }

    void begin_close(Client& c, std::uint16_t code, std::string_view reason, bool immediate) {
        if (c.terminated) return;
        if (c.closing) {
            if (immediate) {
                c.finish_after_flush = true;
                if (!c.close_timer_armed) {
                    c.close_timer_armed = true;
                    c.close_begun_at = now();
                }
            }
            return;
        }
        c.closing = true;
        c.finish_after_flush = immediate;
        c.close_timer_armed = immediate;
        c.close_begun_at = now();
        c.close_description = "WebSocket close " + std::to_string(code);
        if (!reason.empty()) c.close_description.append(": ").append(reason);
        if (immediate) drop_queued_output(c);
        queue(c, encode_websocket_frame(kOpcodeClose, websocket_close_payload(code, reason)), true);
        release_message(c);
    }

    // Keeps only a front item that is partly sent or is the handshake reply.
    static void drop_queued_output(Client& c) {
        if (c.send_queue.empty()) return;
        if (c.front_offset > 0 || c.front_whole) {
            c.send_queue.resize(1);
            c.queued_bytes = c.send_queue.front().size() - c.front_offset;
        } else {
            c.send_queue.clear();
            c.queued_bytes = 0;
        }
    }

    static void release_message(Client& c) {
        c.message = std::string();
        c.message_opcode = 0;
        c.message_frames = 0;
        c.utf8.reset();
    }

    // ---- Sending ----------------------------------------------------------

    // Whether an item of `size` bytes fits in the send queue. Control items
    // (close frames) have one place and a little room beyond the limits.
    static bool fits(const Client& c, std::uint64_t size, bool control) {
        const std::uint64_t ceiling = kMaxWebSocketQueuedBytes + (control ? kControlFrameAllowance : 0);
        const std::size_t max_items = kMaxWebSocketQueuedItems + (control ? 1 : 0);
        return c.queued_bytes <= ceiling && size <= ceiling - c.queued_bytes && c.send_queue.size() < max_items;
    }

    // Whether an item of `size` bytes fits in the send queue once the socket
    // has taken what it takes now: a full queue is sent from its front until
    // the item fits or the socket takes nothing more. A reader that keeps up
    // thus takes what piled up while the loop was late, and only one that
    // stopped reading (its socket buffers full) finds the queue full. The
    // sends do not block; they move no more than the socket accepts and
    // stop as soon as the item fits. False also when a send failed, which
    // has ended the connection.
    bool make_room(Client& c, std::uint64_t size, bool control) {
        while (!c.terminated && !fits(c, size, control)) {
            if (c.send_queue.empty() || send_front(c, kWebSocketBytesPerPoll) == 0) return false;
        }
        return !c.terminated;
    }

    // Appends an item, or ends the connection when no room can be made for it.
    bool queue(Client& c, std::string item, bool control, std::string key = {}) {
        return queue(c, Outgoing{std::move(item), std::move(key), nullptr}, control);
    }

    bool queue(Client& c, Outgoing item, bool control) {
        if (!make_room(c, item.size(), control)) {
            terminate(c, kTextQueueLimit);
            return false;
        }
        const std::uint64_t size = item.size();
        if (c.send_queue.empty()) c.last_send_progress = now();
        c.queued_bytes += size;
        c.send_queue.push_back(std::move(item));
        return true;
    }

    // Drops the unsent item queued under `key`, if any. The front item once
    // partly sent, or the handshake reply, is never dropped.
    static void drop_keyed(Client& c, std::string_view key) {
        const bool front_held = c.front_offset > 0 || c.front_whole;
        for (auto it = c.send_queue.begin() + (front_held && !c.send_queue.empty() ? 1 : 0);
             it != c.send_queue.end(); ++it) {
            if (it->key != key) continue;
            c.queued_bytes -= it->size();
            c.send_queue.erase(it);
            return;
        }
    }

    // Sends what it can of `item` from `offset` on, at most `limit` bytes:
    // its own bytes and its shared payload in one call.
    static ssize_t send_some(int fd, const Outgoing& item, std::size_t offset, std::size_t limit) {
        std::array<iovec, 2> parts{};
        std::size_t count = 0;
        std::size_t left = limit;
        const auto add = [&](const std::string& bytes, std::size_t from) {
            if (from >= bytes.size() || left == 0) return;
            const std::size_t take = std::min(bytes.size() - from, left);
            parts[count].iov_base = const_cast<char*>(bytes.data() + from);
            parts[count].iov_len = take;
            ++count;
            left -= take;
        };
        add(item.bytes, offset);
        if (item.payload) add(*item.payload, offset > item.bytes.size() ? offset - item.bytes.size() : 0);
        if (count == 0) return 0;
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // One send of the front item, at most `limit` bytes, without blocking.
    // Returns the bytes the socket took: 0 when it takes nothing now, or
    // when the send failed, which ends the connection.
    std::size_t send_front(Client& c, std::size_t limit) {
        const Outgoing& front = c.send_queue.front();
        ssize_t n = 0;
        do {
            n = send_some(c.fd, front, c.front_offset, limit);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int error = errno;
            if (error != EAGAIN && error != EWOULDBLOCK) terminate(c, "WebSocket send failed: " + errno_text(error));
            return 0;
        }
        const auto taken = static_cast<std::size_t>(n);
        if (taken == 0) return 0;
        c.front_offset += taken;
        c.queued_bytes -= taken;
        c.last_send_progress = now();
        if (c.front_offset == front.size()) {
            c.send_queue.pop_front();
            c.front_offset = 0;
            c.front_whole = false;
        }
        return taken;
    }

    void write_client(Client& c, TimePoint deadline) {
        std::size_t sent = 0;
        while (!c.terminated && !c.send_queue.empty() && sent < kWebSocketBytesPerPoll) {
            if (now() >= deadline) {
                work_left = true;
                break;
            }
            const std::size_t taken = send_front(c, kWebSocketBytesPerPoll - sent);
            if (taken == 0) break;
            io = true;
            sent += taken;
        }
        if (c.closing && !c.terminated && c.send_queue.empty()) {
            if (c.finish_after_flush) {
                terminate(c, c.close_description);
            } else if (!c.close_timer_armed) {
                c.close_timer_armed = true;
                c.close_begun_at = now();
            }
        }
    }

    Client& open_client(std::uint64_t id) {
        const auto found = clients.find(id);
        if (found == clients.end() || !found->second.open || found->second.terminated || found->second.closing)
            throw WebSocketClientNotOpen();
        return found->second;
    }

    // A binary message whose payload the queue holds shared, not copied.
    void send_shared(std::uint64_t id, std::shared_ptr<const std::string> payload) {
        if (!payload) throw std::invalid_argument("WebSocket message has no payload");
        if (payload->size() > kMaxOutgoingPayload)
            throw std::length_error("Outgoing WebSocket message exceeds addressable capacity");
        Client& c = open_client(id);
        std::string header = encode_websocket_header(kOpcodeBinary, payload->size());
        const std::uint64_t size = header.size() + payload->size();
        if (!make_room(c, size, false)) refuse(c);
        queue(c, Outgoing{std::move(header), {}, std::move(payload)}, false);
    }

    void send_message(std::uint64_t id, std::uint8_t opcode, std::string_view payload, std::string_view key = {}) {
        if (payload.size() > kMaxOutgoingPayload)
            throw std::length_error("Outgoing WebSocket message exceeds addressable capacity");
        if (opcode == kOpcodeText && !is_valid_utf8(payload))
            throw std::invalid_argument("WebSocket text is not valid UTF-8");
        Client& c = open_client(id);
        if (!key.empty()) drop_keyed(c, key);
        // Room is made before encoding, so a refused message costs no copy.
        const std::uint64_t header = payload.size() < 126 ? 2 : payload.size() <= 0xFFFF ? 4 : 10;
        if (!make_room(c, header + payload.size(), false)) refuse(c);
        queue(c, encode_websocket_frame(opcode, payload), false, std::string(key));
    }

    // A message for which make_room found no room: the connection ends for
    // its full queue, unless a failed send has ended it already (the peer
    // went away).
    [[noreturn]] void refuse(Client& c) {
        if (c.terminated) throw WebSocketClientNotOpen();
        terminate(c, kTextQueueLimit);
        throw std::runtime_error(kTextQueueLimit);
    }

    void close_client(std::uint64_t id, std::uint16_t code, std::string_view reason) {
        if (!valid_websocket_close_code(code) || reason.size() > kMaxCloseReasonBytes || !is_valid_utf8(reason))
            throw std::invalid_argument("Invalid WebSocket close code or reason");
        const auto found = clients.find(id);
        if (found == clients.end() || found->second.terminated) return;
        Client& c = found->second;
        if (!c.open) {
            terminate(c, kTextClosedBeforeUpgrade);
            return;
        }
        if (c.closing) return;
        begin_close(c, code, reason, false);
    }

    // ---- Receiving --------------------------------------------------------

    void read_client(Client& c, TimePoint deadline) {
        int frames = 0;
        if (c.open) parse_frames(c, frames);
        std::size_t received = 0;
        std::array<char, kReceiveChunkBytes> chunk;
        while (!c.terminated) {
            if (c.closing && c.finish_after_flush) break;
            if (received >= kWebSocketBytesPerPoll || frames >= kWebSocketFramesPerPoll || now() >= deadline) {
                work_left = true;
                break;
            }
            const std::size_t want = std::min(chunk.size(), kWebSocketBytesPerPoll - received);
            const ssize_t n = ::recv(c.fd, chunk.data(), want, MSG_DONTWAIT);
            if (n < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                terminate(c, "WebSocket receive failed: " + errno_text(error));
                break;
            }
            if (n == 0) {
                terminate(c, kTextPeerClosedTcp);
                break;
            }
            io = true;
            c.last_receive = now();
            received += static_cast<std::size_t>(n);
            c.receive.append(chunk.data(), static_cast<std::size_t>(n));
            if (!c.open && !handshake(c)) continue;
            parse_frames(c, frames);
        }
        if (received > 0 && c.open && !c.terminated && !c.closing &&
            (c.frame_incomplete || c.message_in_progress()))
            emit(WebSocketEvent::Kind::receiving, c);
    }

    // Closing with 1013 allocates a small frame; when even that fails the
    // connection simply ends.
    void out_of_memory(Client& c) {
        release_message(c);
        c.receive = std::string();
        try {
            begin_close(c, kCloseTryAgainLater, kTextMemoryBudget, true);
        } catch (const std::bad_alloc&) {
            terminate(c, kTextMemoryBudget);
        }
    }

    bool handshake(Client& c) {
        const WebSocketHandshake result = read_websocket_handshake(c.receive);
        switch (result.outcome) {
        case WebSocketHandshake::Outcome::incomplete:
            return false;
        case WebSocketHandshake::Outcome::rejected:
            reject_http(c, result.status);
            return false;
        case WebSocketHandshake::Outcome::accepted:
            break;
        }
        c.front_whole = true;
        if (!queue(c, websocket_upgrade_reply(result.accept_key), false)) return false;
        c.receive.erase(0, result.header_bytes);
        c.open = true;
        emit(WebSocketEvent::Kind::open, c, {}, 0, result.origin);
        return true;
    }

    void reject_http(Client& c, std::string_view status) {
        c.closing = true;
        c.finish_after_flush = true;
        c.close_timer_armed = true;
        c.close_begun_at = now();
        c.receive = std::string();
        queue(c, websocket_rejection_reply(status), false);
    }

    void parse_frames(Client& c, int& frames) {
        std::size_t pos = 0;
        while (frames < kWebSocketFramesPerPoll && !c.terminated) {
            if (c.in_payload) {
                const std::uint64_t available = c.receive.size() - pos;
                const auto n = static_cast<std::size_t>(std::min(available, c.frame_remaining));
                if (n > 0) {
                    char* data = c.receive.data() + pos;
                    unmask_websocket_payload(data, n, c.mask, c.frame_read);
                    if (is_control_opcode(c.frame_opcode)) {
                        c.control_payload.append(data, n);
                    } else if (!c.closing && !append_to_message(c, data, n)) {
                        break;
                    }
                    pos += n;
                    c.frame_remaining -= n;
                    c.frame_read += n;
                }
                if (c.frame_remaining > 0) break;
                ++frames;
                if (!finish_frame(c)) break;
                continue;
            }
            if (!read_frame_header(c, pos)) break;
        }
        if (c.terminated) return;
        if (c.closing && c.finish_after_flush)
            c.receive = std::string();
        else
            c.receive.erase(0, pos);
    }

    // Reads the frame header at `pos`; true when it was accepted (pos moves past
    // it), false when more bytes are needed or the connection is closing.
    bool read_frame_header(Client& c, std::size_t& pos) {
        const std::size_t available = c.receive.size() - pos;
        if (available == 0) return false;
        if (!c.frame_incomplete) {
            c.frame_incomplete = true;
            c.frame_started_at = now();
        }
        if (available < 2) return false;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.receive.data() + pos);
        const bool fin = (bytes[0] & 0x80) != 0;
        const bool reserved = (bytes[0] & 0x70) != 0;
        const std::uint8_t opcode = bytes[0] & 0x0F;
        const bool masked = (bytes[1] & 0x80) != 0;
        const std::uint8_t short_length = bytes[1] & 0x7F;
        const bool control = is_control_opcode(opcode);
        if (reserved || !masked || !(control || is_data_opcode(opcode)) ||
            (control && (!fin || short_length > kMaxControlPayloadBytes))) {
            begin_close(c, kCloseProtocolError, kTextInvalidHeader, true);
            return false;
        }
        const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        const std::size_t header_size = 2 + extended + 4;
        if (available < header_size) return false;
        std::uint64_t length = short_length;
        if (extended > 0) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | bytes[2 + i];
            const bool canonical = extended == 2 ? length >= 126 : (length >= 65536 && (length >> 63) == 0);
            if (!canonical) {
                begin_close(c, kCloseProtocolError, kTextNoncanonicalLength, true);
                return false;
            }
        }
        if (!control && !c.closing && !admit_data_frame(c, opcode, length)) return false;

        c.frame_opcode = opcode;
        c.frame_fin = fin;
        c.frame_remaining = length;
        c.frame_read = 0;
        std::copy_n(bytes + 2 + extended, 4, c.mask.begin());
        c.in_payload = true;
        c.control_payload.clear();
        pos += header_size;
        return true;
    }

    // Message bookkeeping for a data frame header; false when it closed the
    // connection.
    bool admit_data_frame(Client& c, std::uint8_t opcode, std::uint64_t length) {
        if ((opcode == kOpcodeContinuation) != c.message_in_progress()) {
            begin_close(c, kCloseProtocolError, kTextInvalidContinuation, true);
            return false;
        }
        if (opcode != kOpcodeContinuation) {
            c.message_opcode = opcode;
            c.message_started_at = now();
            c.utf8.reset();
            c.message = std::string();
        }
        if (++c.message_frames > kMaxWebSocketMessageFrames) {
            begin_close(c, kCloseTooBig, kTextMessageLimit, true);
            return false;
        }
        const std::uint64_t assembled = c.message.size();
        if (c.message_opcode == kOpcodeText) {
            if (length > kMaxWebSocketTextBytes - assembled) {
                begin_close(c, kCloseTooBig, kTextTextLimit, true);
                return false;
            }
        } else if (length > kMaxWebSocketMessageBytes - assembled) {
            begin_close(c, kCloseTooBig, kTextMessageLimit, true);
            return false;
        }
        return true;
    }

    // Appends payload bytes that have arrived, growing the buffer only by what
    // arrives (doubling, never past the end of the current frame) and within
    // the receive memory budget. False when the connection was closed.
    bool append_to_message(Client& c, const char* data, std::size_t size) {
        const std::size_t needed = c.message.size() + size;
        if (needed > c.message.capacity()) {
            const std::size_t frame_end = c.message.size() + static_cast<std::size_t>(c.frame_remaining);
            const std::size_t doubled = std::max(c.message.capacity() * 2, kMinMessageGrowth);
            const std::size_t target = std::max(needed, std::min(doubled, frame_end));
            const std::uint64_t growth = target - c.message.capacity();
            const std::uint64_t held = receive_memory();
            if (held > receive_memory_budget || growth > receive_memory_budget - held) {
                release_message(c);
                begin_close(c, kCloseTryAgainLater, kTextMemoryBudget, true);
                return false;
            }
            std::string grown;
            grown.reserve(target);
            grown.append(c.message);
            c.message.swap(grown);
        }
        if (c.message_opcode == kOpcodeText && !c.utf8.feed(std::string_view(data, size))) {
            begin_close(c, kCloseInvalidData, kTextInvalidUtf8, true);
            return false;
        }
        c.message.append(data, size);
        return true;
    }

    // Bytes held for incoming messages: every assembly buffer and the messages
    // completed in this poll.
    std::uint64_t receive_memory() const {
        std::uint64_t total = 0;
        for (const auto& [id, client] : clients) total += client.message.capacity();
        for (const auto& event : events)
            if (event.kind == WebSocketEvent::Kind::text || event.kind == WebSocketEvent::Kind::binary)
                total += event.payload.capacity();
        return total;
    }

    bool finish_frame(Client& c) {
        bool go_on = true;
        switch (c.frame_opcode) {
        case kOpcodePing:
            if (!c.closing) queue(c, encode_websocket_frame(kOpcodePong, c.control_payload), false);
            break;
        case kOpcodePong:
            break;
        case kOpcodeClose:
            handle_close_frame(c);
            go_on = false;
            break;
        default:
            if (!c.closing && c.frame_fin && !complete_message(c)) go_on = false;
            break;
        }
        c.in_payload = false;
        c.frame_incomplete = false;
        c.control_payload.clear();
        return go_on && !c.terminated;
    }

    void handle_close_frame(Client& c) {
        const std::string& payload = c.control_payload;
        if (payload.empty()) {
            const bool was_closing = c.closing;
            begin_close(c, kCloseNormal, {}, true);
            // Answer an empty close frame with an empty one: replace the close
            // frame begin_close has just queued at the back.
            if (!was_closing && !c.terminated) {
                c.queued_bytes -= c.send_queue.back().bytes.size();
                c.send_queue.back().bytes = encode_websocket_frame(kOpcodeClose, {});
                c.queued_bytes += c.send_queue.back().bytes.size();
            }
            return;
        }
        if (payload.size() == 1) {
            begin_close(c, kCloseProtocolError, kTextInvalidClosePayload, true);
            return;
        }
        const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                     static_cast<std::uint8_t>(payload[1]));
        if (!valid_websocket_close_code(code)) {
            begin_close(c, kCloseProtocolError, kTextInvalidCloseCode, true);
            return;
        }
        const std::string reason = payload.substr(2);
        if (!is_valid_utf8(reason)) {
            begin_close(c, kCloseInvalidData, kTextInvalidCloseReason, true);
            return;
        }
        begin_close(c, code, reason, true);
    }

    // The FIN frame of a message arrived; false when the connection closed.
    bool complete_message(Client& c) {
        if (c.message_opcode == kOpcodeText && !c.utf8.complete()) {
            begin_close(c, kCloseInvalidData, kTextIncompleteUtf8, true);
            return false;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - c.message_started_at);
        const auto kind = c.message_opcode == kOpcodeText ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary;
        emit(kind, c, std::exchange(c.message, std::string()),
             static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0)));
        release_message(c);
        return true;
    }
};

WebSocketServer::WebSocketServer(Clock clock, std::uint64_t receive_memory_budget)
    : impl_(std::make_unique<Impl>(std::move(clock), receive_memory_budget)) {}

WebSocketServer::~WebSocketServer() = default;

std::uint16_t WebSocketServer::start(std::uint16_t first, std::uint16_t last) { return impl_->start(first, last); }

std::uint16_t WebSocketServer::port() const { return impl_->port; }

bool WebSocketServer::io_active() const { return impl_->io; }

std::vector<WebSocketEvent> WebSocketServer::poll() { return impl_->poll(); }

void WebSocketServer::send_text(std::uint64_t client, std::string_view text) {
    impl_->send_message(client, kOpcodeText, text);
}

void WebSocketServer::send_binary(std::uint64_t client, std::string_view bytes) {
    impl_->send_message(client, kOpcodeBinary, bytes);
}

void WebSocketServer::send_binary(std::uint64_t client, std::shared_ptr<const std::string> bytes) {
    impl_->send_shared(client, std::move(bytes));
}

void WebSocketServer::send_latest_text(std::uint64_t client, std::string_view key, std::string_view text) {
    impl_->send_message(client, kOpcodeText, text, key);
}

bool WebSocketServer::wait(std::chrono::milliseconds timeout) { return impl_->wait(timeout); }

void WebSocketServer::wake() const noexcept { impl_->wake(); }

void WebSocketServer::close_client(std::uint64_t client, std::uint16_t code, std::string_view reason) {
    impl_->close_client(client, code, reason);
}

}  // namespace palvorin::driver
