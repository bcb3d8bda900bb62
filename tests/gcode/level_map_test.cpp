/*
 * Checks which grids LevelMap accepts and what height it returns between and on the grid points.
 * Construction is the only gate: a map that exists has finite values and a complete grid, so the
 * lookup tests deal with nothing but the position of the point.
 */
#include "gcode/level_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using palvorin::driver::LevelMap;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each height equals its index, so the values are finite and only their number can be wrong.
std::vector<double> ramp(std::size_t count) {
    std::vector<double> heights(count);
    for (std::size_t i = 0; i < count; ++i) heights[i] = static_cast<double>(i);
    return heights;
}

struct BadGrid {
    const char* name;
    std::uint64_t rows, cols;
    double min_x, min_y, x_step, y_step;
    std::vector<double> heights;
};

TEST(LevelMap, RefusesEveryBrokenGrid) {
    // Each entry breaks one rule. 2 x 4097 is only 8194 points, so the column limit alone refuses
    // it. At 1e20 neighbouring doubles are 16384 apart, so adding a step of 1 changes nothing and
    // columns would coincide. In the last entry 4095 * 1e306 exceeds the largest double, although
    // origin and step are finite.
    const std::vector<BadGrid> cases = {
        {"one row", 1, 5, 0, 0, 1, 1, ramp(5)},
        {"4097 columns", 2, 4097, 0, 0, 1, 1, ramp(2 * 4097)},
        {"1001 x 1000 points", 1001, 1000, 0, 0, 1, 1, ramp(1001 * 1000)},
        {"zero step", 2, 2, 0, 0, 0, 1, ramp(4)},
        {"negative step", 2, 2, 0, 0, 1, -1, ramp(4)},
        {"step lost to rounding", 2, 2, 1e20, 0, 1, 1, ramp(4)},
        {"missing height", 2, 2, 0, 0, 1, 1, ramp(3)},
        {"extra height", 2, 2, 0, 0, 1, 1, ramp(5)},
        {"NaN height", 2, 2, 0, 0, 1, 1, {0, 1, kNaN, 3}},
        {"infinite height", 2, 2, 0, 0, 1, 1, {0, 1, kInf, 3}},
        {"infinite origin", 2, 2, -kInf, 0, 1, 1, ramp(4)},
        {"NaN step", 2, 2, 0, 0, kNaN, 1, ramp(4)},
        {"last column overflows", 2, 4096, 1e308, 0, 1e306, 1, ramp(2 * 4096)},
    };
    for (const auto& c : cases) {
        try {
            LevelMap(c.rows, c.cols, c.min_x, c.min_y, c.x_step, c.y_step, c.heights);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Level map must be a finite complete rectangular grid") << c.name;
        }
    }
}

TEST(LevelMap, AcceptsTheLargestGrids) {
    // Exactly one million points, and 4096 columns below, are the largest sizes that pass.
    EXPECT_NO_THROW(LevelMap(1000, 1000, 0, 0, 1, 1, ramp(1'000'000)));
    EXPECT_NO_THROW(LevelMap(2, 4096, 0, 0, 1, 1, ramp(2 * 4096)));
}

TEST(LevelMap, InterpolatesBilinearlyAndUsesTheLastCellOnTheLastLine) {
    // 3 columns (X 0, 10, 20) by 2 rows (Y 0, 5); h = x / 10 + 10 * row.
    const LevelMap map(2, 3, 0, 0, 10, 5, {0, 1, 2, 10, 11, 12});
    EXPECT_DOUBLE_EQ(map.x_max(), 20);
    EXPECT_DOUBLE_EQ(map.y_max(), 5);
    EXPECT_EQ(map.height(0, 0), 0);
    EXPECT_EQ(map.height(20, 5), 12);  // last corner: last height exactly
    EXPECT_EQ(map.height(20, 0), 2);
    EXPECT_DOUBLE_EQ(map.height(5, 0), 0.5);
    // Halfway between columns 1 and 2 the rows give 1.5 and 11.5; halfway between the rows that
    // makes 6.5.
    EXPECT_DOUBLE_EQ(map.height(15, 2.5), 1.5 + 5);
    EXPECT_DOUBLE_EQ(map.height(10, 5), 11);
}

TEST(LevelMap, RefusesPointsOutsideTheGrid) {
    // The border has no tolerance: 1e-9 outside is refused. NaN compares false with everything, so
    // a test of the form x < min || x > max would let it through.
    const LevelMap map(2, 2, 0, 0, 10, 10, {0, 0, 0, 0});
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{
             {-1e-9, 5}, {5, -1e-9}, {10 + 1e-9, 5}, {5, 10.000001}, {kNaN, 5}, {5, kInf}}) {
        try {
            map.height(x, y);
            ADD_FAILURE() << x << "," << y << " was accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Cutting coordinate lies outside the measured level map");
        }
    }
}

TEST(LevelMap, ExtremeButFiniteHeightsStayFinite) {
    const double big = std::numeric_limits<double>::max();
    // Adding two corners before weighting them would already overflow to infinity.
    const LevelMap map(2, 2, 0, 0, 1, 1, {big, big, big, big});
    EXPECT_EQ(map.height(0.5, 0.5), big);
}

}  // namespace
