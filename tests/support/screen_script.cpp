/*
 * Plays the screen from replies the test queues, one queue entry per read, and keeps each write
 * with its simulated time and rate. Time moves only through the clock's sleep and reads that find
 * nothing. The test reacts in on_write and on_idle, which may queue replies with say(), say_raw()
 * or answer_handshake(). The callbacks handed out point to this object, so it must outlive them.
 */
#include "support/screen_script.hpp"

#include "support/screen_peer.hpp"

namespace palvorin::test {

ScreenScript::ScreenScript() = default;

palvorin::driver::ScreenDownloadPort ScreenScript::port() {
    palvorin::driver::ScreenDownloadPort port;
    port.write = [this](std::string_view bytes) {
        writes_.push_back(Write{elapsed_, baud_, std::string(bytes)});
        if (on_write) on_write(*this, bytes);
    };
    port.read = [this](int wait_ms) -> std::string {
        if (inbox_.empty() && on_idle) on_idle(*this);
        // Checked again because on_idle may have queued a reply, which then goes out in this read
        // with no time passed.
        if (inbox_.empty()) {
            elapsed_ += std::chrono::milliseconds(wait_ms);
            return {};
        }
        std::string bytes = std::move(inbox_.front());
        inbox_.pop_front();
        return bytes;
    };
    port.set_baud = [this](int rate) {
        baud_ = rate;
        baud_changes_.push_back(rate);
    };
    return port;
}

palvorin::driver::ScreenDownloadClock ScreenScript::clock() {
    palvorin::driver::ScreenDownloadClock clock;
    clock.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) + elapsed_; };
    clock.sleep = [this](std::chrono::milliseconds wait) { elapsed_ += wait; };
    return clock;
}

void ScreenScript::say(std::string_view text) { inbox_.push_back(ScreenPeer::checksummed(text)); }

void ScreenScript::say_raw(std::string bytes) { inbox_.push_back(std::move(bytes)); }

bool ScreenScript::answer_handshake(std::string_view bytes) {
    if (bytes.starts_with("$DOWNLOAD_START ")) {
        // The reply confirms compression only if the start message asked for it.
        const bool compressed = bytes.find(" COMP=deflate") != std::string_view::npos;
        say(compressed ? "#DL READY V=3 BAUD=1500000 COMP=deflate" : "#DL READY V=3 BAUD=1500000");
        return true;
    }
    if (bytes == "$DOWNLOAD_SYNC\n") {
        say("#DL SYNC OK");
        return true;
    }
    if (bytes.size() >= 4 && bytes.front() == '#' && bytes.ends_with("#\n")) {
        // For the name part.gc the message has 10 bytes with both # signs and the line feed; the 7
        // from index 1 are the name.
        say("#DL NAME " + std::string(bytes.substr(1, bytes.size() - 3)));
        return true;
    }
    return false;
}

std::vector<std::uint64_t> ScreenScript::frames() const {
    std::vector<std::uint64_t> blocks;
    for (const Write& write : writes_) {
        // Zero marks other writes; a block sent twice is listed twice.
        if (const std::uint64_t block = frame_block(write.bytes)) blocks.push_back(block);
    }
    return blocks;
}

std::uint64_t ScreenScript::frame_block(std::string_view bytes) {
    if (bytes.size() < 3 || bytes[0] != '\x01' || bytes[1] != '@') return 0;
    std::uint64_t block = 0;
    for (std::size_t i = 2; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
        block = block * 10 + static_cast<std::uint64_t>(bytes[i] - '0');
    }
    return block;
}

std::string ScreenScript::frame_data(std::string_view bytes) {
    const std::size_t header_end = bytes.find('\n');
    std::string data;
    for (std::size_t i = header_end + 1; i < bytes.size(); ++i) {
        // An escape byte is dropped and bit 0x20 of the next one cleared: 0x02 0x2A becomes 0x0A.
        // A 0x02 at the very end is kept as it is.
        if (bytes[i] == '\x02' && i + 1 < bytes.size()) {
            data += static_cast<char>(bytes[++i] & ~0x20);
        } else {
            data += bytes[i];
        }
    }
    return data;
}

}  // namespace palvorin::test
