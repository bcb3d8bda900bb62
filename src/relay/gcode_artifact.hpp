#pragma once

// The event holds the manifest by value, so the full JSON type is needed here.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace palvorin::driver {

// One file of an artifact upload: the task file, its role ("roughing",
// "finishing" or anything else up to 32 bytes) and the task-file lease that
// keeps it on disk while the request holds it.
struct GcodeArtifactFile {
    std::filesystem::path path;
    std::string kind;
    std::shared_ptr<const void> lease;
};

// An artifact upload request, moved into the publisher by submit.
struct GcodeArtifactRequest {
    std::uint64_t id = 0;
    std::string token;
    std::string deviceId;
    std::string jobId;
    std::string sourceFileId;
    std::string taskId;
    std::vector<GcodeArtifactFile> files;
};

// The result of one request: the "prepare_job" manifest on success, null and
// the failure text otherwise.
struct GcodeArtifactEvent {
    std::uint64_t id = 0;
    bool ok = false;
    nlohmann::json manifest;
    std::string error;
};

// A failure whose text reaches GcodeArtifactEvent::error unchanged.
class ArtifactError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stores one snapshot file in object storage and returns its download URL:
// (file, the request's account token, cancellation predicate) -> URL.
using GcodeUploadAdapter =
    std::function<std::string(const GcodeArtifactFile&, const std::string&, const std::function<bool()>&)>;

}  // namespace palvorin::driver
