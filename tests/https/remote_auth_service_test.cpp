/*
 * Checks how a RemoteAuthService takes logins, runs validators on its own worker threads and hands
 * the results back through poll. Tokens go in through submit_soon, which retries, or through
 * submit directly where a refusal is expected, and results are gathered with collect. The first
 * tests use validators made from lambdas, with Latch holding chosen calls so that a test can look
 * at the service while they run. The RemoteValidatorTest cases use the HTTPS validator against a
 * local stub server. Those that need a trusted connection run inside with_test_authority_trusted
 * and must build their service in there.
 */
#include "https/auth_rules.hpp"
#include "https/remote_auth_service.hpp"

#include "support/https_stub.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;

namespace {

// An Origin value is scheme and host without a trailing slash. Building both from the host
// constants keeps the validator choice test in step with them.
const std::string kWebOrigin = "https://" + std::string(kWebApplicationHost);
const std::string kServiceOrigin = "https://" + std::string(kAuthServiceHost);

// Validators that hold every token beginning with "hold" until released;
// others answer at once. A token is accepted when it contains "ok".
class Latch {
public:
    // The returned function keeps a pointer to this latch, and the service's workers call it from
    // their own threads. Declare the latch before the service, so that it is destroyed only after
    // the workers are joined.
    RemoteAuthService::Validator validator() {
        return [this](const std::string& token) {
            // Counted before the wait, so a held call already shows in entered while finished
            // still lacks it.
            ++entered;
            if (token.starts_with("hold")) {
                std::unique_lock lock(mutex_);
                // The predicate lets a call through that arrives after release, and sends a waiter
                // that wakes too early back to sleep.
                released_.wait(lock, [this] { return open_; });
            }
            ++finished;
            // The token's text decides the verdict: "hold-ok-1" is held and then accepted, while
            // "again" is answered at once and refused.
            return token.find("ok") != std::string::npos;
        };
    }
    void release() {
        {
            // Setting the flag under the mutex means a worker cannot test it, miss the change and
            // then sleep through the notification.
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};

private:
    std::mutex mutex_;
    std::condition_variable released_;
    // Guarded by mutex_ and never set back to false, so release may run twice: once in the test
    // body and again from ReleaseOnExit.
    bool open_ = false;
};

// Releases the latch before the service (declared earlier) joins its workers.
struct ReleaseOnExit {
    Latch& latch;
    // Also runs when a failed ASSERT leaves the test early. Without it a held worker would not
    // return, and joining it would hang the test.
    ~ReleaseOnExit() { latch.release(); }
};

// submit only tries the service's lock (a worker may hold it for a moment):
// like the gateway, try again until it is taken.
bool submit_soon(RemoteAuthService& service, std::uint64_t client, const std::string& token,
                 const std::string& origin = "") {
    // A busy lock and a refusal by rule both come back as false, so this suits only submissions
    // that should succeed. A lasting refusal shows as false once the polling time is up.
    return poll_until([&] { return service.submit(client, token, origin); });
}

// Polls until `count` results arrived (or the time is up) and returns them.
std::vector<AuthResult> collect(RemoteAuthService& service, std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // May end up with fewer results than asked for, when time runs out, or with more, when one
    // poll delivers several. Callers therefore check the size before they index.
    std::vector<AuthResult> results;
    poll_until(
        [&] {
            // One poll may bring only part of the results, so they are added up across polls.
            for (AuthResult& result : service.poll()) results.push_back(std::move(result));
            return results.size() >= count;
        },
        timeout);
    return results;
}

// Each row expects an exact message, which shows which check answered. Scheme, length, fragment
// and control bytes share one text. An empty authority, or one with user information or a
// backslash before the "@", gets the credentials text, and other bad characters get the authority
// text.
TEST(RemoteAuthService, ConstructorsRefuseMissingValidatorsAndBadUrls) {
    const RemoteAuthService::Validator any = [](const std::string&) { return true; };
    const std::string https_only = "Remote authentication requires an HTTPS URL without fragments/control bytes";
    const std::string credentials = "Authentication endpoint must not include credentials";
    const struct {
        std::string what;
        // Wrapped in a function so that the constructor runs inside thrown_message, which turns
        // its exception into text.
        std::function<void()> construct;
        std::string message;
    } cases[] = {
        {"empty validator", [] { RemoteAuthService({}); }, "Remote authentication validator must be callable"},
        {"empty main of three", [&] { RemoteAuthService({}, any, any); },
         "Remote authentication validator must be callable"},
        {"empty web validator", [&] { RemoteAuthService(any, {}, any); }, "Missing environment validator"},
        {"empty service validator", [&] { RemoteAuthService(any, any, {}); }, "Missing environment validator"},
        {"plain HTTP", [] { RemoteAuthService("http://auth.example/validate", true); }, https_only},
        {"scheme alone", [] { RemoteAuthService("https://", true); }, https_only},
        {"upper-case scheme", [] { RemoteAuthService("HTTPS://auth.example/v", true); }, https_only},
        {"fragment", [] { RemoteAuthService("https://auth.example/v#x", true); }, https_only},
        {"space", [] { RemoteAuthService("https://auth.example/a b", true); }, https_only},
        {"NUL", [] { RemoteAuthService(std::string("https://auth.example/\0v", 23), true); }, https_only},
        {"2049 bytes", [] { RemoteAuthService("https://auth.example/" + std::string(2028, 'v'), true); }, https_only},
        {"user information", [] { RemoteAuthService("https://user:pw@auth.example/v", true); }, credentials},
        {"empty authority", [] { RemoteAuthService("https:///validate", true); }, credentials},
        {"backslash", [] { RemoteAuthService("https://auth.example\\@evil/v", true); }, credentials},
        {"backslash in path", [] { RemoteAuthService("https://auth.example/a\\b", true); },
         "Invalid authentication authority"},
        {"query in authority", [] { RemoteAuthService("https://auth.example?x=/v", true); },
         "Invalid authentication authority"},
        {"accepted, query in path", [] { RemoteAuthService("https://auth.example/v?x=1", true); }, "<no exception>"},
    };
    for (const auto& c : cases) EXPECT_EQ(thrown_message<std::invalid_argument>(c.construct), c.message) << c.what;
}

TEST(RemoteAuthService, SubmitRefusesBadTokensAndOriginsWithoutCallingTheValidator) {
    // Outlives the service, whose validator refers to it, because it is declared first.
    std::atomic<int> calls{0};
    RemoteAuthService service([&](const std::string&) {
        ++calls;
        return true;
    });
    // One byte over the limit; the same letter repeated exactly kMaxAuthTokenBytes times is
    // accepted below, which pins the boundary from both sides.
    std::string longest(kMaxAuthTokenBytes + 1, 'x');
    const struct {
        std::string what;
        std::string token;
        std::string origin;
    } cases[] = {
        {"8193 bytes", longest, ""},
        {"empty token", "", ""},
        {"spaces only", "    ", ""},
        {"TAB inside", "tok\ten", ""},
        {"refused origin", "token", "https://evil.example"},
        {"null origin", "token", "null"},
    };
    // A false here could also mean a busy lock, so the call count at the end is what proves that
    // none of these tokens reached the validator.
    for (const auto& c : cases) EXPECT_FALSE(service.submit(1, c.token, c.origin)) << c.what;
    ASSERT_TRUE(submit_soon(service, 1, std::string(kMaxAuthTokenBytes, 'x')));
    const auto results = collect(service, 1);
    ASSERT_EQ(results.size(), 1u);
    // The one call belongs to the longest allowed token. Any refused row that had slipped through
    // would have raised the count.
    EXPECT_EQ(calls.load(), 1);

    // The service host's constructor may refuse connections without an Origin.
    RemoteAuthService strict("https://127.0.0.1:9/validate", false);
    // The same empty Origin was accepted by the service above, so the refusal comes from the
    // constructor's second argument.
    EXPECT_FALSE(strict.submit(2, "token", ""));
}

TEST(RemoteAuthService, RunsSixteenValidationsAtOnceOnePerConnection) {
    Latch latch;
    RemoteAuthService service(latch.validator());
    const ReleaseOnExit release{latch};
    for (std::uint64_t client = 1; client <= kAuthSlots; ++client)
        ASSERT_TRUE(submit_soon(service, client, "hold-ok-" + std::to_string(client))) << client;
    // Every slot has a worker of its own: all sixteen are inside the validator together.
    ASSERT_TRUE(poll_until([&] { return latch.entered.load() == static_cast<int>(kAuthSlots); }))
        << "entered: " << latch.entered.load();
    // The workers now wait outside the lock, so a refusal is the slot rule's.
    EXPECT_FALSE(service.submit(3, "hold-ok-again", "")) << "a second validation of one connection";
    // Client 17 has no validation of its own, so only the lack of a free slot can refuse it,
    // whereas client 3 above was refused for already having one.
    EXPECT_FALSE(service.submit(17, "hold-ok-17", "")) << "a seventeenth validation";
    // All sixteen calls are still held, so there is nothing to report yet.
    EXPECT_TRUE(service.poll().empty());

    latch.release();
    auto results = collect(service, kAuthSlots);
    ASSERT_EQ(results.size(), kAuthSlots);
    // Workers finish in no fixed order. Sorted by client, the result of client n stands at index n
    // - 1.
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.client < b.client; });
    for (std::uint64_t client = 1; client <= kAuthSlots; ++client) {
        EXPECT_EQ(results[client - 1].client, client);
        EXPECT_TRUE(results[client - 1].accepted);
    }
    // A delivered result frees the connection's slot.
    EXPECT_TRUE(submit_soon(service, 3, "again"));
    // Refused while the slots were full, the same client is taken now. Neither this token nor
    // "again" starts with "hold", so the workers can finish them without the latch.
    EXPECT_TRUE(submit_soon(service, 17, "ok-17"));
}

