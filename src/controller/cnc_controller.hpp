#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <serial.h>

#include "controller/board_activity.hpp"
#include "controller/board_watch.hpp"
#include "controller/checkpoint_channel.hpp"
#include "controller/controller_log_entry.hpp"
#include "controller/exchange_counters.hpp"
#include "controller/gcode_command.hpp"
#include "controller/grbl_capabilities.hpp"
#include "controller/grbl_machine_setting.hpp"
#include "controller/grbl_state.hpp"
#include "controller/job_feed.hpp"
#include "controller/job_lines.hpp"
#include "controller/job_phase.hpp"
#include "controller/machine_configuration_result.hpp"
#include "controller/operation_log.hpp"
#include "controller/operation_state.hpp"
#include "controller/pending_reset.hpp"
#include "controller/report_after.hpp"
#include "controller/reset_cause.hpp"
#include "controller/resume_progress.hpp"
#include "controller/sent_command.hpp"
#include "controller/serial_port_claim.hpp"
#include "controller/status_requests.hpp"
#include "controller/stop_state.hpp"
#include "controller/stop_status.hpp"
#include "controller/tool_change_barrier.hpp"
#include "controller/tool_change_status.hpp"
#include "controller/z_probe_result.hpp"

// A program read, checked and estimated outside the controller's lock, ready
// to install (CncController::PrepareGCode).
struct PreparedGCode;

class SerialLineSplitter;

// The GRBL serial controller: one object per machine connection, holding the
// serial port, one background I/O thread and one mutex that guards all of its
// state. The I/O thread polls the status, reads and handles every received
// line and runs the send pump, which streams commands and job lines inside
// the firmware's 127-byte receive window. Operations that the state does not
// allow do nothing but add a catalogued row to the operation log; callers
// test the matching Can... predicate first.
//
// Public operations take the lock for their whole duration (serial writes
// happen while it is held), except IsConnected and the two port
// enumerations, which do not take it, and LoadGCode, which reads and
// estimates the file without it. Operations whose names end in Locked expect
// the lock held.
class CncController {
public:
    // Monotonic time source. Production uses the steady clock; tests hand in
    // a clock of their own so that polls, tool-change time-outs and job times
    // can be driven faster than real time.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The firmware's receive buffer: bytes of commands written and not yet
    // acknowledged, their "\n" included, never exceed this.
    static constexpr int kReceiveWindowBytes = 127;
    // Longest command text: it and its "\n" must fit in the window.
    static constexpr std::size_t kMaxCommandChars = 126;
    // Status queries go out at most this often, and only once the last one
    // was answered (status_requests.hpp): on a slow link, once per round trip.
    static constexpr std::chrono::milliseconds kStatusPollInterval{201};
    // A slow link's round trip, as a wireless serial bridge may take:
    // kLongestStop is told for a link this slow. Every wait follows the
    // link as measured, however slow (StatusRequests::RoundTrip): on a
    // slower one GetLongestStop and GetStopTimeLeft tell more.
    static constexpr std::chrono::milliseconds kSlowLinkRoundTrip{2500};
    // I/O cadence while connected and while disconnected.
    static constexpr std::chrono::milliseconds kIoPassInterval{5};
    static constexpr std::chrono::milliseconds kDisconnectedInterval{100};
    // Read and write time-outs of the port.
    static constexpr std::uint32_t kSerialTimeoutMs = 50;
    // Written on connect to end any half-received line in the firmware. GRBL
    // answers every line end of it with an "ok" of its own.
    static constexpr const char* kConnectLineEnds = "\r\n\r\n";
    static constexpr int kConnectLineEndCount = 4;
    // Nothing is written until those answers have arrived, or until this
    // much time has passed since connecting (a board that resets when the
    // port opens loses the bytes and never answers them).
    static constexpr std::chrono::milliseconds kConnectSettleTime{1000};
    // Asked of an idle machine whose firmware version and options are not
    // known yet (GRBL answers "[VER:...]" and "[OPT:...]").
    static constexpr const char* kBuildInfoQuery = "$I\n";
    // Partial input without a line feed beyond this is discarded up to the
    // next line feed.
    static constexpr std::size_t kMaxInputLineBytes = 64 * 1024;
    // Response of a job line that holds a byte GRBL takes as a realtime
    // command ('?', '!', '~', 0x18 or any byte of 0x80-0xFF): written inside
    // a line it would hold, resume or reset the machine, or change an
    // override, in the middle of the job.
    static constexpr const char* kRealtimeByteMessage = "Command contains a GRBL realtime control character.";
    // Tool-change failures raised by the controller itself.
    static constexpr const char* kFeedHoldToolChangeMessage = "Tool change was interrupted by feed hold";
    static constexpr const char* kResetToolChangeMessage = "Controller reset during tool change";
    // After its feed hold a stop waits for the machine to stand as long as
    // the board shows progress, slowing down (stop_hold_wait.hpp). It resets
    // the machine anyway, with the note "log.stop_hold_timed_out", once two
    // status reports in a row asked for after the hold showed no progress
    // and this long (and the link's round trip) has passed since the first
    // of them (a stuck hold, a board that does not take it)...
    static constexpr std::chrono::milliseconds kStopStallLimit{2000};
    // ... once this many status requests in a row went unanswered since
    // the hold, and the hold has lasted the stall limit and as many lost
    // limits (a board that answers nothing: on a link that slowed, a report
    // may take several lost limits of the link as last measured)...
    static constexpr std::size_t kStopSilentLosses = 3;
    // ... or once the hold has lasted what the machine's feed and
    // accelerations need with the link's round trip, and never longer than
    // this (the bound itself while the accelerations are not known).
    static constexpr std::chrono::milliseconds kStopHoldCap{20000};
    // And this long after its soft reset, with the link's round trip, for
    // the firmware's banner; the report asked for after it follows within a
    // round trip (and a poll's interval), or after a lost report was asked
    // for again (StopState::ResetWait).
    static constexpr std::chrono::milliseconds kStopResetLimit{2000};
    // The longest a stop takes, from the feed hold to its end, when it holds
    // once and its reset arrives, on a link of up to kSlowLinkRoundTrip: the
    // hold's cap and the two round trips of the report that shows the
    // machine standing, the banner's time, the reset's way and its
    // banner's, and the report asked for after the banner. GetLongestStop
    // tells it for the link at hand, with a report lost on the link. A stop
    // that holds again (the board restarted on its own) or resets again (its
    // reset did not arrive), or one on a slower link, takes longer: whoever
    // waits for its end follows GetStopTimeLeft.
    static constexpr std::chrono::milliseconds kLongestStop =
        kStopHoldCap + 2 * kSlowLinkRoundTrip + kStopResetLimit + 2 * kSlowLinkRoundTrip;
    // Run-time estimate notes for program lines the motion interpreter left
    // out; the line number and the reason follow.
    static constexpr const char* kEstimateSkippedLine = "Run-time estimate ignores line ";
    static constexpr const char* kEstimateSkippedMore = "Run-time estimate ignores further lines: ";

