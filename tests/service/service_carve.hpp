#pragma once

// Steps of the real service's carve tests: the owner logged in on browser 0,
// the board connected and a program uploaded, ready to carve.

#include "support/service_machine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace palvorin::test {

// Logs the owner in on browser 0, connects the board and uploads `program`
// (the upload's bytes, its leading frame type included).
inline void connect_and_upload(ServiceMachine& m, const std::string& program) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(m.login(0, "owner")) << m.browsers().output();
    const auto ready = m.request(0, nlohmann::json{{"action", "connect"}, {"port", m.board().device_path()}});
    ASSERT_TRUE(ready && (*ready)["code"] == "21000005") << m.browsers().output();
    const std::size_t mark = m.browsers().count(0);
    m.browsers().send_binary(0, program);
    ASSERT_TRUE(m.browsers().wait_for(0, "GCODE_FILE_SAVED", "23000001", 30s, mark)) << m.browsers().output();
    ASSERT_TRUE(m.wait_control(0, "load"));
}

}  // namespace palvorin::test
