#include "relay/mqtt_transport.hpp"
#include "relay/mqtt_transport_impl.hpp"

#include "mqtt_test_support.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

using namespace palvorin::driver;
using palvorin::test::EventLog;
using palvorin::test::EventType;
using palvorin::test::thrown_message;

namespace {

MqttTransportEvent message_of(std::size_t bytes) {
    MqttTransportEvent event;
    event.type = MqttTransportEvent::Type::message;
    event.topic.push_back('t');
    event.payload.assign(bytes, 'p');
    return event;
}

MqttSettings settings_with_broker(const std::string& url) {
    MqttSettings settings;
    settings.brokerUrl = url;
    settings.clientId = "queue-test";
    return settings;
}

}  // namespace

TEST(MqttTransportQueue, FullQueueDropsAndCountsMessagesWithoutThrowing) {
    MqttTransport::Impl impl(MqttSettings{});
    for (std::size_t i = 0; i < kMaxMqttIncomingMessages; ++i) impl.event(message_of(1));
    EXPECT_EQ(impl.incoming.size(), kMaxMqttIncomingMessages);
    EXPECT_NO_THROW(impl.event(message_of(1)));
    EXPECT_EQ(impl.incoming.size(), kMaxMqttIncomingMessages);
    EXPECT_EQ(impl.dropped.load(), 1u);

    // Other events are always taken; beyond 2048 the oldest go.
    MqttTransportEvent answer;
    answer.type = MqttTransportEvent::Type::published;
    for (std::uint64_t id = 1; id <= kMaxMqttIncomingEvents; ++id) {
        answer.id = id;
        impl.event(answer);
    }
    EXPECT_EQ(impl.incoming.size(), kMaxMqttIncomingEvents);
    EXPECT_EQ(impl.incoming.back().id, kMaxMqttIncomingEvents);
    // The messages were the oldest: all of them made room.
    for (const auto& event : impl.incoming) ASSERT_EQ(event.type, MqttTransportEvent::Type::published);
    EXPECT_EQ(impl.incoming.front().id, 1u);
}

TEST(MqttTransportQueue, ByteLimitRefusesMessagesButNotStatusEvents) {
    MqttTransport::Impl impl(MqttSettings{});
    impl.event(message_of(kMaxMqttIncomingBytes - 2));  // topic "t" plus payload: one byte below the limit
    impl.event(message_of(1));                           // exactly at the limit (2 bytes)
    EXPECT_EQ(impl.incoming.size(), 1u);
    EXPECT_EQ(impl.dropped.load(), 1u);
    MqttTransportEvent lost;
    lost.type = MqttTransportEvent::Type::disconnected;
    lost.error = "MQTT connection lost";
    impl.event(lost);
    ASSERT_EQ(impl.incoming.size(), 1u);
    EXPECT_EQ(impl.incoming.front().type, MqttTransportEvent::Type::disconnected);
    EXPECT_EQ(impl.incoming_bytes, lost.error.size());
}

TEST(MqttTransportQueue, SubscribeChecksTopicQosAndLimit) {
    MqttTransport transport(MqttSettings{});
    for (const auto& [topic, qos] : std::vector<std::pair<std::string, int>>{
             {"", 0}, {std::string(kMaxMqttTopicBytes + 1, 'a'), 0}, {std::string("a\0b", 3), 0}, {"a/b", 2},
             {"a/b", -1}}) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { transport.subscribe(topic, qos); }),
                  "Invalid MQTT subscription")
            << topic.size() << " " << qos;
    }
    EXPECT_NO_THROW(transport.subscribe("cnc/broadcast/#", 1));
    EXPECT_NO_THROW(transport.subscribe(std::string(kMaxMqttTopicBytes, 'a'), 0));
    for (std::size_t i = 2; i < kMaxMqttSubscriptions; ++i) transport.subscribe("cnc/" + std::to_string(i), 0);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { transport.subscribe("cnc/one-more", 0); }),
              "MQTT subscription limit exceeded");
    EXPECT_NO_THROW(transport.subscribe("cnc/2", 1)) << "a recorded topic may change its QoS";
}

TEST(MqttTransportQueue, PublishRefusedWhileNotRunning) {
    MqttTransport transport(MqttSettings{});
    EXPECT_FALSE(transport.publish(1, "cnc/dev/cmd", "x", 1, false));
    EXPECT_TRUE(transport.poll().empty());
}

TEST(MqttTransportWorker, DisabledStartDoesNothing) {
    MqttSettings settings = settings_with_broker("tcp://127.0.0.1:1");
    settings.enabled = false;
    MqttTransport transport(settings);
    transport.start();
    EXPECT_FALSE(transport.connected());
    EXPECT_TRUE(transport.poll().empty());
    transport.stop();
    EXPECT_TRUE(transport.poll().empty());
}

TEST(MqttTransportWorker, RefusedBrokerUrlGivesOneDisconnectedAndEnds) {
    struct Case {
        std::string url;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"", "MQTT broker is not configured"},
        {"http://127.0.0.1:1883", "Unsupported MQTT broker scheme: http"},
        {"mqtts://127.0.0.1:8883", "Unsupported MQTT broker scheme: mqtts"},
        {"127.0.0.1:1883", "Unsupported MQTT broker scheme: (none)"},
        {"tcp://user:hunter2@127.0.0.1:1883", "MQTT broker URL must not carry credentials"},
    };
    for (const Case& c : cases) {
        MqttTransport transport(settings_with_broker(c.url));
        EventLog log(transport);
        transport.start();
        ASSERT_TRUE(log.wait_count(EventType::disconnected, 1)) << c.url;
        // The worker has ended by itself: a second start runs it again.
        ASSERT_TRUE(palvorin::test::poll_until([&] {
            transport.start();
            return log.count(EventType::disconnected) >= 2;
        })) << c.url;
        const auto events = log.drain();
        EXPECT_EQ(events.front().error, c.reason) << c.url;
        EXPECT_EQ(log.all_text().find("hunter2"), std::string::npos);
        EXPECT_FALSE(transport.connected());
        EXPECT_FALSE(transport.publish(1, "a", "b", 0, false));
    }
}
