#pragma once

// The parts of the browser gateway, and what they work on, declared for the
// headers that only name them.

// A program read off the loop, ready to install (controller/cnc_controller.hpp).
struct PreparedGCode;

namespace palvorin::driver {

class BrowserLogin;
class CheckpointBridge;
class GatewayHost;
class GcodeBatches;
class MachineActions;
class MachineController;
class MachineLink;
class MachinePublication;
class MqttMachineGateway;
class RequestDispatch;
class RequestOrder;
class ScreenTransferBridge;
class TaskUploads;
class ToolpathResults;
class ToolpathUploads;
class VeskMachineControls;
struct ToolpathRecords;

}  // namespace palvorin::driver
