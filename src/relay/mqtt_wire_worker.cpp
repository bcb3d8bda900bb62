// The worker of MqttTransport: one Eclipse Paho MQTT C asynchronous client
// per broker session (MQTT 3.1.1, clean session, no persistence). A client
// is destroyed when its session ends, so that nothing it had queued can be
// sent late; the next attempt creates a new one.

#include "relay/mqtt_transport_impl.hpp"
#include "relay/socket_nodelay.hpp"

#include <MQTTAsync.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace palvorin::driver {
namespace {

using Type = MqttTransportEvent::Type;
using Clock = std::chrono::steady_clock;

// How long a clean disconnect may take when the transport stops.
constexpr int kMqttDisconnectTimeoutMs = 1000;
// Longest scheme named in the refusal of a broker URL.
constexpr std::size_t kMaxSchemeEcho = 16;

MqttTransportEvent status_event(Type type, std::string error) {
    MqttTransportEvent event;
    event.type = type;
    event.error = std::move(error);
    return event;
}

// The broker URL as the client gets it (scheme in lowercase), or the reason
// for refusing it. The URL itself never enters the reason: it may carry
// credentials.
struct BrokerAddress {
    // Test refusal before using this: an invalid port is found last, when the URL is already
    // filled in.
    std::string url;
    bool tls = false;
    // Used to find the client's socket once connected. The client itself gets the URL as written,
    // without an added default port.
    std::uint16_t port = 0;
    std::string refusal;
};

// The port of an authority ("host", "host:port", "[v6]:port"), or the
// scheme's default; 0 when it is not a number from 1 to 65535.
std::uint16_t authority_port(const std::string& authority, std::uint16_t fallback) {
    // Colons inside an IPv6 literal are not port separators. In "[::1]" the last colon is at 2,
    // before the bracket at 4, so the fallback is used; in "[::1]:8083" it is at 5 and the port is
    // 8083.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return fallback;
    const std::string digits = authority.substr(colon + 1);
    // Five digits at most keep stoul from overflowing. "host:" and "host:65536" both end as 0, the
    // second through the range test below.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    const unsigned long value = std::stoul(digits);
    return value >= 1 && value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

BrokerAddress check_broker_url(const std::string& url) {
    BrokerAddress address;
    if (url.empty()) {
        address.refusal = kMqttBrokerNotConfigured;
        return address;
    }
    const std::size_t separator = url.find("://");
    std::string scheme = separator == std::string::npos ? std::string() : url.substr(0, separator);
    const bool scheme_ok = !scheme.empty() && scheme.size() <= kMaxSchemeEcho &&
                           std::all_of(scheme.begin(), scheme.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                           });
    if (!scheme_ok) {
        address.refusal = std::string(kMqttUnsupportedSchemePrefix) + "(none)";
        return address;
    }
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "tcp" && scheme != "ssl" && scheme != "ws" && scheme != "wss") {
        address.refusal = kMqttUnsupportedSchemePrefix + scheme;
        return address;
    }
    const std::string rest = url.substr(separator + 3);
    // The host part ends at the first "/", "?" or "#", so an "@" later in the path is not taken
    // for credentials.
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string::npos) {
        address.refusal = "MQTT broker URL must not carry credentials";
        return address;
    }
    if (authority.empty()) {
        address.refusal = "MQTT broker URL has no host";
        return address;
    }
    address.url = scheme + "://" + rest;
    address.tls = scheme == "ssl" || scheme == "wss";
    const std::uint16_t fallback = scheme == "tcp" ? 1883 : scheme == "ssl" ? 8883 : scheme == "ws" ? 80 : 443;
    address.port = authority_port(authority, fallback);
    if (address.port == 0) address.refusal = "MQTT broker URL has an invalid port";
    return address;
}

// Codes 1 to 5 are the refusal codes of an MQTT 3.1.1 CONNACK, worded here. Other codes go to the
// library, which may have no text for them.
std::string connect_failure_text(int code) {
    switch (code) {
        case 1: return "MQTT broker refused the connection: unacceptable protocol version";
        case 2: return "MQTT broker refused the connection: identifier rejected";
        case 3: return "MQTT broker refused the connection: server unavailable";
        case 4: return "MQTT broker refused the connection: bad user name or password";
        case 5: return "MQTT broker refused the connection: not authorized";
        default: break;
    }
    const char* text = MQTTAsync_strerror(code);
    return std::string("MQTT connect failed: ") + (text != nullptr ? text : "unknown error");
}

