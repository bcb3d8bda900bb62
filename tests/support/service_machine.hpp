#pragma once

// The whole service driving the simulated board: the real palvorin-driver
// (own log folder, port, home and tasks folders; logins validated by a local
// HTTPS stub of a trusted throwaway authority), the simulated GRBL board at
// 115200 baud under an accepted device name, and Python browsers without an
// Origin header.

#include "support/browser_pool.hpp"
#include "support/driver_service.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_validator.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace palvorin::test {

class ServiceMachine {
public:
    // A board at 115200 baud whose timed actions run at `time_scale`.
    static SimulatedGrblOptions board_options(double time_scale);

    // Starts the validator, the board and the driver (its diagnostics
    // recorder on when `recorder` is set; `environment` added to or
    // replacing its variables) and connects `browsers` browsers. Check
    // ready() before use.
    ServiceMachine(const std::string& name, int browsers, SimulatedGrblOptions options, bool recorder = false,
                   const std::map<std::string, std::string>& environment = {});

    // Everything started; false after a test failure saying what did not.
    bool ready() const { return ready_; }

    // Logs browser `client` in with a token of its own and registers `user_id`.
    bool login(int client, const std::string& user_id);
    // Sends `request` and returns the first reply of the action's type after it.
    std::optional<nlohmann::json> request(int client, const nlohmann::json& request,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Asks "machineControlResult" until the control flag `flag` is true.
    bool wait_control(int client, const std::string& flag,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

    const TempDir& dir() const { return dir_; }
    SimulatedGrbl& board() { return *board_; }
    DriverService& service() { return *service_; }
    BrowserPool& browsers() { return *browsers_; }
    // The tasks folder the driver writes its task files into.
    std::filesystem::path tasks_folder() const;

private:
    TempDir dir_;
    std::unique_ptr<TrustedValidator> validator_;
    std::unique_ptr<SimulatedGrbl> board_;
    std::unique_ptr<DriverService> service_;
    std::unique_ptr<BrowserPool> browsers_;
    bool ready_ = false;
};

}  // namespace palvorin::test
