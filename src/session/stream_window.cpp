/*
 * Keeps the byte count and the queue of unanswered commands that decide whether the next command
 * may be written. try_send() checks, queues and writes a command, and acknowledge() later takes
 * the oldest entry off and gives its bytes back. Both ordinary and realtime bytes go out through
 * write_exact(), where a failed delivery turns into a halt.
 */
#include "session/stream_window.hpp"

#include <exception>
#include <limits>
#include <stdexcept>

#include "session/realtime_command.hpp"

namespace palvorin::driver {
namespace {

bool is_realtime_byte(char c) { return c == '!' || c == '?' || c == '~'; }

bool allowed_in_command(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // GRBL picks realtime bytes out of the stream wherever they appear, so one inside a command
    // would act at once and be missing from the line.
    return (byte == '\t' || (byte >= 0x20 && byte <= 0x7E)) && !is_realtime_byte(c);
}

}  // namespace

StreamWindow::StreamWindow(Transport& transport, std::size_t capacity) : transport_(transport), capacity_(capacity) {
    if (capacity_ < kMinimumCapacity) throw std::invalid_argument(kCapacityMessage);
}

std::optional<std::uint64_t> StreamWindow::try_send(std::string_view command) {
    if (halted_) return std::nullopt;
    if (command.empty() || (command.size() == 1 && is_realtime_byte(command[0]))) {
        throw std::invalid_argument(kRealtimeCommandMessage);
    }
    for (const char c : command) {
        if (!allowed_in_command(c)) throw std::invalid_argument(kCommandTextMessage);
    }
    // Such a command could never fit, even in an empty window, so it throws instead of asking the
    // caller to wait. The longest one allowed, capacity - 1 characters, fills the window with its
    // line feed.
    if (command.size() >= capacity_) throw std::length_error(kCommandLengthMessage);
    const std::size_t bytes = command.size() + 1;
    // The count never exceeds the capacity, so the subtraction cannot wrap. With capacity 128 and
    // 120 bytes in flight, 7 characters plus line feed go out, while 8 characters must wait.
    if (bytes > capacity_ - in_flight_bytes_) return std::nullopt;
    if (next_id_ == std::numeric_limits<std::uint64_t>::max()) {
        halt(kIdentifiersExhausted);
        return std::nullopt;
    }
    const std::uint64_t id = next_id_++;
    outstanding_.push_back(PendingCommand{id, std::string(command), bytes});
    in_flight_bytes_ += bytes;
    line_.assign(command);
    line_.push_back('\n');
    if (!write_exact(line_)) return std::nullopt;
    return id;
}

std::optional<PendingCommand> StreamWindow::acknowledge() {
    if (halted_ || outstanding_.empty()) return std::nullopt;
    PendingCommand oldest = std::move(outstanding_.front());
    outstanding_.pop_front();
    in_flight_bytes_ -= static_cast<std::size_t>(oldest.bytes);
    return oldest;
}

bool StreamWindow::send_realtime(std::uint8_t command) {
    // Other realtime bytes still go out while halted, so a hold or a reset can reach the
    // controller.
    if (command == realtime_command::CycleStart && halted_) return false;
    const char byte = static_cast<char>(command);
    const bool written = write_exact(std::string_view(&byte, 1));
    // The halt follows even when the write failed; write_exact() has then already set the reason,
    // and that one stays.
    if (command == realtime_command::SoftReset) halt(kResetRequested);
    return written;
}

void StreamWindow::halt(std::string_view reason) {
    if (!halted_) halt_reason_.assign(reason);
    halted_ = true;
}

void StreamWindow::reset_for_new_session() {
    // next_id_ is left alone, so an identifier kept from the old session cannot match a new
    // command.
    outstanding_.clear();
    in_flight_bytes_ = 0;
    halted_ = false;
    delivery_uncertain_ = false;
    halt_reason_.clear();
}

bool StreamWindow::write_exact(std::string_view bytes) {
    try {
        // After a partial write the controller may hold part of a line, so the rest is not
        // retried.
        if (transport_.write(bytes) == bytes.size()) return true;
        delivery_uncertain_ = true;
        halt(kShortWrite);
    } catch (const std::exception& error) {
        delivery_uncertain_ = true;
        halt(std::string(kWriteFailed) + error.what());
    } catch (...) {
        delivery_uncertain_ = true;
        halt(kUnknownWriteFailure);
    }
    return false;
}

}  // namespace palvorin::driver
