// A real browser against the real service: headless Chromium loads a page
// from a local server, opens the WebSocket with the page's Origin, logs in
// and gets its answers. The driver validates the login at its built-in
// host, which the test's private network and mount namespaces send to a
// local HTTPS stub: loopback only, a hosts file naming the host 127.0.0.1,
// a relay on port 443 and the stub's throwaway authority in the trust store.
#include "support/child_process.hpp"
#include "support/driver_service.hpp"
#include "support/python_peer.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_validator.hpp"

#include "https/auth_rules.hpp"
#include "https/remote_auth_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kPageToken = "page-token-41c9";

[[noreturn]] void fail(const std::string& step) { throw std::runtime_error(step + ": " + std::strerror(errno)); }

// The calling thread (and what it starts) gets a network namespace of its own
// with only the loopback interface, up.
void private_loopback_network() {
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET)");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail("SIOCGIFFLAGS lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail("SIOCSIFFLAGS lo");
    ::close(fd);
}

// A hosts file naming `host` 127.0.0.1, bind-mounted over /etc/hosts in the
// thread's private mount namespace (made by trusting the test authority).
void hosts_file_naming(const std::filesystem::path& folder, const std::string& host) {
    const auto hosts = folder / "hosts";
    write_file(hosts, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + host + "\n");
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) fail("bind-mounting /etc/hosts");
}

std::vector<json> reports(const std::filesystem::path& file) {
    std::vector<json> found;
    std::istringstream lines(std::filesystem::exists(file) ? read_file(file) : std::string());
    for (std::string line; std::getline(lines, line);) {
        json parsed = json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) found.push_back(parsed);
    }
    return found;
}

TEST(ServiceBrowser, HeadlessChromiumLogsInThroughTheBuiltInValidator) {
    ASSERT_TRUE(std::filesystem::exists(kChromium)) << "the test needs Debian's chromium";
    TempDir dir("palvorin-service-chromium");
    const std::string host(palvorin::driver::kAuthServiceHost);
    std::unique_ptr<TrustedValidator> validator;
    try {
        private_loopback_network();
        trusted_test_authority();
        hosts_file_naming(dir.path(), host);
        validator = TrustedValidator::start(
            dir.path(), StubRoute(std::string(palvorin::driver::kAuthValidatePath), 200, kAcceptingValidation),
            issue_trusted_identity(dir / "named", host));
    } catch (const std::exception& error) {
        FAIL() << "private namespaces need root: " << error.what();
    }
    ASSERT_TRUE(validator);

    const auto report = dir / "page-report.jsonl";
    ChildProcess page({kSystemPython, std::string(PALVORIN_SOURCE_DIR) + "/tests/support/browser_page.py",
                       "--report", report.string(), "--relay", "443:" + std::to_string(validator->stub->port())},
                      dir / "page.out");
    const std::uint16_t page_port = wait_for_port_line(page, "the page server");

    std::filesystem::create_directories(dir / "home");
    DriverService service(dir.path(), {{"DRIVER_AUTH_URL", ""},
                                       {"DRIVER_SERIAL_DIAGNOSTICS", "false"},
                                       {"HOME", (dir / "home").string()},
                                       {"TMPDIR", (dir / "tmp").string()}});
    ASSERT_TRUE(service.wait_listening()) << service.output();

    const std::string page_origin = "http://127.0.0.1:" + std::to_string(page_port);
    const std::string url = page_origin + "/?ws=" + service.url() + "&token=" + kPageToken;
    ChildProcess chromium({kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           "--no-default-browser-check", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--disable-extensions",
                           "--user-data-dir=" + (dir / "chromium").string(), url},
                          dir / "chromium.out");
    ASSERT_TRUE(poll_until([&] { return !reports(report).empty() || chromium.exit_code().has_value(); }, 120s))
        << chromium.output() << service.output();
    chromium.stop();
    const std::vector<json> pages = reports(report);
    ASSERT_EQ(pages.size(), 1u) << chromium.output();
    EXPECT_EQ(pages[0]["outcome"], "answered") << pages[0].dump();

    std::vector<json> received;
    for (const json& text : pages[0]["received"]) {
        const json parsed = json::parse(text.get<std::string>(), nullptr, false);
        if (!parsed.is_discarded()) received.push_back(parsed);
    }
    const auto find = [&](const std::string& code) {
        for (const json& message : received) {
            if (message.value("code", "") == code) return message;
        }
        return json();
    };
    EXPECT_EQ(find("20000001"), json::parse(R"({"code":"20000001","data":null,"status":"success","type":"OTHER"})"));
    EXPECT_EQ(find("20000002")["data"]["version"], "1.18.22");
    EXPECT_FALSE(find("20000002").is_null());
    bool registered = false;
    for (const json& message : received) registered |= message.value("type", "") == "DEVICE_REGISTER_USER_INFO" &&
                                                       message.value("status", "") == "success";
    EXPECT_TRUE(registered) << pages[0].dump();

    // The validation went to the built-in host with the page's token.
    const std::vector<StubRequest> requests = validator->stub->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line, "GET " + std::string(palvorin::driver::kAuthValidatePath) + " HTTP/1.1");
    EXPECT_EQ(requests[0].header("Host"), std::optional<std::string>(host));
    EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>(kPageToken));
    const std::string log = read_file(service.log_folder() / "native-driver.log");
    EXPECT_EQ(log.find(kPageToken), std::string::npos) << "the token shows nowhere in the log";
}

}  // namespace
