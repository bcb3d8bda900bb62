// A download asked to stop: it ends at its next wait or block, with the port
// back at the command rate, whatever phase it is in.
#include <gtest/gtest.h>

#include <stdexcept>
#include <stop_token>
#include <string>

#include "screen/screen_download.hpp"
#include "screen/screen_download_replies.hpp"
#include "support/screen_content.hpp"
#include "support/screen_script.hpp"

namespace palvorin::driver {
namespace {

using palvorin::test::screen_gcode;
using palvorin::test::ScreenScript;

TEST(ScreenDownloadStop, StopEndsEveryPhaseAtOnceAndRestoresTheRate) {
    struct Case {
        const char* phase;
        // Requests the stop once the download has reached its phase.
        std::function<bool(ScreenScript&, std::string_view)> reached;
    };
    const Case cases[] = {
        {"before the start", [](ScreenScript&, std::string_view) { return true; }},
        {"waiting for READY",
         [](ScreenScript&, std::string_view bytes) { return bytes.starts_with("$DOWNLOAD_START"); }},
        {"between blocks", [](ScreenScript&, std::string_view bytes) { return ScreenScript::frame_block(bytes) == 2; }},
        {"waiting for DONE",
         [](ScreenScript&, std::string_view bytes) { return bytes.starts_with("\x01$DOWNLOAD_FINISH "); }},
    };
    for (const Case& c : cases) {
        ScreenScript script;
        std::stop_source stop;
        const bool at_once = std::string(c.phase) == "before the start";
        if (at_once) stop.request_stop();
        script.on_write = [&](ScreenScript& s, std::string_view bytes) {
            if (!at_once && c.reached(s, bytes)) stop.request_stop();
            if (s.answer_handshake(bytes)) return;
            if (const auto block = ScreenScript::frame_block(bytes)) s.say("#DL OK " + std::to_string(block));
        };
        try {
            download_screen_file(script.port(), "job.nc", screen_gcode(20000), false, {}, script.clock(),
                                 stop.get_token());
            ADD_FAILURE() << c.phase << ": the download went on";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), kScreenTransferStoppedMessage) << c.phase;
        }
        // No wait ran out: the stop was seen at the next look.
        EXPECT_LT(script.elapsed(), std::chrono::milliseconds(500)) << c.phase;
        EXPECT_EQ(script.baud(), kScreenCommandBaud) << c.phase;
        // Nothing is written after the stop but the block that was under way.
        std::size_t after = 0;
        bool seen = false;
        for (const auto& write : script.writes()) {
            if (seen) ++after;
            if (!at_once && c.reached(script, write.bytes)) seen = true;
        }
        EXPECT_LE(after, 1u) << c.phase;
        if (at_once) {
            EXPECT_TRUE(script.writes().empty()) << "the screen was never addressed";
        }
    }
}

}  // namespace
}  // namespace palvorin::driver
