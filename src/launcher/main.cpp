// brenvia-driver: runs palvorin-driver for the user from a tray item, or,
// with --smoke-test, the same sequence without a display.

#include "launcher/launcher.hpp"
#include "launcher/poll_loop.hpp"
#include "launcher/service_probe.hpp"
#include "launcher/tray/tray_app.hpp"

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    using namespace palvorin::driver;
    LauncherSettings settings;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke-test") == 0) settings.smoke = true;
    settings.version = PALVORIN_VERSION;
    settings.program_directory = own_program_directory();
    settings.existing_service = [] { return service_listening(); };
    settings.report = [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        // Without the flush the line could sit in stdout's buffer when the output is a pipe or a
        // file.
        std::fflush(stdout);
    };
    try {
        // The tray run has its own event loop and stop-signal sources, so the objects below serve
        // smoke runs alone.
        if (!settings.smoke) return run_tray_app(argc, argv, settings);
        // The order matters: signals are blocked before start() makes the child, and the launcher,
        // declared last, is destroyed before the view it was given and before the signal mask is
        // restored.
        StopSignals signals;
        ConsoleView view;
        Launcher launcher(settings, view);
        if (!launcher.start()) return launcher.exit_code().value_or(1);
        return run_poll_loop(launcher, signals);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Brenvia Driver: %s\n", error.what());
        return 1;
    }
}
