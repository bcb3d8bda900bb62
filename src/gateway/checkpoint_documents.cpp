/*
 * Reads single facts from a checkpoint's metadata. A missing or wrongly typed member gives the
 * fallback instead of an exception, and so does a null document.
 */
#include "gateway/checkpoint_documents.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace palvorin::driver {

std::string active_file_type(const nlohmann::json& checkpoint) {
    const auto metadata = checkpoint.find("sessionMetadata");
    if (metadata == checkpoint.end() || !metadata->is_object()) return "gcode";
    const auto type = metadata->find("activeFileType");
    return type != metadata->end() && type->is_string() ? type->get<std::string>() : "gcode";
}

std::string saved_by(const nlohmann::json& checkpoint) {
    const auto metadata = checkpoint.find("sessionMetadata");
    if (metadata == checkpoint.end() || !metadata->is_object()) return {};
    const auto user = metadata->find(kSavedByMember);
    return user != metadata->end() && user->is_string() ? user->get<std::string>() : std::string();
}

// "jobs/part.nc" gives "part.nc"; a path that ends in a slash gives an empty name.
std::string file_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace palvorin::driver
