// The WebSocket server against independent real clients: Python's
// `websockets` library and a headless Chromium. The client runs in a child
// process; the test thread drives the server's poll() and answers.
#include "link/websocket_server.hpp"

#include "base/fingerprint.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include <charconv>
#include <filesystem>
#include <string>

using namespace palvorin::driver;
using namespace palvorin::test;
using Kind = WebSocketEvent::Kind;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPython = "/usr/bin/python3";  // the interpreter the Debian packages serve
constexpr const char* kChromium = "/usr/bin/chromium";
// Above these sizes the reply is a digest instead of the payload, so a large message is proved to
// have arrived whole without being sent back. A text of 1024 bytes is still echoed, one of 1025 is
// not.
constexpr std::size_t kEchoLimit = 1024;
constexpr std::size_t kBinaryEchoLimit = 1 << 20;

std::string digest_text(const std::string& payload) {
    // Size and fingerprint together, for example "digest:2000:" and then the fingerprint. The
    // client has to compute the same string from what it sent.
    return "digest:" + std::to_string(payload.size()) + ":" + fingerprint_job(payload);
}

// The server side the clients talk to (see tests/link/websocket_peer.py).
void answer(WebSocketServer& server, const WebSocketEvent& event) {
    if (event.kind == Kind::text) {
        const std::string& text = event.payload;
        if (text.starts_with("close:")) {
            // For "close:4001:done" the search starts behind the prefix and finds the colon at 10,
            // so the digits between give 4001 and the rest gives "done". The peer has to send that
            // second colon even when the reason is empty.
            const std::size_t colon = text.find(':', 6);
            int code = 0;
            std::from_chars(text.data() + 6, text.data() + colon, code);
            server.close_client(event.client, static_cast<std::uint16_t>(code), text.substr(colon + 1));
        } else if (text.size() <= kEchoLimit) {
            server.send_text(event.client, "echo:" + text);
        } else {
            server.send_text(event.client, digest_text(text));
        }
    } else if (event.kind == Kind::binary) {
        // Sent back as binary up to and including 1 MiB; a larger payload is answered with a text
        // frame, so the client must expect another message type there.
        if (event.payload.size() <= kBinaryEchoLimit)
            server.send_binary(event.client, event.payload);
        else
            server.send_text(event.client, digest_text(event.payload));
    }
}

// Polls and answers until `done` holds or the child ends or `timeout` passes.
void serve(Harness& h, ChildProcess& child, const std::function<bool()>& done, std::chrono::seconds timeout,
           const std::function<void(const WebSocketEvent&)>& on_event = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The loop doesn't say which of the three conditions ended it, so callers check the exit code
    // or their own result afterwards. `done` is looked at between polls: a batch of events is
    // answered to its end first.
    while (!done() && !child.exit_code() && std::chrono::steady_clock::now() < deadline) {
        for (const auto& event : h.poll_once()) {
            if (on_event) on_event(event);
            answer(h.server, event);
        }
        // A poll() without descriptors is a plain sleep of 1 ms, which keeps the loop from
        // spinning while the sockets are quiet.
        if (!h.server.io_active()) ::poll(nullptr, 0, 1);
    }
}

class PythonClient : public ::testing::Test {
protected:
    // Runs one scenario of the peer script to its end; returns its output.
    std::string run(const std::string& scenario) {
        const std::string script = std::string(PALVORIN_SOURCE_DIR) + "/tests/link/websocket_peer.py";
        ChildProcess python({kPython, script, std::to_string(h.port), scenario}, dir / "python.txt");
        // `done` never holds here, so the scenario ends with the script's exit or after 120
        // seconds.
        serve(h, python, [] { return false; }, 120s);
        // Empty if the script is still running at the time-out. The two expectations below tell
        // that case from a script that ended with a failure, and both print its output.
        const auto code = python.exit_code();
        // Let the last close finish on the server side.
        h.pump_until([&] { return h.count(Kind::closed) == h.count(Kind::open); }, {}, 5s);
        const std::string output = python.output();
        EXPECT_TRUE(code.has_value()) << "the client did not finish:\n" << output;
        EXPECT_EQ(code.value_or(-1), 0) << output;
        return output;
    }

    // Declared before the harness, so the folder outlives it: members are destroyed in reverse
    // order.
    TempDir dir{"palvorin-ws-python"};
    Harness h;
};

