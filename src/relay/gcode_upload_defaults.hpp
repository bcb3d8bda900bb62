#pragma once

#include <string>

namespace palvorin::driver {

// The built-in G-code upload endpoint, "https://" host "/file/upload", with
// the host supplied by the build (CMake cache entry PALVORIN_GCODE_UPLOAD_HOST);
// empty when the build names none.
std::string built_in_gcode_upload_url();

}  // namespace palvorin::driver
