// The touch screen on the simulated board's line: the download reaches the
// screen, and the board answers GRBL before and after it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "screen/screen_transfer.hpp"
#include "support/screen_content.hpp"
#include "support/simulated_grbl.hpp"

namespace palvorin::driver {
namespace {

using palvorin::test::ScreenPeerOptions;
using palvorin::test::SimulatedGrbl;
using palvorin::test::SimulatedGrblOptions;

TEST(ScreenOnBoard, DownloadReachesTheScreenOnTheBoardsLine) {
    SimulatedGrblOptions options;
    options.create_device_link = true;
    options.touch_screen = ScreenPeerOptions{};
    SimulatedGrbl board(options);
    for (const bool compress : {false, true}) {
        const auto content = std::make_shared<const std::string>(palvorin::test::screen_gcode(300000));
        EXPECT_EQ(transfer_screen_task(board.device_path(), "part.nc", content, compress, {}), "part.nc");
        const auto downloads = board.screen_downloads();
        ASSERT_FALSE(downloads.empty());
        EXPECT_TRUE(downloads.back().saved);
        EXPECT_EQ(downloads.back().compressed, compress);
        EXPECT_EQ(downloads.back().content, *content);
    }
    EXPECT_TRUE(board.received_lines().empty()) << "the board saw none of it";
}

}  // namespace
}  // namespace palvorin::driver