    explicit CncController(Clock clock = {});
    ~CncController();
    CncController(const CncController&) = delete;
    CncController& operator=(const CncController&) = delete;

    // ---- Connection ------------------------------------------------------
    static std::vector<std::string> GetAvailablePorts();
    static std::vector<serial::PortInfo> GetAvailablePortsDetailed();
    // Opens the port for this process alone (SerialPortClaim): a port that
    // another program holds is refused before a byte is written.
    bool Connect(const std::string& port, int baud);
    // Why the last Connect failed; empty after a successful one.
    std::optional<SerialOpenProblem> GetOpenProblem() const;
    void Disconnect();
    bool IsConnected() const;
    // Called on the I/O thread, without the lock held, after a pass that
    // took in lines from the machine or lost the link, so that whoever
    // samples the controller can do it then instead of at its next turn.
    // At most once per pass; empty: nobody is told. Must not block.
    void SetWakeHandler(std::function<void()> handler);
    // Called on the I/O thread, with the lock held, for every status report
    // received, with the status request it was counted for (0: none asked):
    // for whoever checks the count against the board. Must not block or
    // call the controller; empty: nobody is told.
    void SetStatusReportObserver(std::function<void(std::uint64_t request)> observer);

    // ---- Operation log ---------------------------------------------------
    std::vector<ControllerLogEntry> GetLogEntries() const;
    // Only the rows logged after `sequence`: what a reader that has seen the
    // rows up to `sequence` needs, without copying the whole log.
    std::vector<ControllerLogEntry> GetLogEntriesAfter(std::uint64_t sequence) const;
    std::vector<std::string> GetLogs() const;
    std::uint64_t GetLastLogSequence() const;
    void ClearLogs();
    void SetDetailedLoggingEnabled(bool enabled);
    bool IsDetailedLoggingEnabled() const;

