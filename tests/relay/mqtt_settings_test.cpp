/*
 * Checks how relay settings are put together, from the text of a properties file up to the
 * finished MqttSettings. Parsing is tested on its own with lists of lines; the loading tests then
 * combine environment variables, a file and built-in defaults, where a set variable wins over the
 * file and the file over the default. Because the environment belongs to the whole process,
 * loading tests first clear the known variables through a guard object and then set their own. The
 * last test checks which device ids a settings object accepts.
 */
#include "relay/mqtt_build_defaults.hpp"
#include "relay/mqtt_settings.hpp"
#include "relay/properties_text.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <vector>

using namespace palvorin::driver;
using palvorin::test::ScopedEnv;
using palvorin::test::TempDir;
using palvorin::test::thrown_message;
using palvorin::test::write_file;

namespace {

// Every DRIVER_MQTT_* variable of the settings, so that a test starts from
// a known environment.
const std::vector<std::string> kVariables{
    "DRIVER_MQTT_ENABLED",        "DRIVER_MQTT_BROKER",         "DRIVER_MQTT_USERNAME",
    "DRIVER_MQTT_PASSWORD",       "DRIVER_MQTT_CLIENT_ID",      "DRIVER_MQTT_DEVICE_ID",
    "DRIVER_MQTT_TOPIC",          "DRIVER_MQTT_INSECURE_TLS",   "DRIVER_MQTT_COMMAND_TIMEOUT_MS",
    "DRIVER_MQTT_STATUS_TIMEOUT_MS", "DRIVER_MQTT_ALLOWED_DEVICES", "DRIVER_MQTT_SUBSCRIBE_TELEMETRY",
    "DRIVER_MQTT_SUBSCRIBE_LOG",  "DRIVER_MQTT_MANUAL_COMMAND_ENABLED", "DRIVER_RELAY_CONFIG"};

// Must be declared before a test sets variables of its own, or it would clear them again.
// DRIVER_RELAY_CONFIG is on the list too, so a properties file configured on the host cannot leak
// into a test.
class CleanEnvironment {
public:
    CleanEnvironment() {
        // nullopt removes the variable, which differs from setting it to an empty string: an empty
        // variable still hides the file's value. The guards are held by pointer so that growth of
        // the vector does not move them.
        for (const auto& name : kVariables) cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }

private:
    std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

PropertyMap parse(const std::vector<std::string>& lines) { return parse_properties(lines); }

}  // namespace

TEST(MqttProperties, LogicalLinesEscapesAndComments) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        PropertyMap expected;
    };
    const std::vector<Case> cases{
        {"continued line drops the next line's leading blanks", {"greeting=hello \\", "    world"},
         {{"greeting", "hello world"}}},
        {"even backslashes end the line; key keeps one backslash", {"a\\\\"}, {{"a\\", ""}}},
        {"continuation waiting at the end is discarded", {"y=2", "x=1\\"}, {{"y", "2"}}},
        {"comments and blank lines", {"# c=1", "! d=2", "   ", "e = 3"}, {{"e", "3"}}},
        {"separators colon, blank and equals", {"k1:v1", "k2 v2", "k3 = : v3", "k4"},
         {{"k1", "v1"}, {"k2", "v2"}, {"k3", ": v3"}, {"k4", ""}}},
        {"escaped separator stays in the key", {"a\\=b=c", "sp\\ ace=1"}, {{"a=b", "c"}, {"sp ace", "1"}}},
        {"escapes in values", {"v=\\t\\n\\r\\f\\u0041\\\\x"}, {{"v", "\t\n\r\fu0041\\x"}}},
        {"last value wins, keys are case-sensitive", {"K=1", "k=2", "K=3"}, {{"K", "3"}, {"k", "2"}}},
        {"bytes kept as they are", {"name=\xe4\xb8\xad"}, {{"name", "\xe4\xb8\xad"}}},
    };
    // Whole maps are compared, so an unexpected extra key fails as well as a wrong value.
    for (const Case& c : cases) EXPECT_EQ(parse(c.lines), c.expected) << c.name;
}

