#pragma once

#include <string>
#include <string_view>

namespace palvorin::driver {

// The text of an "ack" or "error-reply" event: the command and its reply
// joined by " -> ". The session's own stream engine writes the command
// first; the bridge over the controller core writes the reply first. Both
// orders are recorded and read as they stand, so readers split a text by the
// order of the mode that raised it, here and nowhere else.
enum class AcknowledgementOrder {
    CommandFirst,
    ReplyFirst,
};

inline constexpr std::string_view kAcknowledgementJoint = " -> ";

struct AcknowledgementParts {
    std::string command;
    std::string reply;
};

std::string join_acknowledgement(std::string_view command, std::string_view reply, AcknowledgementOrder order);

// The command and the reply of `text`. A command is one line; a reply may
// hold several, its last one the acknowledgement. Without the joint both are
// the whole text.
AcknowledgementParts split_acknowledgement(std::string_view text, AcknowledgementOrder order);

}  // namespace palvorin::driver
