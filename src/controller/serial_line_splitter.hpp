#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Splits the controller's received byte stream into lines. A line ends at a
// line feed; one carriage return before it is removed. Bytes received before
// the controller cleared its pending commands are marked stale, so that the
// lines they form can be told apart from those that answer later commands.
// A run of more than `max_line_bytes` bytes without a line feed is discarded
// up to the next line feed. No lock of its own: one thread uses it.
class SerialLineSplitter {
public:
    explicit SerialLineSplitter(std::size_t max_line_bytes);

    void Append(std::string_view bytes);
    // Takes the next complete line; false when no line feed is held.
    // `stale` tells whether the line began before the last MarkStale.
    bool Next(std::string& line, bool& stale);
    // Every byte held now was received before the latest clearing.
    void MarkStale();
    // Forgets everything held (input of a closed port).
    void Clear();
    // Bytes held that do not yet form a complete line.
    std::size_t PendingBytes() const { return buffer_.size() - start_; }

private:
    void Compact();

    std::size_t max_line_bytes_;
    std::string buffer_;
    // Start of the first unconsumed byte in buffer_.
    std::size_t start_ = 0;
    // Bytes of buffer_ before this offset are stale.
    std::size_t stale_end_ = 0;
    // Where the search for the next line feed resumes.
    std::size_t scanned_ = 0;
    // Dropping bytes of an over-long line until its line feed.
    bool discarding_ = false;
};
