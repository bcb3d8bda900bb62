// Connection, operation log and the I/O thread of the controller: reading,
// line splitting and the handling of each received line (status polling and
// the waits that follow the link: cnc_controller_status.cpp).

#include "controller/cnc_controller.hpp"

#include <algorithm>
#include <stdexcept>

#include "controller/cnc_streaming_policy.hpp"
#include "controller/controller_reset_line.hpp"
#include "controller/grbl_capability_parser.hpp"
#include "controller/grbl_status_parser.hpp"
#include "controller/i18n.hpp"
#include "controller/serial_line_splitter.hpp"

namespace {

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool IsAcknowledgement(const std::string& line) { return line == "ok" || StartsWith(line, "error:"); }

// Firmware messages that are logged at once instead of travelling with the
// acknowledgement of the oldest command.
bool IsNotableMessage(const std::string& line) {
    static constexpr std::string_view kMessages[] = {"Reset to continue", "'$H'|'$X' to unlock", "ALARM: Soft limit",
                                                     "ALARM: Hard limit", "Check Door"};
    for (std::string_view message : kMessages) {
        if (line.find(message) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

CncController::CncController(Clock clock_source)
    : clock(std::move(clock_source)),
      serial("", 9600, serial::Timeout(), serial::eightbits, serial::parity_none, serial::stopbits_one,
             serial::flowcontrol_none) {
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    stop.SetStallLimit(kStopStallLimit);
    io_thread = std::thread([this] { IoThread(); });
}

CncController::~CncController() {
    running = false;
    if (io_thread.joinable()) io_thread.join();
    try {
        if (serial.isOpen()) ClosePortLocked();
    } catch (...) {
        // Closing is best effort while the controller goes away.
    }
}

CncController::TimePoint CncController::Now() const { return clock(); }

long long CncController::NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

// ---- Ports and connection ------------------------------------------------------

std::vector<std::string> CncController::GetAvailablePorts() {
    std::vector<std::string> names;
    for (const serial::PortInfo& info : serial::list_ports()) names.push_back(info.port);
    return names;
}

std::vector<serial::PortInfo> CncController::GetAvailablePortsDetailed() { return serial::list_ports(); }

bool CncController::Connect(const std::string& port_name, int baud_rate) {
    std::lock_guard<std::mutex> lock(mutex);
    open_problem.reset();
    try {
        if (serial.isOpen()) ClosePortLocked();
        // The port belongs to a new connection from here on: input still
        // held from the old one is dropped by the I/O thread.
        ++port_generation;
        if (baud_rate <= 0) throw std::invalid_argument("invalid baud rate " + std::to_string(baud_rate));
        serial.setPort(port_name);
        serial.setBaudrate(static_cast<std::uint32_t>(baud_rate));
        serial::Timeout timeout(serial::Timeout::max(), kSerialTimeoutMs, 0, kSerialTimeoutMs, 0);
        serial.setTimeout(timeout);
        port_claim = SerialPortClaim::Open(serial);
        connected = serial.isOpen();
        if (connected) {
            ResetLocked(ResetCause::Connect);
            WriteCommandLocked(kConnectLineEnds);
            connect_acks_expected = kConnectLineEndCount;
            connect_settle_deadline = Now() + kConnectSettleTime;
            port = port_name;
            baud = baud_rate;
        }
    } catch (const SerialOpenError& error) {
        open_problem = error.problem();
        HandleSerialFailureLocked(error.what());
        NoteLocked("log.connection_failed", error.what());
    } catch (const std::exception& error) {
        open_problem = SerialOpenProblem{SerialOpenFailure::Other, port_name, error.what(), {}, 0};
        HandleSerialFailureLocked(error.what());
        NoteLocked("log.connection_failed", error.what());
    }
    return connected;
}

std::optional<SerialOpenProblem> CncController::GetOpenProblem() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open_problem;
}

void CncController::ClosePortLocked() {
    port_claim.Release();
    serial.close();
}

void CncController::Disconnect() {
    std::lock_guard<std::mutex> lock(mutex);
    if (serial.isOpen()) {
        try {
            ClosePortLocked();
        } catch (const std::exception& error) {
            NoteLocked("log.serial_close_failed", error.what());
        } catch (...) {
            NoteLocked("log.serial_close_unknown");
        }
    }
    connected = false;
    ResetLocked(ResetCause::Disconnect);
}

bool CncController::IsConnected() const { return connected; }

void CncController::SetWakeHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex);
    wake_handler = std::move(handler);
}

void CncController::SetStatusReportObserver(std::function<void(std::uint64_t)> observer) {
    std::lock_guard<std::mutex> lock(mutex);
    report_observer = std::move(observer);
}

void CncController::NotifyWake() {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        handler = wake_handler;
    }
    if (handler) handler();
}

