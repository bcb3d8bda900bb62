#include "checkpoint/service_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Commands = std::vector<std::string>;
namespace driver = palvorin::driver;

class CheckpointEngine : public palvorin::test::ServiceFixture {
protected:
    CheckpointEngine() {
        running_job(5, 2, {20, 10, -1});
        make_service();
    }
    void save(json settings = json::object()) { service->save(job, json::object(), settings, now); }
};

TEST_F(CheckpointEngine, NothingHappensWithoutAnOperation) {
    for (int i = 0; i < 5; ++i) tick(std::chrono::milliseconds(200));
    EXPECT_EQ(fake.polls, 0);
    EXPECT_EQ(fake.snapshots, 0);
    EXPECT_TRUE(fake.begins.empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(CheckpointEngine, ErrorReplyOrTimeOutOfARequiredCommandFailsTheOperation) {
    fake.replies["$#"] = {"error:8"};
    save();
    ASSERT_EQ(run(), "error");
    EXPECT_EQ(last_event().at("message"), std::string(driver::kCommandFailed) + "$#");

    // Never answered: the time-out is reached when exactly 10 s have passed.
    events.clear();
    fake = palvorin::test::FakeCheckpointIo{};
    running_job(5, 2, {20, 10, -1});
    fake.replies["$#"] = {};
    save();
    while (fake.sent.empty() || fake.sent.back() != "$#") tick();
    tick(std::chrono::milliseconds(9'990));
    tick(std::chrono::milliseconds(9));
    EXPECT_EQ(fake.attempts.back(), "$#");  // still waiting at 9.999 s
    tick(std::chrono::milliseconds(1));     // 10 s: timed out, the failure path is queued
    tick(std::chrono::milliseconds(0));
    EXPECT_EQ(fake.attempts.back(), "M5");
    ASSERT_EQ(run(std::chrono::seconds(120)), "error");
    // The unanswered command still holds the controller: the stop commands
    // wait for it within their time-outs and are then reported as not sent.
    const std::string message = last_event().at("message");
    EXPECT_EQ(message.rfind(std::string(driver::kCommandTimeout) + "$#" + driver::kShutdownNotSent, 0), 0u) << message;
}

// A failure while the failure path runs is added to the message, and the
// steps up to the next output stop or final report are skipped.
TEST_F(CheckpointEngine, SecondFailureSkipsToTheFinalReport) {
    fake.machine.set_work({20.5, 10, -1});
    fake.replies["G0 Z3.800"] = {"error:9"};
    save();
    ASSERT_EQ(run(), "error");
    EXPECT_EQ(last_event().at("message"), std::string(driver::kFeedbackExceeds) + "; " + driver::kCommandFailed +
                                              "G0 Z3.800");
    EXPECT_EQ(fake.sent, (Commands{"$G", "M5", "M9", "$#", "M5", "M9", "G21", "G90", "G0 Z3.800"}));
    EXPECT_EQ(fake.ends, 1);
}

TEST_F(CheckpointEngine, ExceptionAfterTheChannelOpenedClosesIt) {
    emit_hook = [](const std::string& type, const json&) {
        if (type == "progress") throw std::runtime_error("browser gone");
    };
    EXPECT_THROW(save(), std::runtime_error);
    EXPECT_EQ(fake.begins, std::vector<bool>{true});
    EXPECT_EQ(fake.ends, 1);
    EXPECT_FALSE(service->active());

    // A terminal event whose delivery fails still ends the operation.
    emit_hook = [](const std::string& type, const json&) {
        if (type == "checkpoint_saved") throw std::runtime_error("browser gone");
    };
    save();
    EXPECT_EQ(run(), "checkpoint_saved");
    EXPECT_FALSE(service->active());
    EXPECT_EQ(fake.ends, 2);
    const std::size_t seen = events.size();
    tick();
    EXPECT_EQ(events.size(), seen);
}

TEST_F(CheckpointEngine, DestroyingTheServiceClosesAnOpenChannel) {
    save();
    tick();
    service.reset();
    EXPECT_EQ(fake.ends, 1);
    EXPECT_FALSE(fake.open);
}

TEST_F(CheckpointEngine, ControllerCallbackFailingDuringShutdownEndsTheOperation) {
    bool broken = false;
    driver::CheckpointIo io = fake.io();
    auto channel = io.channel;
    io.channel = [&broken, channel] {
        if (broken) throw std::runtime_error("port gone");
        return channel();
    };
    service = std::make_unique<driver::CheckpointService>(
        io, checkpoint_path, [this](const std::string& type, const json& body) { events.emplace_back(type, body); },
        options());
    fake.replies["$G"] = {"error:3"};
    save();
    while (fake.sent.empty()) tick();
    tick();  // the error reply: the failure path begins
    broken = true;
    ASSERT_EQ(run(), "error");
    EXPECT_EQ(last_event().at("message"), std::string(driver::kCommandFailed) + "$G; port gone");
    EXPECT_FALSE(service->active());
    EXPECT_EQ(fake.ends, 1);
}

}  // namespace
