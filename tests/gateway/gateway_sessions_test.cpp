// Gateway sessions: opening, login with queueing, time-outs, heartbeat,
// delivery failures and shutdown, against faked neighbours and a time the
// test moves by hand.
#include "gateway_fixture.hpp"

#include "support/scoped_env.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Sent unasked when a connection is admitted, and again as the answer to "checkDriverVersion".
const json kVersionReply = json::parse(R"({"code":"20000002","data":{"version":"1.18.22"},"status":"success","type":"APP_VERSION"})");
const json kLoginReply = json::parse(R"({"code":"20000001","data":null,"status":"success","type":"OTHER"})");

TEST(GatewayOpen, OriginDecidesAtOpening) {
    struct Case {
        std::string origin;
        bool allow_missing;
        bool admitted;
    };
    // allow_missing helps an empty origin only. The text "null", which browsers send for pages
    // without a usable origin, counts as a foreign site and is refused even with the flag set.
    const Case cases[] = {
        {"https://studio.palvorin.com", false, true},
        {"http://localhost:3000", false, true},
        {"https://evil.example", true, false},
        {"null", true, false},
        {"", true, true},
        // Without a configured validation URL a connection without Origin
        // could never log in: it is refused at once.
        {"", false, false},
    };
    for (const Case& c : cases) {
        GatewayFixture f(c.allow_missing);
        f.open(1, c.origin);
        if (c.admitted) {
            // The whole list is compared, so a second message at opening would fail the test as
            // well.
            EXPECT_EQ(f.sent_to(1), std::vector<json>{kVersionReply}) << c.origin;
            EXPECT_FALSE(f.close_of(1)) << c.origin;
        } else {
            EXPECT_TRUE(f.sent_to(1).empty()) << c.origin;
            // Stops here when there was no close, because the lines below read through the result.
            ASSERT_TRUE(f.close_of(1)) << c.origin;
            EXPECT_EQ(f.close_of(1)->code, 1008);
            EXPECT_EQ(f.close_of(1)->reason, "Unsupported authentication origin");
            EXPECT_EQ(f.gateway->session_count(), 0u);
        }
    }
}

// The second opening with an id in use is refused with the reason for a full gateway, not with one
// of its own.
TEST(GatewayOpen, RepeatedConnectionIdIsRefused) {
    GatewayFixture f;
    f.open(4);
    f.open(4);
    ASSERT_TRUE(f.close_of(4));
    EXPECT_EQ(f.close_of(4)->reason, "Session capacity reached");
}

TEST(GatewayLogin, FirstMessageTable) {
    struct Case {
        std::string message;
        bool binary;
        json reply;
        std::string close_reason;
    };
    const json required = error_reply("OTHER", "20020001", "Authenticate before sending commands or files");
    const json invalid = error_reply("OTHER", "20020002", "Invalid authentication request");
    // The first three rows are no login attempt at all and get "required"; the others are broken
    // attempts or unreadable text and get "invalid". The raw tab is not allowed inside a JSON
    // string, and " ping" with its leading space is not the heartbeat word but text that fails to
    // parse.
    const Case cases[] = {
        {R"({"action":"serials"})", false, required, "Authentication required"},
        {R"({"type":"login","token":"t"})", false, required, "Authentication required"},
        {"\x06gcode", true, required, "Authentication required"},
        {R"({"type":"auth"})", false, invalid, "Authentication rejected"},
        {R"({"type":"auth","token":7})", false, invalid, "Authentication rejected"},
        {R"({"type":"auth","token":"a	b"})", false, invalid, "Authentication rejected"},
        {R"({"type":"auth","token":"   "})", false, invalid, "Authentication rejected"},
        {json{{"type", "auth"}, {"token", std::string(8193, 'x')}}.dump(), false, invalid, "Authentication rejected"},
        {R"({"type":"auth","token":"t")", false, invalid, "Authentication rejected"},
        {" ping", false, invalid, "Authentication rejected"},
    };
    for (const Case& c : cases) {
        GatewayFixture f;
        f.open(1);
        // Removes the version reply sent at opening, so the list below holds the refusal alone.
        f.forget_traffic();
        f.event(c.binary ? WebSocketEvent::Kind::binary : WebSocketEvent::Kind::text, 1, c.message);
        EXPECT_EQ(f.sent_to(1), std::vector<json>{c.reply}) << c.message.substr(0, 40);
        ASSERT_TRUE(f.close_of(1)) << c.message.substr(0, 40);
        EXPECT_EQ(f.close_of(1)->reason, c.close_reason);
        // A bad first message must be stopped in the gateway; the validator never gets to see it.
        EXPECT_TRUE(f.submissions.empty());
    }
}