void CncController::HandleSerialFailureLocked(const std::string& reason) {
    connected = false;
    ResetLocked(ResetCause::SerialLost, reason);
    try {
        if (serial.isOpen()) ClosePortLocked();
    } catch (...) {
        // The link is already lost; a failing close changes nothing.
    }
    NoteLocked("log.serial_lost", reason);
}

void CncController::ClearPendingCommandsLocked() {
    if (checkpoint.active) checkpoint.failed = true;
    // A build-information query dropped unanswered is asked again.
    if (BuildInfoUnansweredLocked()) build_info_requested = false;
    ++connection_epoch;
    blocking_queue.clear();
    stream_queue.clear();
    ForgetUnansweredSettingsLocked();
    in_flight.clear();
    stop.Unanswered().clear();
    rx_fill = 0;
    barrier.Reset();
    tool_change_command.clear();
    tool_change_line = -1;
    tool_change_failure_handled = false;
    tool_change_complete_logged = false;
    spindle_off_pending = false;
}

void CncController::WriteCommandLocked(const std::string& text) {
    const std::size_t written = serial.write(text);
    if (written < text.size()) throw std::runtime_error("Incomplete command serial write");
}

void CncController::FailProbeLocked(const std::string& message) {
    if (probe.state != OperationState::Running) return;
    probe.state = OperationState::Failed;
    probe.message = message;
    probe_acks_remaining = 0;
    probe_waiting_idle = false;
    probe_calibrated = false;
}

void CncController::FailConfigurationLocked(const std::string& message) {
    if (configuration.state != OperationState::Running) return;
    configuration.state = OperationState::Failed;
    configuration.text.clear();
    configuration.error = message;
}

void CncController::FailFrameLocked() {
    if (frame_state == OperationState::Running) frame_state = OperationState::Failed;
    frame_acks_remaining = 0;
    frame_waiting_idle = false;
}

void CncController::ForgetFrameLocked() {
    frame_state = OperationState::None;
    frame_acks_remaining = 0;
    frame_waiting_idle = false;
}

bool CncController::ConnectSettlingLocked() const {
    if (connect_acks_expected <= 0) return false;
    // GRBL answers them ahead of anything written after them. A board that
    // lost them (it reset as the port opened) reports all the same: they
    // are waited for until a round trip after the settle time, and after
    // its first report (since its banner, for one that reset).
    if (!board_watch.LastReport()) return true;
    return Now() < connect_settle_deadline + LinkAllowanceLocked();
}

void CncController::EndConnectSettleLocked() {
    // Once the connect has settled no answer is taken for a line end of it
    // any more: one that comes later would be taken for a line of ours.
    if (connect_acks_expected > 0 && !ConnectSettlingLocked()) connect_acks_expected = 0;
}

bool CncController::ConnectAnswerLocked() {
    EndConnectSettleLocked();
    if (connect_acks_expected <= 0) return false;
    --connect_acks_expected;
    return true;
}

// ---- Operation log ---------------------------------------------------------------

void CncController::AddLog(const std::string& text, bool outgoing, int line, const char* key) {
    log.Add(text, outgoing, line, key);
}

void CncController::NoteLocked(const char* key) { log.Add(Tf(key), false, -1, key); }

