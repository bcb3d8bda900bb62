/*
 * Decides when a draining machine has come to rest, and at which work position. Each sample feeds
 * the status reports not yet seen, in sequence order, to step, which reads the state and
 * coordinates and counts consecutive Idle reports that agree. That count, the last position and
 * the clocks persist between calls, measured from the baseline that reset takes. Motion or a
 * missing position restarts the count, whereas a lost connection, an unacceptable state or a
 * timeout ends the wait with an exception.
 */
#include "checkpoint/checkpoint_idle_waiter.hpp"

#include <cmath>
#include <stdexcept>

#include "checkpoint/checkpoint_values.hpp"
#include "base/parse_decimal.hpp"

namespace palvorin::driver {
namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

// The three numbers of the field whose name ends at `colon`, when they are
// there and properly ended.
std::optional<std::array<double, 3>> field_numbers(std::string_view report, std::size_t colon) {
    std::array<std::string_view, 3> numbers;
    std::size_t at = colon + 1;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::size_t end = decimal_end(report, at, true);
        if (end == std::string_view::npos) return std::nullopt;
        numbers[axis] = report.substr(at, end - at);
        if (axis < 2) {
            if (end >= report.size() || report[end] != ',') return std::nullopt;
            at = end + 1;
        } else if (end < report.size() && report[end] != ',' && report[end] != '|' && report[end] != '>') {
            return std::nullopt;
        }
    }
    std::array<double, 3> values{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // Conversion waits until all three numbers are delimited, so a truncated field is rejected
        // before any of them is converted.
        values[axis] = checkpoint_detail::decimal_value(numbers[axis], checkpoint_detail::kStatusNumberOutOfRange);
    }
    for (const double v : values) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    return values;
}

// The state word of a report: from its second character up to the first
// ':', '>' or '|'.
std::string_view report_state(std::string_view report) {
    // The first character is skipped unchecked; "<Hold:0|..." gives "Hold", and a report shorter
    // than two characters gives an empty state, which step refuses.
    if (report.size() < 2) return {};
    const std::string_view rest = report.substr(1);
    return rest.substr(0, rest.find_first_of(":>|"));
}

bool is_unsafe_state(std::string_view state) {
    return state == "Alarm" || state == "Hold" || state == "Door" || state == "Check" || state == "Sleep" ||
           state == "Disconnected";
}

// Only Idle counts towards rest; the other three are tolerated while the machine finishes moving.
// Matching is case-sensitive, unlike field names.
bool is_drain_state(std::string_view state) {
    return state == "Idle" || state == "Run" || state == "Jog" || state == "Home";
}

}  // namespace

namespace checkpoint_detail {

std::optional<std::array<double, 3>> field(std::string_view report, std::string_view name) {
    const std::size_t width = name.size() + 1;  // the name and its ':'
    // The bound keeps the colon lookup below inside the report.
    for (std::size_t at = 0; at + width <= report.size(); ++at) {
        // A name counts only at the start of a field. In "<Idle|MPos:1,2,3>" the match is at index
        // 6, just after the '|'.
        if (at > 0 && report[at - 1] != '|' && report[at - 1] != '<') continue;
        if (report[at + name.size()] != ':' || !same_ignoring_case(report.substr(at, name.size()), name)) continue;
        // A malformed field does not end the search; a later one of the same name is still tried.
        if (auto values = field_numbers(report, at + name.size())) return values;
    }
    return std::nullopt;
}

}  // namespace checkpoint_detail

void CheckpointIdleWaiter::reset(const CheckpointChannel& channel, TimePoint now) {
    // Reports up to this number are skipped by sample, so the count rests only on reports that
    // arrive after the reset.
    last_sequence_ = channel.status_sequence;
    last_status_time_ = now;
    clear_run();
    last_field_.clear();
}

// The field name may stay behind, because without a last position the next report can't compare as
// equal.
void CheckpointIdleWaiter::clear_run() {
    run_length_ = 0;
    last_position_.reset();
    stable_since_.reset();
}

