#pragma once

#include <string>

namespace palvorin::driver {

// A random UUID version 4 from the system random source: lowercase
// hexadecimal in groups of 8-4-4-4-12 characters joined by "-". Throws
// std::runtime_error when the random source cannot be read.
std::string random_uuid_v4();

}  // namespace palvorin::driver
