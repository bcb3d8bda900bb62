#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// Cuts the controller's byte stream into lines. A line feed ends a line; one
// carriage return right before it is dropped; empty lines produce nothing. A
// line longer than the limit latches the framer: every later `feed` throws
// until `reset`, which the owner calls when a new session starts.
//
// No clock, no I/O, no lock: one thread feeds it.
class LineFramer {
public:
    static constexpr const char* kZeroLimitMessage = "Maximum line size must be positive";
    static constexpr const char* kOverflowMessage = "Firmware line exceeds configured limit";
    static constexpr const char* kLatchedMessage = "Line framer requires a new-session reset";

    // What one `feed` produced.
    struct FeedResult {
        // The lines completed by the bytes, in order, without their line ends.
        // When the call overflowed, the lines completed before the overlong
        // one: they arrived intact and must still be handled.
        std::vector<std::string> lines;
        // A line grew past the limit in this call: the framer is latched now,
        // the bytes after the overflow were not read, and the owner fails the
        // session with kOverflowMessage once it has handled `lines`.
        bool overflowed = false;
    };

    // Throws std::invalid_argument kZeroLimitMessage when the size is 0.
    explicit LineFramer(std::size_t maximum_line_size);

    // Throws std::logic_error kLatchedMessage while latched (nothing is read).
    FeedResult feed(std::string_view bytes);
    // Empties the buffer and clears the latch.
    void reset();

    bool overflowed() const { return overflowed_; }
    std::size_t maximum_line_size() const { return maximum_line_size_; }
    // Bytes of the unfinished line held for the next call.
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::size_t maximum_line_size_;
    std::string buffer_;
    bool overflowed_ = false;
};

}  // namespace palvorin::driver
