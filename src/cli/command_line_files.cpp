/*
 * Reads and replaces the files named on the command line, and turns the errors of the file helpers
 * into messages that carry the path. reject_same_file is a separate check, which callers make
 * before they write.
 */
#include "cli/command_line_files.hpp"

#include "base/regular_file.hpp"

#include <stdexcept>
#include <system_error>

namespace palvorin::driver {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

[[noreturn]] void fail(const char* message, const std::filesystem::path& path) {
    throw std::runtime_error(message + path.string());
}

// Works on the text of the path, so the file need not exist: /a/b/../job.gcode becomes
// /a/job.gcode. If no absolute path can be made, the given one is normalized.
std::filesystem::path normal_absolute(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    std::string text;
    try {
        // A directory, a pipe or a device has no size to read up to.
        text = RegularFile(path).read_all(kMaxCommandLineFileBytes);
    } catch (const FileReadError& error) {
        // Every case ends in fail, which does not return, so none runs on into the next.
        switch (error.failure()) {
        case FileReadFailure::Open: fail(kOpenFileMessage, path);
        case FileReadFailure::NotRegular:
        case FileReadFailure::TooLarge: fail(kFileSizeMessage, path);
        case FileReadFailure::Read: fail(kReadFileMessage, path);
        }
    }
    if (std::string_view(text).starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
    return text;
}

void write_file(const std::filesystem::path& path, std::string_view text, const AtomicWriteOptions& options) {
    try {
        write_file_atomically(path, text, options);
    } catch (const std::exception& error) {
        // A failure at the Create step, or an exception of another type, is told as "unable to
        // create"; later steps as an incomplete write.
        const auto* step = dynamic_cast<const AtomicWriteError*>(&error);
        const bool created = step != nullptr && step->step() != AtomicWriteStep::Create;
        throw std::runtime_error((created ? kWriteOutputMessage : kCreateOutputMessage) + path.string() + " (" +
                                 error.what() + ")");
    }
}

void reject_same_file(const std::filesystem::path& source, const std::filesystem::path& output) {
    std::error_code error;
    // Finds one file behind two names, such as a link. It reports an error when the output does
    // not exist yet, and the path comparison then decides.
    const bool same = std::filesystem::equivalent(source, output, error);
    if ((!error && same) || normal_absolute(source) == normal_absolute(output))
        throw std::invalid_argument(kSameFileMessage);
}

}  // namespace palvorin::driver
