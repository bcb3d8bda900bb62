/*
 * Collects bytes until a line feed and hands out the finished lines. A line cut across calls waits
 * in buffer_, and an overlong one sets the latch that only reset() clears.
 */
#include "session/line_framer.hpp"

#include <cstring>
#include <stdexcept>

namespace palvorin::driver {

LineFramer::LineFramer(std::size_t maximum_line_size) : maximum_line_size_(maximum_line_size) {
    if (maximum_line_size_ == 0) throw std::invalid_argument(kZeroLimitMessage);
}

LineFramer::FeedResult LineFramer::feed(std::string_view bytes) {
    if (overflowed_) throw std::logic_error(kLatchedMessage);
    FeedResult result;
    while (!bytes.empty()) {
        const void* found = std::memchr(bytes.data(), '\n', bytes.size());
        const std::size_t run =
            found == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        // Every byte of the run but the line feed counts toward the limit,
        // a carriage return included.
        if (run > maximum_line_size_ - buffer_.size()) {
            // With a limit of 5 and 3 bytes held, a run of 3 ends here, as 3 > 5 - 3. The held
            // bytes never exceed the limit, so that subtraction cannot wrap.
            overflowed_ = true;
            result.overflowed = true;
            buffer_.clear();
            return result;
        }
        if (found == nullptr) {
            buffer_.append(bytes);
            break;
        }
        std::string_view line = bytes.substr(0, run);
        bytes.remove_prefix(run + 1);
        if (buffer_.empty()) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) result.lines.emplace_back(line);
            continue;
        }
        buffer_.append(line);
        // The carriage return may have come with an earlier call, so it is looked for in the
        // joined text.
        if (buffer_.back() == '\r') buffer_.pop_back();
        if (!buffer_.empty()) result.lines.push_back(std::move(buffer_));
        // A moved-from string has unspecified content, so it is cleared before the next line.
        buffer_.clear();
    }
    return result;
}

void LineFramer::reset() {
    buffer_.clear();
    overflowed_ = false;
}

}  // namespace palvorin::driver
