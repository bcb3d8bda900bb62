#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace palvorin::driver {

// Line printed after every error that ends the program with exit code 2.
inline constexpr const char* kUsageHint = "Run --help for usage.";
inline constexpr const char* kNoPortsMessage = "No serial ports found";

// The whole program: parses the options, runs the chosen action and turns
// its outcome into the exit code (see exit_codes.hpp). Normal output goes to
// `out`, errors to `err`.
int run_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The text of "--help".
void print_help(std::ostream& out);

// "--list-ports": one port name a line, in the order given, or kNoPortsMessage.
void print_port_list(const std::vector<std::string>& ports, std::ostream& out);

}  // namespace palvorin::driver
