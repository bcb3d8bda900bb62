#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "controller/gcode_command.hpp"

// Where a job line stands in the stream; presented as the texts of
// GCodeCommand::state.
enum class JobLineState : std::uint8_t { Pending = 0, Sent = 1, Processed = 2, Error = 3 };

// "Pending", "Sent", "Processed" or "Error".
const char* JobLineStateText(JobLineState state);

// The job lines of the loaded program, held compactly: the prepared texts
// once, one after the other, with the end offset of each line; one byte per
// line for its state and what kind of response it has; a response text only
// for lines whose response is something other than a bare "ok"; and the
// cumulative estimated seconds of each line once an estimate was stored.
// Each accessor answers what the GCodeCommand record of the line holds.
//
// Every allocation counts against a memory limit (unlimited by default):
// going beyond it throws std::bad_alloc, as running out of memory would, so
// that a caller's handling of a load that cannot get its memory can be tried
// without exhausting the machine.
class JobLines {
public:
    // A line's text may not begin beyond this offset (the offsets are 32-bit).
    static constexpr std::size_t kMaxTextBytes = UINT32_MAX;
    static constexpr std::size_t kUnlimited = SIZE_MAX;

    JobLines() = default;
    explicit JobLines(std::size_t memory_limit) : memory_limit_(memory_limit) {}

    // ---- Building ---------------------------------------------------------
    // Room for `bytes` of text; pages that are never written cost nothing.
    void ReserveText(std::size_t bytes);
    // Appends a line, state "Pending", no response, 0 seconds.
    void Append(std::string_view text);
    // Room for the cumulative seconds of every line, all 0 until set.
    void AllocateSeconds();
    void SetCumulativeSeconds(std::size_t line, double seconds) { seconds_[line] = seconds; }
    // Bytes the store has asked for (text, offsets, marks, seconds).
    std::size_t ReservedBytes() const;

    // ---- Reading ----------------------------------------------------------
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view Text(std::size_t line) const;
    JobLineState State(std::size_t line) const { return static_cast<JobLineState>(marks_[line] & kStateMask); }
    // Valid until the line's response changes.
    std::string_view Response(std::size_t line) const;
    double CumulativeSeconds(std::size_t line) const { return seconds_.empty() ? 0.0 : seconds_[line]; }
    // The record of the line as GCodeCommand holds it (number is line + 1).
    GCodeCommand Command(std::size_t line) const;
    // The same record, built on demand (a copy, not a reference).
    GCodeCommand operator[](std::size_t line) const { return Command(line); }
    std::vector<GCodeCommand> Commands() const;
    // Index of the first line in state "Error", or size() when none is.
    std::size_t FirstError() const;

    // ---- Changing ---------------------------------------------------------
    void SetState(std::size_t line, JobLineState state);
    void SetResponse(std::size_t line, std::string response);
    // Every line "Pending" with an empty response.
    void ResetAll();
    // Lines before `line` "Processed" (responses kept).
    void MarkProcessedBefore(std::size_t line);
    void swap(JobLines& other) noexcept;

private:
    static constexpr std::uint8_t kStateMask = 0x03;
    static constexpr std::uint8_t kResponseMask = 0x0C;
    static constexpr std::uint8_t kResponseNone = 0x00;
    static constexpr std::uint8_t kResponseOk = 0x04;
    static constexpr std::uint8_t kResponseStored = 0x08;

    // Throws std::bad_alloc when growing `current` to `wanted` bytes would
    // take the store beyond its memory limit.
    void Admit(std::size_t current, std::size_t wanted) const;
    template <typename Vector>
    void Grow(Vector& vector);

    std::size_t memory_limit_ = kUnlimited;
    std::string text_;
    std::vector<std::uint32_t> ends_;
    std::vector<std::uint8_t> marks_;
    std::vector<double> seconds_;
    std::unordered_map<std::uint32_t, std::string> responses_;
    std::size_t first_error_ = SIZE_MAX;
};
