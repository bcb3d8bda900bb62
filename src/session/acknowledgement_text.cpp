/*
 * Builds the one-line event text from a command and its reply and takes it apart again. The caller
 * passes the order to both functions, and a text split under the order it was not joined with
 * gives back swapped or wrongly cut parts.
 */
#include "session/acknowledgement_text.hpp"

namespace palvorin::driver {

std::string join_acknowledgement(std::string_view command, std::string_view reply, AcknowledgementOrder order) {
    const std::string_view first = order == AcknowledgementOrder::CommandFirst ? command : reply;
    const std::string_view second = order == AcknowledgementOrder::CommandFirst ? reply : command;
    std::string text;
    text.reserve(first.size() + kAcknowledgementJoint.size() + second.size());
    text.append(first).append(kAcknowledgementJoint).append(second);
    return text;
}

AcknowledgementParts split_acknowledgement(std::string_view text, AcknowledgementOrder order) {
    // The command is one line: reply first, the joint is on the last line,
    // after the reply's acknowledgement ("ok", "error:N"), which holds none.
    std::size_t from = 0;
    if (order == AcknowledgementOrder::ReplyFirst) {
        const std::size_t feed = text.rfind('\n');
        if (feed != std::string_view::npos) from = feed + 1;
    }
    // Reply first, "[MSG:a -> b]\nok -> G0 X1" is searched from "ok" on, so the joint inside the
    // message stays in the reply and the command is "G0 X1".
    const std::size_t joint = text.find(kAcknowledgementJoint, from);
    if (joint == std::string_view::npos) return {std::string(text), std::string(text)};
    std::string first(text.substr(0, joint));
    std::string second(text.substr(joint + kAcknowledgementJoint.size()));
    if (order == AcknowledgementOrder::CommandFirst) return {std::move(first), std::move(second)};
    return {std::move(second), std::move(first)};
}

}  // namespace palvorin::driver
