#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace palvorin::driver {

// The driver's listening line carries this marker, then the port, then "/ws".
inline constexpr std::string_view kBannerMarker = "listening at ws://localhost:";
// A port is 1 to 5 ASCII digits; anything else is not a banner.
inline constexpr std::size_t kMaxPortDigits = 5;
// Of a longer line only its first bytes are kept for the search.
inline constexpr std::size_t kMaxBannerLineBytes = 64 * 1024;

// Finds the driver's port in its output, fed in pieces as it grows. Works on
// raw bytes (the output may hold any text, cut anywhere) and looks only at
// complete lines, so a line still being written is never misread.
class BannerScanner {
public:
    // Scans `bytes`, the output following what was fed before; returns the
    // port once a complete line holds the marker followed by 1 to 5 digits
    // and then "/" or the end of the line. Lines with any other port text are
    // skipped. After a port was found further input is ignored.
    std::optional<std::string> feed(std::string_view bytes);
    const std::optional<std::string>& port() const { return port_; }

private:
    void scan_line(std::string_view line);

    std::string partial_;
    std::optional<std::string> port_;
};

}  // namespace palvorin::driver
