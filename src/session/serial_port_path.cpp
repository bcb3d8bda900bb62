#include "session/serial_port_path.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

namespace palvorin::driver {
namespace {

enum class Tail { Name, Number };

struct AcceptedForm {
    std::string_view prefix;
    Tail tail;
};

// No prefix is a prefix of another, so at most one form applies to a name.
constexpr std::array<AcceptedForm, 7> kAcceptedForms{{
    {"/dev/cu.", Tail::Name},
    {"/dev/tty.", Tail::Name},
    {"/dev/ttyUSB", Tail::Number},
    {"/dev/ttyACM", Tail::Number},
    {"/dev/ttyAMA", Tail::Number},
    {"/dev/ttyS", Tail::Number},
    {"/dev/serial/by-id/", Tail::Name},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_';
}

bool tail_matches(std::string_view tail, Tail kind) {
    if (tail.empty()) return false;
    for (char c : tail) {
        if (kind == Tail::Number ? !is_digit(c) : !is_name_char(c)) return false;
    }
    return true;
}

bool accepted(std::string_view port) {
    if (port.size() > kMaxSerialPortNameBytes) return false;
    for (const AcceptedForm& form : kAcceptedForms) {
        if (!port.starts_with(form.prefix)) continue;
        std::string_view tail = port.substr(form.prefix.size());
        if (!tail_matches(tail, form.tail)) return false;
        // Under a directory, "." and ".." would name the directory itself or
        // its parent rather than a device.
        if (form.prefix.ends_with('/') && (tail == "." || tail == "..")) return false;
        return true;
    }
    return false;
}

}  // namespace

std::string normalize_serial_port(std::string port) {
    if (!accepted(port)) throw std::invalid_argument(kSerialPortRefusedMessage);
    return port;
}

}  // namespace palvorin::driver
