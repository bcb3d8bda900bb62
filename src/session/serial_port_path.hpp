#pragma once

#include <cstddef>
#include <string>

namespace palvorin::driver {

// Longest serial port name accepted, in bytes.
inline constexpr std::size_t kMaxSerialPortNameBytes = 128;
inline constexpr const char* kSerialPortRefusedMessage =
    "Serial port must be a /dev/cu.*, /dev/tty.*, /dev/ttyUSB<n>, /dev/ttyACM<n>, "
    "/dev/ttyS<n>, /dev/ttyAMA<n> or /dev/serial/by-id/* device";

// The one gate a user- or browser-given port name passes before any serial
// device is opened. Accepts, byte for byte and case-sensitively:
//   /dev/cu.<name>, /dev/tty.<name>      (macOS device nodes)
//   /dev/ttyUSB<n>, /dev/ttyACM<n>, /dev/ttyS<n>, /dev/ttyAMA<n>
//   /dev/serial/by-id/<name>             (not "." or "..")
// where <name> is one or more ASCII letters, digits, '-', '.' or '_' and <n>
// one or more ASCII digits, at most kMaxSerialPortNameBytes in total.
// Returns the name unchanged; anything else throws std::invalid_argument
// with kSerialPortRefusedMessage.
std::string normalize_serial_port(std::string port);

}  // namespace palvorin::driver
