/*
 * Narrows the view from both ends without copying, so the result points into the caller's
 * characters.
 */
#include "base/trim_space.hpp"

#include "base/number_scan.hpp"

namespace palvorin::driver {

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && IsClassicSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsClassicSpace(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace palvorin::driver