TEST(RemoteAuthService, CancelledValidationsAreNeverReported) {
    Latch latch;
    RemoteAuthService service(latch.validator());
    const ReleaseOnExit release{latch};
    ASSERT_TRUE(submit_soon(service, 1, "hold-ok-1"));
    ASSERT_TRUE(submit_soon(service, 2, "hold-ok-2"));
    // Both calls must be inside the validator before the cancel, otherwise client 1 might be
    // cancelled while it is still waiting to start.
    ASSERT_TRUE(poll_until([&] { return latch.entered.load() == 2; }));
    service.cancel(1);                     // running
    ASSERT_TRUE(submit_soon(service, 3, "ok-3"));
    // Clients 1 and 2 are still held, so the one finished call can only be that of client 3.
    ASSERT_TRUE(poll_until([&] { return latch.finished.load() == 1; }));
    service.cancel(3);                     // finished, maybe not yet stored
    service.cancel(99);                    // unknown: no effect
    latch.release();

    // Clients 1 and 3 were cancelled, which leaves client 2 as the only one that may report.
    auto results = collect(service, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].client, 2u);
    // The cancelled slots come free without a report.
    ASSERT_TRUE(poll_until([&] {
        // Keeps polling while it waits for client 1 to be taken again. A late report of a
        // cancelled validation would land in results and break the count of two below.
        for (AuthResult& result : service.poll()) results.push_back(std::move(result));
        return service.submit(1, "ok-again", "");
    }));
    const auto later = collect(service, 1);
    for (const auto& result : later) results.push_back(result);
    // One result is from client 2 and one from the second login of client 1. A stray report would
    // make it three.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].client, 1u);
    EXPECT_TRUE(results[1].accepted);
}

