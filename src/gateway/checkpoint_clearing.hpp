#pragma once

#include <cstdint>

namespace palvorin::driver {

class CheckpointCore;

// "clearCheckpoint": the stored checkpoint is deleted at the request of the
// user whose job it saved (or of anybody, for one of an earlier form that
// names nobody). The file is read off the loop (in its earlier form, with
// the files it names); whether it may go is decided on the loop afterwards,
// and it is deleted off the loop again before the reply.
class CheckpointClearing {
public:
    explicit CheckpointClearing(CheckpointCore& core) : core_(core) {}

    // `connection`'s clear, once the bridge's gates let it through.
    void clear(std::uint64_t connection);

private:
    struct Found;

    // The clear of the checkpoint as read off the loop. Throws the refusals,
    // in the order of the checks; the file is deleted off the loop and the
    // reply follows.
    void clear_found(std::uint64_t connection, const Found& found);

    CheckpointCore& core_;
};

}  // namespace palvorin::driver
