#pragma once

#include <cstdint>
#include <vector>

namespace palvorin::driver {

// A measured surface: heights on a rectangular grid of `rows` lines along Y
// and `cols` columns along X, row-major (row r, column c is element
// r * cols + c). Immutable once built; the constructor refuses anything that
// is not a finite, complete grid.
class LevelMap {
public:
    static constexpr std::uint64_t kMinLines = 2;
    static constexpr std::uint64_t kMaxLines = 4096;
    static constexpr std::uint64_t kMaxPoints = 1'000'000;
    static constexpr const char* kInvalidGridMessage = "Level map must be a finite complete rectangular grid";
    static constexpr const char* kOutsideMessage = "Cutting coordinate lies outside the measured level map";
    static constexpr const char* kOverflowMessage = "Level-map interpolation overflow";

    // Throws std::invalid_argument(kInvalidGridMessage) when an invariant fails.
    LevelMap(std::uint64_t rows, std::uint64_t cols, double min_x, double min_y, double x_step, double y_step,
             std::vector<double> heights);

    std::uint64_t rows() const { return rows_; }
    std::uint64_t cols() const { return cols_; }
    double min_x() const { return min_x_; }
    double min_y() const { return min_y_; }
    double x_step() const { return x_step_; }
    double y_step() const { return y_step_; }
    const std::vector<double>& heights() const { return heights_; }

    // Last grid column / row position: min + (count - 1) * step as one fused multiply-add.
    double x_max() const { return x_max_; }
    double y_max() const { return y_max_; }

    // Bilinear height at (x, y). A point on the last grid line uses the last
    // cell. Throws std::out_of_range(kOutsideMessage) for a point outside the
    // grid (or not finite), std::overflow_error(kOverflowMessage) when the
    // interpolation does not stay finite.
    double height(double x, double y) const;

private:
    std::uint64_t rows_;
    std::uint64_t cols_;
    double min_x_;
    double min_y_;
    double x_step_;
    double y_step_;
    double x_max_;
    double y_max_;
    std::vector<double> heights_;
};

}  // namespace palvorin::driver