TEST(GatewayLogin, ValidatorVerdicts) {
    GatewayFixture f;
    f.open(1, "https://studio.palvorin.com");
    f.open(2);
    f.text(1, R"({"type":"auth","token":"good"})");
    f.text(2, R"({"type":"auth","token":"bad"})");
    ASSERT_EQ(f.submissions.size(), 2u);
    // The token is handed over together with the connection id, which is how a verdict finds its
    // way back.
    EXPECT_EQ(f.submissions[0], std::make_pair(std::uint64_t{1}, std::string("good")));
    f.forget_traffic();
    // The verdicts arrive in the reverse order of the submissions, so they have to be matched by
    // id and not by position.
    f.results = {{2, false, ""}, {1, true, R"([null,"user-7",null])"}};
    f.tick();
    EXPECT_EQ(f.sent_to(1), std::vector<json>{kLoginReply});
    EXPECT_FALSE(f.close_of(1));
    EXPECT_EQ(f.sent_to(2), std::vector<json>{error_reply("OTHER", "20020003", "Authentication failed")});
    ASSERT_TRUE(f.close_of(2));
    EXPECT_EQ(f.close_of(2)->reason, "Authentication rejected");
    // A late or unexpected result for a finished connection changes nothing.
    f.forget_traffic();
    // Connection 1 is logged in already and a negative verdict must not throw it out; 9 was never
    // opened.
    f.results = {{1, false, ""}, {9, true, ""}};
    f.tick();
    EXPECT_TRUE(f.texts.empty());
    EXPECT_TRUE(f.closes.empty());
}

TEST(GatewayLogin, QueuedMessagesAnsweredInOrderAfterTheLogin) {
    GatewayFixture f;
    f.open(1);
    f.text(1, R"({"type":"auth","token":"tok"})");
    f.text(1, R"({"action":"registerUserInfo","userId":42})");
    f.text(1, "ping");  // answered at once, not queued
    f.text(1, R"({"action":"checkDriverVersion"})");
    // A binary frame of a single byte, with the length given explicitly. It waits in the same
    // queue as the texts, and its error reply later takes its place between theirs.
    f.event(WebSocketEvent::Kind::binary, 1, std::string("\x06", 1));
    f.text(1, R"({"action":"serials"})");
    const std::vector<json> before = f.sent_to(1);
    // The version reply from the opening and the "pong": nothing queued has been answered before
    // the verdict.
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[1], json("pong"));
    f.forget_traffic();

    f.results = {{1, true, ""}};
    f.tick();
    const std::vector<json> replies = f.sent_to(1);
    // The login reply comes first, followed by one reply for each of the four queued messages in
    // the order they were sent.
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], kLoginReply);
    EXPECT_EQ(replies[1], json::parse(R"({"code":"21000001","data":null,"status":"success","type":"DEVICE_REGISTER_USER_INFO"})"));
    EXPECT_EQ(replies[2], kVersionReply);
    EXPECT_EQ(replies[3], error_reply("GCODE_BATCH_ERROR", "23530001", "Invalid batch G-code binary frame."));
    EXPECT_EQ(replies[4]["type"], "DEVICE_CONTROL_SERIALS");
    EXPECT_EQ(replies[4]["message"], json({"/dev/ttyUSB0", "/dev/ttyACM1"}));
}

