/*
 * Keeps received bytes in one buffer and moves offsets over it. Next consumes lines until it
 * returns false, and the consumed bytes are erased only by the next Append that brings data.
 */
#include "controller/serial_line_splitter.hpp"

SerialLineSplitter::SerialLineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

void SerialLineSplitter::Append(std::string_view bytes) {
    if (bytes.empty()) return;
    Compact();
    buffer_.append(bytes);
}

bool SerialLineSplitter::Next(std::string& line, bool& stale) {
    for (;;) {
        const std::size_t feed = buffer_.find('\n', scanned_);
        if (feed == std::string::npos) {
            // A partial line is not searched again when more bytes arrive.
            scanned_ = buffer_.size();
            if (buffer_.size() - start_ > max_line_bytes_) {
                // An over-long run: drop it and everything up to its end.
                stale_end_ = 0;
                buffer_.clear();
                start_ = scanned_ = 0;
                discarding_ = true;
            }
            return false;
        }
        const std::size_t begin = start_;
        start_ = scanned_ = feed + 1;
        // This line feed only ends the over-long run, whose tail is no line.
        if (discarding_) {
            discarding_ = false;
            continue;
        }
        std::size_t end = feed;
        if (end > begin && buffer_[end - 1] == '\r') --end;
        line.assign(buffer_, begin, end - begin);
        stale = begin < stale_end_;
        return true;
    }
}

void SerialLineSplitter::MarkStale() { stale_end_ = buffer_.size(); }

void SerialLineSplitter::Clear() {
    buffer_.clear();
    start_ = scanned_ = stale_end_ = 0;
    discarding_ = false;
}

void SerialLineSplitter::Compact() {
    if (start_ == 0) return;
    buffer_.erase(0, start_);
    scanned_ -= start_;
    // The offsets shift with the bytes: with start_ 10, a stale end of 14 becomes 4, and one of 8
    // becomes 0.
    stale_end_ = stale_end_ > start_ ? stale_end_ - start_ : 0;
    start_ = 0;
}
