// What the controller's stop knows of the board's settings, against a board
// the test plays line by line: the accelerations its bound follows are learnt
// from setting lines, and forgotten whenever the board may have changed them
// in a way the driver cannot read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/cnc_controller.hpp"
#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBanner = "Grbl 1.1h ['$' for help]";
constexpr const char* kRestoring = "[MSG:Restoring defaults]";

// The figures each case expects: the bound of the learnt accelerations
// (1000 mm/s²: F600 stops in 10 ms, twice that plus 1 s), of 500 mm/s² (20 ms),
// and the cap when they are unknown.
constexpr const char* kLearntBound = "1.02 s";
constexpr const char* kBoundAt500 = "1.04 s";
constexpr const char* kUnknown = "20 s";

class CncControllerSettings : public ScriptedBoard {
protected:
    // Controller time moves only when the test says; the accelerations read
    // from the board.
    void SetUp() override {
        controller = std::make_unique<CncController>(still_clock.reader());
        ASSERT_NO_FATAL_FAILURE(ConnectIdle());
        controller->RequestMachineConfiguration();
        ASSERT_TRUE(WaitWritten("$$\n"));
        for (const char* line : {"$13=0", "$120=1000.000", "$121=1000.000", "$122=1000.000", "ok"}) Reply(line);
        ASSERT_TRUE(poll_until(
            [&] { return controller->GetMachineConfigurationResult().state == OperationState::Completed; }));
    }

    // A command of the user's, answered with `replies`.
    void Answered(const std::string& command, const std::vector<std::string>& replies) {
        controller->SendMDICommand(command);
        ASSERT_TRUE(WaitWritten(command + "\n")) << command;
        for (const std::string& line : replies) Reply(line);
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    }

    // A stop of a machine moving at F600 whose hold does not bring it to a
    // standstill: how long the stop waited before its reset, as its note
    // says it.
    std::string StopBound() {
        Reply("<Run|MPos:1.000,0.000,0.000|FS:600,0|TC:0>");
        if (!poll_until([&] { return controller->GetState().state == "Run"; })) return "no Run report";
        controller->StopJob();
        if (!WaitWritten("!")) return "no feed hold";
        Reply("<Hold:1|MPos:2.000,0.000,0.000|FS:300,0|TC:0>");
        // The report's progress counts from the time it arrives.
        if (!poll_until([&] { return controller->GetState().state == "Hold:1"; })) return "no Hold:1 report";
        still_clock.advance(CncController::kStopHoldCap + 1s);
        if (!WaitWritten("\x18")) return "no reset";
        static constexpr std::string_view kBefore = "standstill within ";
        for (const std::string& row : LogTexts()) {
            const std::size_t at = row.find(kBefore);
            if (at == std::string::npos) continue;
            const std::size_t begin = at + kBefore.size();
            return row.substr(begin, row.find(';', begin) - begin);
        }
        return "no note";
    }

    std::string Logs() {
        std::string text;
        for (const std::string& row : LogTexts()) text += row + "\n";
        return text;
    }
};

TEST_F(CncControllerSettings, TheSettingsReadBoundTheHold) { EXPECT_EQ(StopBound(), kLearntBound); }

struct LineCase {
    const char* line;
    std::vector<std::string> replies;
    const char* bound;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.line; }

class CncControllerSettingLine : public CncControllerSettings, public ::testing::WithParamInterface<LineCase> {};

// A setting line the board acknowledged, read as GRBL takes it in: a write in
// GRBL's plain form is learnt; one whose number GRBL reads otherwise than it
// looks (as a decimal: a sign, a point, eight digits) leaves the settings
// unknown; a command that writes none keeps them.
TEST_P(CncControllerSettingLine, IsLearntOrForgetsTheSettings) {
    ASSERT_NO_FATAL_FAILURE(Answered(GetParam().line, GetParam().replies));
    EXPECT_EQ(StopBound(), GetParam().bound) << Logs();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CncControllerSettingLine,
    ::testing::Values(LineCase{"$120=500", {"ok"}, kBoundAt500}, LineCase{"$120 = 500", {"ok"}, kBoundAt500},
                      LineCase{"$1/20=500", {"ok"}, kBoundAt500}, LineCase{"$120.0=500", {"ok"}, kUnknown},
                      LineCase{"$+120=500", {"ok"}, kUnknown}, LineCase{"$0000000120=500", {"ok"}, kUnknown},
                      LineCase{"$RST=/$", {kRestoring, "ok", kBanner}, kUnknown},
                      LineCase{"$RST=#", {kRestoring, "ok", kBanner}, kLearntBound},
                      LineCase{"$N0=G21", {"ok"}, kLearntBound}, LineCase{"$X", {"ok"}, kLearntBound}));

// GRBL says so on every restore, ahead of its "ok". Nothing in flight that
// it could answer (a stop or a reset cleared the restore's command): the
// driver cannot tell what was restored.
TEST_F(CncControllerSettings, ARestoreMessageWithNothingInFlightForgetsTheSettings) {
    Reply(kRestoring);
    ASSERT_TRUE(WaitLog(kRestoring));
    EXPECT_EQ(StopBound(), kUnknown) << Logs();
}

// A restore whose answers come after a reset cleared it from the commands in
// flight: the "ok" answers nothing any more, the message still tells.
TEST_F(CncControllerSettings, ARestoreAnsweredAfterAResetClearedItForgetsTheSettings) {
    controller->SendMDICommand("$RST=$");
    ASSERT_TRUE(WaitWritten("$RST=$\n"));
    controller->SoftReset();
    ASSERT_TRUE(WaitWritten("\x18"));
    for (const char* line : {kRestoring, "ok", "", kBanner}) Reply(line);
    ASSERT_TRUE(WaitLog("Grbl 1.1h"));
    EXPECT_EQ(StopBound(), kUnknown) << Logs();
}

// A setting write the stop clears before its answer: the board may have
// taken it or not.
TEST_F(CncControllerSettings, ASettingWriteClearedBeforeItsAnswerForgetsTheSettings) {
    controller->SendMDICommand("$120=2000");
    ASSERT_TRUE(WaitWritten("$120=2000\n"));
    EXPECT_EQ(StopBound(), kUnknown) << Logs();
}

}  // namespace
}  // namespace palvorin::test
