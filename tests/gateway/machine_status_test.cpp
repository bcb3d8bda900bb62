// The pure conversions behind the browser's status, progress and operation
// messages, and the command records matched against acknowledgements.
#include "gateway/command_records.hpp"
#include "gateway/machine_status.hpp"
#include "session/control_availability.hpp"
#include "session/machine_snapshot.hpp"
#include "session/vesk_operation_result.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace palvorin::driver;

namespace {

// Each case sits on an edge of the conversion. Negative time shows as zero, and a part of a second
// is dropped, not rounded: 3723999 ms is 3723 whole seconds, which is 1 h, 2 min and 3 s. Hours
// don't wrap into days, so 360000000 ms reads 100:00:00.
TEST(MachineStatus, DurationText) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {-5, "00:00:00"}, {0, "00:00:00"}, {999, "00:00:00"}, {3723999, "01:02:03"}, {360000000, "100:00:00"}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(duration_text(ms), text) << ms;
}

TEST(MachineStatus, UnlockPhasesAndUnknownValues) {
    // Phase 7 and the values outside the known range share one text but not one name, so name and
    // text are checked apart. 0, 8 and -1 stand for numbers the browser must still get an answer
    // for.
    const std::tuple<int, const char*, const char*> cases[] = {
        {1, "waiting_restart", "正在软复位，等待机床重启；旧任务已终止"},
        {4, "waiting_ack", "解锁指令已发送，等待机床回复"},
        {6, "complete", "机床已确认解锁指令；软复位为独立操作"},
        {7, "failed", "报警恢复已中断，请检查机床状态"},
        {0, "interrupted", "报警恢复已中断，请检查机床状态"},
        {8, "interrupted", "报警恢复已中断，请检查机床状态"},
        {-1, "interrupted", "报警恢复已中断，请检查机床状态"},
    };
    for (const auto& [phase, name, text] : cases) {
        EXPECT_STREQ(unlock_phase_name(phase), name) << phase;
        EXPECT_STREQ(unlock_phase_text(phase), text) << phase;
    }
}

TEST(MachineStatus, StateTextAndTriggerPin) {
    MachineSnapshot snapshot;
    // A snapshot starts without a status, and that absence alone reads as disconnected.
    EXPECT_EQ(machine_state_text(snapshot), "DISCONNECTED");
    snapshot.status.emplace();
    // The part after the colon is a substate: it is cut off and the rest put in capitals.
    snapshot.status->state = "Hold:0";
    EXPECT_EQ(machine_state_text(snapshot), "HOLD");
    // The pin letters run from "Pn:" to the next "|" or ">". With two such fields the first one
    // counts, and a report that breaks off right after "Pn:" gives an empty string, as does one
    // without the field.
    const std::pair<const char*, const char*> pins[] = {
        {"<Alarm|MPos:0,0,0|Pn:X>", "X"},
        {"<Idle|MPos:0,0,0|Pn:XY|FS:0,0>", "XY"},
        {"<Idle|Pn:P|Pn:X>", "P"},
        {"<Idle|MPos:0,0,0>", ""},
        {"<Idle|Pn:", ""},
    };
    for (const auto& [raw, pin] : pins) EXPECT_EQ(trigger_pin(raw), pin) << raw;
}

// How an ended stop is told in the service log: a machine found in Alarm
// did not keep its position, whatever its hold did.
TEST(MachineStatus, StopLogLineSaysHowTheStopEnded) {
    const auto ended = [](bool completed, bool timed_out, bool alarm) {
        StopStatus stop;
        stop.phase = StopPhase::Ended;
        stop.hold_completed = completed;
        stop.hold_timed_out = timed_out;
        stop.found_alarm = alarm;
        return machine_stop_log_line(stop);
    };
    // A completed hold and an interrupted stop carry no note; the other outcomes append one after
    // the outcome's name.
    EXPECT_EQ(ended(true, false, false), "machine_stop outcome=held");
    EXPECT_EQ(ended(false, true, false),
              std::string("machine_stop outcome=hold_timed_out note=") + kStopPositionMayBeLost);
    EXPECT_EQ(ended(false, false, true), std::string("machine_stop outcome=alarm note=") + kStopFoundAlarm);
    EXPECT_EQ(ended(false, false, false), "machine_stop outcome=interrupted");
    EXPECT_NE(std::string(kStopFoundAlarm).find("homed or unlocked"), std::string::npos);
    StopStatus homing;
    homing.phase = StopPhase::Ended;
    homing.homing_stopped = true;
    EXPECT_EQ(machine_stop_log_line(homing), std::string("machine_stop outcome=homing_stopped note=") + kStopHomingStopped);
    EXPECT_NE(std::string(kStopHomingStopped).find("must be homed again"), std::string::npos);
    StopStatus cut_off;
    cut_off.phase = StopPhase::Ended;
    cut_off.tool_change_cut_off = true;
    EXPECT_EQ(machine_stop_log_line(cut_off),
              std::string("machine_stop outcome=tool_change_cut_off note=") + kStopToolChangeCutOff);
    // A cut-off tool change must not tell the user that the position may be lost.
    EXPECT_EQ(std::string(kStopToolChangeCutOff).find("may be lost"), std::string::npos);
    // A board that restarted on its own lost its position, whatever the
    // last hold found; a reset the board never showed it took says so
    // before anything else.
    StopStatus restarted;
    restarted.phase = StopPhase::Ended;
    // The completed hold would give "held" on its own. It stays set here to show that the restart
    // outranks it.
    restarted.hold_completed = true;
    restarted.board_restarted = true;
    EXPECT_EQ(machine_stop_log_line(restarted), std::string("machine_stop outcome=restarted note=") + kStopBoardRestarted);
    // All three flags are now set, so the order in which the log line tests them decides the
    // outcome.
    restarted.reset_unconfirmed = true;
    EXPECT_EQ(machine_stop_log_line(restarted),
              std::string("machine_stop outcome=reset_unconfirmed note=") + kStopResetUnconfirmed);
}