    // ---- Job streaming ---------------------------------------------------
    // Parses and estimates the file without holding the lock, then installs
    // the program under it; returns when the program is loaded (or refused).
    void LoadGCode(const std::string& path);
    // LoadGCode in two halves, for a caller that reads a large program on
    // another thread: PrepareGCode reads, checks and estimates the file
    // (any thread, without the lock), LoadPreparedGCode installs what it
    // read as LoadGCode does, refused the same way (the program is then left
    // as it was), which takes no time. On a worker under a StopScope,
    // PrepareGCode gives up at its next stop point once a stop is asked
    // (WorkStopped, base/stop_point.hpp): every MiB read, every 65,536 lines.
    std::shared_ptr<PreparedGCode> PrepareGCode(const std::string& path) const;
    void LoadPreparedGCode(PreparedGCode& program);
    void StartJob();
    bool StartJobAtLine(int line);
    // The feed hold; the job writes no line until resumed (in check mode,
    // where GRBL ignores a hold, that is the whole pause).
    void PauseJob();
    // The job runs again at once, but writes no line until the resume took
    // effect on the board, as a status report asked for after the last
    // hold of ours and everything written shows it: held (Hold:0), the one
    // cycle start of this resume goes out; still slowing down (Hold:1), it
    // waits for that; standing Idle or in check mode, the job just goes on.
    // A cycle start lost on the link leaves the board held: the resume can
    // be asked again. A later hold (a program pause, a feed-hold button) is
    // the operator's: nothing resumes it but another resume.
    void ResumeJob();
    // Stops a job or any motion (gate CanStopJob): the feed hold, then the
    // soft reset once a status report asked for after the hold shows the
    // machine standing, or once the machine has made no progress for the
    // stall limit, the board has answered none of kStopSilentLosses status
    // requests in a row (and that many lost limits have passed), or the hold
    // has lasted its bound (with the note
    // "log.stop_hold_timed_out"; see kStopStallLimit, kStopHoldCap and
    // stop_hold_wait.hpp). Nothing more of the job or of any queue is
    // written from the hold on; in Alarm, Sleep or Check, where a hold does
    // nothing, the reset goes out at once. The stop ends once a status
    // report asked for after the reset shows the board just reset; a board
    // still held did not get the reset, which goes out again (stop_state.hpp).
    // Returns at once: the I/O thread runs the stop, GetStopStatus follows
    // it. While it runs every gate but CanSoftReset and CanJogCancel
    // refuses, and a second call does nothing.
    //
    // There is something to stop also right after GRBL answered a jog or a
    // G-code line "ok" while the last status report still predates it: until
    // a report asked for after that answer shows the machine standing, it
    // counts as possibly moving.
    void StopJob();
    // The same stop without StopJob's gate: whatever the controller sees
    // (a report may be older than a move that has begun), the machine is
    // held, then reset; at rest that switches spindle and coolant off.
    // Refused only while a stop runs or the port is closed.
    void StopMachine();
    StopStatus GetStopStatus() const;
    // What the board is doing now, as its reports and the lines it has and
    // has not answered show it (board_watch.hpp): the one answer the stop
    // and the command line judge the machine by.
    BoardActivity GetBoardActivity() const;
    // GetBoardActivity() is Homing: GRBL can be running a homing cycle
    // (it answers "$H" once the cycle has ended, and no status request
    // meanwhile). A "$H" goes to the board alone and at rest (see
    // BoardAtRestLocked), so an unanswered one is a homing cycle, or the
    // refusal of a standing machine on its way back.
    bool IsHoming() const;
    // The stall limit of the stops begun from now on (kStopStallLimit unless set).
    void SetStopStallLimit(std::chrono::milliseconds limit);
    // The longest the stop would take that begins now, from its feed hold
    // to its end, on the link as measured now: the hold's cap with the two
    // round trips of the report that shows the machine standing, and the
    // reset phase's bound (StopState::ResetWait). A board that falls silent
    // leaves it as it is: no term of it grows with a silence.
    std::chrono::milliseconds GetLongestStop() const;
    // The longest the running stop may still take from now, as it stands
    // (0 when none runs): whoever waits for its end re-reads it, since a
    // stop that holds again (the board restarted on its own) or resets
    // again (its reset did not arrive) takes longer than GetLongestStop.
    std::chrono::milliseconds GetStopTimeLeft() const;
    // The link as the status requests measure it: what a wait for an
    // answer from the board adds for its round trip, however slow, and how
    // long a status request may go unanswered before it is asked again on
    // this link (the lost limit: status_requests.hpp). Both as last
    // measured from a sure answer; a silence changes neither.
    std::chrono::milliseconds GetLinkRoundTrip() const;
    std::chrono::milliseconds GetStatusLostLimit() const;
    // The round trip itself as measured (its smoothed mean, without the
    // allowance for its spread that GetLinkRoundTrip adds): what a message
    // tells of the link. 0 while nothing is measured.
    std::chrono::milliseconds GetMeasuredRoundTrip() const;
    // How long the board has left a status request of ours unanswered: the
    // time since the first request written after its last report (0 when
    // none was written since, or while it homes, when GRBL answers none).
    // The driver's own pacing of its requests never counts in it.
    std::chrono::milliseconds GetBoardSilence() const;
    bool ConsumeJobCompletion(double& seconds);
    std::vector<GCodeCommand> GetQueue() const;
    // The texts of job lines `first` to `first + count - 1` (fewer at the end
    // of the program, none past it): a large program read a part at a time,
    // so that the lock is never held for long.
    std::vector<std::string> GetJobLineTexts(std::size_t first, std::size_t count) const;
    // The number of job lines, and the first line in state "Error" (false
    // when none is): what a caller that watches for failed lines needs,
    // without copying the program.
    std::size_t GetJobLineCount() const;
    bool GetFirstErrorJobLine(GCodeCommand& line) const;
    // Most memory the job lines of one program may take (unlimited by
    // default). A program that needs more fails to load exactly as one for
    // which memory ran out: the previous program and the machine stay as they
    // were and "log.load_out_of_memory" is logged.
    void SetProgramMemoryLimit(std::size_t bytes);
    // How many times a job line has been marked "Error" (answered with an
    // error, its tool change failed, refused at load) over the controller's
    // life: a caller re-reads the queue only when this moved.
    std::uint64_t GetJobLineErrorCount() const;
    int GetSentLines() const;
    int GetProcessedLines() const;
    int GetRxBufferFill() const;
    // The status requests and reports so far, and the controller resets.
    ExchangeCounters GetExchangeCounters() const;
    double GetElapsedSeconds() const;
    double GetEstimatedRemainingSeconds() const;
    bool GetBoundingBox(float& min_x, float& max_x, float& min_y, float& max_y) const;