struct Session;

// One publication handed to the client; the context of its callbacks.
struct Flight {
    // The session owns its flights, so this pointer needs no ownership of its own.
    Session* session = nullptr;
    // The caller's id, returned in the published or failed event.
    std::uint64_t id = 0;
    // The key in Session::flights. The caller's id is not used for this, since publish does not
    // check that ids differ.
    std::uint64_t seq = 0;
    // Set with the first answer, so that a callback and the worker cannot both report the same
    // message.
    bool answered = false;
};

// One broker session: the client and what its callbacks report. Callbacks
// run on the library's threads and take the transport's mutex; the worker
// never holds that mutex while it calls into the library, so neither waits
// for the other.
struct Session {
    // The callbacks move a session from connecting to up or failed, and from connecting or up to
    // lost. They never bring a failed or lost session back, because each tests the present state
    // first.
    enum class State { connecting, up, failed, lost };

    MqttTransport::Impl* impl = nullptr;
    // Stays null when the client could not be created; run_session tests this before destroying
    // it.
    MQTTAsync client = nullptr;
    // Guarded by impl->mutex.
    State state = State::connecting;
    // Why the session failed or was lost. Left empty when the transport was stopped or the text
    // could not be stored, and run_session then supplies one.
    std::string reason;
    bool ended = false;  // answers after the end are ignored
    // Set by either outcome of the disconnect; close_cleanly waits for it.
    bool disconnect_done = false;
    std::map<std::uint64_t, std::unique_ptr<Flight>> flights;  // unanswered, or answered and not yet freed
    std::vector<std::uint64_t> answered;                        // flights the worker may free
    // Raised before use, so the first flight of a session is number 1.
    std::uint64_t next_seq = 0;
};

// Mutex held: reports the answer of a flight once.
void answer_locked(Flight& flight, bool ok, const char* reason) noexcept {
    Session& session = *flight.session;
    // After the end of the session its flights have been failed already, so a late answer must not
    // produce a second event.
    if (session.ended || flight.answered) return;
    flight.answered = true;
    MqttTransportEvent event;
    event.type = ok ? Type::published : Type::failed;
    event.id = flight.id;
    try {
        if (!ok) event.error = reason;
        // The flight is only listed here, not erased: run_session calls this while walking the
        // map, and the worker may still hold a pointer to the flight.
        session.answered.push_back(flight.seq);
    } catch (...) {
    }
    session.impl->event_locked(std::move(event));
}

