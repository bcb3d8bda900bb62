#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "controller/controller_log_entry.hpp"

// The controller's operation log: timestamped rows of what was written to
// the machine (">> "), received from it or noted by the controller ("<< ").
// Holds the newest kMaxRows rows; sequence numbers keep counting over the
// log's life, also across Clear. No lock of its own: the controller guards it.
class OperationLog {
public:
    static constexpr std::size_t kMaxRows = 1000;

    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // `clock` gives the wall-clock time of each row (local time is printed);
    // the default reads the system clock.
    explicit OperationLog(WallClock clock = {});

    // Appends "[HH:MM:SS] " + ">> " or "<< " + text, dropping the oldest row
    // beyond kMaxRows. `line` is the job line index, or -1. `key` is the
    // catalogue key of a note, or ControllerLogEntry::kMachineText.
    void Add(const std::string& text, bool outgoing, int line,
             const char* key = ControllerLogEntry::kMachineText);

    std::vector<ControllerLogEntry> Entries() const;
    // The rows whose sequence number is above `sequence`, oldest first.
    std::vector<ControllerLogEntry> EntriesAfter(std::uint64_t sequence) const;
    std::vector<std::string> Texts() const;
    // Sequence number of the newest row; 0 before the first.
    std::uint64_t LastSequence() const;
    // Removes every row; the sequence keeps counting.
    void Clear();

    void SetDetailedLoggingEnabled(bool enabled);
    bool IsDetailedLoggingEnabled() const;

private:
    WallClock clock_;
    std::deque<ControllerLogEntry> rows_;
    std::uint64_t sequence_ = 0;
    bool detailed_ = false;
};