void CncController::NoteLocked(const char* key, const std::string& detail) { log.Add(Tf(key, detail), false, -1, key); }

std::vector<ControllerLogEntry> CncController::GetLogEntries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log.Entries();
}

std::vector<ControllerLogEntry> CncController::GetLogEntriesAfter(std::uint64_t sequence) const {
    std::lock_guard<std::mutex> lock(mutex);
    return log.EntriesAfter(sequence);
}

std::vector<std::string> CncController::GetLogs() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log.Texts();
}

std::uint64_t CncController::GetLastLogSequence() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log.LastSequence();
}

void CncController::ClearLogs() {
    std::lock_guard<std::mutex> lock(mutex);
    log.Clear();
}

void CncController::SetDetailedLoggingEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex);
    log.SetDetailedLoggingEnabled(enabled);
}

bool CncController::IsDetailedLoggingEnabled() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log.IsDetailedLoggingEnabled();
}

// ---- I/O thread ------------------------------------------------------------------

void CncController::IoThread() {
    TimePoint last_poll = Now();
    std::uint64_t seen_epoch = 0;
    std::uint64_t seen_generation = 0;
    SerialLineSplitter splitter(kMaxInputLineBytes);
    std::string line;

    while (running) {
        if (!connected) {
            std::this_thread::sleep_for(kDisconnectedInterval);
            continue;
        }
        // Lines taken in, or a lost link: the session has something to sample.
        bool news = false;
        try {
            std::string bytes;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (port_generation != seen_generation) {
                    splitter.Clear();
                    seen_generation = port_generation;
                    seen_epoch = connection_epoch;
                }
                if (connection_epoch != seen_epoch) {
                    splitter.MarkStale();
                    seen_epoch = connection_epoch;
                }
                if (serial.isOpen()) {
                    const std::size_t available = serial.available();
                    if (available > 0) bytes = serial.read(available);
                }
            }
            splitter.Append(bytes);
            for (;;) {
                std::unique_lock<std::mutex> lock(mutex);
                if (!connected || port_generation != seen_generation) {
                    splitter.Clear();
                    break;
                }
                // A clearing of the pending commands while these bytes were
                // held: what they acknowledge was written before it.
                if (connection_epoch != seen_epoch) {
                    splitter.MarkStale();
                    seen_epoch = connection_epoch;
                }
                bool stale = false;
                if (!splitter.Next(line, stale)) break;
                if (line.empty()) continue;
                HandleLineLocked(line, stale);
                news = true;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (serial.isOpen()) {
                    // Asked only now that every line read is handled: a
                    // report that waited unread in the port answers the
                    // request on its way, never one written after it.
                    PollStatusLocked(last_poll);
                    StepStopLocked();
                    StepResumeLocked();
                    CheckToolChangeLocked();
                    QueryBuildInfoLocked();
                    EndConnectSettleLocked();
                    PumpLocked();
                }
            }
        } catch (const std::exception& error) {
            std::lock_guard<std::mutex> lock(mutex);
            HandleSerialFailureLocked(error.what());
            news = true;
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            HandleSerialFailureLocked(Tf("log.serial_io_unknown"));
            news = true;
        }
        if (news) NotifyWake();
        std::this_thread::sleep_for(kIoPassInterval);
    }
}

