#include "relay/gcode_upload_defaults.hpp"

// The value comes from the build (see the top CMakeLists.txt).
#ifndef PALVORIN_GCODE_UPLOAD_HOST
#define PALVORIN_GCODE_UPLOAD_HOST ""
#endif

namespace palvorin::driver {

std::string built_in_gcode_upload_url() {
    const std::string host = PALVORIN_GCODE_UPLOAD_HOST;
    if (host.empty()) return {};
    return "https://" + host + "/file/upload";
}

}  // namespace palvorin::driver
