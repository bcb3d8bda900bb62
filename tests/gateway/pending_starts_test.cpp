/*
 * Checks how starts that wait to go on are kept, handed out and withdrawn. Adding one files an
 * action under a connection and a user and returns a number; taking it needs that connection and
 * number and works once. A withdrawal goes by user, a forget by connection, and after either a
 * take finds nothing.
 */
#include "gateway/pending_starts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

using palvorin::driver::PendingStarts;

namespace {

using Withdrawn = std::vector<std::pair<std::uint64_t, std::string>>;

// With every connection counted as open, an empty withdrawal shows that the starts themselves are
// gone, not that they were filtered out.
const auto all_open = [](std::uint64_t) { return true; };

}  // namespace

TEST(PendingStarts, AStartGoesOnOnceWithItsAction) {
    PendingStarts starts;
    const std::uint64_t number = starts.add(1, "owner", "frame");
    EXPECT_EQ(starts.take(1, number), "frame");
    EXPECT_EQ(starts.take(1, number), std::nullopt) << "taken once";
}

TEST(PendingStarts, ALaterStartOfTheConnectionReplacesAnEarlierOne) {
    PendingStarts starts;
    const std::uint64_t first = starts.add(1, "owner", "carve");
    const std::uint64_t second = starts.add(1, "owner", "frame");
    EXPECT_NE(first, second);
    // The number ties a take to one start: the old number fails although the connection has a
    // start waiting.
    EXPECT_EQ(starts.take(1, first), std::nullopt);
    EXPECT_EQ(starts.take(1, second), "frame");
}

// A stop withdraws its user's starts on every connection, each once, and
// leaves other users' alone; connections that have gone are dropped
// unanswered.
TEST(PendingStarts, AStopWithdrawsItsUsersStartsOnce) {
    PendingStarts starts;
    const std::uint64_t owner_tab = starts.add(1, "owner", "carve");
    const std::uint64_t owner_other_tab = starts.add(2, "owner", "frame");
    const std::uint64_t visitor = starts.add(3, "visitor", "carve");
    const std::uint64_t gone = starts.add(4, "owner", "carve");
    // Connection 4 is missing here, so its start is removed without appearing in the result.
    const std::set<std::uint64_t> open{1, 2, 3};

    const Withdrawn withdrawn = starts.withdraw("owner", [&](std::uint64_t c) { return open.count(c) > 0; });
    EXPECT_EQ(withdrawn, (Withdrawn{{1, "carve"}, {2, "frame"}}));
    EXPECT_TRUE(starts.withdraw("owner", all_open).empty()) << "answered once";

    EXPECT_EQ(starts.take(1, owner_tab), std::nullopt);
    EXPECT_EQ(starts.take(2, owner_other_tab), std::nullopt);
    EXPECT_EQ(starts.take(4, gone), std::nullopt);
    EXPECT_EQ(starts.take(3, visitor), "carve");
}

TEST(PendingStarts, AForgottenConnectionStartsNothing) {
    PendingStarts starts;
    const std::uint64_t number = starts.add(1, "owner", "carve");
    starts.forget(1);
    EXPECT_TRUE(starts.withdraw("owner", all_open).empty());
    EXPECT_EQ(starts.take(1, number), std::nullopt);
}
