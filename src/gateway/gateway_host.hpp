#pragma once

#include "gateway/background_work.hpp"
#include "gateway/scope_files.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// What the gateway's toolpath and batch parts need of the gateway itself.
// Everything is called on the service thread.
class GatewayHost {
public:
    virtual ~GatewayHost() = default;

    // Deliveries to one connection; a failed delivery drops that connection.
    virtual void send(std::uint64_t connection, const nlohmann::json& envelope) noexcept = 0;
    virtual void send_raw(std::uint64_t connection, std::string_view text) noexcept = 0;
    virtual void send_binary(std::uint64_t connection, std::string_view bytes) noexcept = 0;
    // A binary message that is shared, not copied, on its way out.
    virtual void send_binary(std::uint64_t connection, std::shared_ptr<const std::string> bytes) noexcept = 0;
    // Whether binary messages can reach browsers at all.
    virtual bool binary_delivery() const = 0;
    // Authenticated connections of a login that are not being dropped, in id order.
    virtual std::vector<std::uint64_t> scope_connections(const std::string& scope) const = 0;

    // Something runs on the machine (a job, an operation, an unlock, a
    // transfer or checkpoint work): task files must stay as they are.
    virtual bool task_files_locked() const = 0;
    // The gateway's sequence counter, incremented before use.
    virtual std::uint64_t next_sequence() = 0;
    virtual const std::string& gateway_instance_id() const = 0;
    virtual const std::filesystem::path& task_directory() const = 0;

    // The task files of every login.
    virtual std::map<std::string, ScopeFiles>& scope_files() = 0;
    // Refuses a login that holds nothing yet when 64 logins hold state.
    virtual void require_scope_capacity(const std::string& scope) = 0;
    // Forgets a login's task files and batch state.
    virtual void clear_files(const std::string& scope) = 0;
    // Forgets the pending checkpoint resume of one connection.
    virtual void discard_resume(std::uint64_t connection) = 0;

    // Runs `job` on the gateway's worker, off the service loop, and what it
    // returns on the loop afterwards. With a connection (not 0) the outcome
    // is that connection's: it is dropped when the connection has gone, and
    // the connection's later requests (machine controls aside) wait for it.
    virtual void run_off_loop(std::uint64_t connection, BackgroundWork::Job job) = 0;
    // While what a job returned is applied: the time of that loop pass.
    virtual std::chrono::steady_clock::time_point outcome_time() const = 0;
};

}  // namespace palvorin::driver
