// The MQTT device gateway:
//  - status throughput: 100,000 status messages through tick (recording
//    transport, 8 watching sessions, every third message stale), beside
//    parsing the same payloads with nlohmann-json alone in the same run;
//  - delay through a private mosquitto broker: from a device's publish to
//    the status frame at the gateway's send callback, beside the same
//    message's delay to the poll of a plain transport subscribed to it.
#include "mqtt/mqtt_machine_gateway.hpp"
#include "relay/gcode_artifact_publisher.hpp"
#include "relay/mqtt_transport.hpp"

#include "support/fake_mqtt_transport.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/percentile.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// With these sizes the throughput run makes 200 ticks of 500 messages, and the delay run takes 150
// samples in each of its two rounds. kDelaySamples is halved per round, so keep it even.
constexpr int kStatusMessages = 100000;
constexpr int kWatchers = 8;
constexpr std::size_t kBatch = 500;
constexpr int kDelaySamples = 300;

// One publisher for the life of the program, handed to the gateways of both benchmarks. Its upload
// adapter throws, so a run that reached an upload would raise an error there instead of quietly
// timing other work.
GcodeArtifactPublisher& idle_publisher() {
    static GcodeArtifactPublisher publisher(
        GcodeUploadAdapter([](const GcodeArtifactFile&, const std::string&, const std::function<bool()>&) -> std::string {
            throw std::runtime_error("no uploads here");
        }));
    return publisher;
}

// The send callback keeps a reference to frames, so the counter must outlive the gateway that gets
// these callbacks. For a JSON object size() is the number of top-level members, so frames adds up
// members and is not a count of messages.
MqttGatewayCallbacks callbacks(std::size_t& frames) {
    MqttGatewayCallbacks c;
    c.send = [&frames](std::uint64_t, const Json& message) { frames += message.size(); };
    c.register_user = [](std::uint64_t, const std::string&, const Json&) { return true; };
    return c;
}

// Registers clients 1 to 8 on one device, so that its status has eight sessions to go to. The
// delay benchmark times the frame of client 1 alone, so that id must stay among them. The device
// name has to match the middle part of the status topic, as bench-dev does in
// cnc/bench-dev/status.
void watch(MqttMachineGateway& gateway, const std::string& device, Clock::time_point now) {
    for (std::uint64_t client = 1; client <= kWatchers; ++client) {
        gateway.handle(client,
                       {{"action", "registerUserInfo"}, {"userId", "bench-" + std::to_string(client)},
                        {"connectionType", 3}, {"deviceId", device}},
                       "tok", now);
    }
}

std::vector<std::string> status_payloads() {
    std::vector<std::string> payloads;
    payloads.reserve(kStatusMessages);
    // The first six messages carry 1, 2, 2, 3, 4, 4. Over 100,000 messages that makes 66,667 new
    // numbers and 33,333 repeats, all under the same bootId.
    std::int64_t seq = 0;
    for (int i = 0; i < kStatusMessages; ++i) {
        if (i % 3 != 2) ++seq;  // every third repeats the sequence number: stale
        // x runs from 12.5 to 21.5 and progress from 0 to 99, so a stale message still differs in
        // content from the one before it.
        payloads.push_back(Json({{"state", "Run"}, {"grbl_online", true}, {"bootId", "boot-7"}, {"statusSeq", seq},
                                 {"pos", {{"x", 12.5 + i % 10}, {"y", 40.25}, {"z", -1.5}}},
                                 {"mpos", {{"x", 112.5}, {"y", 140.25}, {"z", -11.5}}},
                                 {"progress", i % 100}, {"jobId", "job-42"}, {"TC", 0}, {"source", "fw-1"}})
                               .dump());
    }
    return payloads;
}

// poll_until with a 50 us step, fine enough for delays of a millisecond.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout, and a result that came during the last sleep still counts.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

void BM_StatusThroughTick(benchmark::State& state) {
    const std::vector<std::string> payloads = status_payloads();
    double gateway_rate = 0.0;
    double parse_rate = 0.0;
    for (auto _ : state) {
        MqttSettings settings;
        settings.brokerUrl = "tcp://127.0.0.1:1";
        settings.statusTimeoutMs = 0;
        FakeMqttTransport transport(settings);
        // The counter and the transport are declared before the gateway that uses them.
        // Destruction runs in reverse order, so the gateway goes first.
        std::size_t frames = 0;
        MqttMachineGateway gateway(transport, idle_publisher(), callbacks(frames));
        Clock::time_point now = Clock::now();
        // Registration comes before the clock starts, so the rate covers only filling the
        // transport and ticking.
        watch(gateway, "bench-dev", now);
        const auto started = Clock::now();
        for (std::size_t at = 0; at < payloads.size(); at += kBatch) {
            for (std::size_t i = at; i < std::min(at + kBatch, payloads.size()); ++i) {
                transport.message("cnc/bench-dev/status", payloads[i]);
            }
            // The gateway is given a made-up time that advances 1 ms per batch: the 200 ticks span
            // 200 ms for it, however long they really take.
            now += std::chrono::milliseconds(1);
            gateway.tick(now, false);
        }
        const double gateway_seconds = std::chrono::duration<double>(Clock::now() - started).count();
        benchmark::DoNotOptimize(frames);

        const auto parse_started = Clock::now();
        std::size_t parsed = 0;
        for (const std::string& payload : payloads) parsed += Json::parse(payload).size();
        const double parse_seconds = std::chrono::duration<double>(Clock::now() - parse_started).count();
        benchmark::DoNotOptimize(parsed);
        gateway_rate = kStatusMessages / gateway_seconds;
        parse_rate = kStatusMessages / parse_seconds;
    }
    state.counters["gateway_msgs_per_s"] = gateway_rate;
    state.counters["parse_only_msgs_per_s"] = parse_rate;
    // A ratio of 0.5 would mean that a message takes the gateway twice as long as parsing it
    // alone.
    state.counters["ratio"] = gateway_rate / parse_rate;
}

