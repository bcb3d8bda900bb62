/*
 * Chooses the folder for task files and refuses one that other users could get into.
 * default_tasks_directory only computes a path and creates nothing; prepare_private_directory
 * makes the folder when needed and throws unless every check on it passes.
 */
#include "gateway/tasks_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace palvorin::driver {

namespace {

std::filesystem::path absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return {};
    std::filesystem::path path(value);
    // A relative value counts as unset; otherwise the folder would depend on the working
    // directory.
    return path.is_absolute() ? path : std::filesystem::path();
}

[[noreturn]] void refuse(const char* message, const std::filesystem::path& directory) {
    throw std::runtime_error(message + directory.string());
}

}  // namespace

std::filesystem::path default_tasks_directory(const std::filesystem::path& checkpoint_path) {
    if (std::filesystem::path temporary = absolute_variable("TMPDIR"); !temporary.empty()) {
        return temporary / kTasksDirectoryName;
    }
    if (std::filesystem::path cache = absolute_variable("XDG_CACHE_HOME"); !cache.empty()) {
        return cache / kTasksDirectoryName;
    }
    if (std::filesystem::path home = absolute_variable("HOME"); !home.empty()) {
        return home / ".cache" / kTasksDirectoryName;
    }
    return checkpoint_path.parent_path() / kTasksDirectoryName;
}

void prepare_private_directory(const std::filesystem::path& directory) {
    if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path());
    // EEXIST is no failure here: whatever is already there goes through the checks below, as does
    // a folder just made.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "Cannot create tasks directory " + directory.string());
    }
    struct stat status {};
    // lstat looks at a link itself; stat would follow it, and the link test below could never be
    // true.
    if (::lstat(directory.c_str(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot inspect tasks directory " + directory.string());
    }
    if (S_ISLNK(status.st_mode)) refuse(kTasksDirectorySymlink, directory);
    if (!S_ISDIR(status.st_mode)) refuse(kTasksDirectoryNotDirectory, directory);
    if (status.st_uid != ::geteuid()) refuse(kTasksDirectoryNotOurs, directory);
    // Mode 0750 leaves 0050 under this mask and is refused; 0700 leaves 0 and passes.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) refuse(kTasksDirectoryOpen, directory);
}

}  // namespace palvorin::driver
