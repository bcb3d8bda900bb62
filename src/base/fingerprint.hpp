#pragma once

#include <string>
#include <string_view>

namespace palvorin::driver {

// Lowercase hexadecimal SHA-256 (FIPS 180-4) of `bytes`: always 64 characters.
// The system's one digest: names jobs, files and traces and checks integrity.
// Throws std::length_error("SHA-256 input is too large") above 2^61 - 1 bytes.
std::string fingerprint_job(std::string_view bytes);

}  // namespace palvorin::driver

namespace palvorin::driver::detail {
// Same digest; `use_hardware` false forces the portable rounds even where the
// processor has SHA instructions (lets tests cover both paths).
std::string sha256_hex(std::string_view bytes, bool use_hardware);
}  // namespace palvorin::driver::detail
