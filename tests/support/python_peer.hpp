#pragma once

#include "support/child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace palvorin::test {

// The interpreter the Debian python3 packages (websockets) serve.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// A Python test peer from tests/ that prints "port N" once it listens.
class PythonPeer {
public:
    // `script` relative to the source tree's tests/ folder.
    PythonPeer(const std::string& script, const std::vector<std::string>& args, const std::filesystem::path& log);

    // The announced port, 0 when the peer ended or said nothing within 20 s.
    std::uint16_t port() const { return port_; }
    std::string output() const { return process_.output(); }

private:
    ChildProcess process_;
    std::uint16_t port_ = 0;
};

}  // namespace palvorin::test
