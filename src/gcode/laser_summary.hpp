#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace palvorin::driver {

// Limits of the drawing reader.
inline constexpr int kLaserSvgMaxDepth = 256;
inline constexpr std::size_t kLaserSvgMaxMetadataBytes = 65'536;
inline constexpr int kLaserSvgMaxMetadataNesting = 24;

// Reduces an SVG drawing whose shapes carry their laser parameters as a JSON
// object in a "desc" child to the distinct laser operations:
//   {"operations":[...],"parameter_mode":"uniform"|"mixed","parameter_source":"svg"}
// plus "feed_rate", "laser_power_percent" and "passes" at the top level when
// there is one operation. Anything it cannot summarize gives
// {"parameter_mode":"unknown"}. The drawing is read as a stream without DTD,
// entities or network; never throws, except WorkStopped when the work of its
// thread is asked to stop (base/stop_point.hpp).
nlohmann::json summarize_laser_svg(std::string_view svg);

// JSON reading shared by the laser summary and the job information header.
namespace laser_json {

// The member `name` of `object` when it is an object that has it, else a
// null value.
const nlohmann::json& field(const nlohmann::json& object, const char* name);

// A JSON number as double, or a string that is (after trim) entirely one
// decimal number with optional sign and exponent; anything else, and any
// result that is not finite, gives `fallback`. Decimal only: no hex, no
// "inf"/"nan", never the process locale.
double number(const nlohmann::json& value, double fallback);

// Text of a configuration or metadata member: a string unchanged, a number
// or boolean as its compact JSON text, anything else empty.
std::string text(const nlohmann::json& value);

}  // namespace laser_json
}  // namespace palvorin::driver
