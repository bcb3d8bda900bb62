/*
 * Holds a regular grid of heights and interpolates between them. The constructor establishes the
 * limits once, and since no method changes the grid afterwards, a lookup relies on them to pick a
 * cell and index the array without testing its size again. Bad input ends in an exception, in
 * construction and in lookup alike.
 */
#include "gcode/level_map.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

LevelMap::LevelMap(std::uint64_t rows, std::uint64_t cols, double min_x, double min_y, double x_step,
                   double y_step, std::vector<double> heights)
    : rows_(rows),
      cols_(cols),
      min_x_(min_x),
      min_y_(min_y),
      x_step_(x_step),
      y_step_(y_step),
      x_max_(0),
      y_max_(0),
      heights_(std::move(heights)) {
    // The lower bound on cols is tested before the division, so the divisor is never zero. 4096 by
    // 4096 fails, as 1000000 / 4096 is 244.
    const bool counts_ok = rows >= kMinLines && rows <= kMaxLines && cols >= kMinLines && cols <= kMaxLines &&
                           rows <= kMaxPoints / cols;
    // A step too small to move the minimum is refused: at 1e17, adding 1 rounds back to 1e17.
    const bool geometry_ok = std::isfinite(min_x) && std::isfinite(min_y) && std::isfinite(x_step) &&
                             std::isfinite(y_step) && x_step > 0 && y_step > 0 && min_x + x_step > min_x &&
                             min_y + y_step > min_y;
    if (!counts_ok || !geometry_ok) throw std::invalid_argument(kInvalidGridMessage);
    x_max_ = std::fma(static_cast<double>(cols - 1), x_step, min_x);
    y_max_ = std::fma(static_cast<double>(rows - 1), y_step, min_y);
    if (!std::isfinite(x_max_) || !std::isfinite(y_max_) || heights_.size() != rows * cols) {
        throw std::invalid_argument(kInvalidGridMessage);
    }
    if (!std::all_of(heights_.begin(), heights_.end(), [](double h) { return std::isfinite(h); })) {
        throw std::invalid_argument(kInvalidGridMessage);
    }
}

double LevelMap::height(double x, double y) const {
    if (!std::isfinite(x) || !std::isfinite(y) || x < min_x_ || x > x_max_ || y < min_y_ || y > y_max_) {
        throw std::out_of_range(kOutsideMessage);
    }
    const double fy = (y - min_y_) / y_step_;
    const double fx = (x - min_x_) / x_step_;
    // fx, fy are finite and not negative here; the clamp keeps a point on (or
    // rounded just past) the last grid line in the last cell.
    const std::uint64_t row = std::min(static_cast<std::uint64_t>(std::min(std::floor(fy), double(rows_ - 2))),
                                       rows_ - 2);
    const std::uint64_t col = std::min(static_cast<std::uint64_t>(std::min(std::floor(fx), double(cols_ - 2))),
                                       cols_ - 2);
    // With minimum 0, step 10 and 3 columns, x = 20 gives fx = 2, col = 1 and tx = 1, the right
    // edge of the last cell.
    const double tx = fx - static_cast<double>(col);
    const double ty = fy - static_cast<double>(row);
    const double* lower = heights_.data() + row * cols_ + col;
    const double* upper = lower + cols_;
    const double h00 = lower[0], h01 = lower[1], h10 = upper[0], h11 = upper[1];
    // Blends along X in both rows, then along Y: corners 0, 1, 2, 3 at tx = ty = 0.5 give 0.5 and
    // 2.5, then 1.5.
    const double result =
        std::fma(1 - ty, std::fma(1 - tx, h00, tx * h01), ty * std::fma(1 - tx, h10, tx * h11));
    if (!std::isfinite(result)) throw std::overflow_error(kOverflowMessage);
    return result;
}

}  // namespace palvorin::driver