TEST(MqttSettingsLoad, DefaultsWithoutFileOrEnvironment) {
    CleanEnvironment clean;
    // With an empty path and DRIVER_RELAY_CONFIG cleared there is no file to read, so every value
    // below comes from the defaults.
    const MqttSettings settings = MqttSettings::load({});
    EXPECT_TRUE(settings.enabled);
    EXPECT_EQ(settings.brokerUrl, built_in_mqtt_broker_url());
    EXPECT_EQ(settings.username, "pc-demo");
    EXPECT_EQ(settings.password, built_in_mqtt_password());
    // The client id is "driver-" followed by a version 4 UUID in lower case: the third group
    // starts with 4 and the fourth with 8, 9, a or b. regex_match requires the whole string to
    // fit.
    EXPECT_TRUE(std::regex_match(settings.clientId,
                                 std::regex("driver-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << settings.clientId;
    EXPECT_EQ(settings.deviceId, "cnc-demo-01");
    EXPECT_EQ(settings.topic, "cnc/broadcast/msg");
    EXPECT_FALSE(settings.insecureTls);
    EXPECT_EQ(settings.commandTimeoutMs, 10000);
    EXPECT_EQ(settings.statusTimeoutMs, 5000);
    EXPECT_TRUE(settings.allowedDevices.empty());
    EXPECT_TRUE(settings.subscribeTelemetry);
    EXPECT_TRUE(settings.subscribeLog);
    EXPECT_FALSE(settings.manualCommandEnabled);
    // A fresh id at every load.
    EXPECT_NE(MqttSettings::load({}).clientId, settings.clientId);
}

TEST(MqttSettingsLoad, BuildHasNoBrokerSecretUnlessConfigured) {
    // The source carries no host and no password: without build settings the
    // built-in broker is absent and the password empty.
    if (built_in_mqtt_broker_host().empty()) {
        EXPECT_EQ(built_in_mqtt_broker_url(), "");
    } else {
        EXPECT_EQ(built_in_mqtt_broker_url(), "ws://" + built_in_mqtt_broker_host() + ":8083/mqtt");
    }
    EXPECT_EQ(built_in_mqtt_username(), "pc-demo");
}

TEST(MqttSettingsLoad, EnvironmentFileAndDefaultPrecedence) {
    CleanEnvironment clean;
    TempDir dir{"palvorin-mqtt-settings-precedence"};
    const auto file = dir / "relay.properties";
    // Keys may be spelled like the variable or in dotted form; the topic is given in both, and the
    // dotted one is used. "2500ms" is not a whole number, so the default of 10000 stays, while "
    // -1 " is trimmed and accepted although negative.
    write_file(file,
               "driver.mqtt.broker=tcp://file-broker:1883\r\n"
               "DRIVER_MQTT_DEVICE_ID=abc\n"
               "DRIVER_MQTT_TOPIC=exact/topic\n"
               "driver.mqtt.topic=dotted/topic\n"
               "driver.mqtt.username=file-user\n"
               "driver.mqtt.command.timeout.ms=2500ms\n"
               "driver.mqtt.status.timeout.ms= -1 \n");
    // Set but empty, which is not the same as absent: the broker in the file is ignored and the
    // built-in URL applies.
    ScopedEnv broker("DRIVER_MQTT_BROKER", "");
    ScopedEnv user("DRIVER_MQTT_USERNAME", "  env-user ");
    const MqttSettings settings = MqttSettings::load(file);
    EXPECT_EQ(settings.brokerUrl, built_in_mqtt_broker_url()) << "an empty variable hides the file";
    EXPECT_EQ(settings.deviceId, "abc");
    EXPECT_EQ(settings.topic, "dotted/topic");
    EXPECT_EQ(settings.username, "env-user");
    EXPECT_EQ(settings.commandTimeoutMs, 10000);
    EXPECT_EQ(settings.statusTimeoutMs, -1);

    // DRIVER_RELAY_CONFIG names the file when none is given.
    ScopedEnv named("DRIVER_RELAY_CONFIG", file.string());
    // The default device id is different, so "abc" shows that the file named by the variable was
    // read.
    EXPECT_EQ(MqttSettings::load({}).deviceId, "abc");
}

TEST(MqttSettingsLoad, SwitchesAndLists) {
    struct Case {
        const char* variable;
        const char* value;
        bool (*check)(const MqttSettings&);
    };
    // Switches that default to on are turned off by "false" in any case but without trimming, so "
    // false" leaves them on. Switches that default to off are trimmed first and need "true"; "yes"
    // is not enough. Numbers are trimmed, decimal and may have one sign; "0x10", "+-42" and an
    // overflowing value fall back to 10000. Lists drop blank entries but keep order and repeats: "
    // a, ,b,a" gives a, b, a.
    const std::vector<Case> cases{
        {"DRIVER_MQTT_ENABLED", " false", [](const MqttSettings& s) { return s.enabled; }},
        {"DRIVER_MQTT_ENABLED", "FALSE", [](const MqttSettings& s) { return !s.enabled; }},
        {"DRIVER_MQTT_INSECURE_TLS", " TRUE ", [](const MqttSettings& s) { return s.insecureTls; }},
        {"DRIVER_MQTT_INSECURE_TLS", "yes", [](const MqttSettings& s) { return !s.insecureTls; }},
        {"DRIVER_MQTT_INSECURE_TLS", "", [](const MqttSettings& s) { return !s.insecureTls; }},
        {"DRIVER_MQTT_SUBSCRIBE_TELEMETRY", "False", [](const MqttSettings& s) { return !s.subscribeTelemetry; }},
        {"DRIVER_MQTT_SUBSCRIBE_LOG", "false ", [](const MqttSettings& s) { return s.subscribeLog; }},
        {"DRIVER_MQTT_MANUAL_COMMAND_ENABLED", "True", [](const MqttSettings& s) { return s.manualCommandEnabled; }},
        {"DRIVER_MQTT_COMMAND_TIMEOUT_MS", " 2500 ", [](const MqttSettings& s) { return s.commandTimeoutMs == 2500; }},
        {"DRIVER_MQTT_COMMAND_TIMEOUT_MS", "0x10", [](const MqttSettings& s) { return s.commandTimeoutMs == 10000; }},
        {"DRIVER_MQTT_COMMAND_TIMEOUT_MS", "+42", [](const MqttSettings& s) { return s.commandTimeoutMs == 42; }},
        {"DRIVER_MQTT_COMMAND_TIMEOUT_MS", "+-42", [](const MqttSettings& s) { return s.commandTimeoutMs == 10000; }},
        {"DRIVER_MQTT_COMMAND_TIMEOUT_MS", "99999999999999999999",
         [](const MqttSettings& s) { return s.commandTimeoutMs == 10000; }},
        {"DRIVER_MQTT_ALLOWED_DEVICES", " a, ,b,a",
         [](const MqttSettings& s) { return s.allowedDevices == std::vector<std::string>{"a", "b", "a"}; }},
    };
    for (const Case& c : cases) {
        // Built anew for each case and before the variable is set, so a value from the previous
        // case cannot influence the next one.
        CleanEnvironment clean;
        ScopedEnv set(c.variable, std::string(c.value));
        EXPECT_TRUE(c.check(MqttSettings::load({}))) << c.variable << "=\"" << c.value << "\"";
    }
}

TEST(MqttSettingsLoad, UnreadableOrOversizedFileFails) {
    CleanEnvironment clean;
    TempDir dir{"palvorin-mqtt-settings-limits"};
    // A file that is named explicitly must exist; loading does not fall back to the defaults. The
    // message is compared in full and does not include the path.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { MqttSettings::load(dir / "missing.properties"); }),
              "Cannot open MQTT properties file");
    // Exactly 1 MiB of line content (line feeds not counted) is accepted;
    // one byte more is refused, also as one endless line.
    const std::string line(1023, 'x');
    std::string exact;
    // Each line has "k" plus 1023 characters, 1024 bytes in all, and 1024 such lines give 1048576
    // bytes. The 1024 line feeds come on top, so the file itself is larger than the limit.
    for (int i = 0; i < 1024; ++i) exact += "k" + line + "\n";
    write_file(dir / "exact.properties", exact);
    EXPECT_NO_THROW(MqttSettings::load(dir / "exact.properties"));
    // The extra "y" is a last line without a line feed and brings the content to 1048577 bytes.
    write_file(dir / "over.properties", exact + "y");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { MqttSettings::load(dir / "over.properties"); }),
              "MQTT properties file exceeds limit");
    // With no line feed in the file, the limit has to be enforced inside a line and not just when
    // a line is complete.
    write_file(dir / "endless.properties", std::string(kMaxMqttPropertiesBytes + 1, 'z'));
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { MqttSettings::load(dir / "endless.properties"); }),
              "MQTT properties file exceeds limit");
}

TEST(MqttSettingsDevices, DeviceAllowed) {
    // An empty list admits every well-formed id. Blanks around the id are ignored, but an inner
    // blank, an empty id or a slash is refused; a slash would add a level to an MQTT topic.
    MqttSettings open;
    EXPECT_TRUE(open.device_allowed(" cnc-01 "));
    EXPECT_TRUE(open.device_allowed("A_b-9"));
    EXPECT_FALSE(open.device_allowed("cnc 01"));
    EXPECT_FALSE(open.device_allowed(""));
    EXPECT_FALSE(open.device_allowed("cnc/01"));
    MqttSettings listed;
    // Once the list has entries, an id must match one of them exactly, including upper and lower
    // case.
    listed.allowedDevices = {"cnc-01"};
    EXPECT_TRUE(listed.device_allowed("cnc-01"));
    EXPECT_FALSE(listed.device_allowed("CNC-01"));
    EXPECT_FALSE(listed.device_allowed("cnc-02"));
}
