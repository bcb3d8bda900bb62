#pragma once

#include <cstdint>

namespace palvorin::driver {

class CheckpointCore;

// "checkCheckpoint": whether a checkpoint is stored, what it saved and
// whether it can be recovered now. The checkpoint file and the files it
// names are read and checked off the loop, where the document is let go;
// the machine's part of the answer is taken on the loop when it is sent.
class CheckpointQueries {
public:
    explicit CheckpointQueries(CheckpointCore& core) : core_(core) {}

    // `connection`'s check, once the bridge's gates let it through.
    void check(std::uint64_t connection);

private:
    CheckpointCore& core_;
};

}  // namespace palvorin::driver
