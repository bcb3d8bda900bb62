#pragma once

// What the firmware has revealed about itself: its version, whether its
// status reports carry override values, and its build option letters.

// Answers of the capability queries. The queries return int so that callers
// can compare them against these values directly.
struct CapabilitySupport {
    enum Value : int {
        Unknown = 0,
        Supported = 1,
        Unsupported = 2,
    };
};

struct GrblCapabilities {
    int version_major = -1;
    int version_minor = -1;
    bool overrides_reported = false;
    bool options_reported = false;
    bool variable_spindle = false;

    // Feed-rate override bytes (0x90-0x94).
    int FeedOverride() const;
    // Same answer as FeedOverride: the firmware either has the realtime
    // override commands of GRBL 1.1 or not.
    int RealtimeOverrides() const;
    // Spindle override bytes (0x99-0x9E): needs a variable spindle.
    int SpindleOverride() const;

    bool operator==(const GrblCapabilities&) const = default;
};
