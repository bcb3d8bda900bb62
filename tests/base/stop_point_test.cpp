// Stop points of long work: a no-op without a scope, a WorkStopped once the
// scope's token is asked to stop, the inner of nested scopes answering, and
// the scope's pause called at each of its stop points first.
#include "base/stop_point.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using namespace palvorin::driver;

namespace {

TEST(StopPoint, ThrowsOnlyInAScopeAskedToStop) {
    EXPECT_NO_THROW(stop_point());
    EXPECT_FALSE(stop_requested());
    std::stop_source outer;
    {
        const StopScope scope(outer.get_token());
        EXPECT_NO_THROW(stop_point());
        outer.request_stop();
        EXPECT_TRUE(stop_requested());
        EXPECT_THROW(stop_point(), WorkStopped);
        std::stop_source inner;
        {
            const StopScope nested(inner.get_token());
            EXPECT_NO_THROW(stop_point()) << "the inner scope answers";
        }
        EXPECT_THROW(stop_point(), WorkStopped) << "and the outer one again after it";
    }
    EXPECT_NO_THROW(stop_point());
}

TEST(StopPoint, AScopeBelongsToItsThread) {
    std::stop_source source;
    source.request_stop();
    const StopScope scope(source.get_token());
    bool other_thread_stopped = true;
    std::thread([&] { other_thread_stopped = stop_requested(); }).join();
    EXPECT_FALSE(other_thread_stopped);
    EXPECT_TRUE(stop_requested());
}

// The pause sees the scope's stop points numbered from 1, a nested scope's
// apart, and comes before the stop: work held there can still be stopped.
TEST(StopPoint, AScopesPauseSeesEachOfItsStopPointsFirst) {
    std::vector<std::size_t> points;
    std::stop_source source;
    const StopPointPause pause = [&](std::size_t point) { points.push_back(point); };
    {
        const StopScope scope(source.get_token(), &pause);
        stop_point();
        stop_point();
        {
            const StopScope nested(source.get_token());
            stop_point();
        }
        EXPECT_FALSE(stop_requested()) << "asking pauses nothing";
        source.request_stop();
        EXPECT_THROW(stop_point(), WorkStopped);
    }
    stop_point();
    EXPECT_EQ(points, (std::vector<std::size_t>{1, 2, 3}));
}

TEST(StopPoint, ItsExceptionIsNoRuntimeError) {
    // Handlers that turn runtime errors into messages of their own let it pass.
    try {
        throw WorkStopped();
    } catch (const std::runtime_error&) {
        FAIL();
    } catch (const std::exception& stopped) {
        EXPECT_STREQ(stopped.what(), kWorkStopped);
    }
}

}  // namespace