extern "C" {

// Changes the state and wakes the worker, which does the rest. The transport does not count as
// connected until serve has passed on the subscriptions.
void on_connect_success(void* context, MQTTAsync_successData*) {
    auto* session = static_cast<Session*>(context);
    {
        std::lock_guard lock(session->impl->mutex);
        if (session->state == Session::State::connecting) session->state = Session::State::up;
    }
    session->impl->wake.notify_all();
}

void on_connect_failure(void* context, MQTTAsync_failureData* data) {
    auto* session = static_cast<Session*>(context);
    {
        std::lock_guard lock(session->impl->mutex);
        if (session->state == Session::State::connecting) {
            session->state = Session::State::failed;
            // An exception must not travel into the C library that called this function. If the
            // text is lost, the state alone still ends the session.
            try {
                session->reason = connect_failure_text(data != nullptr ? data->code : MQTTASYNC_FAILURE);
            } catch (...) {
            }
        }
    }
    session->impl->wake.notify_all();
}

void on_connection_lost(void* context, char* cause) {
    auto* session = static_cast<Session*>(context);
    {
        std::lock_guard lock(session->impl->mutex);
        // Cleared here rather than by the worker, so that publish refuses messages from this
        // moment on.
        session->impl->connected.store(false);
        if (session->state == Session::State::up || session->state == Session::State::connecting) {
            session->state = Session::State::lost;
            try {
                session->reason = "MQTT connection lost";
            } catch (...) {
            }
        }
    }
    if (cause != nullptr) MQTTAsync_free(cause);
    session->impl->wake.notify_all();
}

// Copies the message into an event and queues it. A full queue or a lack of memory costs the
// message and raises the dropped count, but the library sees it as handled either way.
int on_message(void* context, char* topic, int topic_length, MQTTAsync_message* message) {
    auto* session = static_cast<Session*>(context);
    try {
        MqttTransportEvent event;
        event.type = Type::message;
        // The library gives a length of 0 when the topic has no NUL inside it, and strlen is then
        // right.
        const std::size_t length = topic_length > 0 ? static_cast<std::size_t>(topic_length) : std::strlen(topic);
        event.topic.assign(topic, length);
        if (message->payloadlen > 0) {
            event.payload.assign(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(message->payloadlen));
        }
        event.qos = message->qos;
        event.retained = message->retained != 0;
        event.duplicate = message->dup != 0;
        session->impl->event(std::move(event));
    } catch (...) {
        session->impl->dropped.fetch_add(1, std::memory_order_relaxed);
    }
    // Returning 1 makes this function the owner of both buffers, so they are freed also when the
    // message was dropped. Returning 0 would make the library deliver the message again.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

// An answer frees a place in the window: the worker is woken to send more.
void on_send_success(void* context, MQTTAsync_successData*) {
    auto* flight = static_cast<Flight*>(context);
    // Taken before the answer is recorded: once the mutex is released the worker may free the
    // flight, so the notification must not go through it.
    MqttTransport::Impl& impl = *flight->session->impl;
    {
        std::lock_guard lock(impl.mutex);
        answer_locked(*flight, true, nullptr);
    }
    impl.wake.notify_all();
}

void on_send_failure(void* context, MQTTAsync_failureData*) {
    auto* flight = static_cast<Flight*>(context);
    // Taken early for the same reason as in on_send_success.
    MqttTransport::Impl& impl = *flight->session->impl;
    {
        std::lock_guard lock(impl.mutex);
        answer_locked(*flight, false, "MQTT broker did not accept the message");
    }
    impl.wake.notify_all();
}

void on_disconnect_done(void* context, MQTTAsync_successData*) {
    auto* session = static_cast<Session*>(context);
    {
        std::lock_guard lock(session->impl->mutex);
        session->disconnect_done = true;
    }
    session->impl->wake.notify_all();
}

// A failed disconnect ends the wait as well, since the client is destroyed in either case.
void on_disconnect_failed(void* context, MQTTAsync_failureData*) { on_disconnect_done(context, nullptr); }

}  // extern "C"

// Runs on the transport's own thread. run repeats sessions with a growing pause, run_session takes
// one client from creation to destruction, and serve does the work while the connection is up. The
// mutex is released around calls into the library, because its callbacks take the same mutex.
class Worker {
public:
    explicit Worker(MqttTransport::Impl& impl) : impl_(impl) {}

    void run() {
        const BrokerAddress address = check_broker_url(impl_.settings.brokerUrl);
        // The settings stay the same while the worker runs, so a refused URL would be refused
        // again; the worker ends instead of retrying. Clearing running allows a later start.
        if (!address.refusal.empty()) {
            // event takes the mutex itself, so it has to come before the lock below; std::mutex
            // cannot be locked twice by one thread.
            impl_.event(status_event(Type::disconnected, address.refusal));
            std::lock_guard lock(impl_.mutex);
            impl_.running.store(false);
            return;
        }
        auto delay = kMqttReconnectFirstDelay;
        while (impl_.running.load()) {
            const bool was_up = run_session(address);
            if (!impl_.running.load()) break;
            // A session that was up starts the back-off afresh, so the next attempt follows after
            // 1 s.
            if (was_up) delay = kMqttReconnectFirstDelay;
            std::unique_lock lock(impl_.mutex);
            // The predicate makes stop end the pause at once, while a notification from subscribe
            // does not shorten it.
            impl_.wake.wait_for(lock, delay, [&] { return !impl_.running.load(); });
            // Failures in a row wait 1, 2, 4, 8 and 16 s; the next doubling gives 32 s and is cut
            // to 30 s.
            delay = std::min(delay * 2, kMqttReconnectLastDelay);
        }
    }

private:
    // One connection attempt and, when it succeeds, the session until it
    // ends. Returns whether the session was up.
    bool run_session(const BrokerAddress& address) {
        // On the heap because its address is the context of the library's callbacks. It is freed
        // when this function returns, after the client has been destroyed.
        auto session = std::make_unique<Session>();
        session->impl = &impl_;
        // Taken before the client exists, so that its socket can later be told from those already
        // open.
        const std::set<std::uint64_t> sockets_before = open_tcp_sockets();
        const MqttSettings& settings = impl_.settings;

        MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
        create.MQTTVersion = MQTTVERSION_3_1_1;
        // The client must not store messages while it is offline; queued messages are failed at
        // the end of a session, not sent in the next.
        create.sendWhileDisconnected = 0;
        // The client also caps messages waiting to be written (100 by
        // default); room for our whole window keeps it from refusing one.
        create.maxBufferedMessages = static_cast<int>(4 * kMaxMqttInFlight);
        // The steps below run only while rc reports success, so the first failing code is the one
        // reported.
        int rc = MQTTAsync_createWithOptions(&session->client, address.url.c_str(), settings.clientId.c_str(),
                                             MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
        if (rc == MQTTASYNC_SUCCESS) {
            // The callbacks have to be set before connecting. There is no delivery callback, since
            // each message carries its own success and failure callbacks.
            rc = MQTTAsync_setCallbacks(session->client, session.get(), on_connection_lost, on_message, nullptr);
        }
        if (rc == MQTTASYNC_SUCCESS) {
            MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
            MQTTAsync_SSLOptions tls = MQTTAsync_SSLOptions_initializer;
            options.MQTTVersion = MQTTVERSION_3_1_1;
            // The broker then keeps nothing from earlier sessions, which is why serve sends all
            // recorded subscriptions again.
            options.cleansession = 1;
            options.keepAliveInterval = kMqttKeepAliveSeconds;
            options.connectTimeout = kMqttConnectTimeoutSeconds;
            // The client counts a message until after its answer; our own,
            // smaller window (kMaxMqttInFlight) keeps it from ever refusing one.
            options.maxInflight = 65535;
            // Reconnecting is left to run, with its own back-off and a new client for each
            // attempt.
            options.automaticReconnect = 0;
            // A null pointer leaves the field out of the connect request, where an empty text
            // would send an empty one.
            options.username = settings.username.empty() ? nullptr : settings.username.c_str();
            options.password = settings.password.empty() ? nullptr : settings.password.c_str();
            if (address.tls) {
                // The first flag checks the certificate chain, the second that the certificate
                // matches the host name. With insecureTls the link is still encrypted, but neither
                // check is made.
                tls.enableServerCertAuth = settings.insecureTls ? 0 : 1;
                tls.verify = settings.insecureTls ? 0 : 1;
                options.ssl = &tls;
            }
            options.onSuccess = on_connect_success;
            options.onFailure = on_connect_failure;
            options.context = session.get();
            // Success here means only that the attempt has begun; its outcome arrives through the
            // callbacks.
            rc = MQTTAsync_connect(session->client, &options);
        }
        if (rc != MQTTASYNC_SUCCESS) {
            std::lock_guard lock(impl_.mutex);
            // No callback follows a refused call, so the state is set here. The wait below then
            // returns at once.
            session->state = Session::State::failed;
            session->reason = connect_failure_text(rc);
        }

        {
            std::unique_lock lock(impl_.mutex);
            // Stopping also ends this wait, so a hanging connect does not hold up stop.
            impl_.wake.wait(lock, [&] {
                return !impl_.running.load() || session->state != Session::State::connecting;
            });
        }
        bool was_up = false;
        std::unique_lock lock(impl_.mutex);
        // The mutex was free for a moment after the wait, so both conditions are tested again.
        if (session->state == Session::State::up && impl_.running.load()) {
            was_up = true;
            // serve locks the mutex itself, so it has to be free here.
            lock.unlock();
            disable_nagle_on_new_sockets(sockets_before, address.port);
            serve(*session);
            lock.lock();
        }
        // The session ends here: nothing queued or in flight is sent later.
        impl_.connected.store(false);
        // From here to the unlock the mutex stays held. publish cannot add a message after the
        // queue has been failed, and poll sees the failures and the disconnected event together.
        const bool stopping = !impl_.running.load();
        std::string reason = session->reason;
        if (reason.empty()) reason = stopping ? "MQTT transport stopped" : "MQTT connection lost";
        // A goodbye makes sense only while the broker is still there; a failed or lost session
        // goes straight to destruction.
        const bool disconnect = session->state == Session::State::up;
        // Must come before ended is set, because answer_locked ignores flights of an ended
        // session. Setting it afterwards silences callbacks that come during the disconnect and
        // the destruction. Flights already answered are skipped.
        for (const auto& [seq, flight] : session->flights) answer_locked(*flight, false, kMqttSessionEnded);
        session->ended = true;
        impl_.fail_queued_locked(kMqttSessionEnded);
        // A failed attempt is reported as disconnected too, with no connected event before it. The
        // second branch covers a stop while the attempt was still open.
        if (session->state != Session::State::connecting || was_up) {
            impl_.event_locked(status_event(Type::disconnected, reason));
        } else if (stopping) {
            impl_.event_locked(status_event(Type::disconnected, "MQTT transport stopped"));
        }
        // Released before the library calls below, since their callbacks need the mutex.
        lock.unlock();

        if (session->client != nullptr) {
            if (disconnect) close_cleanly(*session);
            MQTTAsync_destroy(&session->client);
        }
        return was_up;
    }

    // While the session is up: applies subscriptions and sends queued
    // messages until the session ends or the transport stops.
    void serve(Session& session) {
        // What this client has already accepted. It is empty for each session, so the first pass
        // sends the whole map and later passes send only new topics or a changed QoS.
        std::map<std::string, std::int32_t> applied;
        std::uint64_t applied_version = 0;
        bool announced = false;
        std::unique_lock lock(impl_.mutex);
        for (;;) {
            if (!impl_.running.load() || session.state != Session::State::up) return;
            // The first pass runs even without subscriptions, because it also announces the
            // connection.
            if (!announced || applied_version != impl_.subscription_version) {
                std::vector<std::pair<std::string, std::int32_t>> pending;
                for (const auto& [topic, qos] : impl_.subscriptions) {
                    const auto it = applied.find(topic);
                    if (it == applied.end() || it->second != qos) pending.emplace_back(topic, qos);
                }
                // Noted under the same lock as the copy. If the version is 3 here and a subscribe
                // makes it 4 during the calls below, the next turn sees the difference and sends
                // the new topic.
                applied_version = impl_.subscription_version;
                lock.unlock();
                for (const auto& [topic, qos] : pending) {
                    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
                    // Only an accepted topic is recorded, so a refused one is offered again in the
                    // next pass.
                    if (MQTTAsync_subscribe(session.client, topic.c_str(), qos, &response) == MQTTASYNC_SUCCESS) {
                        applied[topic] = qos;
                    }
                }
                lock.lock();
                if (!announced) {
                    // The connection may have been lost while the mutex was free. Without this
                    // test connected would become true again after on_connection_lost had cleared
                    // it.
                    if (session.state != Session::State::up || !impl_.running.load()) return;
                    announced = true;
                    // Set after the subscriptions have been handed over, so a message published on
                    // the connected event goes to the client behind them.
                    impl_.connected.store(true);
                    impl_.event_locked(status_event(Type::connected, {}));
                }
                // The mutex was released, so all conditions are tested again from the top.
                continue;
            }
            // Flights are freed here, on the worker and under the mutex, which also opens places
            // in the window.
            for (const std::uint64_t seq : session.answered) session.flights.erase(seq);
            session.answered.clear();
            // One message is sent per turn, so a stop, a lost connection or a new subscription is
            // noticed between messages. With 256 flights unanswered, the rest stay in the queue.
            if (!impl_.outgoing.empty() && session.flights.size() < kMaxMqttInFlight) {
                MqttTransport::Impl::Publish message = std::move(impl_.outgoing.front());
                impl_.outgoing.pop_front();
                // The sizes are read from the moved-to message, since the queue's entry is already
                // gone. They must match what publish added.
                impl_.outgoing_bytes -= message.topic.size() + message.payload.size();
                auto flight = std::make_unique<Flight>();
                flight->session = &session;
                flight->id = message.id;
                flight->seq = ++session.next_seq;
                Flight* sent = flight.get();
                // Stored before sending, because the callback may run before send returns.
                session.flights.emplace(sent->seq, std::move(flight));
                lock.unlock();
                // The flight can be answered while the mutex is free, but only the worker erases
                // flights, so sent stays valid for the lines below.
                const int rc = send(session, *sent, message);
                lock.lock();
                // A refused message gets no callback, so it is answered here and publish's caller
                // still receives a failed event.
                if (rc != MQTTASYNC_SUCCESS) {
                    const char* text = MQTTAsync_strerror(rc);
                    const std::string reason =
                        std::string(kMqttPublishRejected) + ": " + (text != nullptr ? text : std::to_string(rc));
                    answer_locked(*sent, false, reason.c_str());
                }
                continue;
            }
            // The predicate has to name each condition the loop acts on, or the worker would sleep
            // through it. When the window is full, waiting messages do not wake it; an answer
            // does.
            impl_.wake.wait(lock, [&] {
                return !impl_.running.load() || session.state != Session::State::up ||
                       applied_version != impl_.subscription_version || !session.answered.empty() ||
                       (!impl_.outgoing.empty() && session.flights.size() < kMaxMqttInFlight);
            });
        }
    }

    // Hands one message to the client; returns the client's result code.
    static int send(Session& session, Flight& flight, const MqttTransport::Impl::Publish& message) {
        MQTTAsync_message wire = MQTTAsync_message_initializer;
        wire.payload = const_cast<char*>(message.payload.data());
        // The cast cannot overflow: publish refuses messages over 8388608 bytes.
        wire.payloadlen = static_cast<int>(message.payload.size());
        wire.qos = message.qos;
        wire.retained = message.retain ? 1 : 0;
        MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
        response.onSuccess = on_send_success;
        response.onFailure = on_send_failure;
        // The flight, not the message, is the context: the message is gone at the end of the turn,
        // while the flight lives until it has been answered.
        response.context = &flight;
        return MQTTAsync_sendMessage(session.client, message.topic.c_str(), &wire, &response);
    }

    // Tells the broker goodbye and waits a limited time for the outcome. The mutex must be free on
    // entry, as the callbacks and the wait take it.
    void close_cleanly(Session& session) {
        MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
        options.timeout = kMqttDisconnectTimeoutMs;
        options.onSuccess = on_disconnect_done;
        options.onFailure = on_disconnect_failed;
        options.context = &session;
        // When the call is refused no callback will come, so there is nothing to wait for.
        if (MQTTAsync_disconnect(session.client, &options) != MQTTASYNC_SUCCESS) return;
        std::unique_lock lock(impl_.mutex);
        // Waits 1500 ms, longer than the 1000 ms given to the library, so that its own time-out
        // can report first. The client is destroyed afterwards whether or not an answer came.
        impl_.wake.wait_for(lock, std::chrono::milliseconds(kMqttDisconnectTimeoutMs + 500),
                            [&] { return session.disconnect_done; });
    }

    MqttTransport::Impl& impl_;
};

}  // namespace

// The thread's entry point. An exception leaving it would end the whole program, so it is turned
// into a disconnected event and failed messages.
void MqttTransport::Impl::run_worker() noexcept {
    try {
        Worker(*this).run();
    } catch (...) {
        // Out of memory or a thread failure: report it and end the worker.
        connected.store(false);
        // Comes before the lock, because event takes the mutex itself.
        event(status_event(Type::disconnected, "MQTT transport failed"));
        std::lock_guard lock(mutex);
        fail_queued_locked("MQTT transport failed");
        // Lets a later start create a new worker; start joins this thread first.
        running.store(false);
    }
}

}  // namespace palvorin::driver
