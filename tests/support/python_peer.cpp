/*
 * Starts a Python script as a child process and blocks in the constructor until the script's
 * output gives a port, the child exits or 20 seconds pass.
 */
#include "support/python_peer.hpp"

#include "support/poll_until.hpp"

#include <chrono>
#include <sstream>

namespace palvorin::test {
namespace {

std::vector<std::string> command(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{kSystemPython, std::string(PALVORIN_SOURCE_DIR) + "/tests/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args,
                       const std::filesystem::path& log)
    : process_(command(script, args), log) {
    poll_until(
        [&] {
            // Each poll parses the output from its start and only the first two words count: "port
            // 8765" yields 8765, while other text before it leaves port_ at 0.
            std::istringstream lines(process_.output());
            std::string word;
            unsigned value = 0;
            if (lines >> word >> value && word == "port") port_ = static_cast<std::uint16_t>(value);
            return port_ != 0 || process_.exit_code().has_value();
        },
        std::chrono::seconds(20));
}

}  // namespace palvorin::test