std::optional<CheckpointIdleWaiter::Position> CheckpointIdleWaiter::sample(const CheckpointChannel& channel,
                                                                           TimePoint now) {
    bool replayed = false;
    std::optional<Position> result;
    for (const CheckpointStatusFrame& frame : channel.frames) {
        // With 7 handled last, frames 7, 8 and 10 skip 7, continue the run with 8, and start a new
        // run at 10.
        if (frame.sequence <= last_sequence_) continue;
        // A gap in the numbers means reports were dropped: what was seen
        // before no longer tells whether the machine stayed put.
        if (frame.sequence != last_sequence_ + 1) clear_run();
        // The newest frame decides: a position found earlier in the batch is discarded if a later
        // frame shows movement.
        result = step(channel, frame.sequence, frame.text, now);
        replayed = true;
    }
    if (replayed) return result;
    return step(channel, channel.status_sequence, channel.last_status, now);
}

std::optional<CheckpointIdleWaiter::Position> CheckpointIdleWaiter::step(const CheckpointChannel& channel,
                                                                         std::uint64_t sequence,
                                                                         const std::string& report, TimePoint now) {
    if (!channel.connected || channel.failed) throw std::runtime_error(kDrainControllerLost);
    // Bounds the case where the machine rests but its reports never allow a work position to be
    // worked out.
    if (stable_since_ && now - *stable_since_ >= kDrainStableTimeout) throw std::runtime_error(kDrainNoWorkPosition);
    // A repeated sequence number is no new evidence, so it never lengthens the run and only the
    // silence timeout is checked.
    if (sequence == last_sequence_) {
        if (now - last_status_time_ < kDrainStatusTimeout) return std::nullopt;
        throw std::runtime_error(kDrainNoFreshStatus);
    }

    last_sequence_ = sequence;
    last_status_time_ = now;
    const std::string_view state = report_state(report);
    if (is_unsafe_state(state)) throw std::runtime_error(kDrainUnsafeState + std::string(state));
    if (!is_drain_state(state)) throw std::runtime_error(kDrainUnexpectedState + std::string(state));

    std::string field_name = "MPos";
    std::optional<Position> position = checkpoint_detail::field(report, "MPos");
    if (!position) {
        field_name = "WPos";
        position = checkpoint_detail::field(report, "WPos");
    }
    if (state != "Idle" || !position) {
        clear_run();
        return std::nullopt;
    }

    // Machine and work coordinates have different origins, so a switch between MPos and WPos
    // breaks the run even if the numbers agree.
    bool equal = last_position_.has_value() && last_field_ == field_name;
    for (std::size_t axis = 0; equal && axis < 3; ++axis) {
        equal = std::fabs((*position)[axis] - (*last_position_)[axis]) <= kDrainPositionTolerance;
    }
    if (equal) {
        run_length_ = std::min(run_length_ + 1, kDrainStableReports);
    } else {
        run_length_ = 1;
        stable_since_.reset();
    }
    last_position_ = position;
    last_field_ = field_name;
    if (run_length_ < kDrainStableReports) return std::nullopt;
    if (!stable_since_) {
        // The third equal report starts the clock; a position is returned
        // from the fourth on, so one more report confirms the rest.
        stable_since_ = now;
        return std::nullopt;
    }

    if (auto work = checkpoint_detail::field(report, "WPos")) return work;
    const auto machine = checkpoint_detail::field(report, "MPos");
    const auto offset = checkpoint_detail::field(report, "WCO");
    // The run is kept here, so the next matching report that carries the offset can answer at
    // once.
    if (!machine || !offset) return std::nullopt;
    // MPos 10,5,0 with WCO 4,5,-2 gives the work position 6,0,2.
    return Position{(*machine)[0] - (*offset)[0], (*machine)[1] - (*offset)[1], (*machine)[2] - (*offset)[2]};
}

}  // namespace palvorin::driver
