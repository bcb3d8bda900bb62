#pragma once

// Progress of a machine operation that takes several exchanges with the
// firmware: a Z probe, a frame, a configuration read or write. The numbers
// are what callers read and publish: keep them.
struct OperationState {
    enum Value : int {
        None = 0,
        Running = 1,
        Completed = 2,
        Failed = 3,
    };
};

// Which configuration operation a configuration result belongs to; the
// numbers are read by callers.
struct ConfigurationOperation {
    enum Value : int {
        None = 0,
        // One "$$".
        Read = 1,
        // One assignment per setting.
        Write = 2,
    };
};
