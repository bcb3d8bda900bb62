#pragma once

#include "support/child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace palvorin::test {

// True once something accepts TCP connections on 127.0.0.1:`port`.
bool loopback_port_open(std::uint16_t port);
// Runs a program to its end (at most 60 s) with output in `log`; returns its exit code.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log);

struct MosquittoOptions {
    // user -> password; with users, anonymous clients are refused.
    std::map<std::string, std::string> users;
    // TLS listener: certificate and key of the server (PEM).
    std::filesystem::path certificate;
    std::filesystem::path key;
    // Broker sockets without Nagle's delay (mosquitto's set_tcp_nodelay).
    bool tcp_nodelay = false;
};

// A private mosquitto broker on 127.0.0.1 with a config generated in
// `folder` (never the system's service). restart() brings it back on the
// same port.
class MosquittoBroker {
public:
    MosquittoBroker(std::filesystem::path folder, MosquittoOptions options);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& scheme = "tcp") const;
    void stop();
    void restart();
    // Sends `signal` to the broker process (SIGSTOP freezes it).
    bool signal(int signal);
    std::string output() const;

private:
    void launch();

    std::filesystem::path folder_;
    MosquittoOptions options_;
    std::uint16_t port_ = 0;
    int launches_ = 0;
    std::unique_ptr<ChildProcess> process_;
};
}  // namespace palvorin::test
