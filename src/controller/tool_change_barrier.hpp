#pragma once

#include <string>
#include <vector>

#include "controller/grbl_state.hpp"

// Makes a tool-magazine command ("$KNIFE_REPL=#n", "$KNIFE_RELEASE")
// exclusive: it is written only with nothing else in flight and after a
// stable Idle with TC:0, and the job goes on only after the firmware has
// reported the change starting (TC:1), a stable Idle with TC:0 again, and
// has acknowledged the command. Every step has a time-out; a failure is
// latched with its message until Reset.
//
// No thread, clock or lock of its own: callers pass monotonic milliseconds
// and serialise the calls.
struct ToolChangeBarrier {
    enum State : int {
        None = 0,
        Draining = 1,
        WaitingIdle = 2,
        WaitingStart = 3,
        InProgress = 4,
        Confirming = 5,
        Complete = 6,
        Failed = 7,
    };

    // Limits, in milliseconds, and their messages.
    static constexpr long long kStatusFeedbackMs = 5000;
    static constexpr const char* kStatusFeedbackMessage = "Tool-change status feedback timed out";
    static constexpr long long kTcFeedbackMs = 5000;
    static constexpr const char* kTcFeedbackMessage = "Tool-change TC feedback timed out";
    static constexpr long long kStartMs = 15000;
    static constexpr const char* kStartMessage = "Tool change did not start: no TC:1 report received";
    // Longest wait for the "ok" once the change has been seen to finish.
    static constexpr long long kAcknowledgementMs = kStatusFeedbackMs;
    static constexpr const char* kAcknowledgementMessage =
        "Tool change finished but the controller did not acknowledge the command";
    // A stable Idle older than this is re-checked before sending.
    static constexpr long long kStaleIdleMs = 3000;
    static constexpr const char* kRejectedMessage = "Tool-change command was rejected by the controller";
    static constexpr const char* kAlarmMessage = "Alarm during tool change";
    static constexpr const char* kDefaultFailureMessage = "Tool change failed";

    // Idle with TC:0 reported several times in a row at one position over a
    // minimum time; drift is measured against the run's first sample.
    struct StableIdle {
        static constexpr int kRequiredSamples = 3;
        static constexpr long long kMinimumMs = 600;
        static constexpr double kTolerance = 0.01;

        int count = 0;
        long long first_ms = 0;
        std::string source;
        std::vector<double> axes;
        bool stable = false;

        bool Observe(const GrblState& report, long long now_ms);
        void Reset();
    };

    int state = None;
    StableIdle stable_idle;
    // The firmware answered "ok" to the tool-change command.
    bool acknowledged = false;
    long long sent_ms = 0;
    long long last_status_ms = 0;
    long long last_tc_ms = 0;
    std::string failure;
    // Confirming has been entered since the last TC:1 report, first at
    // confirming_ms; bounds the wait for a lost "ok".
    bool confirming_started = false;
    long long confirming_ms = 0;
    // What the link adds to every limit above, in milliseconds: on a link
    // whose replies come late the reports come once per round trip. Set by
    // the owner from the link it measures; a setting of the link, kept by
    // Reset. 0 by default.
    long long link_allowance_ms = 0;

    // May the tool-change command be written now? `in_flight`: any other
    // command is unacknowledged or queued ahead of it.
    bool BeforeSend(bool in_flight, long long now_ms);
    void CommandSent(long long now_ms);
    void CommandAcknowledged(bool ok, long long now_ms);
    void Observe(const GrblState& report, long long now_ms);
    void CheckTimeout(long long now_ms);
    void Fail(const std::string& message);
    void Reset();

    // Neither None nor Complete (Failed counts as active).
    bool IsActive() const;
    // WaitingStart, InProgress or Confirming.
    bool IsAwaitingCompletion() const;
};