    // ---- Machine operations ----------------------------------------------
    // Writes one realtime byte under the rules of its kind (a cycle start is
    // refused while a stop runs, the stream is halted or a tool change holds
    // it; an override needs the firmware's support; a feed hold during a tool
    // change fails the change, which holds the machine). True when the byte
    // did what it asks; false when it was refused (with its row in the log)
    // or could not be written.
    bool SendRealtimeCmd(std::uint8_t byte);
    // True when the reset went out.
    bool SoftReset();
    void Jog(float x, float y, float z, int feed);
    void JogCancel();
    void Home();
    void Unlock();
    void SetZero(const std::string& axes);
    void ZProbe(float plate_thickness, float max_travel);
    ZProbeResult GetZProbeResult() const;
    void ResetZProbeResult();
    bool HasZProbeCalibration() const;
    void SendMDICommand(const std::string& text);
    void SetLaserEnabled(bool on, int power);
    bool IsLaserEnabled() const;
    // Switching off is refused (false, "log.spindle_control_skipped") while
    // a job runs or is paused, while the checkpoint channel or a tool change
    // holds the stream, while commands are pending and in Hold or Door: the
    // "M5" could not be delivered at once and the spindle would be reported
    // off while it still turns.
    bool SetSpindleEnabled(bool on, int rpm);
    bool IsSpindleEnabled() const;
    bool Frame();
    OperationState::Value GetFrameResult() const;
    void ResetFrameResult();
    void RequestMachineConfiguration();
    void WriteMachineConfiguration(const std::vector<GrblMachineSetting>& settings);
    MachineConfigurationResult GetMachineConfigurationResult() const;
    void ResetMachineConfigurationResult();
    GrblState GetState() const;
    GrblCapabilities GetGrblCapabilities() const;
    ToolChangeStatus GetToolChangeStatus() const;

    // ---- Gates -------------------------------------------------------------
    bool CanJog() const;
    bool CanJogCancel() const;
    bool CanHome() const;
    bool CanUnlock() const;
    bool CanSoftReset() const;
    bool CanSetZero() const;
    bool CanZProbe() const;
    bool CanSendMDICommand() const;
    bool CanLaserControl() const;
    bool CanSpindleControl() const;
    bool CanMachineConfiguration() const;
    bool CanFrame() const;
    bool CanStartJob() const;
    bool CanLoadGCode() const;
    bool CanPauseJob() const;
    bool CanResumeJob() const;
    bool CanStopJob() const;
    // The exchange a connect starts is over: the machine has reported its
    // state, the line ends written on connect were answered (or their time
    // is up), and the build-info query the controller asks of an idle
    // machine on its own has been answered. Until then a machine that
    // already reports its state still refuses programs and jogs (something
    // is pending). False while disconnected.
    bool ConnectExchangeDone() const;

