#pragma once

#include <cstddef>
#include <string_view>

namespace palvorin::driver {

// A byte sink towards the controller. `write` returns how many bytes it wrote
// and may throw; a short count or an exception leaves the delivery uncertain,
// and the receive window then halts the session.
//
// So that a slow link is not mistaken for a lost command, every transport
// writes fully: it loops over partial writes and over "try again" answers of
// a non-blocking descriptor, waiting with poll(2) for the link to take more,
// and returns a short count only when the link has not taken the whole write
// within kFullWriteDeadlineMs, or failed outright.
class Transport {
public:
    // Longest a transport waits for the link to take the rest of one write.
    static constexpr int kFullWriteDeadlineMs = 1000;

    virtual ~Transport() = default;
    virtual std::size_t write(std::string_view bytes) = 0;
};

}  // namespace palvorin::driver
