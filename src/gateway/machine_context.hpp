#pragma once

#include "gateway/gateway_rooms.hpp"

namespace palvorin::driver {

class BrowserConnections;
struct MachineWork;

// What the machine's parts of the gateway (its link, its actions and its
// publication) share: the browser connections they answer, the machine and
// its controls, the work they follow on it, and the two bridges that may
// hold the machine. Everything outlives the parts.
struct MachineContext {
    BrowserConnections& connections;
    MachineController& machine;
    VeskMachineControls& controls;
    MachineWork& work;
    CheckpointBridge& checkpoint;
    ScreenTransferBridge& screen;
};

}  // namespace palvorin::driver
