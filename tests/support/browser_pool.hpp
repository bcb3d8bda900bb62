#pragma once

// Browser stand-ins for tests of the whole service: tests/support/browser_pool.py
// (Python's websockets client, no Origin header) holding `count` connections
// to the driver, told what to send through a command file and reporting what
// arrives, with receive times on the steady clock.

#include "support/child_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::test {

// One message a browser received.
struct BrowserMessage {
    std::chrono::steady_clock::time_point at;
    nlohmann::json message;  // the parsed JSON text, or the text itself when it is not JSON
};

struct BrowserClose {
    int code = 0;
    std::string reason;
};

class BrowserPool {
public:
    // Connects `count` browsers to `url`; files go to `folder`.
    BrowserPool(const std::filesystem::path& folder, const std::string& url, int count);

    // Waits until every browser is connected; false when the pool ended first.
    bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    void send(int client, const std::string& text);
    void send(int client, const nlohmann::json& request) { send(client, request.dump()); }
    // Sends `request` the moment a text holding `trigger` arrives, as a page
    // that acts on a reply at once.
    void send_after(int client, const std::string& trigger, const nlohmann::json& request);
    // Sends `bytes` as one binary message.
    void send_binary(int client, const std::string& bytes);
    // Writes the head of a binary frame announcing `length` bytes and no more.
    void send_oversized_head(int client, std::uint64_t length);
    void close(int client);
    // Stops reading from the connection, like a page that is busy or held in
    // a debugger, and reads again.
    void pause_reading(int client);
    void resume_reading(int client);

    // Logs in with `token` and registers `user_id`; false when either reply
    // is not a success within the time-out.
    bool login(int client, const std::string& token, const std::string& user_id,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Everything `client` received so far, in order.
    std::vector<BrowserMessage> received(int client) const;
    // The JSON messages of `type` that `client` received.
    std::vector<nlohmann::json> of_type(int client, const std::string& type) const;
    // Waits for the first message after the first `skip` ones that satisfies `match`.
    std::optional<nlohmann::json> wait_for(int client, const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                           std::size_t skip = 0) const;
    // Waits for a message of `type` with `code`, after the first `skip` messages.
    std::optional<nlohmann::json> wait_for(int client, const std::string& type, const std::string& code,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                           std::size_t skip = 0) const;
    std::size_t count(int client) const { return received(client).size(); }
    // The lengths of the binary messages `client` received, in order.
    std::vector<std::size_t> binaries(int client) const;
    std::optional<BrowserClose> close_of(int client) const;
    std::string output() const { return process_->output(); }

private:
    const std::vector<nlohmann::json>& lines() const;
    void command(nlohmann::json entry);

    std::filesystem::path folder_;
    std::filesystem::path commands_;
    std::filesystem::path output_;
    mutable std::size_t read_offset_ = 0;
    mutable std::vector<nlohmann::json> lines_;
    int count_ = 0;
    int files_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace palvorin::test