TEST(RemoteAuthService, ChoosesTheValidatorByOriginAndDerivesTheIdentity) {
    std::mutex mutex;
    // Maps each token to the name of the validator that saw it, which works because every row has
    // a token of its own. Workers write to it at the same time, hence the mutex.
    std::map<std::string, std::string> used;
    const auto recording = [&](std::string name) -> RemoteAuthService::Validator {
        // The name is copied because the parameter is gone once recording returns, while the map
        // and mutex are captured by reference and outlive the service.
        return [&, name](const std::string& token) {
            {
                const std::lock_guard lock(mutex);
                used[token] = name;
            }
            // Thrown after the name is recorded, so the test can check both the choice of
            // validator and that the exception becomes an ordinary refusal with a result of its
            // own.
            if (token.starts_with("throw")) throw std::runtime_error("validator broke");
            return !token.starts_with("refuse");
        };
    };
    RemoteAuthService service(recording("main"), recording("web"), recording("service"));
    // header {"alg":"HS256"}, payload {"sub":"u-1"}
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1LTEifQ.c2lnLTE";
    const struct {
        std::uint64_t client;
        std::string token;
        std::string origin;
        std::string validator;
        bool accepted;
        // For an accepted token with a readable payload, a JSON array with the "sub" value in the
        // middle: {"sub":"u-1"} gives [null,"u-1",null]. Opaque and refused tokens give an empty
        // string.
        std::string identity;
    } cases[] = {
        {1, jwt, "", "main", true, R"([null,"u-1",null])"},
        {2, "opaque-2", kWebOrigin, "web", true, ""},
        {3, "opaque-3", kServiceOrigin, "service", true, ""},
        {4, "opaque-4", "http://localhost:3000", "service", true, ""},
        {5, "refuse-5", "", "main", false, ""},
        {6, "throw-6", "https://127.0.0.1", "service", false, ""},
    };
    for (const auto& c : cases) ASSERT_TRUE(submit_soon(service, c.client, c.token, c.origin)) << c.client;
    const auto results = collect(service, std::size(cases));
    ASSERT_EQ(results.size(), std::size(cases));
    for (const auto& c : cases) {
        // Results come in the order the workers finish, so each row looks up its own by client
        // number.
        const auto found = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.client == c.client; });
        ASSERT_NE(found, results.end()) << c.client;
        EXPECT_EQ(found->accepted, c.accepted) << c.client;
        EXPECT_EQ(found->identity, c.identity) << c.client;
        // Every result has arrived, so every validator call has already written its entry.
        EXPECT_EQ(used[c.token], c.validator) << c.client;
    }
}

