#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::test {

// A copy of the built launcher in a folder of its own, beside a stub
// "palvorin-driver" the test writes, and a temporary folder (its TMPDIR) for
// the smoke runs' data folders.
class LauncherCopy {
public:
    struct Finished {
        std::optional<int> code;
        std::string output;  // standard output and error
    };

    LauncherCopy();

    // Writes the stub driver: a /bin/sh script with `body`.
    void write_driver(const std::string& body, bool executable = true) const;
    std::filesystem::path program_folder() const { return root_.path() / "bin"; }
    std::filesystem::path temporary_folder() const { return root_.path() / "tmp"; }
    std::filesystem::path folder() const { return root_.path(); }

    // Starts the copy with `arguments`, TMPDIR set to `temporary_folder()` and
    // the given NAME=value settings (a NAME alone removes the variable).
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment = {});
    Finished run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // The smoke runs' data folders made so far.
    std::vector<std::filesystem::path> smoke_folders() const;
    // The session logs of a log folder.
    static std::vector<std::filesystem::path> session_logs(const std::filesystem::path& log_folder);

private:
    TempDir root_{"brenvia-launcher"};
    int runs_ = 0;
};

bool contains(const std::string& text, const std::string& part);

}  // namespace palvorin::test
