#pragma once

// A gateway host the test controls, for the toolpath and batch parts on
// their own: it records what they send and which pending resumes they
// discard, reports the machine busy when told, and runs their background
// work inline.

#include "gateway/gateway_host.hpp"

#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace palvorin::test {

class ScriptedHost : public driver::GatewayHost {
public:
    void send(std::uint64_t, const nlohmann::json& envelope) noexcept override { sent.push_back(envelope); }
    void send_raw(std::uint64_t, std::string_view) noexcept override {}
    void send_binary(std::uint64_t connection, std::string_view bytes) noexcept override {
        binaries.emplace_back(connection, std::string(bytes));
    }
    void send_binary(std::uint64_t connection, std::shared_ptr<const std::string> bytes) noexcept override {
        binaries.emplace_back(connection, *bytes);
    }
    bool binary_delivery() const override { return true; }
    std::vector<std::uint64_t> scope_connections(const std::string&) const override { return connections; }
    bool task_files_locked() const override { return locked; }
    std::uint64_t next_sequence() override { return ++sequence; }
    const std::string& gateway_instance_id() const override { return instance; }
    const std::filesystem::path& task_directory() const override { return directory.path(); }
    std::map<std::string, driver::ScopeFiles>& scope_files() override { return files; }
    void require_scope_capacity(const std::string&) override {}
    void clear_files(const std::string& scope) override { files.erase(scope); }
    void discard_resume(std::uint64_t connection) override { discarded.push_back(connection); }
    // The job runs at once on the caller's thread, and what it hands back
    // right after it.
    void run_off_loop(std::uint64_t, driver::BackgroundWork::Job job) override {
        ++jobs;
        if (const driver::BackgroundWork::Apply apply = job()) apply();
    }
    std::chrono::steady_clock::time_point outcome_time() const override { return {}; }

    std::vector<nlohmann::json> sent;
    bool locked = false;
    std::uint64_t sequence = 0;
    std::string instance = std::string(24, 'a');
    TempDir directory{"palvorin-batch-host"};
    std::map<std::string, driver::ScopeFiles> files;
    std::vector<std::uint64_t> discarded;
    std::vector<std::uint64_t> connections{1};
    std::vector<std::pair<std::uint64_t, std::string>> binaries;
    int jobs = 0;
};

}  // namespace palvorin::test