void CncController::HandleLineLocked(const std::string& line, bool stale) {
    GrblCapabilityParser::ApplyLine(line, capabilities);
    LearnFromBoardLineLocked(line, stale);

    const bool status_report = !line.empty() && line.front() == '<';
    // The status request it answers: counted once it is read.
    std::uint64_t request = 0;
    if (status_report) {
        // The report that ends a homing cycle answers requests the board
        // kept for the whole cycle: no measure of the link.
        request = status_requests.Reported(Now(), !HomingLineUnansweredLocked());
        if (report_observer) report_observer(request);
        // The tool change's limits wait for reports that come once per round trip.
        barrier.link_allowance_ms = LinkAllowanceLocked().count();
        checkpoint.last_status = line;
        checkpoint.last_status_time = Now();
        ++checkpoint.status_sequence;
        if (checkpoint.active) {
            if (checkpoint.frames.size() >= CheckpointChannel::kMaxFrames) {
                checkpoint.frames.erase(checkpoint.frames.begin(),
                                        checkpoint.frames.end() - (CheckpointChannel::kMaxFrames - 1));
            }
            checkpoint.frames.push_back({checkpoint.status_sequence, line});
            for (std::string_view unsafe : {"<Alarm", "<Hold", "<Door", "<Check", "<Sleep"}) {
                if (StartsWith(line, unsafe)) checkpoint.failed = true;
            }
        }
    }
    if (checkpoint.active && (StartsWith(line, "ALARM:") || IsControllerResetLine(line))) checkpoint.failed = true;

    const bool acknowledgement = IsAcknowledgement(line);
    if (acknowledgement && stale) {
        // Answers a command that was written before the pending commands
        // were cleared: nothing waits for it any more. While the connect
        // settles nothing but the line ends written on connect is ever
        // answered, so such an "ok" is one of theirs (a board that resets
        // when its port opens sends them after its banner, which clears).
        if (line == "ok" && ConnectAnswerLocked()) {
            // The answer to a line end written on connect: nothing moves.
            AddLog(line, false, -1);
        } else if (!stop.Unanswered().empty()) {
            AddLog(line, false, -1);
            AnswerReceivedLocked(&stop.Unanswered().front().text, line == "ok");
            StopLineAnsweredLocked();
        } else {
            AddLog(line, false, -1);
            AnswerReceivedLocked(nullptr, line == "ok");
        }
        return;
    }
    if (checkpoint_reply_pending && acknowledgement) {
        checkpoint.replies = in_flight.empty() ? std::vector<std::string>{} : in_flight.front().replies;
        checkpoint.replies.push_back(line);
        checkpoint.reply_error = line != "ok";
        checkpoint.reply_complete = true;
        checkpoint_reply_pending = false;
    }
    if (status_report) {
        if (log.IsDetailedLoggingEnabled()) AddLog(line, false, -1);
        // Asked for after a reset the stop gave up on, with no banner ahead
        // of it: that reset never reached the board, and no banner of it
        // will come.
        if (unconfirmed_reset && request > unconfirmed_reset->last_request_before) unconfirmed_reset.reset();
        if (own_reset) {
            const bool after_reset = request != 0 && request > own_reset->last_request_before;
            // Before the banner, a report that answers a request written
            // before our reset (GRBL answered it before the reset took
            // effect) tells of the board before the reset.
            if (!own_reset->banner_seen && !after_reset) return;
            // Made after the reset reached the board, if it did: it shows
            // whether the board took it.
            if (after_reset && !OwnResetReportLocked(line, request)) return;
        }
        ParseStatusReport(line, request);
        return;
    }
    if (acknowledgement) {
        HandleAcknowledgementLocked(line);
        return;
    }
    if (StartsWith(line, "ALARM:")) {
        HandleAlarmLocked(line);
        return;
    }
    if (IsControllerResetLine(line)) {
        HandleControllerResetLocked(line);
        return;
    }
    // A line of the board's while a line the stop's hold cleared is still
    // unanswered tells of that line: logged at once.
    if (IsNotableMessage(line) || in_flight.empty() || !stop.Unanswered().empty() || stale) {
        AddLog(line, false, -1);
        return;
    }
    in_flight.front().replies.push_back(line);
}

void CncController::HandleAlarmLocked(const std::string& line) {
    AddLog(line, false, -1);
    // An alarm ends any homing cycle, answered or not (the reset below
    // tells the board watch of the alarm itself).
    if (HomingLineUnansweredLocked()) status_requests.SilenceEnded(Now());
    for (SentCommand& command : in_flight) command.homing = false;
    for (SentCommand& command : stop.Unanswered()) command.homing = false;
    if (barrier.IsActive()) FailToolChangeLocked(line);
    ResetLocked(ResetCause::Alarm, line);
}