void BM_StatusDelayThroughMosquitto(benchmark::State& state) {
    // Declared before the broker, which works in this directory, so that the directory is still
    // there while the broker is being destroyed.
    TempDir dir("palvorin-mqtt-gateway-bench");
    MosquittoOptions options;
    options.tcp_nodelay = true;
    MosquittoBroker broker(dir.path(), options);
    // Each transport needs its own client id, because an MQTT broker drops an existing connection
    // when another client connects with the same id.
    auto settings_for = [&](const std::string& client) {
        MqttSettings s;
        s.brokerUrl = broker.url();
        s.clientId = client;
        s.statusTimeoutMs = 0;
        return s;
    };
    MqttTransport gateway_transport(settings_for("bench-gateway"));
    MqttTransport device(settings_for("bench-device"));
    // The send callback writes this and sample() reads it; a default time_point means that no
    // frame has been seen yet.
    Clock::time_point frame_at{};
    std::size_t frames = 0;
    MqttGatewayCallbacks c = callbacks(frames);
    c.send = [&](std::uint64_t client, const Json& message) {
        if (client == 1 && message["type"] == "DEVICE_STATUS_CHANGE") frame_at = Clock::now();
    };
    MqttMachineGateway gateway(gateway_transport, idle_publisher(), std::move(c));
    std::vector<double> gateway_ms;
    std::vector<double> raw_ms;
    int seq = 0;
    // One status from the device, timed at both ends; false when it was lost.
    const auto sample = [&](MqttTransport& raw, bool record, int order) {
        // Cleared before the publish, so that the time of an earlier status cannot end the wait
        // for this one.
        frame_at = {};
        Clock::time_point raw_at{};
        // The number goes up with each attempt, lost ones included, so the gateway does not see a
        // repeat it would treat as stale. The same value then serves as the publish id.
        const std::string payload =
            Json({{"state", "Idle"}, {"grbl_online", true}, {"bootId", "b"}, {"statusSeq", ++seq}}).dump();
        // Taken after the payload is built, so that making the JSON text is not part of either
        // delay.
        const auto sent = Clock::now();
        if (!device.publish(static_cast<std::uint64_t>(seq), "cnc/bench-dev/status", payload, 1, false)) return false;
        // Which side is looked at first alternates, so that neither gains
        // the other's work in a pass.
        const auto poll_raw = [&] {
            for (const auto& event : raw.poll()) {
                if (event.type == MqttTransportEvent::Type::message && raw_at == Clock::time_point{}) {
                    raw_at = Clock::now();
                }
            }
        };
        const bool both = spin_until([&] {
            if (order % 2 == 0) poll_raw();
            gateway.tick(Clock::now(), false);
            if (order % 2 == 1) poll_raw();
            device.poll();
            return raw_at != Clock::time_point{} && frame_at != Clock::time_point{};
        }, std::chrono::seconds(record ? 10 : 1));
        // A recorded sample may take 10 s. While the subscriptions are settling, a try is given up
        // after 1 s so that the caller can send a new status within its own 20 s.
        if (both && record) {
            // Both delays are stored together or not at all, which keeps the two lists the same
            // length and the medians over the same messages.
            gateway_ms.push_back(std::chrono::duration<double, std::milli>(frame_at - sent).count());
            raw_ms.push_back(std::chrono::duration<double, std::milli>(raw_at - sent).count());
        }
        return both;
    };
    // The broker may serve its subscribers in the order they subscribed:
    // half the samples with the plain subscriber there first, half after.
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            MqttTransport raw(settings_for("bench-raw-" + std::to_string(round)));
            raw.subscribe("cnc/bench-dev/status", 1);
            if (round == 0) raw.start();
            // Both calls are reached again in round 1 on the same two transports, so start() has
            // to accept being repeated.
            gateway_transport.start();
            device.start();
            // In round 1 the plain subscriber is started only further down, so waiting for it here
            // would run into the timeout.
            if (!poll_until([&] {
                    gateway.tick(Clock::now(), false);
                    return gateway_transport.connected() && device.connected() && (round == 1 || raw.connected());
                }, std::chrono::seconds(20))) {
                state.SkipWithError("transports did not connect");
                return;
            }
            // Once is enough, because the gateway and its sessions last through both rounds while
            // raw is made anew in each.
            if (round == 0) watch(gateway, "bench-dev", Clock::now());
            if (round == 1) raw.start();
            // Until both subscriptions are in place.
            if (!poll_until([&] { return sample(raw, false, 0); }, std::chrono::seconds(20))) {
                state.SkipWithError("subscriptions did not settle");
                return;
            }
            for (int i = 0; i < kDelaySamples / 2; ++i) {
                if (!sample(raw, true, i)) {
                    state.SkipWithError("a status did not arrive");
                    return;
                }
            }
        }
    }
    const double gateway_median = percentile(gateway_ms, 0.5);
    const double raw_median = percentile(raw_ms, 0.5);
    state.counters["frame_median_ms"] = gateway_median;
    state.counters["raw_poll_median_ms"] = raw_median;
    state.counters["ratio"] = gateway_median / raw_median;
    state.counters["samples"] = static_cast<double>(gateway_ms.size());
}

}  // namespace

BENCHMARK(BM_StatusThroughTick)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDelayThroughMosquitto)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
