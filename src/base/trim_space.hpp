#pragma once

#include <string_view>

namespace palvorin::driver {

// `text` without white space at either end; white space as the classic
// locale's isspace: blank, \t, \n, \v, \f, \r.
std::string_view trim_space(std::string_view text);

}  // namespace palvorin::driver