    // ---- Checkpoint command channel ----------------------------------------
    bool BeginCheckpoint(bool during_job);
    CheckpointChannel GetCheckpointChannel() const;
    // A failing write ends the connection like any lost link (the channel is
    // then failed) and the exception still reaches the caller.
    bool SendCheckpointCommand(const std::string& text);
    void EndCheckpoint();

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    TimePoint Now() const;
    long long NowMs() const;
    // A row of machine text, or of a note whose catalogue key is `key`.
    void AddLog(const std::string& text, bool outgoing, int line, const char* key = ControllerLogEntry::kMachineText);
    // A note of the catalogue, with or without its detail.
    void NoteLocked(const char* key);
    void NoteLocked(const char* key, const std::string& detail);

    // The job phase and what resets the controller.
    void MoveJobLocked(JobEvent event);
    // Drops what `cause` ends (see the table in reset_cause.cpp). `detail`
    // is the alarm line or the reason of a lost link.
    void ResetLocked(ResetCause cause, const std::string& detail = {});

    // Connection and I/O loop.
    void IoThread();
    // Calls the wake handler, if any (without the lock).
    void NotifyWake();
    void HandleSerialFailureLocked(const std::string& reason);
    // Ends the port's exclusive use and closes it; throws what closing throws.
    void ClosePortLocked();
    void ClearPendingCommandsLocked();
    void WriteCommandLocked(const std::string& text);
    // The one write path of commands that are answered: writes `sent.text`,
    // counts it in the receive window, keeps it in flight and logs it.
    void WriteTrackedLocked(SentCommand sent);
    void HandleLineLocked(const std::string& line, bool stale);
    void HandleAlarmLocked(const std::string& line);
    // A start-up banner: the answer to our reset, or a restart of the
    // board's own, which is stopped when anything of ours may reach the
    // restarted board.
    void HandleControllerResetLocked(const std::string& line);
    // Something of ours may reach the board and run there: a line not
    // answered, a job, a stop, our hold not yet seen taken.
    bool OurWorkMayReachTheBoardLocked() const;
    // A status report counted for a request written after our reset: it
    // shows the board after the reset, if the reset arrived; the reset is
    // taken only if its banner came first. Returns false when the report is
    // not to be read further (it cannot be read, or it was read here).
    bool OwnResetReportLocked(const std::string& line, std::uint64_t request);
    // `request`: the status request the report answers (StatusRequests::Reported; 0: none).
    // `step`: the stop and a resume go on from the report (false: the
    // caller carries them on once it has acted on the report).
    void ParseStatusReport(const std::string& line, std::uint64_t request, bool step = true);
    // What the link adds to a wait for an answer from the board, as
    // measured, however slow.
    std::chrono::milliseconds LinkAllowanceLocked() const;
    // What the stop's waits for a status report asked for from now on
    // allow: the round trip, or the age of a status request still
    // unanswered when that is longer (the link slowed since it was
    // measured), and one more for every request on its way that an earlier
    // report may have answered (the count of status requests is behind
    // until it comes back in step, and each takes a report).
    std::chrono::milliseconds ReportWaitLocked() const;
    // The terms of the stop's wait for the board to show it took the reset,
    // on the link as it stands.
    StopState::ResetWait ResetWaitLocked() const;
    // A status request may go out now (StatusRequests::MayAsk), and none
    // waits for the banner of our soft reset.
    bool MayAskStatusLocked(TimePoint now);
    // Once the poll interval since `last_poll` has passed: the job's time
    // so far, and the next status request when the last one was answered.
    void PollStatusLocked(TimePoint& last_poll);
    void QueryBuildInfoLocked();
    // The build-info query is due: the next I/O pass queues it.
    bool BuildInfoDueLocked() const;
    // The build-info query is due, queued or awaiting its answer.
    bool BuildInfoOutstandingLocked() const;
    // The build-info query is queued or awaiting its answer (also among the
    // lines a stop's hold cleared): dropped so, it is asked again.
    bool BuildInfoUnansweredLocked() const;
    // The answers to the line ends written on connect are still awaited:
    // nothing is written meanwhile.
    bool ConnectSettlingLocked() const;
    // The connect has settled: no answer is awaited for its line ends any
    // more.
    void EndConnectSettleLocked();
    // An "ok" that comes while nothing of ours awaits one: the answer to a
    // line end written on connect (true), while the connect settles.
    bool ConnectAnswerLocked();
    // The board answered `line`: every status request written before it
    // was answered ahead of that answer, or lost (StatusRequests::EndUpTo).
    void LineAnswerPlacedLocked(const SentCommand& line);
    void FailProbeLocked(const std::string& message);
    void FailConfigurationLocked(const std::string& message);
    void FailFrameLocked();
    void ForgetFrameLocked();

