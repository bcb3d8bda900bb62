#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace palvorin::driver {

// Line printed after every error that ends the program with exit code 2.
inline constexpr const char* kUsageHint = "Run --help for usage.";
inline constexpr const char* kNoPortsMessage = "No serial ports found";

inline constexpr const char* kNoServiceMessage = "The WebSocket service is not part of this program";

// The browser service (--serve, or no argument). It sits above the command
// line, so the program's entry point hands it in: it gets the version text,
// the stop test of Ctrl-C/SIGTERM/SIGHUP and the optional run limit in seconds.
using ServiceEntry = std::function<int(const std::string& version, const std::function<bool()>& should_stop,
                                       std::optional<std::uint64_t> run_limit_seconds)>;

// The whole program: parses the options, runs the chosen action and turns
// its outcome into the exit code (see exit_codes.hpp). Normal output goes to
// `out`, errors to `err`. Without a service entry, service mode is refused.
// SIGPIPE is ignored from here on: a closed output fails writes instead of
// ending the process.
int run_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                     const ServiceEntry& service = {});

// The text of "--help".
void print_help(std::ostream& out);

// "--list-ports": one port name a line, in the order given, or kNoPortsMessage.
void print_port_list(const std::vector<std::string>& ports, std::ostream& out);

}  // namespace palvorin::driver
