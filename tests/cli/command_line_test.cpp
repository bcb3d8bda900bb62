/*
 * Exercises the command line inside the test process, then the port listing and the interrupt
 * flag. Most cases go through one helper that passes arguments to the entry point, captures both
 * output streams as text and returns them with the exit code for exact comparison. The signal
 * cases raise real signals in this process, whose signal handling is shared by all tests here.
 * Each case therefore has to leave SIGINT, SIGTERM and SIGHUP at their default handling, or later
 * checks would see its leftovers.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <csignal>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/interrupt_flag.hpp"
#include "service/websocket_service.hpp"
#include "golden_files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::driver {
namespace {

// The code starts at -1, which matches neither the 0 nor the 2 expected below, so an outcome that
// was never filled in cannot pass.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// The argv pointers borrow from the caller's strings, which outlive the call. The program name
// takes slot 0, so an empty argument list still gives a count of 1.
Outcome run(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv{"palvorin-driver"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    std::ostringstream out;
    std::ostringstream err;
    Outcome outcome;
    // The real service function is handed in, so a run that reaches service mode with a usable
    // port would not return to the test by itself.
    outcome.code = run_command_line(static_cast<int>(argv.size()), argv.data(), out, err, run_websocket_service);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

// A final newline adds no empty entry, while blank lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b". The fixed line positions in the help test rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// With a null new action, sigaction reports the current handling without changing it.
bool default_handling(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

TEST(CommandLine, HelpAndVersion) {
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    const std::vector<std::string> lines = lines_of(help.out);
    // Must be an ASSERT: the checks below index up to lines[27], which would read past the end of
    // a shorter text.
    ASSERT_EQ(lines.size(), 28u) << help.out;
    EXPECT_EQ(lines[0], "Palvorin native CNC driver 1.18.22");
    EXPECT_EQ(lines[1], "Usage:");
    EXPECT_EQ(lines[2], "  palvorin-driver [--serve]                    (WebSocket on localhost:7500..7504/ws)");
    // Only what this build does: Linux port names, no interactive console.
    EXPECT_EQ(lines[4], "  palvorin-driver --port /dev/ttyUSB0 [--baud 115200] --status");
    EXPECT_EQ(help.out.find("COM3"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("(interactive console)"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("Console commands"), std::string::npos) << help.out;
    EXPECT_EQ(lines[13], "");
    EXPECT_EQ(lines[18], "");
    EXPECT_EQ(lines[27], "--help, --version, --prepare and --compensate use no hardware transport.");
    EXPECT_EQ(run({"-h"}).out, help.out);

    const Outcome version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "palvorin-driver 1.18.22\n");
}

TEST(CommandLine, ErrorsBeforeAnyLoopEndWithTheUsageHint) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"status"}, "Unknown option: status"},
        {{"--help", "--version"}, "Choose exactly one action"},
        {{"--version", "--timeout", "5"}, "This action takes no additional options"},
        {{"--prepare", "/nonexistent/raw.gcode", "--output", "/nonexistent/job.gcode", "--tool1-slot", "A"},
         "Unable to open G-code file: /nonexistent/raw.gcode"},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.code, 2) << message;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, message + "\nRun --help for usage.\n");
    }
}

TEST(CommandLine, MachineActionRefusalsAreUsageErrors) {
    const test::TempDir logs;
    // Declared after the folder, so it is destroyed before the folder it names.
    const test::ScopedEnv log_dir("DRIVER_LOG_DIR", logs.path().string());
    const test::ScopedEnv diagnostics("DRIVER_SERIAL_DIAGNOSTICS", "false");
    // A port without an action asks for interactive control, which is refused here. The
    // diagnostics line is still printed, with nothing after the colon.
    const Outcome console = run({"--port", "/dev/tty.palvorin-console"});
    EXPECT_EQ(console.code, 2);
    EXPECT_EQ(console.out, "Diagnostics: \n");
    EXPECT_EQ(console.err,
              "Interactive control requires a console; use --status, --command or --run for scripts\n"
              "Run --help for usage.\n");
    EXPECT_TRUE(default_handling(SIGINT));
}

TEST(CommandLine, ServiceModeHandsOverToTheService) {
    // A port the service refuses ends it before it listens: the hand-over
    // is seen without a service running.
    const test::TempDir logs;
    const test::ScopedEnv log_dir("DRIVER_LOG_DIR", logs.path().string());
    const test::ScopedEnv diagnostics("DRIVER_SERIAL_DIAGNOSTICS", "false");
    const test::ScopedEnv port("DRIVER_WS_PORT", "abc");
    // Both no arguments and an explicit --serve lead to the service. The second also shows that
    // --timeout is accepted there, whereas --version refuses it.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--serve", "--timeout", "60"}}) {
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.code, 2);
        EXPECT_EQ(outcome.err, "DRIVER_WS_PORT must be an integer between 1024 and 65535\nRun --help for usage.\n");
        // The handlers the service ran under are gone again.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) EXPECT_TRUE(default_handling(signal)) << signal;
    }
}

TEST(CommandLine, FileActionThroughTheEntryPoint) {
    const test::TempDir dir;
    // Works on a copy, so the golden input is never the file named on the command line.
    std::filesystem::copy_file(test::golden_path("body.gcode"), dir / "body.gcode");
    const std::string output = (dir / "job.gcode").string();
    const Outcome outcome = run({"--prepare", (dir / "body.gcode").string(), "--output", output, "--tool1-slot", "A"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Prepared " + output + " (16 executable commands); no machine connected\n");
    EXPECT_EQ(test::read_file(output), test::golden("prepared_single.gcode"));
}

// An empty list prints a message rather than nothing.
TEST(PortList, OneNameALineOrNone) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "No serial ports found\n"},
        {{"/dev/ttyUSB0"}, "/dev/ttyUSB0\n"},
        {{"/dev/ttyACM1", "/dev/ttyS0"}, "/dev/ttyACM1\n/dev/ttyS0\n"},
    };
    for (const auto& [ports, expected] : cases) {
        std::ostringstream out;
        print_port_list(ports, out);
        EXPECT_EQ(out.str(), expected);
    }
}

TEST(InterruptFlag, HandlerSetsTheFlagUntilCleared) {
    {
        const ConsoleInterruptHandler handler;
        // A hangup (the terminal closed, an SSH session dropped) is a stop
        // request like the others, not the end of the process.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            // The flag stays set after a signal, so without this the second round would fail its
            // first check.
            clear_interrupt();
            EXPECT_FALSE(interrupt_requested()) << signal;
            // raise returns after the handler has run in this thread, so the flag can be read
            // straight away.
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_TRUE(interrupt_requested()) << signal;
        }
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) EXPECT_TRUE(default_handling(signal)) << signal;
    // A new handler starts from a cleared flag.
    const ConsoleInterruptHandler again;
    // The last raise in the loop left the flag set, so this fails if nothing has cleared it since.
    EXPECT_FALSE(interrupt_requested());
}

TEST(InterruptFlag, BlockedSignalsWaitForTheLoopThread) {
    const ConsoleInterruptHandler handler;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        {
            // The handler outlives this block, so the pending signal meets it on release instead
            // of the default action, which would end the process.
            const InterruptsBlocked blocked;
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_FALSE(interrupt_requested()) << signal;
        }
        // Delivered as soon as the scope ends.
        EXPECT_TRUE(interrupt_requested()) << signal;
        clear_interrupt();
    }
}

// Started under nohup, the driver was asked to outlive its terminal: a
// hangup neither stops it nor ends it, and stays ignored afterwards.
TEST(InterruptFlag, AHangupIgnoredAtStartStaysIgnored) {
    // Has to come before the handler is constructed, since the case is about the handling it finds
    // at that moment.
    ASSERT_NE(std::signal(SIGHUP, SIG_IGN), SIG_ERR);
    {
        const ConsoleInterruptHandler handler;
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_FALSE(interrupt_requested());
        // SIGTERM still sets the flag, so ignoring the hangup does not switch off the other stop
        // requests.
        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_TRUE(interrupt_requested());
    }
    struct sigaction current {};
    ::sigaction(SIGHUP, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    // Undoes the ignore set at the top, which would otherwise carry over to later tests in this
    // process.
    std::signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace palvorin::driver
