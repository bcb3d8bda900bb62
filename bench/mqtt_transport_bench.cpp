// MqttTransport against a private mosquitto broker on loopback:
//  - throughput: 10,000 QoS 1 messages of 256 bytes from publish() to a
//    mosquitto_sub -C consumer, beside mosquitto_pub -l sending the same
//    lines through the same broker in the same run;
//  - round trip through an echo device (mosquitto_sub piped into
//    mosquitto_pub -l): from publish() to the echo seen by poll() every 1 ms,
//    median and 99th percentile, beside the same echo driven by mosquitto_pub
//    with send times in the payload and mosquitto_sub -F time stamps.
#include "relay/mqtt_transport.hpp"

#include "support/child_process.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using Clock = std::chrono::steady_clock;

namespace {

// The payload size and count are shared by both throughput benchmarks and the round trip count by
// both echo benchmarks, so each pair stays comparable when a value changes.
constexpr int kMessages = 10000;
constexpr std::size_t kPayloadBytes = 256;
constexpr int kRoundTrips = 500;

// The broker is built from the path of dir, so dir has to stay declared first. It is then also
// destroyed last, after the broker has gone.
struct Bench {
    TempDir dir{"palvorin-mqtt-bench"};
    MosquittoBroker broker{dir.path(), options()};
    static MosquittoOptions options() {
        MosquittoOptions o;
        // Nagle off on the broker's side too, as brokers in service run;
        // BROKER_NAGLE=1 measures with mosquitto's default instead.
        o.tcp_nodelay = std::getenv("BROKER_NAGLE") == nullptr;
        return o;
    }
    std::string port() const { return std::to_string(broker.port()); }
};

// Created on the first call and shared by the benchmarks of this program, which therefore all go
// through the same broker. They keep apart by using different topics.
Bench& bench() {
    static Bench shared;
    return shared;
}

// Makes 'mosquitto_pub' '-l' from the two words, with a space after each, so callers can append a
// pipe or redirection directly. An argument must not contain a single quote, since that would end
// the quoting early.
std::string quoted(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) text += "'" + arg + "' ";
    return text;
}

std::unique_ptr<ChildProcess> shell(const std::string& command, const std::string& log) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command}, bench().dir / log);
}

// A consumer of `count` messages on `topic`; ready once subscribed.
std::unique_ptr<ChildProcess> consumer(const std::string& topic, const std::string& log) {
    // stdbuf makes the output line buffered, so the SUBACK line that -d prints shows up at once
    // instead of sitting in a buffer. With -C the process exits by itself after the last message,
    // and that exit is what the benchmarks wait for.
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-d", "-h", "127.0.0.1", "-p",
                                 bench().port(), "-q", "1", "-t", topic, "-C", std::to_string(kMessages), "-F", "%l"},
        bench().dir / log);
    // Messages published before the subscription exists would not reach this consumer. It would
    // then never get to its count, so the caller may only start publishing after this.
    if (!poll_until([&] { return process->output().find("SUBACK") != std::string::npos; }, std::chrono::seconds(20))) {
        throw std::runtime_error("consumer did not subscribe");
    }
    return process;
}

// Number 42 gives msg-42- followed by p up to 256 bytes. The text holds no line break, because
// mosquitto_pub -l sends each line as one message.
std::string payload_of(int i) {
    std::string text = "msg-" + std::to_string(i) + "-";
    text.resize(kPayloadBytes, 'p');
    return text;
}

