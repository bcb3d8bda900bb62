#include "mqtt_test_support.hpp"

#include "support/mosquitto_broker.hpp"

#include <sstream>

namespace palvorin::test {
namespace {

std::vector<std::string> login_args(const DeviceLogin& login) {
    std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(login.port)};
    if (!login.user.empty()) args.insert(args.end(), {"-u", login.user, "-P", login.password});
    return args;
}

}  // namespace

DeviceSubscriber::DeviceSubscriber(const DeviceLogin& login, const std::string& topic,
                                   const std::filesystem::path& log)
    : log_(log) {
    // Line-buffered, so that the SUBACK and each message show at once.
    std::vector<std::string> argv{"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-d", "-q", "1", "-t", topic, "-F", "MSG %t|%q|%r|%p"};
    const auto args = login_args(login);
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv, log);
}

bool DeviceSubscriber::ready() {
    return poll_until([&] { return process_->output().find("SUBACK") != std::string::npos; },
                      std::chrono::seconds(20));
}

std::vector<std::string> DeviceSubscriber::lines() const {
    std::vector<std::string> found;
    std::istringstream in(process_->output());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("MSG ", 0) == 0) found.push_back(line.substr(4));
    }
    return found;
}

int device_publish(const DeviceLogin& login, const std::string& topic, const std::string& payload, int qos,
                   bool retain, const std::filesystem::path& log) {
    std::vector<std::string> argv{"/usr/bin/mosquitto_pub", "-t", topic, "-m", payload, "-q", std::to_string(qos)};
    if (retain) argv.push_back("-r");
    const auto args = login_args(login);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, log);
}

}  // namespace palvorin::test
