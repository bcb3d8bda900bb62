/*
 * Stores a program as one text buffer with parallel columns per line, so a line's text is the span
 * between two neighbouring end offsets, and its state and response kind share one mark byte.
 * Growth of the buffer and columns is checked against the memory limit before anything is
 * reserved. Other response texts sit in a map that is consulted only when the mark says so. The
 * seconds column is sized for the lines present at that moment, so it is allocated after the last
 * append.
 */
#include "controller/job_lines.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* kStateTexts[] = {"Pending", "Sent", "Processed", "Error"};
constexpr std::string_view kOk = "ok";
// Lines the offsets and marks have room for at first.
constexpr std::size_t kFirstLineCapacity = 1024;

}  // namespace

// The mask keeps the index within the four texts.
const char* JobLineStateText(JobLineState state) { return kStateTexts[static_cast<std::size_t>(state) & 0x03]; }

// Counts capacities rather than sizes, since spare room was asked for too.
std::size_t JobLines::ReservedBytes() const {
    return text_.capacity() + ends_.capacity() * sizeof(std::uint32_t) + marks_.capacity() +
           seconds_.capacity() * sizeof(double);
}

void JobLines::Admit(std::size_t current, std::size_t wanted) const {
    if (memory_limit_ == kUnlimited || wanted <= current) return;
    // Subtracts instead of adding, so huge sizes cannot wrap round. With a limit of 1000 and 600
    // reserved, 200 of it here, the others hold 400: growing to 600 passes, 601 throws.
    const std::size_t others = ReservedBytes() - current;
    if (wanted > memory_limit_ || others > memory_limit_ - wanted) throw std::bad_alloc();
}

template <typename Vector>
void JobLines::Grow(Vector& vector) {
    // Making room here means the push_back that follows never reallocates without passing Admit.
    if (vector.size() < vector.capacity()) return;
    const std::size_t capacity = std::max(kFirstLineCapacity, vector.capacity() * 2);
    using Value = typename Vector::value_type;
    Admit(vector.capacity() * sizeof(Value), capacity * sizeof(Value));
    vector.reserve(capacity);
}

void JobLines::ReserveText(std::size_t bytes) {
    if (bytes <= text_.capacity()) return;
    Admit(text_.capacity(), bytes);
    text_.reserve(bytes);
}

void JobLines::Append(std::string_view text) {
    const std::size_t end = text_.size() + text.size();
    if (end > kMaxTextBytes) throw std::length_error("program text beyond 4 GiB");
    if (end > text_.capacity()) {
        // Doubling keeps repeated appends cheap, while a long line gets what it needs: from
        // capacity 100, an end of 120 reserves 200 and an end of 250 reserves 250.
        const std::size_t capacity = std::max(end, text_.capacity() * 2);
        Admit(text_.capacity(), capacity);
        text_.reserve(capacity);
    }
    // All room is obtained before the first write, so a refused allocation leaves text, offsets
    // and marks describing the same lines.
    Grow(ends_);
    Grow(marks_);
    text_.append(text);
    ends_.push_back(static_cast<std::uint32_t>(end));
    marks_.push_back(static_cast<std::uint8_t>(JobLineState::Pending));
}

void JobLines::AllocateSeconds() {
    // Calling this again sets all seconds back to 0.
    Admit(seconds_.capacity() * sizeof(double), size() * sizeof(double));
    seconds_.assign(size(), 0.0);
}

std::string_view JobLines::Text(std::size_t line) const {
    const std::size_t begin = line == 0 ? 0 : ends_[line - 1];
    return std::string_view(text_.data() + begin, ends_[line] - begin);
}

std::string_view JobLines::Response(std::size_t line) const {
    switch (marks_[line] & kResponseMask) {
    case kResponseOk: return kOk;
    case kResponseStored: return responses_.at(static_cast<std::uint32_t>(line));
    default: return {};
    }
}

GCodeCommand JobLines::Command(std::size_t line) const {
    GCodeCommand command;
    command.number = static_cast<int>(line) + 1;
    command.text = Text(line);
    command.state = JobLineStateText(State(line));
    command.response = Response(line);
    command.cumulative_seconds = CumulativeSeconds(line);
    return command;
}

std::vector<GCodeCommand> JobLines::Commands() const {
    std::vector<GCodeCommand> commands;
    commands.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) commands.push_back(Command(i));
    return commands;
}

// SIZE_MAX stands for no error and is answered as size().
std::size_t JobLines::FirstError() const { return first_error_ < size() ? first_error_ : size(); }

void JobLines::SetState(std::size_t line, JobLineState state) {
    const bool was_error = State(line) == JobLineState::Error;
    marks_[line] = static_cast<std::uint8_t>((marks_[line] & ~kStateMask) | static_cast<std::uint8_t>(state));
    if (state == JobLineState::Error) {
        first_error_ = std::min(first_error_, line);
    } else if (was_error && line == first_error_) {
        first_error_ = SIZE_MAX;
        for (std::size_t i = line + 1; i < size(); ++i) {
            if (State(i) == JobLineState::Error) {
                first_error_ = i;
                break;
            }
        }
    }
}

void JobLines::SetResponse(std::size_t line, std::string response) {
    std::uint8_t kind = kResponseStored;
    if (response.empty()) {
        kind = kResponseNone;
    } else if (response == kOk) {
        kind = kResponseOk;
    }
    const auto key = static_cast<std::uint32_t>(line);
    // The map changes before the mark, so if storing the text throws, the mark does not claim a
    // text that is not there. Replacing a stored text by "ok" or nothing erases its entry.
    if (kind == kResponseStored) {
        responses_[key] = std::move(response);
    } else if ((marks_[line] & kResponseMask) == kResponseStored) {
        responses_.erase(key);
    }
    marks_[line] = static_cast<std::uint8_t>((marks_[line] & ~kResponseMask) | kind);
}

void JobLines::ResetAll() {
    // Pending and "no response" are both zero bits, so one fill clears both halves of each mark.
    std::memset(marks_.data(), static_cast<int>(JobLineState::Pending), marks_.size());
    std::unordered_map<std::uint32_t, std::string>().swap(responses_);
    first_error_ = SIZE_MAX;
}

void JobLines::MarkProcessedBefore(std::size_t line) {
    // Goes through SetState so that the first error moves on when error lines are overwritten.
    for (std::size_t i = 0; i < line && i < size(); ++i) SetState(i, JobLineState::Processed);
}

// The limit travels with the buffers that were admitted under it.
void JobLines::swap(JobLines& other) noexcept {
    std::swap(memory_limit_, other.memory_limit_);
    text_.swap(other.text_);
    ends_.swap(other.ends_);
    marks_.swap(other.marks_);
    seconds_.swap(other.seconds_);
    responses_.swap(other.responses_);
    std::swap(first_error_, other.first_error_);
}
