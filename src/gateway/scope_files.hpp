#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace palvorin::driver {

// One task file of a login: a program ready to run, written in the tasks
// directory. The gateway keeps no copy of the written program: a carve or
// frame loads it from `path`, a replay reads it back (read_task_file). An
// upload that the writing changed keeps its bytes as sent in a second file
// beside it (`sent`), which the touch-screen transfer reads. Copies share the
// lease, which keeps both files on disk.
struct TaskFile {
    std::filesystem::path path;
    std::uint64_t bytes = 0;                // length of the file as written
    std::shared_ptr<const void> lease;      // keeps the file (and `sent`) on disk
    std::string file_type;
    std::filesystem::path sent;             // the bytes as sent, when they differ from the file
    std::uint64_t sent_bytes = 0;
};

// The task files of one login by file type, and the type a carve runs by default.
struct ScopeFiles {
    std::map<std::string, TaskFile> files;
    std::string default_type;
};

}  // namespace palvorin::driver
