/*
 * Does the file work of a checkpoint request on the calling thread and hands back failures as
 * text, so that the loop can decide later what to answer. read_checkpoint() serves the first look
 * at a checkpoint, and read_recovery() turns its recovery files into messages ready to send.
 */
#include "gateway/checkpoint_file_reads.hpp"

#include "checkpoint/checkpoint_file_store.hpp"
#include "gateway/binary_result.hpp"
#include "gcode/program_normalization.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

namespace palvorin::driver {

namespace {

// Recovered programs are prepared for GRBL's 128-byte line buffer.
constexpr std::size_t kProgramWindow = 127;

}  // namespace

void read_checkpoint(const CheckpointFileStore& store, ReadCheckpoint& read) {
    try {
        read.checkpoint = std::make_shared<nlohmann::json>(store.load());
    } catch (const std::exception& failure) {
        // The checkpoint stays unset here, so callers must look at load_failure before they use
        // the pointer.
        read.load_failure = failure.what();
        return;
    }
    if (read.checkpoint->is_null()) return;
    try {
        store.validate_files(*read.checkpoint);
    } catch (const std::exception& failure) {
        // The document is kept beside this failure, so a caller can still describe a checkpoint
        // whose files are unusable.
        read.files_failure = failure.what();
    }
}

void read_recovery(const CheckpointFileStore& store, const nlohmann::json& checkpoint, const std::string& file_id,
                   RecoveredFiles& recovered) {
    try {
        // Checked again because this runs in a later job than the restore's own check, and the
        // files may have changed in between.
        store.validate_files(checkpoint);
        for (const nlohmann::json& record : checkpoint.at("recoveryFiles")) {
            RecoveredFiles::File file;
            file.file_type = record.at("fileType").get<std::string>();
            file.path = record.at("path").get<std::string>();
            // Only through the store: a tampered path is refused before any read.
            const std::string text = store.read_named(file.path.string());
            check_gcode(text, kProgramWindow);
            file.bytes = text.size();
            file.message = std::make_shared<const std::string>(
                binary_result_message(file_id, kNoInlaySide, file.file_type == "finishing" ? 2 : 1, text));
            // Added only when complete: if the second of two files fails, the list holds the first
            // and `failure` tells about the second.
            recovered.files.push_back(std::move(file));
        }
    } catch (const std::exception& failure) {
        recovered.failure = failure.what();
    }
}

}  // namespace palvorin::driver
