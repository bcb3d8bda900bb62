#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace palvorin::test {

// The value at fraction `p` (0..1) of the sorted samples (nearest rank);
// `values` must not be empty.
inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

}  // namespace palvorin::test
