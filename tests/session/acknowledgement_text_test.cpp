/*
 * Checks joining a command with its reply and splitting the result again, for both orders in which
 * the two may stand. One table drives both directions: a row's text must come out of the join and,
 * given back to the split, yield the same command and reply.
 */
#include "session/acknowledgement_text.hpp"

#include <gtest/gtest.h>

namespace palvorin::driver {
namespace {

struct Case {
    const char* name;
    AcknowledgementOrder order;
    const char* command;
    const char* reply;
    const char* text;
};

// Replies of several lines keep their line breaks in the joined text, so only the arrow separates
// the two halves.
const Case kCases[] = {
    {"engine, ok", AcknowledgementOrder::CommandFirst, "G0 X1", "ok", "G0 X1 -> ok"},
    {"bridge, ok", AcknowledgementOrder::ReplyFirst, "G0 X1", "ok", "ok -> G0 X1"},
    {"bridge, lines before the answer", AcknowledgementOrder::ReplyFirst, "$$", "$0=10\n$1=25\nok",
     "$0=10\n$1=25\nok -> $$"},
    {"bridge, a message line holding the joint", AcknowledgementOrder::ReplyFirst, "$X",
     "[MSG:a -> b]\nok", "[MSG:a -> b]\nok -> $X"},
    {"bridge, error", AcknowledgementOrder::ReplyFirst, "G0 X3", "error:20", "error:20 -> G0 X3"},
    {"engine, error", AcknowledgementOrder::CommandFirst, "$J=G91 X1 F600", "error:15",
     "$J=G91 X1 F600 -> error:15"},
};

TEST(AcknowledgementText, JoinsAndSplitsInTheOrderOfTheMode) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_acknowledgement(c.command, c.reply, c.order), c.text);
        // With the reply first, the split has to take the last arrow: cutting "[MSG:a -> b]\nok ->
        // $X" at the first one would leave "[MSG:a" as the reply.
        const AcknowledgementParts parts = split_acknowledgement(c.text, c.order);
        EXPECT_EQ(parts.command, c.command);
        EXPECT_EQ(parts.reply, c.reply);
    }
}

TEST(AcknowledgementText, WithoutTheJointBothAreTheWholeText) {
    for (AcknowledgementOrder order : {AcknowledgementOrder::CommandFirst, AcknowledgementOrder::ReplyFirst}) {
        const AcknowledgementParts parts = split_acknowledgement("error:9", order);
        EXPECT_EQ(parts.command, "error:9");
        EXPECT_EQ(parts.reply, "error:9");
    }
}

}  // namespace
}  // namespace palvorin::driver