// Two separate limits, count and bytes. 33 messages of 10 bytes are only 330 bytes, so the count
// decides; 2 x 524288 = 1048576 bytes still fits, while a third message makes 1572864 and
// overflows with only three in the queue.
TEST(GatewayLogin, QueueLimits) {
    struct Case {
        std::size_t messages;
        std::size_t bytes_each;
        bool overflow;
    };
    const Case cases[] = {
        {32, 10, false},
        {33, 10, true},
        {2, 524288, false},  // exactly 1 MiB together
        {3, 524288, true},
    };
    for (const Case& c : cases) {
        GatewayFixture f;
        f.open(1);
        f.text(1, R"({"type":"auth","token":"tok"})");
        f.forget_traffic();
        // The texts are not valid JSON, yet they draw no error in the rows that fit: queued
        // messages are not examined before the login is settled.
        for (std::size_t i = 0; i < c.messages; ++i) f.text(1, std::string(c.bytes_each, 'q'));
        if (c.overflow) {
            EXPECT_EQ(f.sent_to(1),
                      std::vector<json>{error_reply("OTHER", "20020003", "Authentication queue capacity reached")});
            ASSERT_TRUE(f.close_of(1));
            EXPECT_EQ(f.close_of(1)->reason, "Authentication queue overflow");
            // The validation already handed over is withdrawn, so its verdict is no longer awaited
            // for a closed connection.
            EXPECT_EQ(f.cancels, std::vector<std::uint64_t>{1});
        } else {
            EXPECT_TRUE(f.texts.empty());
            EXPECT_FALSE(f.close_of(1));
        }
    }
}

TEST(GatewayLogin, RefusedSubmissionRetriedUntilTheTimeOut) {
    GatewayFixture f;
    // The validator turns submissions away. The gateway has to keep the token and offer it again
    // on a later tick instead of failing the login.
    f.accept_submissions = false;
    f.open(1);
    f.text(1, R"({"type":"auth","token":"tok"})");
    f.forget_traffic();
    f.advance(5s);
    f.tick();
    EXPECT_TRUE(f.submissions.empty());
    f.accept_submissions = true;
    // The time is now 5.005 s past the login message, which is why the next change of the clock
    // takes off 5s and 5ms before it adds 15 s.
    f.advance(5ms);
    f.tick();
    EXPECT_EQ(f.submissions.size(), 1u);
    // Exactly 15 s after the login message is still in time; one tick later is not.
    f.now = f.now - 5s - 5ms + 15s;
    f.text(1, "pong");  // a sign of life does not extend the login time
    f.tick();
    EXPECT_FALSE(f.close_of(1));
    // One nanosecond over the limit is enough, so the limit itself, at exactly 15 s, still belongs
    // to the allowed time.
    f.advance(1ns);
    f.tick();
    EXPECT_EQ(f.sent_to(1), std::vector<json>{error_reply("OTHER", "20020003", "Authentication timed out")});
    ASSERT_TRUE(f.close_of(1));
    EXPECT_EQ(f.close_of(1)->reason, "Authentication timeout");
    // The submission was accepted but never answered, so it has to be cancelled when the login
    // runs out.
    EXPECT_EQ(f.cancels, std::vector<std::uint64_t>{1});
}

TEST(GatewayLogin, SilentConnectionAnsweringPingsIsClosedAfterFifteenSeconds) {
    GatewayFixture f;
    f.open(1);
    f.login(2, "tok");  // a logged-in neighbour stays
    // Three rounds of 5 s end at exactly 15 s. The pings every 5 s keep the heartbeat out of play,
    // so only the login limit can close connection 1.
    for (int i = 0; i < 3; ++i) {
        f.advance(5s);
        f.text(1, "ping");
        f.text(2, "ping");
        f.tick();
    }
    EXPECT_FALSE(f.close_of(1));
    f.advance(1ns);
    f.tick();
    ASSERT_TRUE(f.close_of(1));
    EXPECT_EQ(f.close_of(1)->reason, "Authentication timeout");
    // Only the last message is compared, because the pongs to the earlier pings are in the list
    // too.
    EXPECT_EQ(f.sent_to(1).back(), error_reply("OTHER", "20020003", "Authentication timed out"));
    EXPECT_FALSE(f.close_of(2));
    EXPECT_EQ(f.gateway->session_count(), 1u);
}

