#pragma once

// A browser for tests of the whole service: service_browser.py (Python's
// websockets client) logged in with a token and fed commands through a named
// pipe; what it receives is read back from its output.

#include "support/child_process.hpp"
#include "support/driver_service.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace palvorin::test {

class ServiceBrowser {
public:
    // `name` tells this browser's files apart in `dir`.
    ServiceBrowser(const TempDir& dir, const DriverService& service, const std::string& name, const std::string& token)
        : dir_(dir.path()), name_(name), pipe_path_(dir / ("browser-" + name + ".pipe")) {
        std::signal(SIGPIPE, SIG_IGN);  // a browser that died fails the write, not the test program
        if (::mkfifo(pipe_path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        child_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(PALVORIN_SOURCE_DIR) + "/tests/service/service_browser.py",
                                     service.url(), token, pipe_path_.string()},
            dir / ("browser-" + name + ".txt"));
        // The writing end opens once the browser has opened its end.
        poll_until([&] {
            pipe_ = ::open(pipe_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return pipe_ >= 0 || child_->exit_code().has_value();
        }, std::chrono::seconds(30));
        if (pipe_ < 0) throw std::runtime_error("the browser did not start: " + child_->output());
        ::fcntl(pipe_, F_SETFL, ::fcntl(pipe_, F_GETFL) & ~O_NONBLOCK);
    }

    ~ServiceBrowser() {
        if (pipe_ >= 0) ::close(pipe_);
    }

    ServiceBrowser(const ServiceBrowser&) = delete;
    ServiceBrowser& operator=(const ServiceBrowser&) = delete;

    void send(const nlohmann::json& request) { command({{"text", request}}); }

    // Sends the kind byte and `text` as one binary message.
    void upload(int kind, const std::string& text) {
        const std::filesystem::path file = dir_ / ("upload-" + name_ + "-" + std::to_string(++uploads_) + ".gc");
        write_file(file, text);
        command({{"binary", file.string()}, {"kind", kind}});
    }

    void close() {
        command({{"close", true}});
        ::close(pipe_);
        pipe_ = -1;
    }

    // JSON replies and events received so far, in order.
    std::vector<nlohmann::json> messages() const {
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& line : lines()) {
            if (!line.contains("recv")) continue;
            nlohmann::json parsed = nlohmann::json::parse(line["recv"].get<std::string>(), nullptr, false);
            if (parsed.is_object()) found.push_back(std::move(parsed));
        }
        return found;
    }

    // The texts of the binary messages received so far.
    std::vector<std::string> binaries() const {
        std::vector<std::string> found;
        for (const nlohmann::json& line : lines()) {
            if (line.contains("binary")) found.push_back(line["data"]);
        }
        return found;
    }

    // The messages of that type (and, when given, code).
    std::vector<nlohmann::json> of(const std::string& type, const std::string& code = {}) const {
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& m : messages()) {
            if (m.value("type", "") == type && (code.empty() || m.value("code", "") == code)) found.push_back(m);
        }
        return found;
    }

    // Waits for the first message of that type and code; null on time-out.
    nlohmann::json wait_for(const std::string& type, const std::string& code,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        nlohmann::json found;
        poll_until([&] {
            const auto all = of(type, code);
            if (!all.empty()) found = all.front();
            return !found.is_null();
        }, timeout);
        return found;
    }

    bool ended() const {
        for (const nlohmann::json& line : lines()) {
            if (line.contains("close_code")) return true;
        }
        return false;
    }

    std::string output() const { return child_->output(); }

private:
    void command(const nlohmann::json& line) {
        const std::string text = line.dump() + "\n";
        if (::write(pipe_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("the browser took no command");
        }
    }

    std::vector<nlohmann::json> lines() const {
        std::vector<nlohmann::json> parsed;
        std::istringstream stream(child_->output());
        for (std::string line; std::getline(stream, line);) {
            nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
            if (!value.is_discarded()) parsed.push_back(std::move(value));
        }
        return parsed;
    }

    std::filesystem::path dir_;
    std::string name_;
    std::filesystem::path pipe_path_;
    std::unique_ptr<ChildProcess> child_;
    int pipe_ = -1;
    int uploads_ = 0;
};

}  // namespace palvorin::test