    // Send pump and job streaming.
    void PumpLocked();
    // The board stands at rest and has nothing of ours: every line written
    // is answered, and a status report asked for after the last answer
    // that may have left the machine moving, and after our last feed hold
    // or cycle start, shows it Idle, in Alarm or in check mode. A "$" line
    // that GRBL runs only at rest (RunsOnlyAtRest: homing, settings, "$$",
    // "$I", ...) waits for it: written while moves run or are still
    // planned, or into a hold, GRBL would refuse it (error:8), or read a
    // "$H" before it starts the moves it has planned and keep them for
    // after the cycle. Nothing is written behind a homing line until the
    // board answers it (cnc_controller_stream.cpp).
    bool BoardAtRestLocked() const;
    // An answer ("ok" or an error) to `text` (null: a line whose text is no
    // longer known): an "ok" that may have left the machine moving makes
    // the board at rest only once a report asked for from now on shows it.
    void AnswerReceivedLocked(const std::string* text, bool ok);
    // Writes the job's next line when the window and the barrier allow;
    // true when one went out and the pump may go on (cnc_controller_job_feed.cpp).
    bool FeedJobLineLocked();
    void ToolChangeSentLocked(const std::string& command);
    void HandleAcknowledgementLocked(const std::string& line);
    void FinishConfigurationCommandLocked(const SentCommand& command, bool ok, const std::string& line);
    void FinishingTestLocked();
    void CompleteJobLocked();
    void BeginJobLocked();
    bool PrepareToolChangeLocked(const std::string& text, int line);
    void FailToolChangeLocked(const std::string& message);
    void CheckToolChangeLocked();
    // Empties the job and its state; the old lines go to `previous_lines`.
    void ResetJobForLoadLocked(JobLines& previous_lines);
    void InstallProgramLocked(PreparedGCode& program);

    // Machine operations.
    bool SendRealtimeCmdLocked(std::uint8_t byte);
    // Our feed hold or cycle start went out: GRBL holds a machine that runs
    // or stands Idle (Hold:0 once it stands), and resumes a held one. Until
    // a report asked for after it has come, the board is judged by none
    // before it: rest, the resume and the state word wait for that report.
    void HoldOrCycleStartWrittenLocked(std::uint8_t byte);
    // Carries a resume on (after every status report and I/O pass): the
    // cycle start once a report asked for after our hold shows the hold
    // complete, again while one asked for after it still shows it held
    // (cnc_controller_resume.cpp).
    void StepResumeLocked();