// Connection 1 never answers: it is pinged at 10, 20 and 30 s and closed at 40 s instead of
// getting a fourth ping. Connection 2 answers at 10 s, so its count starts over and it is still
// open at 40 s.
TEST(GatewayHeartbeat, PingsAfterSilenceAndClosesAfterThreeMisses) {
    GatewayFixture f;
    f.login(1, "tok");
    f.login(2, "tok2");
    // One nanosecond short of the interval nothing may be sent; the step that follows completes
    // the 10 s and brings the first ping.
    f.advance(10s - 1ns);
    f.tick();
    EXPECT_TRUE(f.texts.empty());
    f.advance(1ns);
    f.tick();
    EXPECT_EQ(f.sent_to(1), std::vector<json>{json("ping")});
    // Connection 2 answers; its silence starts again.
    f.text(2, "pong");
    f.forget_traffic();
    for (int missed = 1; missed <= 2; ++missed) {
        f.advance(10s);
        f.tick();
        EXPECT_EQ(f.sent_to(1), std::vector<json>{json("ping")}) << missed;
        EXPECT_FALSE(f.close_of(1));
        // Each round must show exactly one new ping, so the old one is dropped first.
        f.forget_traffic();
    }
    f.advance(10s);
    f.tick();
    ASSERT_TRUE(f.close_of(1));
    EXPECT_EQ(f.close_of(1)->reason, "Heartbeat timeout");
    EXPECT_FALSE(f.close_of(2));
}

TEST(GatewayDelivery, FailedSendClosesWith1011AndNeverWritesAgain) {
    GatewayFixture f;
    f.open(1);
    f.text(1, R"({"type":"auth","token":"tok"})");
    f.forget_traffic();
    f.failing_connections.insert(1);
    // The positive verdict makes the gateway send its login reply, and that is the send that
    // fails.
    f.results = {{1, true, ""}};
    f.tick();
    ASSERT_TRUE(f.close_of(1));
    EXPECT_EQ(f.close_of(1)->code, 1011);
    EXPECT_EQ(f.close_of(1)->reason, "Outbound delivery failed");
    EXPECT_EQ(f.cancels, std::vector<std::uint64_t>{1});
    // Sending works again from here on. The silence after the next "ping" therefore comes from the
    // session being gone, not from the broken link.
    f.failing_connections.clear();
    f.text(1, "ping");
    EXPECT_TRUE(f.sent_to(1).empty());
    EXPECT_EQ(f.gateway->session_count(), 0u);
}

TEST(GatewayDelivery, AConnectionTheBrowserHasClosedGoesWithoutACloseOfItsOwn) {
    GatewayFixture f;
    f.login(1, "tok");
    f.login(2, "tok2");
    f.forget_traffic();
    // Tab 1 has closed; the link reports that only in a later poll, and
    // refuses what is sent to it meanwhile.
    f.ended_connections.insert(1);
    // Makes a ping due for both connections, so the gateway tries to send to the one that has
    // ended.
    f.advance(kHeartbeatInterval);
    f.tick();
    EXPECT_FALSE(f.close_of(1)) << "it is not closed a second time, as a failed delivery";
    EXPECT_EQ(f.cancels, std::vector<std::uint64_t>{1});
    // The neighbour still gets its ping in the same tick: dropping one session must not cut the
    // round short for the others.
    EXPECT_EQ(f.sent_to(2), std::vector<json>{json("ping")});
    EXPECT_EQ(f.gateway->session_count(), 1u);
    // Its closed event comes later and changes nothing.
    f.event(WebSocketEvent::Kind::closed, 1, "WebSocket close 1001");
    EXPECT_TRUE(f.closes.empty());
    EXPECT_EQ(f.gateway->session_count(), 1u);
}

