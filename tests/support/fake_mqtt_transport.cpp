/*
 * Plays the broker's side in memory. Calls from the code under test are appended to public vectors
 * for the test to inspect, while message() and connection() queue events that the next poll()
 * hands over in order. The `up` flag links the two directions: it decides whether publish()
 * accepts anything.
 */
#include "support/fake_mqtt_transport.hpp"

#include <algorithm>
#include <stdexcept>

namespace palvorin::test {

using palvorin::driver::MqttTransportEvent;

void FakeMqttTransport::subscribe(const std::string& topic, std::int32_t qos) {
    // Refused topics throw before anything is recorded, with the same text as the cap below.
    if (std::find(refused_topics.begin(), refused_topics.end(), topic) != refused_topics.end()) {
        throw std::runtime_error(palvorin::driver::kMqttSubscriptionLimit);
    }
    // Distinct topics are capped as the real transport caps them.
    const auto same = [&](const auto& entry) { return entry.first == topic; };
    // A topic that is already subscribed skips the cap, so subscribing again works even when the
    // limit is reached.
    if (std::none_of(subscriptions.begin(), subscriptions.end(), same)) {
        std::vector<std::string> topics;
        for (const auto& entry : subscriptions) topics.push_back(entry.first);
        // unique() drops only neighbouring duplicates, hence the sort. Subscriptions to a, b and a
        // become a, a, b and count as 2.
        std::sort(topics.begin(), topics.end());
        const auto distinct = std::unique(topics.begin(), topics.end()) - topics.begin();
        if (static_cast<std::size_t>(distinct) >= palvorin::driver::kMaxMqttSubscriptions) {
            throw std::runtime_error(palvorin::driver::kMqttSubscriptionLimit);
        }
    }
    // Repeated subscriptions are recorded again, so a test can count them.
    subscriptions.emplace_back(topic, qos);
}

bool FakeMqttTransport::publish(std::uint64_t id, const std::string& topic, const std::string& payload,
                                std::int32_t qos, bool retain) {
    // A refused publication leaves no record.
    if (!accept_publications || !up) return false;
    publications.push_back({id, topic, payload, qos, retain});
    return true;
}

void FakeMqttTransport::message(const std::string& topic, const std::string& payload) {
    MqttTransportEvent event;
    event.type = MqttTransportEvent::Type::message;
    event.topic = topic;
    event.payload = payload;
    event.qos = 1;
    events.push_back(std::move(event));
}

void FakeMqttTransport::connection(bool connected_now) {
    // connected() and publish() see the new state at once, while the event waits for the next
    // poll().
    up = connected_now;
    MqttTransportEvent event;
    event.type = connected_now ? MqttTransportEvent::Type::connected : MqttTransportEvent::Type::disconnected;
    if (!connected_now) event.error = "lost";
    events.push_back(std::move(event));
}

}  // namespace palvorin::test