// The remote validator against the local stub. The validator trusts the
// system store only, so the throwaway authority is added to libcurl's default
// bundle inside a mount namespace of the scenario's own thread.
class RemoteValidatorTest : public ::testing::Test {
protected:
    // New threads inherit the mount namespace of the thread that starts them. A service built
    // inside the scenario therefore has workers that see the changed bundle, while the rest of the
    // test process keeps the normal one.
    void with_test_authority_trusted(const std::function<void()>& scenario) {
        std::string failure;
        std::thread thread([&] {
            try {
                trust_in_default_bundle(certificates.ca_file, dir.path());
            } catch (const std::exception& error) {
                // An exception leaving a thread's function would end the whole process, so the
                // text is carried out and reported after the join.
                failure = error.what();
                return;
            }
            scenario();
        });
        thread.join();
        if (!failure.empty()) FAIL() << failure;
    }

    // Submits one login without an Origin and waits for its result.
    static AuthResult validate(const std::string& url, const std::string& token) {
        // A fresh service for each call, so no slot or result carries over from one URL to the
        // next.
        RemoteAuthService service(url, true);
        // EXPECT rather than ASSERT, because ASSERT can only return from a function without a
        // result.
        EXPECT_TRUE(submit_soon(service, 7, token));
        // Waits longer than the request's own time-out, so even a stalled request can still report
        // its refusal.
        auto results = collect(service, 1, std::chrono::seconds(60));
        EXPECT_EQ(results.size(), 1u) << url;
        return results.empty() ? AuthResult{} : results.front();
    }

    TempDir dir{"remote-validator"};
    // Must stay below dir: members are initialised in the order they are declared, and the
    // certificates are written into that folder.
    TestCertificates certificates = make_test_certificates(dir.path());
};

// The stub would answer with an accepting reply and its certificate fits the host name, so only
// the missing trust can cause the refusal. The handshake fails first, which is why the stub sees
// no request and the token is never sent.
TEST_F(RemoteValidatorTest, RefusesAnEndpointTheSystemStoreDoesNotTrust) {
    HttpsStub stub(dir / "stub", {StubRoute("/validate", 200, R"({"code":200,"data":true})")}, StubMode::Tls,
                   certificates.loopback);
    const AuthResult result = validate(stub.localhost_origin() + "/validate", "token-1");
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.identity, "");
    EXPECT_TRUE(stub.requests().empty());
}

