#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palvorin::driver {

// Requests that start the machine once their work off the loop is done (a
// carve's or frame's program read, a recovery's entry prepared), by
// connection: one at a time, since a connection's later requests wait
// behind its background work. A stop of their user meanwhile withdraws
// them: they are answered at once and never start.
//
// Runs on the service loop.
class PendingStarts {
public:
    // `connection`'s `action` for `user_id` waits for the worker. Returns
    // the number that tells it from a later one of the same connection.
    std::uint64_t add(std::uint64_t connection, std::string user_id, std::string action);

    // The work of `number` is done: its action, to go on with, unless it
    // was withdrawn, replaced or forgotten meanwhile. Either way it is no
    // longer pending.
    std::optional<std::string> take(std::uint64_t connection, std::uint64_t number);

    // A stop of `user_id`: that user's pending starts are withdrawn.
    // Returns each withdrawn one's connection and action, to be answered.
    // Those of connections `open` says are gone are dropped unanswered.
    std::vector<std::pair<std::uint64_t, std::string>> withdraw(const std::string& user_id,
                                                                const std::function<bool(std::uint64_t)>& open);

    // The connection has gone: its outcome goes with it.
    void forget(std::uint64_t connection) { pending_.erase(connection); }

private:
    struct Pending {
        std::uint64_t number = 0;
        std::string user_id;
        std::string action;
        bool withdrawn = false;
    };
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t numbers_ = 0;
};

}  // namespace palvorin::driver
