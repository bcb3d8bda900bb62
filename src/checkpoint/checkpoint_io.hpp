#pragma once

#include <functional>
#include <string>
#include <vector>

#include "controller/checkpoint_channel.hpp"

namespace palvorin::driver {

// The controller callbacks the checkpoint service runs on, bound by its owner
// to the controller core's checkpoint channel.
struct CheckpointIo {
    // Opens the channel. true: during a running, unpaused job (the controller
    // stops writing job lines unless all were written, and then marks the
    // channel `stream_allowed`); false: only with the machine idle and nothing
    // queued or in flight. false when refused; nothing changes then.
    std::function<bool(bool during_job)> begin;
    // A snapshot of the channel.
    std::function<CheckpointChannel()> channel;
    // Writes one command and a line feed while the channel is open and nothing
    // is in flight; false when it cannot.
    std::function<bool(const std::string& command)> send;
    // Sends the realtime status query "?".
    std::function<void()> poll;
    // Closes the channel; unless it was opened with `stream_allowed`, the
    // interrupted job is abandoned and the controller's queues emptied.
    std::function<void()> end;
    // The command texts of the program loaded in the controller, in order.
    // May be left unset: the save then skips the comparison with the file.
    std::function<std::vector<std::string>()> queue;
};

}  // namespace palvorin::driver