TEST(GatewayShutdown, ClosesEverySessionAndIgnoresLaterEvents) {
    // One session is logged in and the other still waits for its verdict, so shutdown has to deal
    // with both states.
    GatewayFixture f;
    f.login(1, "tok");
    f.open(2);
    f.text(2, R"({"type":"auth","token":"slow"})");
    f.gateway->shutdown(f.now);
    ASSERT_EQ(f.closes.size(), 2u);
    for (const Close& close : f.closes) {
        EXPECT_EQ(close.code, 1008);
        EXPECT_EQ(close.reason, "Driver shutting down");
    }
    // Cancelled for both, also for the connection whose login was finished long before.
    EXPECT_EQ(f.cancels.size(), 2u);
    f.forget_traffic();
    f.open(3);
    f.text(1, "ping");
    // A verdict for the session that was waiting, an opening, a ping and a second shutdown all
    // come too late; none of them may send, close or create anything.
    f.results = {{2, true, ""}};
    f.tick();
    f.gateway->shutdown(f.now);
    EXPECT_TRUE(f.texts.empty());
    EXPECT_TRUE(f.closes.empty());
    EXPECT_EQ(f.gateway->session_count(), 0u);
}

TEST(GatewayRelease, LeavingConnectionsOfOthersNeverDisconnectTheMachine) {
    GatewayFixture f;
    // The machine counts as connected, so a release by mistake would show up in host_closes.
    f.transport_connected = true;
    f.register_user(1, "tok", "alice");
    // A refused web site and a tab that closes: nothing is released and the
    // registered browser hears nothing.
    f.open(2, "https://evil.example");
    f.login(3, "tok3");
    f.event(WebSocketEvent::Kind::closed, 3, "peer closed");
    EXPECT_EQ(f.host_closes, 0);
    // The registered user must not be told of a disconnection either when strangers come and go.
    EXPECT_TRUE(f.sent_to(1).empty());
}

TEST(GatewayConstruction, IncompleteRecordsAndMissingHome) {
    MachineController machine;
    // The members left as empty braces here and in the two records below are optional. The last
    // check of this test shows it: with the same records the constructor gets past the
    // completeness test and fails on the directory instead.
    GatewayOutbound outbound{[](std::uint64_t, std::string_view) {}, [](std::uint64_t, std::uint16_t, std::string_view) {}, {},
                             {}, {}};
    GatewayAuthentication authentication{[](std::uint64_t, const std::string&, const std::string&) { return true; },
                                         [] { return std::vector<GatewayAuthResult>{}; }, [](std::uint64_t) {}, false};
    GatewayCallbacks callbacks{[] { return std::vector<std::string>{}; }, [](const std::string&, std::uint32_t) {},
                               [] {}, [] { return false; }, {}, {}, {}, {}, {}, {}};
    // An explicit directory for the loop, so that a missing member is the only reason to throw.
    const TempDir tasks("palvorin-gateway-build");
    // Each required member left out in turn.
    for (int missing = 0; missing < 8; ++missing) {
        // Fresh copies on each round, so a member removed for one case is back for the next.
        GatewayOutbound o = outbound;
        GatewayAuthentication a = authentication;
        GatewayCallbacks c = callbacks;
        if (missing == 0) o.send_text = nullptr;
        if (missing == 1) o.close = nullptr;
        if (missing == 2) c.list_ports = nullptr;
        if (missing == 3) c.open = nullptr;
        if (missing == 4) c.close = nullptr;
        if (missing == 5) c.is_connected = nullptr;
        if (missing == 6) a.submit = nullptr;
        if (missing == 7) a.poll = nullptr;
        EXPECT_EQ(thrown_message<std::invalid_argument>(
                      [&] { DriverWebSocketGateway{o, machine, a, c, "v", tasks.path()}; }),
                  "Incomplete gateway callbacks")
            << missing;
    }
    // Takes HOME out of the environment while this object lives.
    const ScopedEnv home("HOME", std::nullopt);
    // The empty path makes the gateway look for a default directory, which it cannot find without
    // HOME. It must refuse to start rather than run without a place for its checkpoints.
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { DriverWebSocketGateway{outbound, machine, authentication, callbacks, "v", {}}; }),
              "Cannot locate persistent checkpoint directory");
}

}  // namespace
