/*
 * Runs a pool of scripted clients in a Python child process and talks to it through two files.
 * Commands are appended to one as JSON lines; the child's output goes to the other, where lines()
 * picks up what is new and adds it to a cache. The queries filter that cache by client, and the
 * waits repeat a query until it matches or time runs out. Even const queries advance the shared
 * read offset and cache.
 */
#include "support/browser_pool.hpp"

#include "support/poll_until.hpp"
#include "support/python_peer.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace palvorin::test {

using nlohmann::json;

BrowserPool::BrowserPool(const std::filesystem::path& folder, const std::string& url, int count)
    : folder_(folder), commands_(folder / "browser-commands.jsonl"), output_(folder / "browsers.jsonl"), count_(count) {
    std::filesystem::create_directories(folder);
    // Must exist before the first command, because command() opens the file without creating it.
    write_file(commands_, "");
    write_file(output_, "");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kSystemPython, std::string(PALVORIN_SOURCE_DIR) + "/tests/support/browser_pool.py",
                                 url, std::to_string(count), commands_.string()},
        output_);
}

const std::vector<json>& BrowserPool::lines() const {
    // Only what was appended since the last call is read and parsed.
    std::ifstream in(output_, std::ios::binary);
    // The offset counts only whole lines already taken. If a read of 10 bytes has its last newline
    // at index 6, start ends at 7 and the other 3 bytes are read again next time, when their line
    // may be complete.
    in.seekg(static_cast<std::streamoff>(read_offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t end = chunk.find('\n'); end != std::string::npos; end = chunk.find('\n', start)) {
        json entry = json::parse(chunk.substr(start, end - start), nullptr, false);
        // Drops other output, and guarantees the "client" key that the queries index without
        // checking.
        if (!entry.is_discarded() && entry.is_object() && entry.contains("client")) lines_.push_back(std::move(entry));
        start = end + 1;
    }
    read_offset_ += start;
    return lines_;
}

bool BrowserPool::wait_connected(std::chrono::milliseconds timeout) {
    return poll_until(
        [&] {
            // Counted afresh on each poll because lines() returns the whole history.
            int connected = 0;
            for (const json& line : lines()) connected += line.contains("connected") ? 1 : 0;
            return connected == count_;
        },
        timeout);
}

void BrowserPool::command(json entry) {
    const std::string line = entry.dump() + "\n";
    const int fd = ::open(commands_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the browser command file");
    // The entry and its newline go out in one write, and a short one is an error, since a partial
    // line would run into the next command.
    const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size())) throw std::runtime_error("cannot write a browser command");
}

void BrowserPool::send(int client, const std::string& text) { command({{"client", client}, {"text", text}}); }

// The trigger travels with the request, so this call returns at once and the waiting is left to
// the child.
void BrowserPool::send_after(int client, const std::string& trigger, const json& request) {
    command({{"client", client}, {"text", request.dump()}, {"after", trigger}});
}

void BrowserPool::send_binary(int client, const std::string& bytes) {
    // Raw bytes may not be valid UTF-8, which a JSON string cannot carry, so only the path is
    // sent. The running number keeps a later upload from overwriting a file not yet read.
    const std::filesystem::path file = folder_ / ("upload-" + std::to_string(++files_) + ".bin");
    write_file(file, bytes);
    command({{"client", client}, {"file", file.string()}});
}

void BrowserPool::send_oversized_head(int client, std::uint64_t length) {
    command({{"client", client}, {"oversize", length}});
}

void BrowserPool::close(int client) { command({{"client", client}, {"close", true}}); }

void BrowserPool::pause_reading(int client) { command({{"client", client}, {"pause", true}}); }

void BrowserPool::resume_reading(int client) { command({{"client", client}, {"resume", true}}); }

bool BrowserPool::login(int client, const std::string& token, const std::string& user_id,
                        std::chrono::milliseconds timeout) {
    // Taken before sending, so that a reply left from an earlier login cannot satisfy the wait.
    const std::size_t before = count(client);
    send(client, json{{"type", "auth"}, {"token", token}});
    if (!wait_for(client, "OTHER", "20000001", timeout, before)) return false;
    const std::size_t registered = count(client);
    send(client, json{{"action", "registerUserInfo"}, {"userId", user_id}});
    // Matches on type alone, so a refusal ends the wait at once and is told apart by its status
    // below.
    const auto reply = wait_for(
        client, [](const json& m) { return m.value("type", "") == "DEVICE_REGISTER_USER_INFO"; }, timeout, registered);
    return reply && (*reply)["status"] == "success";
}

std::vector<BrowserMessage> BrowserPool::received(int client) const {
    std::vector<BrowserMessage> messages;
    for (const json& line : lines()) {
        if (line["client"] != client || !line.contains("recv")) continue;
        const std::string& text = line["recv"].get_ref<const std::string&>();
        json parsed = json::parse(text, nullptr, false);
        // "t" is in fractional seconds: 12.5 becomes 12,500 ms on the steady clock.
        const auto at = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(line["t"].get<double>())));
        // Text that is not JSON is kept as a JSON string, so it still takes up an index and `skip`
        // stays in step.
        messages.push_back(BrowserMessage{at, parsed.is_discarded() ? json(text) : std::move(parsed)});
    }
    return messages;
}

std::vector<std::size_t> BrowserPool::binaries(int client) const {
    std::vector<std::size_t> lengths;
    for (const json& line : lines()) {
        if (line["client"] == client && line.contains("binary")) lengths.push_back(line["binary"].get<std::size_t>());
    }
    return lengths;
}

std::vector<json> BrowserPool::of_type(int client, const std::string& type) const {
    std::vector<json> found;
    for (const BrowserMessage& m : received(client)) {
        // value() throws on anything but an object, and plain text is stored as a string.
        if (m.message.is_object() && m.message.value("type", "") == type) found.push_back(m.message);
    }
    return found;
}

std::optional<json> BrowserPool::wait_for(int client, const std::function<bool(const json&)>& match,
                                          std::chrono::milliseconds timeout, std::size_t skip) const {
    std::optional<json> found;
    poll_until(
        [&] {
            const std::vector<BrowserMessage> messages = received(client);
            for (std::size_t i = skip; i < messages.size(); ++i) {
                if (messages[i].message.is_object() && match(messages[i].message)) {
                    found = messages[i].message;
                    return true;
                }
            }
            // Also stops when the client has closed or the child has exited, so a failed test need
            // not sit out its timeout. The caller gets `found`, which is then empty.
            return close_of(client).has_value() || process_->exit_code().has_value();
        },
        timeout);
    return found;
}

std::optional<json> BrowserPool::wait_for(int client, const std::string& type, const std::string& code,
                                          std::chrono::milliseconds timeout, std::size_t skip) const {
    return wait_for(
        client, [&](const json& m) { return m.value("type", "") == type && m.value("code", "") == code; }, timeout,
        skip);
}

std::optional<BrowserClose> BrowserPool::close_of(int client) const {
    for (const json& line : lines()) {
        if (line["client"] == client && line.contains("close_code")) {
            // A close without a numeric code is reported as 0.
            return BrowserClose{line["close_code"].is_number() ? line["close_code"].get<int>() : 0,
                                line.value("close_reason", "")};
        }
    }
    return std::nullopt;
}

}  // namespace palvorin::test
