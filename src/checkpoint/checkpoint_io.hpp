#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "controller/checkpoint_channel.hpp"

namespace palvorin::driver {

// The command texts of lines `first` to `first + count - 1` of the program
// loaded in the controller (fewer at its end, none past it).
using LoadedProgramLines = std::function<std::vector<std::string>(std::size_t first, std::size_t count)>;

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
    // The loaded program's command texts, which a save compares with its
    // file a part at a time (it may run on another thread). May be left
    // unset: the save then skips the comparison.
    LoadedProgramLines queue;
    // Stops the machine with the controller's stop: a feed hold, then the
    // soft reset once it stands, which switches spindle and coolant off.
    // Returns at once; the controller carries the stop on. May be left
    // unset: a failure then only asks for spindle and coolant off.
    std::function<void()> stop;
    // Runs `work` on another thread, then what it returns on this thread,
    // between two calls of the service's `tick`: the reading, hashing and
    // writing of files that an operation needs while it runs (seconds for a
    // job of 100 MiB). `work` touches nothing but what it holds. May be left
    // unset: the work then runs at once, on this thread.
    std::function<void(std::function<std::function<void()>()> work)> offload;
};

}  // namespace palvorin::driver
