#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace palvorin::driver {

// One task file of a login: a program ready to run, written in the tasks
// directory. Copies share the lease and the immutable buffers.
struct TaskFile {
    std::filesystem::path path;
    std::shared_ptr<const std::vector<std::string>> lines;  // prepared for the 127-byte window
    std::uint64_t bytes = 0;                                // length of `text`
    std::shared_ptr<const void> lease;                      // keeps the file on disk
    std::string file_type;
    std::string text;                                       // exactly the bytes written
    std::shared_ptr<const std::string> received;            // as sent, when it differs from `text`
};

// The task files of one login by file type, and the type a carve runs by default.
struct ScopeFiles {
    std::map<std::string, TaskFile> files;
    std::string default_type;
};

}  // namespace palvorin::driver
