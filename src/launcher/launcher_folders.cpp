/*
 * Decides where the launcher's data and log folders lie and creates them. choose_launcher_folders
 * only composes paths, from environment variables in a normal run or from a fresh UUID below the
 * temporary folder in a smoke run; create_launcher_folders is the step that touches the disk. A
 * home folder, random bytes or a directory that cannot be had is reported by an exception.
 */
#include "launcher/launcher_folders.hpp"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace palvorin::driver {
namespace {

namespace fs = std::filesystem;

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// An empty HOME counts as unset, because environment_value returns an empty string for both. The
// user's passwd entry is asked next, and the exception comes only when that gives no folder
// either.
fs::path home_folder() {
    const std::string home = environment_value("HOME");
    if (!home.empty()) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    throw std::runtime_error("the home folder is unknown (HOME is not set)");
}

// An XDG base folder: the variable when it holds an absolute path, else the
// default below the home folder (the base directory rules ignore relative ones).
fs::path xdg_folder(const char* variable, const char* default_below_home) {
    const fs::path value = environment_value(variable);
    if (value.is_absolute()) return value;
    return home_folder() / default_below_home;
}

// Unlike the XDG variables, a relative TMPDIR is used as it stands; only an unset or empty one
// gives /tmp.
fs::path temporary_folder() {
    const fs::path value = environment_value("TMPDIR");
    return value.empty() ? fs::path("/tmp") : value;
}

}  // namespace

std::string new_uuid_text() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked for, so each round asks for the remainder
        // behind what is already filled; an interrupted call is simply repeated.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xAB
    // becomes 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8. The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0Fu) | 0x40u);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3Fu) | 0x80u);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0Fu];
    }
    return text;
}

LauncherFolders choose_launcher_folders(bool smoke) {
    LauncherFolders folders;
    if (smoke) {
        folders.data = temporary_folder() / (std::string(kSmokeFolderPrefix) + new_uuid_text());
        folders.logs = folders.data / "logs";
    } else {
        folders.data = xdg_folder("XDG_DATA_HOME", ".local/share") / kDataFolderName;
        folders.logs = xdg_folder("XDG_STATE_HOME", ".local/state") / kDataFolderName / "logs";
    }
    return folders;
}

void create_launcher_folders(const LauncherFolders& folders) {
    for (const fs::path& folder : {folders.data, folders.logs}) {
        std::error_code error;
        fs::create_directories(folder, error);
        // A path that is still no directory after the call becomes an error too; whatever
        // is_directory itself put into `error` is then replaced by not_a_directory.
        if (!error && !fs::is_directory(folder, error)) error = std::make_error_code(std::errc::not_a_directory);
        if (error) throw std::runtime_error(error.message() + " (" + folder.string() + ")");
    }
}

}  // namespace palvorin::driver
