#pragma once

#include <filesystem>
#include <string>

namespace palvorin::test {

// A fresh directory under the system temporary folder, removed with its
// contents when the object goes out of scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "palvorin-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path` (binary, replacing any content).
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Reads the whole file; throws std::runtime_error when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

}  // namespace palvorin::test
