/*
 * Stores program text in a fresh temporary file and deletes it on request.
 * write_temporary_program() builds a name pattern, lets the system create the file, then writes
 * and closes it; failures of these system steps end in the caller's message. On success the file
 * stays until the caller passes the returned path to remove_temporary_program().
 */
#include "session/temporary_program_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace palvorin::driver {
namespace {

constexpr std::string_view kSuffix = ".gcode";
// mkostemps requires exactly six X characters directly before the suffix, whose length it is told.
constexpr std::string_view kRandomPart = "XXXXXX";

// Atomic, so calls from several threads get different numbers even within the same clock tick.
std::atomic<std::uint64_t> program_counter{0};

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            // An interrupted call has written nothing, so the same bytes are tried again. After a
            // partial write only the unwritten tail remains in the view.
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::filesystem::path write_temporary_program(std::string_view prefix, std::string_view content,
                                              const char* error_message) {
    std::filesystem::path folder;
    try {
        folder = std::filesystem::temp_directory_path();
    } catch (const std::filesystem::filesystem_error&) {
        throw std::runtime_error(error_message);
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::string name(prefix);
    name += std::to_string(ns);
    name += '-';
    name += std::to_string(++program_counter);
    name += '-';
    name += kRandomPart;
    name += kSuffix;
    const std::string full = (folder / name).string();
    // mkostemps replaces the X characters in place, so it needs a writable, null-terminated
    // buffer, and the real path can be read only after the call.
    std::vector<char> pattern(full.begin(), full.end());
    pattern.push_back('\0');

    // mkostemps creates the file with O_EXCL and mode 0600.
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(error_message);
    const std::filesystem::path path(pattern.data());
    const bool written = write_all(fd, content);
    // Closed before the result is judged, so a failed write does not leak the descriptor. A
    // failing close counts too, since some file systems report write errors only then.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        remove_temporary_program(path);
        throw std::runtime_error(error_message);
    }
    return path;
}

void remove_temporary_program(const std::filesystem::path& path) noexcept {
    if (path.empty()) return;
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem_error, which would end
    // the process in a noexcept function.
    std::filesystem::remove(path, ignored);
}

}  // namespace palvorin::driver
