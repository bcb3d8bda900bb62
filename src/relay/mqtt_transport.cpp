/*
 * Holds the caller's side of the MQTT link: starting and stopping the worker thread, and two
 * bounded queues guarded by one mutex. Outgoing messages enter through publish and wait for the
 * worker, and events from the worker and the library's callbacks enter through event and leave
 * through poll. Subscriptions are kept in a map whose version number tells the worker that
 * something changed. The worker sleeps on a condition variable, so code here that gives it work or
 * ends it changes the state under the mutex and then notifies.
 */
#include "relay/mqtt_transport.hpp"

#include "relay/mqtt_transport_impl.hpp"

#include <stdexcept>

namespace palvorin::driver {
namespace {

std::uint64_t event_size(const MqttTransportEvent& event) {
    return event.topic.size() + event.payload.size() + event.error.size();
}

}  // namespace

void MqttTransport::Impl::event(MqttTransportEvent incoming_event) noexcept {
    std::lock_guard lock(mutex);
    event_locked(std::move(incoming_event));
}

void MqttTransport::Impl::event_locked(MqttTransportEvent incoming_event) noexcept {
    const std::uint64_t size = event_size(incoming_event);
    if (incoming_event.type == MqttTransportEvent::Type::message) {
        // The message limit counts messages only: a connection event waiting
        // beside them takes no message's place.
        if (incoming_messages >= kMaxMqttIncomingMessages || incoming_bytes + size > kMaxMqttIncomingBytes) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    } else {
        // Connection and publication events matter more than old messages, so they make room from
        // the front of the queue. The byte and message counts must follow each removal, or the
        // limits would drift.
        while (!incoming.empty() &&
               (incoming.size() >= kMaxMqttIncomingEvents || incoming_bytes + size > kMaxMqttIncomingBytes)) {
            incoming_bytes -= event_size(incoming.front());
            if (incoming.front().type == MqttTransportEvent::Type::message) --incoming_messages;
            incoming.pop_front();
        }
    }
    try {
        // Read before the move, and the counts are raised after push_back, so a failed insertion
        // leaves them right.
        const bool message = incoming_event.type == MqttTransportEvent::Type::message;
        incoming.push_back(std::move(incoming_event));
        incoming_bytes += size;
        if (message) ++incoming_messages;
    } catch (...) {
        // Out of memory: the event is lost, the transport lives on.
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void MqttTransport::Impl::fail_queued_locked(const std::string& reason) noexcept {
    for (const Publish& message : outgoing) {
        MqttTransportEvent failed;
        failed.type = MqttTransportEvent::Type::failed;
        failed.id = message.id;
        // If the text cannot be stored, the event still goes out with its id and an empty reason.
        try {
            failed.error = reason;
        } catch (...) {
        }
        event_locked(std::move(failed));
    }
    outgoing.clear();
    outgoing_bytes = 0;
}

MqttTransport::MqttTransport(MqttSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

// The worker uses a plain pointer to the Impl, so it must be joined before impl_ is freed.
MqttTransport::~MqttTransport() { MqttTransport::stop(); }

void MqttTransport::start() {
    if (!impl_->settings.enabled) return;
    // The exchange lets one caller through; a second start finds true and returns.
    if (impl_->running.exchange(true)) return;
    // Assigning to a thread object that is still joinable would terminate the program.
    if (impl_->worker.joinable()) impl_->worker.join();  // a worker that ended by itself
    impl_->worker = std::thread([impl = impl_.get()] { impl->run_worker(); });
}

void MqttTransport::stop() {
    {
        // Changing the flag under the mutex closes the gap between the worker's test of it and its
        // sleep, in which the notification would be missed.
        std::lock_guard lock(impl_->mutex);
        impl_->running.store(false);
    }
    impl_->wake.notify_all();
    if (impl_->worker.joinable()) impl_->worker.join();
    impl_->connected.store(false);
}

bool MqttTransport::connected() const { return impl_->connected.load(); }

void MqttTransport::subscribe(const std::string& topic, std::int32_t qos) {
    if (topic.empty() || topic.size() > kMaxMqttTopicBytes || topic.find('\0') != std::string::npos ||
        (qos != 0 && qos != 1)) {
        throw std::invalid_argument(kMqttInvalidSubscription);
    }
    {
        std::lock_guard lock(impl_->mutex);
        auto& subscriptions = impl_->subscriptions;
        if (subscriptions.size() >= kMaxMqttSubscriptions && subscriptions.find(topic) == subscriptions.end()) {
            throw std::runtime_error(kMqttSubscriptionLimit);
        }
        // A recorded topic gets the new QoS. The map outlives sessions, so this also works before
        // start or while disconnected.
        subscriptions[topic] = qos;
        ++impl_->subscription_version;
    }
    impl_->wake.notify_all();
}

bool MqttTransport::publish(std::uint64_t id, const std::string& topic, const std::string& payload,
                            std::int32_t qos, bool retain) {
    if (!impl_->running.load() || !impl_->connected.load()) return false;
    if (topic.empty() || topic.size() > kMaxMqttTopicBytes) return false;
    // The length is given because the set holds a NUL, at which a plain C string would end.
    // Wildcards belong in subscriptions, not in a published topic.
    if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) return false;
    if (qos != 0 && qos != 1) return false;
    const std::uint64_t size = topic.size() + payload.size();
    if (size > kMaxMqttQueuedPublishBytes) return false;
    {
        std::lock_guard lock(impl_->mutex);
        // Tested again under the mutex, because the worker clears connected and fails the queue
        // while holding it. Without this a message could enter after the queue was failed and stay
        // there unanswered.
        if (!impl_->running.load() || !impl_->connected.load()) return false;
        if (impl_->outgoing.size() >= kMaxMqttQueuedPublishes ||
            impl_->outgoing_bytes + size > kMaxMqttQueuedPublishBytes) {
            return false;
        }
        impl_->outgoing.push_back(Impl::Publish{id, topic, payload, qos, retain});
        impl_->outgoing_bytes += size;
    }
    impl_->wake.notify_all();
    return true;
}

std::vector<MqttTransportEvent> MqttTransport::poll() {
    std::vector<MqttTransportEvent> events;
    std::lock_guard lock(impl_->mutex);
    // Reserving first means that running out of memory throws before an event has been moved out.
    events.reserve(impl_->incoming.size());
    for (MqttTransportEvent& event : impl_->incoming) events.push_back(std::move(event));
    impl_->incoming.clear();
    impl_->incoming_bytes = 0;
    impl_->incoming_messages = 0;
    return events;
}

const MqttSettings& MqttTransport::settings() const { return impl_->settings; }

std::uint64_t MqttTransport::dropped_messages() const { return impl_->dropped.load(); }

}  // namespace palvorin::driver