TEST_F(PythonClient, ExchangesTextBinaryFragmentedLargeAndPing) {
    const std::string output = run("conversation");
    EXPECT_NE(output.find("PASSED"), std::string::npos) << output;
    ASSERT_EQ(h.count(Kind::open), 1u);
    // The open event comes first and carries the Origin header as the client sent it.
    EXPECT_EQ(h.events.front().origin, "http://localhost:3000");
    const std::uint64_t id = h.events.front().client;
    // The fragmented messages and the large one arrived whole.
    bool fragmented_text = false;
    // 24 MiB is far above the binary echo limit, so the client gets a digest for this one and the
    // full size is checked here, on the server's side.
    bool large_binary = false;
    for (const auto& e : h.of(Kind::text, id)) fragmented_text |= e.payload == "frag-ment-ed ü";
    for (const auto& e : h.of(Kind::binary, id)) large_binary |= e.payload.size() == (24u << 20);
    EXPECT_TRUE(fragmented_text);
    EXPECT_TRUE(large_binary);
    const auto closed = h.of(Kind::closed, id);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].payload, "WebSocket close 1001: bye");
}

TEST_F(PythonClient, ReceivesQueuedMessagesThenTheServersClose) {
    const std::string output = run("server-close");
    EXPECT_NE(output.find("PASSED"), std::string::npos) << output;
    ASSERT_EQ(h.count(Kind::closed), 1u);
    // Nothing may be reported for the connection after its closed event.
    EXPECT_EQ(h.events.back().kind, Kind::closed);
    EXPECT_EQ(h.events.back().payload, "WebSocket close 4001: done");
}

TEST_F(PythonClient, IsClosedWithTheReasonForAnOversizedText) {
    const std::string output = run("oversized-text");
    EXPECT_NE(output.find("PASSED"), std::string::npos) << output;
    ASSERT_EQ(h.count(Kind::closed), 1u);
    EXPECT_EQ(h.events.back().payload, "WebSocket close 1009: Text message exceeds 256 KiB limit");
    // The refused text never becomes an event, so answer() has no chance to reply to it.
    EXPECT_EQ(h.count(Kind::text), 0u);
}

// A page that sends a text and a binary message, checks the replies and sends
// its findings back as "result:" followed by JSON.
std::string browser_page(std::uint16_t port) {
    // The raw string is cut in two to put the port into the URL. The page goes through its steps
    // by counting replies: the first must be the text echo, the second the 70000 bytes it sent.
    // The echo of its own "result:" message finds step 2 and is ignored.
    return R"(<!doctype html>
<meta charset="utf-8">
<title>ws check</title>
<script>
const ws = new WebSocket("ws://localhost:)" +
           std::to_string(port) + R"(/ws");
ws.binaryType = "arraybuffer";
const sent = new Uint8Array(70000);
for (let i = 0; i < sent.length; ++i) sent[i] = (i * 7 + 3) & 255;
const report = {};
let step = 0;
ws.onopen = () => ws.send("hello from the browser ü");
ws.onmessage = (event) => {
  if (step === 0) {
    report.text = event.data;
    step = 1;
    ws.send(sent.buffer);
  } else if (step === 1) {
    const got = new Uint8Array(event.data);
    report.binaryLength = got.length;
    report.binarySame = got.length === sent.length && got.every((v, i) => v === sent[i]);
    step = 2;
    ws.send("result:" + JSON.stringify(report));
  }
};
</script>
)";
}

TEST(BrowserClient, ChromiumTalksToTheServer) {
    TempDir dir("palvorin-ws-chromium");
    Harness h;
    // The harness has to exist first, because its port is written into the page.
    write_file(dir / "page.html", browser_page(h.port));
    ChildProcess chromium({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--user-data-dir=" + (dir / "profile").string(), "file://" + (dir / "page.html").string()},
                          dir / "chromium.txt");
    std::string result;
    // The callback sees an event before answer() does. The prefix "result:" has 7 characters, so
    // the rest is the bare JSON, and a non-empty result ends the loop.
    serve(h, chromium, [&] { return !result.empty(); }, 90s, [&](const WebSocketEvent& event) {
        if (event.kind == Kind::text && event.payload.starts_with("result:")) result = event.payload.substr(7);
    });
    ASSERT_FALSE(result.empty()) << "no result from the page; browser output:\n" << chromium.output();

    const auto report = nlohmann::json::parse(result);
    // The defaults differ from the expected values, so a key missing from the report shows up as a
    // failed comparison and not as an exception.
    EXPECT_EQ(report.value("text", ""), "echo:hello from the browser ü");
    EXPECT_EQ(report.value("binaryLength", 0), 70000);
    EXPECT_TRUE(report.value("binarySame", false));
    ASSERT_EQ(h.count(Kind::open), 1u);
    EXPECT_EQ(h.events.front().origin, "null");  // what a browser sends for a file: page
    const std::uint64_t id = h.events.front().client;
    ASSERT_EQ(h.of(Kind::binary, id).size(), 1u);
    EXPECT_EQ(h.of(Kind::binary, id)[0].payload.size(), 70000u);

    // The browser answers the server's close handshake.
    h.server.close_client(id, 1000, "done");
    ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::closed) == 1; }, {}, 20s));
    EXPECT_EQ(h.events.back().payload, "WebSocket close 1000: done");
    // Stopped after the closed event has been seen: the browser must still be running to answer
    // the close frame.
    chromium.stop();
}

}  // namespace
