#pragma once

// A controller connected to a pseudo-terminal whose far end the test plays
// line by line: it sees every byte the controller writes and decides every
// byte the controller receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/cnc_controller.hpp"
#include "controller/i18n.hpp"
#include "support/poll_until.hpp"
#include "support/pty_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace palvorin::test {

inline constexpr const char* kIdleReport = "<Idle|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";
inline constexpr const char* kRunReport = "<Run|MPos:1.000,0.000,0.000|FS:500,0|TC:0>";
inline constexpr const char* kAlarmReport = "<Alarm|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";
inline constexpr const char* kHold1Report = "<Hold:1|MPos:2.000,0.000,0.000|FS:300,0|TC:0>";
inline constexpr const char* kHold0Report = "<Hold:0|MPos:2.500,0.000,0.000|FS:0,0|TC:0>";

class ScriptedBoard : public ::testing::Test {
protected:
    // Controller time runs ten times faster: a status query every ~20 ms.
    static constexpr double kClockScale = 10.0;

    TestClock clock{kClockScale};
    // A clock that never moves: no status query is ever written.
    TestClock still_clock{0.0};
    PtyPeer peer;
    TempDir dir{"palvorin-controller"};
    std::unique_ptr<CncController> controller = std::make_unique<CncController>(clock.reader());

    // Connects, answers the line ends written on connect, reports Idle and
    // answers the automatic build-info query: the controller is then idle,
    // with every capability known.
    void ConnectIdle(const std::string& version = "[VER:1.1h.20190825:]",
                     const std::string& options = "[OPT:V,15,128]") {
        ASSERT_TRUE(controller->Connect(peer.path(), 115200));
        ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
        for (int i = 0; i < CncController::kConnectLineEndCount; ++i) Reply("ok");
        Reply(kIdleReport);
        ASSERT_TRUE(WaitWritten("$I\n"));
        Reply(version);
        Reply(options);
        Reply("ok");
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0 && controller->CanJog(); }));
        cursor_ = Written().size();
    }

    // Returns once the controller's I/O loop runs: it takes in a line the
    // board sends that changes nothing. A controller on `still_clock` takes
    // the time of its first poll as its loop begins, which may come after
    // Connect returns: its clock is moved only once the loop runs.
    void AwaitIoLoop() {
        Reply("[MSG:Pgm End]");
        ASSERT_TRUE(WaitLog("<< [MSG:Pgm End]"));
    }

    // Sends `line` as the board's; a status report is what the board shows
    // from then on (SettlePasses answers with it).
    void Reply(const std::string& line) {
        if (!line.empty() && line.front() == '<') last_report_ = line;
        peer.write(line + "\r\n");
    }

    // Status requests ('?') the controller has written so far.
    std::size_t Requests() {
        peer.collect();
        return static_cast<std::size_t>(std::count(peer.received().begin(), peer.received().end(), '?'));
    }

    // Answers the controller's status requests with `report`, as a board
    // standing in that state does (one report answers every request that
    // reached the board before it), until `done` holds.
    bool AnswerUntil(const std::string& report, const std::function<bool()>& done) {
        return poll_until([&] {
            if (done()) return true;
            const std::size_t asked = Requests();
            if (asked > answered_requests_) {
                answered_requests_ = asked;
                Reply(report);
            }
            return false;
        });
    }

    // The controller writes the board only what it is asked to, its status
    // requests and realtime bytes: never an empty line of its own (the line
    // ends written on connect aside).
    void TearDown() override {
        EXPECT_EQ(EmptyLinesWritten(), 0u) << "an empty line of the controller's own";
    }

    // Empty lines the controller has written ("\n" right after a line's
    // end, realtime bytes left out).
    std::size_t EmptyLinesWritten() {
        std::size_t empty = 0;
        char last = '\n';
        for (const char c : Written()) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '\x18' || c == '!' || c == '~' || byte >= 0x80) continue;
            if (c == '\n' && last == '\n') ++empty;
            last = c;
        }
        return empty;
    }

    // Unlocks a board in Alarm: "$X" answered as GRBL 1.1 answers it, then
    // an Idle report.
    bool UnlockAnswered() {
        controller->Unlock();
        if (!WaitWritten("$X\n")) return false;
        for (const char* line : {"[MSG:Caution: Unlocked]", "ok", kIdleReport}) Reply(line);
        return true;
    }

    // Everything the controller wrote, status queries left out.
    std::string Written() {
        peer.collect();
        return peer.received_without_polls();
    }

    // Waits until the controller has written `text` since the last call
    // that found something (or since connecting), and moves past it.
    bool WaitWritten(const std::string& text) {
        const bool found = poll_until([&] { return Written().find(text, cursor_) != std::string::npos; });
        if (found) cursor_ = Written().find(text, cursor_) + text.size();
        return found;
    }

    // What the controller wrote since the cursor, without moving it.
    std::string WrittenSinceCursor() {
        const std::string all = Written();
        return cursor_ <= all.size() ? all.substr(cursor_) : std::string();
    }

    // Lets the controller run at least one full pass of its loop (read,
    // poll, pump) after this call: two status queries arrive. The board
    // answers a query on its way as it stands (the last report sent), so
    // that the next one goes out. A controller on `still_clock` gets its
    // queries by moving that clock on.
    void SettlePasses(bool driven = false) {
        for (int pass = 0; pass < 2; ++pass) {
            const std::size_t before = Requests();
            if (before > answered_requests_ && !last_report_.empty()) {
                answered_requests_ = before;
                Reply(last_report_);
            }
            if (driven) still_clock.advance(CncController::kStatusPollInterval);
            ASSERT_TRUE(poll_until([&] { return Requests() > before; }));
        }
    }

    bool LogHas(const std::string& text) {
        for (const std::string& row : controller->GetLogs()) {
            if (row.find(text) != std::string::npos) return true;
        }
        return false;
    }

    bool WaitLog(const std::string& text) {
        return poll_until([&] { return LogHas(text); });
    }

    // Rows after the time stamp, in order.
    std::vector<std::string> LogTexts() {
        std::vector<std::string> texts;
        for (const std::string& row : controller->GetLogs()) texts.push_back(row.substr(row.find("] ") + 2));
        return texts;
    }

    std::string ProgramFile(const std::vector<std::string>& lines, const std::string& name = "job.gcode") {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        write_file(dir / name, text);
        return (dir / name).string();
    }

    void LoadAndStart(const std::vector<std::string>& lines) {
        controller->LoadGCode(ProgramFile(lines));
        ASSERT_EQ(controller->GetQueue().size(), lines.size());
        controller->StartJob();
        ASSERT_TRUE(controller->CanPauseJob());
    }

    std::size_t cursor_ = 0;
    // The last status report sent, and the status requests it and those
    // before it answered.
    std::string last_report_;
    std::size_t answered_requests_ = 0;
};

}  // namespace palvorin::test
