#include "checkpoint/hardware_checkpoint_command.hpp"

#include <stdexcept>

#include "base/decimal_text.hpp"

namespace palvorin::driver::checkpoint_detail {
namespace {

// Widest value a placeholder can produce on a desktop machine: larger
// positions do not exist there, and a command formatted from one is refused
// when it is about to be sent.
constexpr double kWidestPosition = -99999.999999;
constexpr int kPlaceholderDecimals = 6;

}  // namespace

std::string format_command(std::string command_template, const std::array<double, 3>& xyz) {
    static constexpr const char* kPlaceholders[] = {"{x}", "{y}", "{z}"};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::string_view placeholder = kPlaceholders[axis];
        const std::string value = fixed_text(xyz[axis], kPlaceholderDecimals);
        for (std::size_t at = command_template.find(placeholder); at != std::string::npos;
             at = command_template.find(placeholder, at + value.size())) {
            command_template.replace(at, placeholder.size(), value);
        }
    }
    return command_template;
}

bool is_hardware_command(std::string_view command) {
    if (command.size() > kHardwareCommandMaxChars || command.substr(0, kHardwareCommandFamily.size()) != kHardwareCommandFamily) {
        return false;
    }
    for (const char c : command) {
        if (c < 0x20 || c > 0x7E || c == '?' || c == '!' || c == '~') return false;
    }
    return true;
}

void check_hardware_template(const std::string& command_template, const char* name) {
    const std::string widest = format_command(command_template, {kWidestPosition, kWidestPosition, kWidestPosition});
    if (!is_hardware_command(command_template) || !is_hardware_command(widest)) {
        throw std::invalid_argument(name + std::string(kInvalidHardwareCommand));
    }
}

}  // namespace palvorin::driver::checkpoint_detail
