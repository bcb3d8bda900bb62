#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace palvorin::driver {

// The machine commands sent for the browser, awaiting their acknowledgement.
// GRBL answers in order, so an acknowledgement that matches a younger record
// also retires every older one (their answers were lost); the queue holds at
// most kMaxCommandRecords, dropping the oldest.
class CommandRecords {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::size_t kMaxCommandRecords = 1024;

    struct Command {
        std::uint64_t id = 0;
        std::string text;
        TimePoint sent_at{};
        std::int64_t sent_timestamp = 0;
        std::int32_t number = 0;
    };

    // Records a sent command under the next id and returns it.
    const Command& sent(std::string text, std::int32_t number, TimePoint now, std::int64_t wall_ms);
    // The record with this text and number, removed together with every
    // older one; nothing when no record matches.
    std::optional<Command> answered(const std::string& text, std::int32_t number);
    void clear() { records_.clear(); }
    std::size_t size() const { return records_.size(); }

private:
    std::deque<Command> records_;
    std::uint64_t next_id_ = 0;
};

}  // namespace palvorin::driver
