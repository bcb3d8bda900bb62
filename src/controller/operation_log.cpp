/*
 * Keeps a bounded, time-stamped list of log rows and lets a reader fetch only what is new. Add
 * numbers each row and drops the oldest beyond the limit; a reader passes the last number it saw
 * to EntriesAfter. Clear leaves the counter running, so such a number stays valid.
 */
#include "controller/operation_log.hpp"

#include <ctime>
#include <iterator>

namespace {

// Room for the formatted time "[%H:%M:%S] ".
constexpr std::size_t kTimeTextBytes = 32;

// The fallback for a time that cannot be converted is as wide as a real stamp, so rows stay
// aligned.
std::string LocalTimeText(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    char buffer[kTimeTextBytes] = {};
    if (localtime_r(&seconds, &local) == nullptr) return "[--:--:--] ";
    const std::size_t length = std::strftime(buffer, sizeof buffer, "[%H:%M:%S] ", &local);
    return std::string(buffer, length);
}

}  // namespace

OperationLog::OperationLog(WallClock clock) : clock_(std::move(clock)) {
    // Calling an empty std::function would throw, so Add relies on this default.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void OperationLog::Add(const std::string& text, bool outgoing, int line, const char* key) {
    ControllerLogEntry row;
    // Incremented first, so rows start at 1 and 0 can mean "nothing seen".
    row.sequence = ++sequence_;
    row.text = LocalTimeText(clock_());
    row.text += outgoing ? ">> " : "<< ";
    row.text += text;
    row.line = line;
    row.key = key;
    rows_.push_back(std::move(row));
    while (rows_.size() > kMaxRows) rows_.pop_front();
}

std::vector<ControllerLogEntry> OperationLog::Entries() const { return {rows_.begin(), rows_.end()}; }

// With newest row 1200, asking after 1197 steps back three rows and returns 1198 to 1200. Rows
// already dropped are simply absent.
std::vector<ControllerLogEntry> OperationLog::EntriesAfter(std::uint64_t sequence) const {
    // Sequence numbers rise by one per row: the newer rows are at the back.
    auto first = rows_.end();
    while (first != rows_.begin() && std::prev(first)->sequence > sequence) --first;
    return {first, rows_.end()};
}

std::vector<std::string> OperationLog::Texts() const {
    std::vector<std::string> texts;
    texts.reserve(rows_.size());
    for (const ControllerLogEntry& row : rows_) texts.push_back(row.text);
    return texts;
}

std::uint64_t OperationLog::LastSequence() const { return sequence_; }

void OperationLog::Clear() { rows_.clear(); }

void OperationLog::SetDetailedLoggingEnabled(bool enabled) { detailed_ = enabled; }

bool OperationLog::IsDetailedLoggingEnabled() const { return detailed_; }