TEST(MachineStatus, RealtimeBytesNeverEnterTheLineBuffer) {
    // The loop goes one step past a byte at both ends, since -1 and 256 must be refused too. A
    // test such as byte >= 0x80 without an upper bound would let 256 through.
    for (int byte = -1; byte <= 256; ++byte) {
        const bool expected = byte == 0x18 || byte == '?' || byte == '!' || byte == '~' || (byte >= 0x80 && byte <= 0xFF);
        EXPECT_EQ(realtime_command_byte(byte), expected) << byte;
    }
}

TEST(MachineStatus, ControlFlagsAndOperationResult) {
    ControlAvailability availability;
    availability.jog_cancel = true;
    availability.frame = true;
    const nlohmann::json flags = control_flags(availability);
    // Flags that are off are still sent, as false. The count covers the whole set, so a flag added
    // to or dropped from the message has to be changed here as well.
    EXPECT_EQ(flags.size(), 17u);
    EXPECT_EQ(flags["jogCancel"], true);
    EXPECT_EQ(flags["frame"], true);
    EXPECT_EQ(flags["jog"], false);

    VeskOperationResult result;
    result.state = 1;
    result.operation = "read";
    // Values travel as text, so "5000.000" keeps its zeros, and the settings keep their given
    // order: 110 stays ahead of 22.
    result.settings = {{110, "5000.000"}, {22, "1"}};
    result.completed = 2;
    result.total = 3;
    EXPECT_EQ(operation_result(result),
              nlohmann::json::parse(R"({"status":"running","operation":"read","content":"","message":"",
                  "completed":2,"total":3,"settings":[{"number":110,"value":"5000.000"},{"number":22,"value":"1"}]})"));
}

TEST(CommandRecords, InOrderMatchRetiresOlderRecordsAfterALostAnswer) {
    CommandRecords records;
    const CommandRecords::TimePoint now{};
    records.sent("G0 X1", 7, now, 0);
    records.sent("G0 X2", 8, now, 0);
    records.sent("G0 X3", 9, now, 0);
    // No match (wrong number): nothing retired.
    EXPECT_FALSE(records.answered("G0 X2", 9));
    EXPECT_EQ(records.size(), 3u);
    // The answer to 7 was lost: the match on 8 retires 7 too.
    const auto matched = records.answered("G0 X2", 8);
    ASSERT_TRUE(matched);
    // Ids count up from 1 in the order of sending, so the second command has id 2 whatever its
    // number.
    EXPECT_EQ(matched->id, 2u);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(records.answered("G0 X3", 9)->id, 3u);
    EXPECT_EQ(records.size(), 0u);
}

TEST(CommandRecords, NeverGrowBeyondTheirCap) {
    CommandRecords records;
    for (std::int32_t i = 0; i < 3000; ++i) records.sent("G4 P0", i, CommandRecords::TimePoint{}, 0);
    EXPECT_EQ(records.size(), CommandRecords::kMaxCommandRecords);
    // The oldest records make room for new ones, so number 0 is gone and 2999 is still there. The
    // miss comes first and must retire nothing, or the next check would fail.
    EXPECT_FALSE(records.answered("G4 P0", 0));
    EXPECT_TRUE(records.answered("G4 P0", 2999));
}

}  // namespace