    // The stop of the machine (cnc_controller_stop.cpp).
    // How the stop's soft reset finds the machine.
    enum class StopReset : std::uint8_t {
        // Standing (or in Alarm, Sleep or Check, where a hold does nothing).
        Standing,
        // Not standing: the hold made no progress for the stall limit, the
        // board fell silent, or the hold outlasted its bound; the position
        // may be lost.
        HoldTimedOut,
        // Standing, but inside a tool change the magazine had not ended
        // within the cap: the change is cut off, the position kept.
        ToolChangeCutOff,
        // Standing held after a reset the board did not take: the same
        // reset again, what the first one found kept.
        Again,
    };
    bool StopRunningLocked() const;
    // What the board does now (board_watch.hpp), with the oldest line in
    // flight.
    BoardActivity ActivityLocked() const;
    // The oldest line the board has not answered: the oldest of those a
    // stop's hold cleared, or else the oldest in flight. None when the board
    // has answered everything.
    SentCommand* OldestUnansweredLocked();
    const SentCommand* OldestUnansweredLocked() const;
    // The board answered the oldest of the lines the stop's hold cleared.
    void StopLineAnsweredLocked();
    void BeginStopLocked();
    // The stop's feed hold (or its reset at once where GRBL ignores a hold,
    // judged on a report asked for after everything written, or while the
    // machine homes), from the board as the controller knows it now.
    void HoldForStopLocked();
    // The board restarted on its own while work of ours may reach it: a
    // stop begins, or the one that runs holds again (within
    // StopState::kMaxRestartHolds), marked board_restarted.
    void HoldAfterRestartLocked();
    // No motion goes on: Stands(ActivityLocked()).
    bool MachineStandsLocked() const;
    // Advances a running stop: after every status report and every I/O pass.
    void StepStopLocked();
    // After a status report while the stop holds: a report asked for after
    // the last hold that shows the machine running on (Run, or a jog whose
    // feed does not fall; not a tool change the magazine runs on its own)
    // means the board did not take the hold (the byte was lost on the link,
    // or the firmware ignored it), and it goes out again, once per such
    // report, with a jog cancel during a jog. GRBL takes a repeated hold as
    // the first. A board that still does not hold shows no progress and is
    // reset after the stall limit.
    void RepeatHoldLocked();
    // A report asked for after the stop's reset shows the board did not
    // take it (held, running or jogging): the reset goes out again while the
    // machine stands (within StopState::kMaxResets), the hold again while it
    // moves.
    void StopResetNotTakenLocked();
    // ActivityLocked() is Homing.
    bool HomingLocked() const;
    // The oldest unanswered line is a homing line: GRBL answers no status
    // request until the cycle has ended.
    bool HomingLineUnansweredLocked() const;
    // The oldest unanswered line may make the board reset itself once it
    // has answered it ("$RST=", "$C" leaving check mode): no status request
    // goes out, and nothing is written behind it.
    bool ResettingLineUnansweredLocked() const;
    // A stop while the machine homes: GRBL ignores a feed hold there, so the
    // soft reset goes out at once. Nothing of the position is lost that
    // homing had not yet to find, but the machine must be homed again. The
    // stop says so only once the reset went out.
    void StopHomingLocked();
    // The stop's soft reset; its status and note tell `how` it found the
    // machine, once the reset went out (a lost link ends the stop with none).
    void ResetForStopLocked(StopReset how);
    // What the stop's soft reset drops (ResetCause::StopJob), but for the
    // lines the board has not answered: it answers those it read before the
    // reset reaches it, ahead of the reset's banner.
    void ResetKeepingUnansweredLocked();
    // What the stop knows of the board's settings (stop_hold_wait.hpp,
    // cnc_controller_settings.cpp). A setting line ("$120=250.000").
    void LearnSettingLocked(const std::string& text);
    // Any line the board sent: its setting lines are learnt, and its
    // "[MSG:Restoring defaults]" forgets them unless it answers the "$RST=#"
    // in flight (`stale`: its bytes came before the last clearing).
    void LearnFromBoardLineLocked(const std::string& line, bool stale);
    // A command the board acknowledged "ok", read as GRBL takes the line in:
    // a setting write in GRBL's plain form is learnt; a "$" command that may
    // write settings in any other way (a restore, "$120.0=5") forgets them,
    // since the driver cannot tell what the board made of it.
    void LearnWrittenSettingLocked(const std::string& text);
    // The commands in flight are cleared and their answers will never be
    // matched: one that may write settings leaves them unknown.
    void ForgetUnansweredSettingsLocked();
    // After every status report: a report asked for after the last answered
    // move that shows the machine standing ends motion_unconfirmed.
    void ConfirmMotionLocked();

    // Gate helpers and gates for callers holding the lock.
    bool PortConnectedLocked() const;
    bool PendingCommandsLocked() const;
    bool IdleLocked() const;
    bool BaseStateIs(const char* word) const;
    bool ChannelInactiveLocked() const;
    bool JobIdleLocked() const;
    bool CanJogLocked() const;
    bool CanJogCancelLocked() const;
    bool CanHomeLocked() const;
    bool CanUnlockLocked() const;
    bool CanSoftResetLocked() const;
    bool CanSetZeroLocked() const;
    bool CanZProbeLocked() const;
    bool CanSendMDICommandLocked() const;
    bool CanLaserControlLocked() const;
    bool CanSpindleControlLocked() const;
    bool CanSpindleOffLocked() const;
    bool CanMachineConfigurationLocked() const;
    bool CanFrameLocked() const;
    bool CanStartJobLocked() const;
    bool CanLoadGCodeLocked() const;
    bool CanPauseJobLocked() const;
    bool CanResumeJobLocked() const;
    bool CanStopJobLocked() const;

    Clock clock;

    bool has_bounds = false;
    float min_x = 0.0f;
    float max_x = 0.0f;
    float min_y = 0.0f;
    float max_y = 0.0f;

    serial::Serial serial;
    // This process's exclusive use of the open port.
    SerialPortClaim port_claim;
    std::optional<SerialOpenProblem> open_problem;
    std::atomic<bool> connected{false};
    std::atomic<bool> running{true};
    std::uint64_t connection_epoch = 0;
    // Increased by every Connect: input of an earlier port is garbage.
    std::uint64_t port_generation = 0;
    mutable std::mutex mutex;

    GrblState grbl_state;
    // What the board showed of itself, which grbl_state's word may not: the
    // driver sets that word ahead of the board ("Home", "Jog").
    BoardWatch board_watch;
    ToolChangeBarrier barrier;
    std::string tool_change_command;
    int tool_change_line = -1;
    bool tool_change_failure_handled = false;
    bool tool_change_complete_logged = false;

    OperationLog log;