// Measures from the first publish until the consumer has received all messages and exited. The
// transport connects once before the loop, so connecting is not in the time.
void BM_TransportPublishQos1(benchmark::State& state) {
    MqttSettings settings;
    settings.brokerUrl = bench().broker.url();
    settings.clientId = "bench-publisher";
    MqttTransport transport(settings);
    transport.start();
    if (!poll_until([&] { return transport.connected(); }, std::chrono::seconds(20))) {
        state.SkipWithError("transport did not connect");
        return;
    }
    for (auto _ : state) {
        auto sub = consumer("bench/transport", "transport-sub.txt");
        const auto begin = Clock::now();
        std::size_t answered = 0;
        std::string failed;
        // The header has no increment: i moves on only when publish() accepts the message. After a
        // refusal the waiting events are taken out and the same message is tried again, so none is
        // skipped.
        for (int i = 0; i < kMessages;) {
            if (transport.publish(static_cast<std::uint64_t>(i + 1), "bench/transport", payload_of(i), 1, false)) {
                ++i;
                continue;
            }
            for (const auto& event : transport.poll()) {
                ++answered;
                if (event.type == MqttTransportEvent::Type::failed) failed = event.error;
            }
            std::this_thread::yield();
        }
        if (!sub->wait_for(std::chrono::seconds(120))) {
            for (const auto& event : transport.poll()) {
                if (event.type == MqttTransportEvent::Type::failed) failed = event.error;
            }
            state.SkipWithError(("consumer did not receive everything; failed: " + failed).c_str());
            return;
        }
        // Read as soon as the consumer has exited, before the remaining events are collected, so
        // that collecting them is not timed.
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        state.counters["msgs_per_s"] = kMessages / seconds;
        // Takes in what is left of this run's events, so that they are not counted as answers in
        // the next iteration. If they do not all come within 20 s, the benchmark goes on
        // regardless.
        poll_until([&] {
            answered += transport.poll().size();
            return answered >= kMessages;
        }, std::chrono::seconds(20));
    }
}

