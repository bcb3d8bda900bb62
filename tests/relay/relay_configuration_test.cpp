#include "relay/relay_configuration.hpp"

#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace palvorin::driver;
using namespace palvorin::test;
namespace fs = std::filesystem;

namespace {

struct Logged {
    std::vector<std::string> lines;
    RelayLogLine writer() {
        return [this](std::string line) { lines.push_back(std::move(line)); };
    }
};

}  // namespace

TEST(RelayConfiguration, SettingsFileChoice) {
    TempDir dir("palvorin-relay-choice");
    ScopedEnv unset("DRIVER_RELAY_CONFIG", std::nullopt);
    EXPECT_EQ(relay_settings_file(dir.path()), fs::path()) << "no file beside the executable";
    write_file(dir / "driver-relay.local.properties", "driver.mqtt.device.id=beside\n");
    EXPECT_EQ(relay_settings_file(dir.path()), dir / "driver-relay.local.properties");
    ScopedEnv empty("DRIVER_RELAY_CONFIG", std::string());
    EXPECT_EQ(relay_settings_file(dir.path()), dir / "driver-relay.local.properties") << "empty counts as unset";
    ScopedEnv named("DRIVER_RELAY_CONFIG", (dir / "other.properties").string());
    EXPECT_EQ(relay_settings_file(dir.path()), dir / "other.properties");
}

TEST(RelayConfiguration, LoadsTheFileBesideTheExecutable) {
    TempDir dir("palvorin-relay-beside");
    ScopedEnv unset("DRIVER_RELAY_CONFIG", std::nullopt);
    ScopedEnv device("DRIVER_MQTT_DEVICE_ID", std::nullopt);
    ScopedEnv enabled("DRIVER_MQTT_ENABLED", std::nullopt);
    write_file(dir / "driver-relay.local.properties", "driver.mqtt.device.id=beside\n");
    Logged log;
    std::ostringstream errors;
    const MqttSettings settings = load_relay_settings(dir.path(), log.writer(), errors);
    EXPECT_EQ(settings.deviceId, "beside");
    EXPECT_TRUE(settings.enabled);
    EXPECT_EQ(mqtt_control_banner(settings), "MQTT control: enabled");
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(errors.str(), "");
}

TEST(RelayConfiguration, UnreadableFileDisablesMqttAndTheServiceRunsOn) {
    TempDir dir("palvorin-relay-unreadable");
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"missing", [] {}},
        {"over 1 MiB", [&] { write_file(dir / "relay.properties", std::string(kMaxMqttPropertiesBytes + 1, 'x')); }},
        {"a folder", [&] { fs::create_directory(dir / "relay.properties"); }},
    };
    for (const auto& [name, prepare] : cases) {
        fs::remove_all(dir / "relay.properties");
        prepare();
        ScopedEnv named("DRIVER_RELAY_CONFIG", (dir / "relay.properties").string());
        ScopedEnv enabled("DRIVER_MQTT_ENABLED", std::string("true"));
        Logged log;
        std::ostringstream errors;
        const MqttSettings settings = load_relay_settings(dir.path(), log.writer(), errors);
        EXPECT_FALSE(settings.enabled) << name;
        EXPECT_EQ(mqtt_control_banner(settings), "MQTT control: disabled") << name;
        EXPECT_EQ(log.lines, std::vector<std::string>{"mqtt_config_failed control_disabled"}) << name;
        EXPECT_EQ(errors.str(), "MQTT configuration could not be loaded; MQTT control is disabled.\n") << name;
    }
}

TEST(RelayConfiguration, RefusedUploadUrlFailsEveryUploadWhileMqttStaysAsConfigured) {
    TempDir dir("palvorin-relay-upload");
    ScopedEnv unset("DRIVER_RELAY_CONFIG", std::nullopt);
    ScopedEnv enabled("DRIVER_MQTT_ENABLED", std::nullopt);
    ScopedEnv url("DRIVER_GCODE_UPLOAD_URL", std::string("http://192.168.1.20/upload?token=leak"));
    Logged log;
    std::ostringstream errors;
    const MqttSettings settings = load_relay_settings(dir.path(), log.writer(), errors);
    auto publisher = make_artifact_publisher(log.writer());
    ASSERT_NE(publisher, nullptr);
    EXPECT_TRUE(settings.enabled);
    EXPECT_EQ(log.lines, std::vector<std::string>{"mqtt_upload_config_failed upload_disabled"});
    write_file(dir / "a.nc", "G0\n");
    for (std::uint64_t id = 1; id <= 2; ++id) {
        GcodeArtifactRequest request;
        request.id = id;
        request.token = "tok";
        request.deviceId = "cnc-01";
        request.files = {{dir / "a.nc", "", {}}};
        ASSERT_TRUE(publisher->submit(std::move(request)));
        std::vector<GcodeArtifactEvent> events;
        ASSERT_TRUE(poll_until([&] {
            for (auto& event : publisher->poll()) events.push_back(std::move(event));
            return !events.empty();
        }));
        EXPECT_EQ(events[0].error, "OSS upload adapter failed");
    }
}

TEST(RelayConfiguration, ValidUploadUrlNeedsNoFallback) {
    ScopedEnv url("DRIVER_GCODE_UPLOAD_URL", std::string("http://127.0.0.1:9/upload"));
    Logged log;
    EXPECT_NE(make_artifact_publisher(log.writer()), nullptr);
    EXPECT_TRUE(log.lines.empty());
}
