#pragma once

#include <filesystem>

namespace palvorin::driver {

inline constexpr const char* kTasksDirectoryName = "palvorin-driver-tasks";
inline constexpr const char* kTasksDirectorySymlink = "Tasks directory is a symbolic link: ";
inline constexpr const char* kTasksDirectoryNotDirectory = "Tasks directory is not a directory: ";
inline constexpr const char* kTasksDirectoryNotOurs = "Tasks directory belongs to another user: ";
inline constexpr const char* kTasksDirectoryOpen = "Tasks directory is open to other users: ";

// Where the gateway keeps task files when it is given no folder: inside the
// user's own temporary folder ($TMPDIR when set) or else the user's cache
// folder ($XDG_CACHE_HOME, by default ".cache" in the home folder), never in
// the temporary folder all users share. When none of these is known, beside
// the checkpoint file.
std::filesystem::path default_tasks_directory(const std::filesystem::path& checkpoint_path);

// Creates the folder (mode 0700; missing parents as usual) when it does not
// exist, and checks the one that does: std::runtime_error with one of the
// texts above and the path when it is a symbolic link, not a directory, owned
// by another user, or readable, writable or searchable by others.
void prepare_private_directory(const std::filesystem::path& directory);

}  // namespace palvorin::driver