// Every refused row but "/refuse" has a reply or server that looks acceptable except for one flaw.
// "/oversized", for example, starts with the accepting JSON and exceeds the limit only through the
// spaces after it.
TEST_F(RemoteValidatorTest, SendsTheTokenAndJudgesTheReply) {
    const std::string accept = R"({"code":200,"data":true})";
    HttpsStub stub(dir / "stub",
                   {StubRoute("/accept", 200, accept), StubRoute("/refuse", 200, R"({"code":200,"data":false})"),
                    StubRoute("/no-content", 204), StubRoute("/moved", 301, accept).with_header("Location", "/accept"),
                    StubRoute("/string-code", 200, R"({"code":"200","data":true})"),
                    StubRoute("/oversized", 200, accept + std::string(kMaxAuthResponseBytes, ' ')),
                    StubRoute("/reset", 200, accept + std::string(1000, ' ')).reset_after_body_bytes(10)},
                   StubMode::Tls, certificates.loopback);
    HttpsStub other_name(dir / "other", {StubRoute("/accept", 200, accept)}, StubMode::Tls, certificates.other_name);
    HttpsStub self_signed(dir / "self", {StubRoute("/accept", 200, accept)}, StubMode::Tls, certificates.self_signed);
    HttpsStub plain(dir / "plain", {StubRoute("/accept", 200, accept)}, StubMode::PlainHttp);
    // The identity is still found behind the "Bearer " prefix, and the header checked below
    // carries the whole text unchanged.
    const std::string jwt = "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1LTEifQ.c2ln";

    with_test_authority_trusted([&] {
        const struct {
            std::string url;
            std::string token;
            bool accepted;
            std::string identity;
        } cases[] = {
            {stub.localhost_origin() + "/accept", jwt, true, R"([null,"u-1",null])"},
            {stub.origin() + "/accept", "opaque token", true, ""},
            {stub.origin() + "/refuse", jwt, false, ""},
            {stub.origin() + "/no-content", jwt, false, ""},
            {stub.origin() + "/moved", jwt, false, ""},
            {stub.origin() + "/string-code", jwt, false, ""},
            {stub.origin() + "/oversized", jwt, false, ""},
            {stub.origin() + "/reset", jwt, false, ""},
            {other_name.localhost_origin() + "/accept", jwt, false, ""},
            {self_signed.localhost_origin() + "/accept", jwt, false, ""},
            {"https://127.0.0.1:" + std::to_string(plain.port()) + "/accept", jwt, false, ""},
        };
        // One login at a time, each awaited, so the stub's requests are in the same order as the
        // rows.
        for (const auto& c : cases) {
            const AuthResult result = validate(c.url, c.token);
            EXPECT_EQ(result.accepted, c.accepted) << c.url;
            EXPECT_EQ(result.identity, c.identity) << c.url;
        }
    });
    const auto seen = stub.requests();
    // One request for each of the first eight rows. Following the redirect from "/moved" to
    // "/accept", or repeating the request that was reset, would add a ninth.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0].request_line, "GET /accept HTTP/1.1");
    EXPECT_EQ(seen[0].header("Authorization"), jwt);
    EXPECT_EQ(seen[1].header("Authorization"), "opaque token");
    for (const auto& request : seen) {
        EXPECT_TRUE(request.request_line.starts_with("GET ")) << request.request_line;
        EXPECT_FALSE(request.header("Content-Type").has_value()) << request.request_line;
        EXPECT_FALSE(request.header("Content-Length").has_value()) << request.request_line;
        EXPECT_EQ(request.body_length, 0);
    }
    // These three connections fail before any HTTP is exchanged: a certificate for another name, a
    // self-signed one and a port without TLS.
    EXPECT_TRUE(other_name.requests().empty());
    EXPECT_TRUE(self_signed.requests().empty());
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(RemoteValidatorTest, CancelAndShutdownEndARunningRequestPromptly) {
    HttpsStub stub(dir / "stub", {StubRoute("/validate").silent()}, StubMode::Tls, certificates.loopback);
    const std::string url = stub.origin() + "/validate";
    // The request's own time-out is 20 s; ending it takes one progress interval.
    constexpr auto kPrompt = std::chrono::seconds(5);
    with_test_authority_trusted([&] {
        // Held by pointer so that the test can end the service at a chosen moment and time its
        // destructor.
        auto service = std::make_unique<RemoteAuthService>(url, true);
        ASSERT_TRUE(submit_soon(*service, 1, "token-1"));
        // The silent route never answers, so once the stub has the request it is sure to be
        // running when cancel is called.
        ASSERT_TRUE(stub.wait_for_requests(1));
        auto start = std::chrono::steady_clock::now();
        service->cancel(1);
        // The connection's slot comes free only when its request has ended.
        EXPECT_TRUE(poll_until([&] { return service->poll().empty() && service->submit(1, "token-2", ""); },
                               std::chrono::seconds(15)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);

        // The second login must also be under way, or the shutdown below would have no running
        // request to end.
        ASSERT_TRUE(stub.wait_for_requests(2));
        start = std::chrono::steady_clock::now();
        service.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    });
}

}  // namespace
