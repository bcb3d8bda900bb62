// The long steps of the service's background work give up at their stop
// points once their thread is asked to stop: checking or normalizing a
// program, analysing a batch file, merging a batch, summarizing a laser
// drawing. Without a stop they run to their end as before.
#include "base/stop_point.hpp"
#include "gcode/batch_analysis.hpp"
#include "gcode/batch_merge.hpp"
#include "gcode/laser_summary.hpp"
#include "gcode/program_normalization.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

using namespace palvorin::driver;
using nlohmann::json;

namespace {

// More lines than two stretches between stop points.
constexpr int kLines = 3 * static_cast<int>(kStopPointMask + 1);

std::string program() {
    std::string text = "G21\nG90\n";
    for (int i = 0; i < kLines; ++i) text += i % 2 ? "G1 X1 Y2 F600\n" : "G1 X3 Y0\n";
    return text;
}

// Shapes with the laser parameters the summary reads.
std::string drawing() {
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg">)";
    for (int i = 0; i < kLines; ++i) {
        svg += R"(<path d="M0 0"><desc>{"cutType":"Line","feedRate":1200,"laserPower":35}</desc></path>)";
    }
    return svg + "</svg>";
}

struct Step {
    const char* name;
    std::function<void()> run;
};

std::vector<Step> steps() {
    static const std::string text = program();
    static const std::string svg = drawing();
    static const batch::File file = batch::analyze("a", "a.gcode", text);
    return {
        {"check_gcode", [] { check_gcode(text, 127); }},
        {"normalize_gcode", [] { normalize_gcode(text, 127); }},
        {"batch::analyze", [] { batch::analyze("a", "a.gcode", text); }},
        {"batch::merge", [] { batch::merge({&file}, "b", json::object()); }},
        {"summarize_laser_svg", [] { summarize_laser_svg(svg); }},
    };
}

TEST(StoppedWork, EachLongStepGivesUpWhenItsThreadIsAskedToStop) {
    for (const Step& step : steps()) {
        SCOPED_TRACE(step.name);
        EXPECT_NO_THROW(step.run()) << "without a scope it runs to its end";
        std::stop_source source;
        const StopScope scope(source.get_token());
        EXPECT_NO_THROW(step.run()) << "and with one not asked to stop";
        source.request_stop();
        EXPECT_THROW(step.run(), WorkStopped);
    }
}

TEST(StoppedWork, AStopRequestedHalfWayEndsTheCheckAtItsNextStopPoint) {
    const std::string text = program();
    std::stop_source source;
    const StopScope scope(source.get_token());
    std::size_t seen = 0;
    EXPECT_THROW(check_gcode(text, 127,
                             [&](std::string_view) {
                                 if (++seen == 10) source.request_stop();
                             }),
                 WorkStopped);
    EXPECT_LE(seen, kStopPointMask + 1) << "not the whole program";
    EXPECT_GE(seen, 10u);
}

}  // namespace
