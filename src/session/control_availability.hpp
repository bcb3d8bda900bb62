#pragma once

namespace palvorin::driver {

// Which machine operations the facade would accept now; the gateway enables
// or disables the browser's controls by these flags.
struct ControlAvailability {
    bool load = false;
    bool jog = false;
    bool jog_cancel = false;
    bool home = false;
    bool unlock = false;
    bool reset = false;
    bool set_zero = false;
    bool probe = false;
    bool mdi = false;
    bool laser = false;
    bool spindle = false;
    bool config = false;
    bool start = false;
    bool pause = false;
    bool resume = false;
    bool stop = false;
    bool frame = false;

    bool operator==(const ControlAvailability&) const = default;
};

}  // namespace palvorin::driver