void BM_MosquittoPubReference(benchmark::State& state) {
    const auto lines = bench().dir / "lines.txt";
    {
        // The inner scope closes the file, and so writes out its buffer, before mosquitto_pub
        // reads it.
        std::ofstream out(lines);
        for (int i = 0; i < kMessages; ++i) out << payload_of(i) << "\n";
    }
    for (auto _ : state) {
        auto sub = consumer("bench/reference", "reference-sub.txt");
        // The clock starts before mosquitto_pub is launched, so its start and its connection to
        // the broker are part of this time.
        const auto begin = Clock::now();
        // exec replaces the shell with mosquitto_pub, so the child process that is waited for
        // below is the publisher itself.
        auto pub = shell("exec " +
                             quoted({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", bench().port(), "-q", "1", "-t",
                                     "bench/reference", "-l"}) +
                             "< '" + lines.string() + "'",
                         "reference-pub.txt");
        if (!sub->wait_for(std::chrono::seconds(120))) {
            state.SkipWithError("consumer did not receive everything");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        state.counters["msgs_per_s"] = kMessages / seconds;
        pub->wait_for(std::chrono::seconds(20));
    }
}

// mosquitto_sub on bench/<name>/ping piped into mosquitto_pub -l on bench/<name>/pong.
std::unique_ptr<ChildProcess> echo_device(const std::string& name) {
    const std::string ping = "bench/" + name + "/ping";
    const std::string pong = "bench/" + name + "/pong";
    // Without stdbuf, mosquitto_sub would hold short lines back in its buffer because it writes
    // into a pipe, and the echo would come late and in bursts. The function does not wait for the
    // subscription, so a caller has to find out for itself when the echo works.
    auto process = shell(quoted({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                 bench().port(), "-q", "1", "-t", ping}) +
                             "| " +
                             quoted({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", bench().port(), "-q", "1",
                                     "-t", pong, "-l"}),
                         "echo-" + name + ".txt");
    return process;
}

// Works on its own copy, since sorting changes the order. The list must not be empty. With 500
// samples the median is the element at index 250 and the 99th percentile the one at index 495.
void report(benchmark::State& state, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_TransportRoundTrip(benchmark::State& state) {
    auto echo = echo_device("transport");
    MqttSettings settings;
    settings.brokerUrl = bench().broker.url();
    settings.clientId = "bench-round-trip";
    MqttTransport transport(settings);
    transport.subscribe("bench/transport/pong", 1);
    transport.start();
    // The echo device is ready once a probe comes back.
    const bool ready = poll_until([&] {
        // A new probe goes out on each try, because one sent before the echo device has subscribed
        // is lost. Several may therefore come back.
        transport.publish(1, "bench/transport/ping", "probe", 1, false);
        for (const auto& event : transport.poll()) {
            if (event.type == MqttTransportEvent::Type::message) return true;
        }
        return false;
    }, std::chrono::seconds(20));
    if (!ready) {
        state.SkipWithError("echo device did not answer");
        return;
    }
    // Takes out one more batch of events, such as echoes of extra probes, waiting at most 200 ms.
    // Probes that arrive even later do no harm, since the loop below compares payloads.
    poll_until([&] { return !transport.poll().empty(); }, std::chrono::milliseconds(200));
    std::vector<double> micros;
    for (auto _ : state) {
        micros.clear();
        // Only one message is under way at a time, so a round trip does not include waiting behind
        // others.
        for (int i = 0; i < kRoundTrips; ++i) {
            const std::string payload = "rt-" + std::to_string(i);
            const auto begin = Clock::now();
            if (!transport.publish(static_cast<std::uint64_t>(i + 10), "bench/transport/ping", payload, 1, false)) {
                state.SkipWithError("publish refused");
                return;
            }
            bool back = false;
            while (!back) {
                for (const auto& event : transport.poll()) {
                    back = back || (event.type == MqttTransportEvent::Type::message && event.payload == payload);
                }
                // Leaves before the sleep, so a seen echo is not charged another millisecond. An
                // echo that arrives just after a poll is still noticed only after the sleep, which
                // adds up to about 1 ms to a sample.
                if (back) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (Clock::now() - begin > std::chrono::seconds(10)) {
                    state.SkipWithError("echo lost");
                    return;
                }
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
    }
    report(state, micros);
}

void BM_MosquittoRoundTripReference(benchmark::State& state) {
    auto echo = echo_device("reference");
    std::vector<double> micros;
    for (auto _ : state) {
        // Each message is printed as its time of arrival followed by its payload, which is the
        // time of sending. One output line thus holds both ends of a round trip.
        auto sub = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-d", "-h", "127.0.0.1", "-p",
                                     bench().port(), "-q", "1", "-t", "bench/reference/pong", "-C",
                                     std::to_string(kRoundTrips), "-F", "%U %p"},
            bench().dir / "rt-sub.txt");
        poll_until([&] { return sub->output().find("SUBACK") != std::string::npos; }, std::chrono::seconds(20));
        // One line every 5 ms carrying its send time (same clock as %U).
        const std::string generator =
            "import time,sys\n"
            "for i in range(" + std::to_string(kRoundTrips) + "):\n"
            "    sys.stdout.write('%.9f\\n' % time.time()); sys.stdout.flush(); time.sleep(0.005)\n";
        // The script stands in double quotes for the shell, so it must not contain double quotes,
        // dollar signs or backquotes. Its flush sends each line into the pipe at once; otherwise
        // the time spent in Python's buffer would count as delay. With 500 lines the generator
        // runs for at least 2.5 s.
        auto pub = shell("/usr/bin/python3 -c \"" + generator + "\" | " +
                             quoted({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", bench().port(), "-q", "1",
                                     "-t", "bench/reference/ping", "-l"}),
                         "rt-pub.txt");
        if (!sub->wait_for(std::chrono::seconds(60))) {
            state.SkipWithError("reference echo incomplete");
            return;
        }
        micros.clear();
        std::istringstream in(sub->output());
        std::string line;
        while (std::getline(in, line)) {
            double received = 0;
            double sent = 0;
            std::istringstream fields(line);
            // The output also holds the debug lines of -d. They do not start with two numbers, so
            // they fail to parse and are left out. A difference of 0.0004 s is stored as 400
            // microseconds.
            if (fields >> received >> sent) micros.push_back((received - sent) * 1e6);
        }
        pub->wait_for(std::chrono::seconds(20));
    }
    // report() indexes into the list, so an empty one has to be caught here.
    if (micros.empty()) {
        state.SkipWithError("no reference samples");
        return;
    }
    report(state, micros);
}

}  // namespace

// Manual time makes the reported duration the one given to SetIterationTime, leaving out starting
// the consumer and clearing up after it.
BENCHMARK(BM_TransportPublishQos1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MosquittoPubReference)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// One iteration already holds 500 round trips, and the median and percentile counters are the
// result to read rather than the iteration time.
BENCHMARK(BM_TransportRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MosquittoRoundTripReference)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