bool CncController::BuildInfoDueLocked() const {
    if (checkpoint.active || build_info_requested || IsJobStreaming(job_phase) || IsJobPaused(job_phase) ||
        StopRunningLocked() || !IdleLocked()) {
        return false;
    }
    if (!blocking_queue.empty() || !stream_queue.empty() || !in_flight.empty() || rx_fill != 0) return false;
    if (barrier.IsActive() || IsToolChangeInForce(grbl_state)) return false;
    return !(capabilities.version_major >= 0 && capabilities.version_minor >= 0 && capabilities.options_reported);
}

void CncController::QueryBuildInfoLocked() {
    if (!BuildInfoDueLocked()) return;
    build_info_requested = true;
    blocking_queue.push_back(kBuildInfoQuery);
}

bool CncController::BuildInfoUnansweredLocked() const {
    const auto is_query = [](const SentCommand& command) { return command.text == kBuildInfoQuery; };
    return std::find(blocking_queue.begin(), blocking_queue.end(), kBuildInfoQuery) != blocking_queue.end() ||
           std::any_of(in_flight.begin(), in_flight.end(), is_query) ||
           std::any_of(stop.Unanswered().begin(), stop.Unanswered().end(), is_query);
}

bool CncController::BuildInfoOutstandingLocked() const {
    return BuildInfoDueLocked() || BuildInfoUnansweredLocked();
}

bool CncController::ConnectExchangeDone() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!PortConnectedLocked() || BaseStateIs("Connecting")) return false;
    return !ConnectSettlingLocked() && !BuildInfoOutstandingLocked();
}

void CncController::ParseStatusReport(const std::string& line, std::uint64_t request, bool step) {
    if (!GrblStatusParser::IsStatusReport(line) || !GrblStatusParser::Apply(line, grbl_state)) return;
    // A report of nothing but its brackets and a word changes nothing of
    // the state (the parser keeps what it had): read, it would show the
    // board as the last report did, and answer a request for a board it
    // does not show.
    if (line.find('|') == std::string::npos) return;
    board_watch.Report(grbl_state);
    if (request != 0) status_requests.Answered(request);
    if (driver_word) {
        if (status_requests.Has(driver_word->report)) {
            driver_word.reset();
        } else {
            // Made before our hold or cycle start reached the board: it
            // does not undo the word they set.
            const std::string_view base = GrblBaseState(grbl_state);
            const bool held = std::string_view(driver_word->word) == "Hold";
            if (held ? (base == "Idle" || base == "Run") : base == "Hold") grbl_state.state = driver_word->word;
        }
    }
    ConfirmMotionLocked();
    // Due from this report on (an idle machine whose firmware is not known
    // yet): queued under the same lock, so that nothing that reads the
    // machine as ready starts before it.
    QueryBuildInfoLocked();
    barrier.Observe(grbl_state, NowMs());
    CheckToolChangeLocked();
    FinishingTestLocked();
    if (IsJobFinishing(job_phase) && (IdleLocked() || BaseStateIs("Check")) && !IsStreamHalted(job_phase)) {
        CompleteJobLocked();
    }
    if (probe_waiting_idle && IdleLocked()) {
        probe.state = OperationState::Completed;
        probe.message = Tf("log.probe_completed");
        probe_waiting_idle = false;
        probe_calibrated = true;
    }
    if (frame_waiting_idle && IdleLocked()) {
        if (frame_state == OperationState::Running) frame_state = OperationState::Completed;
        frame_waiting_idle = false;
    }
    if (stop.Phase() == StopPhase::Holding) {
        // A report placed for a request written after the first hold shows
        // whether the hold makes progress; one made before shows nothing of it.
        stop.HoldWait().Observe(Now(), ActivityLocked(), grbl_state.feed, stop.AnswersHold(request));
        RepeatHoldLocked();
    }
    if (!step) return;
    StepStopLocked();
    StepResumeLocked();
}
