#pragma once

// What the service does with an uploaded program, done in-process: check the
// text, normalize it, check the program, write it and the bytes as sent.
// The reference beside which the benchmarks put the service's own upload.

#include "base/utf8_validator.hpp"
#include "gateway/task_file.hpp"
#include "gcode/program_normalization.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace palvorin::bench {

// Seconds to store `program` in `folder` the service's way.
inline double direct_store_seconds(const std::string& program, const std::filesystem::path& folder) {
    using namespace palvorin::driver;
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / "direct.gc";
    std::filesystem::remove(path);
    std::filesystem::remove(sent_bytes_path(path));
    const auto start = std::chrono::steady_clock::now();
    if (!is_valid_utf8(program) || program.find('\0') != std::string::npos) throw std::runtime_error("not UTF-8");
    const std::string text = normalize_upload_text(program);
    check_gcode(text, 127);
    write_task_file(path, text);
    if (text != program) write_task_file(sent_bytes_path(path), program);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace palvorin::bench
