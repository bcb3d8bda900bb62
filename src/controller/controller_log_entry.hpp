#pragma once

#include <cstdint>
#include <string>

// One row of the controller's operation log.
struct ControllerLogEntry {
    // Increasing by one per row over the controller's life; the first is 1.
    std::uint64_t sequence = 0;
    // "[%H:%M:%S] ", then ">> " (written) or "<< " (received or noted), then
    // the text.
    std::string text;
    // Zero-based job line index when the row records a job line, else -1.
    int line = -1;
    // What the row holds: the catalogue key of a note of the controller
    // ("log.serial_lost"), kMachineText for text written to or received from
    // the machine, or null when the row's origin was not recorded (a row
    // built elsewhere). Readers recognise notes by this key, never by their
    // wording, which a machine line could imitate.
    const char* key = nullptr;

    static constexpr const char* kMachineText = "";
};
