/*
 * Turns the arguments into one action and one exit code. run_command_line parses the options and
 * hands them to run_action, which picks the action by mode. Help, version, port list and file
 * actions succeed by returning, while the service and the machine actions supply their own code.
 * Failures before that travel up as exceptions and become a message on err and kExitUsage in one
 * place.
 */
#include "cli/command_line.hpp"

#include <csignal>
#include <exception>
#include <stdexcept>

#include "cli/action_failure.hpp"
#include "cli/driver_version.hpp"
#include "cli/exit_codes.hpp"
#include "cli/file_actions.hpp"
#include "cli/interrupt_flag.hpp"
#include "cli/machine_action.hpp"
#include "cli/options.hpp"
#include "controller/cnc_controller.hpp"

namespace palvorin::driver {
namespace {

// print_help writes these lines as they stand, below the version heading. Nothing here parses
// options from them, so a changed option needs its text changed by hand.
constexpr const char* kHelpLines[] = {
    "Usage:",
    "  palvorin-driver [--serve]                    (WebSocket on localhost:7500..7504/ws)",
    "  palvorin-driver --help | --version | --list-ports",
    "  palvorin-driver --port /dev/ttyUSB0 [--baud 115200] --status",
    "  palvorin-driver --port /dev/ttyUSB0 --command '$H'",
    "  palvorin-driver --port /dev/ttyUSB0 --run prepared.gcode [--timeout seconds]",
    "  palvorin-driver --prepare raw.gcode --output job.gcode --tool1-slot A",
    "  palvorin-driver --prepare rough.gcode --finish finish.gcode --output job.gcode",
    "      --tool1-slot A --tool2-slot B",
    "  palvorin-driver --prepare raw.gcode --output job.gcode --tool-id 2 --tool2-slot B",
    "  palvorin-driver --compensate raw.gcode --level-map surface.map --output leveled.gcode",
    "      --initial-x 0 --initial-y 0 --initial-z 5 --reference-z 0",
    "",
    "Preparation wraps raw Python machining bodies with the Java-compatible",
    "$KNIFE_REPL/$KNIFE_RELEASE commands. Slot labels select cutter identity;",
    "identity 1 maps to firmware #5, identity 2 to #6. Prepared files retain",
    "the existing machine profile's work-zero commands. Review them before running.",
    "",
    "Ports: /dev/ttyUSB<n>, /dev/ttyACM<n>, /dev/ttyS<n>, /dev/ttyAMA<n>, /dev/serial/by-id/<name>,",
    "/dev/tty.* or /dev/cu.*. This build has no interactive console: use --status, --command or --run.",
    "Level compensation applies to raw Python G21/G90 linear paths before --prepare.",
    "It rejects unsupported arcs/coordinate changes.",
    "Machine control uses the original vesk-cnc controller and serial I/O thread.",
    "Legacy level-scan and checkpoint control extensions are unavailable in this native mode.",
    "Ctrl-C, a hangup, --timeout and a failed job stop the machine with a feed hold, then a soft reset.",
    "Jobs have no default total timeout; a controller reset or a silent controller ends them.",
    "--help, --version, --prepare and --compensate use no hardware transport.",
};

int serve(const Options& options, const ServiceEntry& service) {
    // An empty std::function would throw std::bad_function_call when called; this test gives a
    // readable message instead.
    if (!service) throw std::logic_error(kNoServiceMessage);
    // Has to live until the service returns: it clears the flag, catches the signals meanwhile and
    // puts the earlier handling back at the end of the scope.
    ConsoleInterruptHandler interrupt_handler;
    // The service gets a function to poll, not a value, so it sees an interrupt that comes while
    // it runs.
    return service(kDriverVersionText, [] { return interrupt_requested(); }, options.timeout);
}

int run_action(const Options& options, std::ostream& out, std::ostream& err, const ServiceEntry& service) {
    switch (options.mode) {
    case Mode::help:
        print_help(out);
        return kExitSuccess;
    case Mode::version:
        out << "palvorin-driver " << kDriverVersionText << '\n';
        return kExitSuccess;
    case Mode::list_ports:
        print_port_list(CncController::GetAvailablePorts(), out);
        return kExitSuccess;
    case Mode::prepare:
        prepare_job_file(options, out);
        return kExitSuccess;
    case Mode::compensate:
        compensate_job_file(options, out);
        return kExitSuccess;
    case Mode::serve:
        return serve(options, service);
    // console and scan_level come here too: run_machine refuses both with std::invalid_argument,
    // which ends as exit code 2 with the usage hint.
    case Mode::console:
    case Mode::status:
    case Mode::command:
    case Mode::run:
    case Mode::scan_level:
        return run_machine(options, out, err);
    }
    // Reached only when mode holds none of the values listed above.
    return kExitUsage;
}

}  // namespace

int run_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                     const ServiceEntry& service) {
    // A reader that goes away (a pipe into head, a closed terminal) must not
    // end the process: a machine it drives would run on unattended. A write
    // fails instead, and the machine actions stop what they started.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // Parsing is inside the try block, so a bad option is reported like any other failure. A
        // machine action that fails once its loop runs prints its own message and returns its code
        // through here, without reaching the handlers.
        return run_action(parse_options(argc, argv), out, err, service);
    } catch (const ActionFailure& error) {
        // This handler must stand before the one for std::exception, a base class of
        // ActionFailure, or the usage hint would be printed after all. Flushing out first keeps
        // earlier output ahead of the error when both go to one terminal.
        out.flush();
        err << error.what() << '\n';
    } catch (const std::exception& error) {
        out.flush();
        err << error.what() << '\n' << kUsageHint << '\n';
    } catch (...) {
        // Catches what is not derived from std::exception, which has no message to print.
        out.flush();
        err << "Unknown error\n" << kUsageHint << '\n';
    }
    // Only the handlers lead here, since the try block returns.
    return kExitUsage;
}

void print_help(std::ostream& out) {
    out << "Palvorin native CNC driver " << kDriverVersionText << '\n';
    for (const char* line : kHelpLines) out << line << '\n';
}

void print_port_list(const std::vector<std::string>& ports, std::ostream& out) {
    // No ports is an answer, not an error: the message goes to out and the exit code stays 0.
    if (ports.empty()) out << kNoPortsMessage << '\n';
    for (const std::string& port : ports) out << port << '\n';
}

}  // namespace palvorin::driver
