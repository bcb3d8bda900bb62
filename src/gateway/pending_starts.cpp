/*
 * Keeps one numbered entry per connection, from the add that hands out its number to the take that
 * presents it; a withdrawal in between only marks the entry, so that the later take finds it and
 * yields nothing.
 */
#include "gateway/pending_starts.hpp"

namespace palvorin::driver {

std::uint64_t PendingStarts::add(std::uint64_t connection, std::string user_id, std::string action) {
    const std::uint64_t number = ++numbers_;
    pending_[connection] = Pending{number, std::move(user_id), std::move(action), false};
    return number;
}

std::optional<std::string> PendingStarts::take(std::uint64_t connection, std::uint64_t number) {
    const auto found = pending_.find(connection);
    // After adds numbered 1 and 2 on one connection, take of 1 returns nothing and leaves 2
    // pending.
    if (found == pending_.end() || found->second.number != number) return std::nullopt;
    Pending pending = std::move(found->second);
    pending_.erase(found);
    if (pending.withdrawn) return std::nullopt;
    return std::move(pending.action);
}

std::vector<std::pair<std::uint64_t, std::string>> PendingStarts::withdraw(
    const std::string& user_id, const std::function<bool(std::uint64_t)>& open) {
    std::vector<std::pair<std::uint64_t, std::string>> withdrawn;
    for (auto entry = pending_.begin(); entry != pending_.end();) {
        if (!open(entry->first)) {
            entry = pending_.erase(entry);
            continue;
        }
        Pending& pending = entry->second;
        // Skipping entries already marked keeps a second stop from reporting the same start twice.
        if (pending.user_id == user_id && !pending.withdrawn) {
            pending.withdrawn = true;
            withdrawn.emplace_back(entry->first, pending.action);
        }
        ++entry;
    }
    return withdrawn;
}

}  // namespace palvorin::driver
