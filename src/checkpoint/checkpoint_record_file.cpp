/*
 * Carries the encoded record to and from disk and turns failures of the file layer into a few
 * fixed messages; encoding and decoding stay outside the try blocks, so their own refusals pass
 * through untouched.
 */
#include "checkpoint/checkpoint_record_file.hpp"

#include "base/regular_file.hpp"

#include <exception>
#include <stdexcept>
#include <string>

namespace palvorin::driver {
namespace {

constexpr const char* kCannotPersist = "Cannot persist checkpoint temporary file";
constexpr const char* kCannotOpen = "Cannot open checkpoint";
constexpr const char* kTooLarge = "Checkpoint is too large";
constexpr const char* kCannotRead = "Cannot read complete checkpoint";

}  // namespace

void save_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint,
                     const AtomicWriteOptions& options) {
    const std::string text = encode_checkpoint(checkpoint);

    try {
        write_file_atomically(path, text, options);
    } catch (const AtomicWriteError& error) {
        // Until the rename, path still holds whatever it held before, so only the temporary file
        // is reported, with the cause nested. Other failures keep the writer's own error.
        if (error.before_rename()) std::throw_with_nested(std::runtime_error(kCannotPersist));
        throw;
    }
}

Checkpoint load_checkpoint(const std::filesystem::path& path) {
    std::string bytes;
    try {
        const RegularFile file(path);
        // Refused before reading, so an oversized file is never loaded. The handler below takes
        // only FileReadError and lets this exception through.
        if (file.size() > kCheckpointMaxBytes) throw std::length_error(kTooLarge);
        bytes = file.read_all(file.size());
        // A file that shrank or grew meanwhile is no complete checkpoint.
        if (bytes.size() != file.size()) throw std::runtime_error(kCannotRead);
    } catch (const FileReadError& error) {
        if (error.failure() == FileReadFailure::Open || error.failure() == FileReadFailure::NotRegular) {
            throw std::runtime_error(kCannotOpen);
        }
        throw std::runtime_error(kCannotRead);
    }
    return decode_checkpoint(bytes);
}

}  // namespace palvorin::driver
