#pragma once

// The gateway in front of the simulated board (optionally with its touch
// screen), run the way the service loop runs it. The gateway's time is the
// steady clock moved ahead by `shift`, so tests can step over its holds.

#include "board_gateway.hpp"

#include "controller/cnc_controller.hpp"
#include "screen/screen_download.hpp"
#include "screen/screen_transfer.hpp"
#include "session/serial_port_path.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"

#include <serial.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace palvorin::test {

// The download's clock for tests: real time while the screen answers, and
// `kSpeed` times faster than real time once it has said nothing for
// `kLiveGrace`. A silent screen costs about a tenth of its real wait, while
// a screen that answers, however late a loaded machine lets it, keeps the
// real windows (the shortest are a few hundred milliseconds).
class QuickSilenceClock {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kSpeed = 10;
    static constexpr std::chrono::milliseconds kLiveGrace{250};

    // The screen said something now.
    void heard() { heard_at_ = Clock::now(); }

    Clock::time_point now() {
        const Clock::time_point real = Clock::now();
        const Clock::time_point silent_from = std::max(read_at_, heard_at_ + kLiveGrace);
        if (real > silent_from) gained_ += (real - silent_from) * (kSpeed - 1);
        read_at_ = real;
        return real + gained_;
    }

private:
    Clock::time_point heard_at_ = Clock::now();
    Clock::time_point read_at_ = heard_at_;
    Clock::duration gained_{};
};

// The touch-screen transfer on the quick silence clock (the line itself
// stays real).
inline std::string quick_screen_transfer(const std::string& port, const std::filesystem::path& path,
                                         std::shared_ptr<const std::string> content, bool compress,
                                         std::function<void(int)> progress, std::stop_token stop) {
    const std::string bytes = content ? *content : read_file(path);
    serial::Serial serial(driver::normalize_serial_port(port), driver::kScreenCommandBaud,
                          serial::Timeout::simpleTimeout(driver::kScreenSerialTimeoutMs));
    const auto silence = std::make_shared<QuickSilenceClock>();
    driver::ScreenDownloadPort bound = driver::bind_screen_download_port(serial);
    bound.read = [read = std::move(bound.read), silence](int wait) {
        std::string got = read(wait);
        if (!got.empty()) silence->heard();
        return got;
    };
    driver::ScreenDownloadClock clock;
    clock.now = [silence] { return silence->now(); };
    return driver::download_screen_file(bound, path.filename().string(), bytes, compress, progress, clock,
                                        std::move(stop));
}

// The board gateway with the touch screen's quick transfer, recorded binary
// messages and a clock that tests can move ahead.
struct MachineGateway : BoardGateway {
    static SimulatedGrblOptions options_with(std::optional<ScreenPeerOptions> screen, double time_scale) {
        SimulatedGrblOptions options = board_options();
        options.time_scale = time_scale;
        options.touch_screen = std::move(screen);
        return options;
    }

    explicit MachineGateway(std::optional<ScreenPeerOptions> screen = std::nullopt, double time_scale = 0.01)
        : BoardGateway(options_with(std::move(screen), time_scale)) {
        f.transfer_screen = quick_screen_transfer;
        f.build();
        clock();
    }

    void clock() { f.now = std::chrono::steady_clock::now() + shift; }

    // One pass of the service loop on the shifted clock.
    void pass() {
        clock();
        f.machine.tick(f.now);
        f.tick();
    }

    bool until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return poll_until([&] {
            pass();
            return condition();
        }, timeout);
    }

    // The last message to `connection` of that type whose "data"."phase"
    // (or, with an empty phase, whose status) is `what`; null when none.
    nlohmann::json last(std::uint64_t connection, const std::string& type, const std::string& status = {}) const {
        nlohmann::json found;
        for (const nlohmann::json& reply : of_type(connection, type)) {
            if (status.empty() || reply.value("status", "") == status) found = reply;
        }
        return found;
    }

    void text(std::uint64_t connection, const nlohmann::json& request) {
        clock();
        f.text(connection, request.dump());
    }

    nlohmann::json reply(std::uint64_t connection, const nlohmann::json& request) {
        f.forget_traffic();
        text(connection, request);
        const auto sent = f.sent_to(connection);
        return sent.empty() ? nlohmann::json() : sent.back();
    }

    // Registers `user` on `connection` and connects the board as `model`.
    void connect(std::uint64_t connection, const std::string& user, const std::string& model = {}) {
        clock();
        f.register_user(connection, "tok-" + user + "-" + std::to_string(connection), user);
        connect_again(connection, model);
    }

    void connect_again(std::uint64_t connection, const std::string& model = {}) {
        f.forget_traffic();
        nlohmann::json request{{"action", "connect"}, {"port", board.device_path()}, {"baudRate", 115200}};
        if (!model.empty()) request["modelName"] = model;
        text(connection, request);
        ASSERT_TRUE(until([&] {
            for (const nlohmann::json& r : of_type(connection, "DEVICE_STATUS_CHANGE")) {
                if (r["code"] == "21000005") return true;
            }
            return false;
        })) << nlohmann::json(f.sent_to(connection)).dump();
        ASSERT_TRUE(until([&] { return f.machine.native()->GetGrblCapabilities().options_reported; })) << [&] {
            std::string lines;
            for (const std::string& line : board.received_lines()) lines += line + "\n";
            return lines;
        }();
    }

    // Uploads a task file of that kind (1 gcode, 7 roughing, 8 finishing); returns the reply.
    nlohmann::json upload(std::uint64_t connection, char kind, const std::string& text) {
        f.forget_traffic();
        clock();
        f.event(WebSocketEvent::Kind::binary, connection, std::string(1, kind) + text);
        const auto sent = f.sent_to(connection);
        return sent.empty() ? nlohmann::json() : sent.back();
    }

    // The machine is ready for a new operation.
    bool idle() {
        return until([&] {
            const auto& snapshot = f.machine.snapshot();
            return snapshot.session == 2 && snapshot.status && snapshot.status->state == "Idle" &&
                   !f.machine.active() && !f.machine.has_manual_operation() && f.machine.fresh_status(f.now);
        });
    }

    std::chrono::nanoseconds shift{0};
};

}  // namespace palvorin::test
