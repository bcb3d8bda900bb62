/*
 * Pairs an acknowledgement with the oldest queued command of equal text and number, searching from
 * the front of a queue kept in sending order.
 */
#include "gateway/command_records.hpp"

#include <utility>

namespace palvorin::driver {

const CommandRecords::Command& CommandRecords::sent(std::string text, std::int32_t number, TimePoint now,
                                                    std::int64_t wall_ms) {
    if (records_.size() >= kMaxCommandRecords) records_.pop_front();
    // Ids start at 1 and keep rising, as clear() leaves the counter alone.
    records_.push_back(Command{++next_id_, std::move(text), now, wall_ms, number});
    return records_.back();
}

std::optional<CommandRecords::Command> CommandRecords::answered(const std::string& text, std::int32_t number) {
    for (auto record = records_.begin(); record != records_.end(); ++record) {
        if (record->text != text || record->number != number) continue;
        Command found = std::move(*record);
        // With ids 5, 6 and 7 queued, a match on 6 erases 5 and 6 and leaves 7.
        records_.erase(records_.begin(), record + 1);
        return found;
    }
    return std::nullopt;
}

}  // namespace palvorin::driver