    JobLines job_lines;
    std::size_t program_memory_limit = JobLines::kUnlimited;
    std::deque<std::string> stream_queue;
    std::deque<std::string> blocking_queue;
    std::deque<SentCommand> in_flight;
    JobFeed job_feed;
    int rx_fill = 0;
    std::uint64_t job_line_errors = 0;
    // The status requests on their way, the reports that answer them, the
    // link's round trip and the board's start-up banners.
    StatusRequests status_requests;
    // The report asked for after the last answer that may have left the
    // machine moving, and after our last feed hold or cycle start
    // (BoardAtRestLocked).
    ReportAfter rest_report;
    int processed_lines = 0;
    TimePoint job_start{};
    double elapsed_seconds = 0.0;
    double estimated_total_seconds = 0.0;
    // The loaded program holds a line that can never be written (too long,
    // or holding a realtime byte): it cannot be started until reloaded. A
    // property of the program, kept through stops and resets, not a phase.
    bool program_refused = false;

    CheckpointChannel checkpoint;
    bool checkpoint_reply_pending = false;

    // The stop of the machine: its status, its hold's wait and the lines
    // its hold cleared (stop_state.hpp).
    StopState stop;

    // Our soft reset went out, or the board answered a line after which it
    // resets itself, and no report asked for after it has come yet
    // (pending_reset.hpp): nothing but status requests goes out before its
    // banner (a request only once the banner, or its time, has come), and
    // a report that answers a request written before it tells of the board
    // before it.
    std::optional<PendingReset> own_reset;
    // The stop's reset whose banner the stop gave up waiting for (neither
    // the banner nor a report asked for after it came within its bound): on
    // a link that slowed, the board may still take it. Its banner, when it
    // comes, is that reset's, never a restart of the board's own: it starts
    // no stop. A report asked for after the reset with no banner ahead of it
    // shows that none will come.
    std::optional<PendingReset> unconfirmed_reset;
    // The report asked for after the last line or control byte ('!', '~',
    // jog cancel, soft reset) written: a report made before it may show a
    // board that no longer is. A stop resets at once where GRBL ignores a
    // hold (Alarm, check mode) only on such a report.
    ReportAfter written_report;
    // Our pause's feed hold went out and no resume has let the board go on:
    // nothing is written into that hold (GRBL would keep it planned for the
    // next cycle start).
    bool paused_hold = false;

    // A command that may set the machine moving was answered "ok", and no
    // status report asked for after that answer has shown the machine
    // standing yet: the last report may predate the move (GRBL answers a
    // move once it is planned, and a jog starts at once), so the machine
    // counts as possibly moving and a stop has something to stop.
    bool motion_unconfirmed = false;
    // The report asked for after that answer.
    ReportAfter motion_report;

    // Our last feed hold or cycle start outside a stop: the word the state
    // takes ("Hold", "Run") and the report asked for after it. Until that
    // report has come, a report made before it (Idle or Run before a hold,
    // a hold before a cycle start) does not give the state word back.
    struct DriverWord {
        const char* word = nullptr;
        ReportAfter report;
    };
    std::optional<DriverWord> driver_word;
    // Our last feed hold outside a stop: a resume is judged on a report
    // asked for after it.
    ReportAfter hold_report;

    ResumeProgress resume;
    // The job began and has written no line yet: its first line waits for
    // a report asked for after the last move answered (motion_unconfirmed)
    // and after our last hold or cycle start (driver_word), since the state
    // word that let it start may be a report made before they took effect
    // (a jog just answered).
    bool job_start_awaits_rest = false;

    JobPhase job_phase = JobPhase::Idle;
    // Seconds of the last completed job until ConsumeJobCompletion takes them.
    std::optional<double> unreported_completion;

    ZProbeResult probe;
    int probe_acks_remaining = 0;
    bool probe_waiting_idle = false;
    bool probe_calibrated = false;

    OperationState::Value frame_state = OperationState::None;
    int frame_acks_remaining = 0;
    bool frame_waiting_idle = false;

    bool laser_on = false;
    bool spindle_on = false;
    // A spindle-off command of SetSpindleEnabled is queued or in flight; an
    // error reply to it means the spindle still turns.
    bool spindle_off_pending = false;
    bool config_export_requested = false;
    MachineConfigurationResult configuration;

    std::string port;
    int baud = 0;
    GrblCapabilities capabilities;
    bool build_info_requested = false;
    std::function<void()> wake_handler;
    std::function<void(std::uint64_t)> report_observer;

    // Answers still expected to the line ends written on connect, and until
    // when they are waited for.
    int connect_acks_expected = 0;
    TimePoint connect_settle_deadline{};

    // Last member: started once everything above is built.
    std::thread io_thread;
};
