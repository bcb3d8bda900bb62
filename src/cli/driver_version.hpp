#pragma once

namespace palvorin::driver {

// The version palvorin-driver reports and hands to the service.
inline constexpr const char* kDriverVersionText = PALVORIN_VERSION;

}  // namespace palvorin::driver
