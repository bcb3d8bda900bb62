#pragma once

#include "gateway/gateway_rooms.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace palvorin::driver {

// What the checkpoint bridge's parts read from a checkpoint document, and
// how they hold it and what they prepare for it off the loop.

inline constexpr const char* kCheckpointOfAnotherUser = "Checkpoint belongs to another user";
// The metadata member naming the user whose job the checkpoint saved.
inline constexpr const char* kSavedByMember = "savedByUserId";

// A checkpoint document as the loop holds it: shared, never copied there
// (a checkpoint file may hold up to 16 MiB of JSON).
using Document = std::shared_ptr<const nlohmann::json>;

// The file type the saved job ran ("gcode" when the checkpoint names none).
std::string active_file_type(const nlohmann::json& checkpoint);

// The user whose job the checkpoint saved; empty for a checkpoint of an
// earlier form, which names nobody.
std::string saved_by(const nlohmann::json& checkpoint);

std::string file_name_of(const std::string& path);

// What a job off the loop prepared for an operation, or why it could not.
template <typename Prepared>
struct Preparation {
    std::shared_ptr<const Prepared> prepared;
    // An entry's: the rest of the job, read for the controller.
    std::shared_ptr<PreparedGCode> program;
    std::string failure;
};

}  // namespace palvorin::driver
