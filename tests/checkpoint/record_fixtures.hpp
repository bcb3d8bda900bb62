#pragma once

#include "checkpoint/checkpoint_record.hpp"
#include "base/fingerprint.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palvorin::test {

// A valid record with values that only read back exactly at full precision.
inline driver::Checkpoint sample_checkpoint() {
    driver::Checkpoint c;
    c.job = driver::fingerprint_job("G0 X0\nG1 X1 F100\nG1 Y1\n");
    c.device = "router-7 #A";
    c.next = 2;
    c.total = 3;
    c.work = {0.1, -1e-9, -1.25};
    c.machine = {-200.1, -150.0000001, -41.25};
    for (int i = 0; i < 3; ++i) c.offset[i] = c.machine[i] - c.work[i];
    c.aux = {12.5, 1e-7};
    c.frame = "G55";
    c.motion = "G1";
    c.feed = 1200;
    c.speed = 12000.5;
    c.tool = 3;
    c.spindle = true;
    c.clockwise = false;
    c.coolant = true;
    c.mist = false;
    c.confirm_tool = false;
    c.stable = true;
    return c;
}

// Appends a correct checksum line to the record body `body` (lines 1 to 20).
inline std::string seal(const std::string& body) {
    return body + "SHA256 " + driver::fingerprint_job(body) + "\n";
}

}  // namespace palvorin::test
