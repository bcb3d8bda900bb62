#include "controller/job_feed.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JobFeed, WritesEveryLineOnceThenStops) {
    JobFeed feed;
    feed.Rewind(0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(feed.HasLineToWrite(3));
        EXPECT_EQ(feed.NextLine(), i);
        feed.LineWritten(false);
    }
    EXPECT_FALSE(feed.HasLineToWrite(3));
    EXPECT_TRUE(feed.WroteAll(3));
    EXPECT_EQ(feed.NextLine(), 3);
}

// Nothing of the program follows its end, though lines remain after it; a
// stop forgets the end, a rewind starts over.
TEST(JobFeed, AProgramEndEndsTheFeedBeforeTheLastLine) {
    JobFeed feed;
    feed.Rewind(1);
    EXPECT_EQ(feed.NextLine(), 1);
    feed.LineWritten(true);
    EXPECT_FALSE(feed.HasLineToWrite(5));
    EXPECT_FALSE(feed.WroteAll(5)) << "lines remain after the end";
    feed.Stop();
    EXPECT_TRUE(feed.HasLineToWrite(5));
    EXPECT_EQ(feed.NextLine(), 2);
    feed.LineWritten(true);
    feed.Rewind(0);
    EXPECT_TRUE(feed.HasLineToWrite(5));
    EXPECT_EQ(feed.NextLine(), 0);
}

}  // namespace
