/*
 * Builds a complete test rig in one constructor and offers helpers to talk to the driver through
 * its browsers. Each stage feeds the next: the validator's URL goes into the driver's environment,
 * and the driver's URL goes to the browser pool. Requests leave through a browser, and their
 * replies are picked out of that browser's incoming messages.
 */
#include "support/service_machine.hpp"

#include "gateway/action_table.hpp"
#include "gateway/tasks_directory.hpp"
#include "support/poll_until.hpp"

#include <gtest/gtest.h>

namespace palvorin::test {

using nlohmann::json;

SimulatedGrblOptions ServiceMachine::board_options(double time_scale) {
    SimulatedGrblOptions options;
    options.create_device_link = true;
    options.time_scale = time_scale;
    options.link_bytes_per_second = kLinkBytesPerSecond115200;
    return options;
}

ServiceMachine::ServiceMachine(const std::string& name, int browsers, SimulatedGrblOptions options, bool recorder,
                               const std::map<std::string, std::string>& environment)
    : dir_(name) {
    validator_ = TrustedValidator::start(dir_.path(), StubRoute("/validate", 200, kAcceptingValidation));
    // Returning here leaves board_, service_ and browsers_ null and ready_ false.
    if (!validator_) return;
    board_ = std::make_unique<SimulatedGrbl>(std::move(options));
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "tmp");
    std::map<std::string, std::string> variables{
        {"DRIVER_AUTH_URL", validator_->url()},
        {"DRIVER_SERIAL_DIAGNOSTICS", recorder ? "true" : "false"},
        {"HOME", (dir_ / "home").string()},
        {"TMPDIR", (dir_ / "tmp").string()},
        {"XDG_CACHE_HOME", ""},
    };
    // Assigned last, so a caller's value wins over a default of the same name, HOME for instance.
    for (const auto& [variable, value] : environment) variables[variable] = value;
    service_ = std::make_unique<DriverService>(dir_.path(), variables);
    if (!service_->wait_listening()) {
        ADD_FAILURE() << "the driver did not start: " << service_->output();
        return;
    }
    browsers_ = std::make_unique<BrowserPool>(dir_ / "browsers", service_->url(), browsers);
    if (!browsers_->wait_connected()) {
        ADD_FAILURE() << "the browsers did not connect: " << browsers_->output();
        return;
    }
    ready_ = true;
}

// Must stay in step with the TMPDIR the constructor gives the driver.
std::filesystem::path ServiceMachine::tasks_folder() const { return dir_ / "tmp" / driver::kTasksDirectoryName; }

// The client number keeps tokens distinct when one user logs in twice: user "u1" on clients 0 and
// 1 gets "token-u1-0" and "token-u1-1".
bool ServiceMachine::login(int client, const std::string& user_id) {
    return browsers_->login(client, "token-" + user_id + "-" + std::to_string(client), user_id);
}

std::optional<json> ServiceMachine::request(int client, const json& request, std::chrono::milliseconds timeout) {
    const std::string action = request.value("action", "");
    const std::string type = driver::spec(action).type;
    // Taken before sending, so that an earlier reply of the same type is not mistaken for this one
    // and a fast reply is not missed.
    const std::size_t before = browsers_->count(client);
    browsers_->send(client, request);
    return browsers_->wait_for(
        client,
        [&](const json& m) {
            // Replies, not the events or progress of the same type; a
            // connect is answered with the ready status.
            if (action == "connect" && m["type"] == "DEVICE_STATUS_CHANGE" && m["status"] == "success") return true;
            return m.value("type", "") == type && (m["status"] == "success" || m["status"] == "error");
        },
        timeout, before);
}

bool ServiceMachine::wait_control(int client, const std::string& flag, std::chrono::milliseconds timeout) {
    return poll_until(
        [&] {
            // Each look sends a new request, which waits under request()'s own default timeout,
            // not `timeout`. No reply, or a flag absent from the controls, counts as false.
            const auto reply = request(client, json{{"action", "machineControlResult"}});
            return reply && (*reply)["data"]["controls"].value(flag, false);
        },
        timeout);
}

}  // namespace palvorin::test
