/*
 * Turns what the machine session observes into messages for the browsers. Each tick samples the
 * session, drains its events, and then works out the job's progress and end, the pending cancel's
 * result, the unlock's phase and the operations' results. What is pending lives in the shared
 * MachineWork: a cancel or unlock entered there is cleared once its end is published, while an
 * ended job stays with its final progress and cancel result, so a browser that registers later
 * hears the same outcome. The link's own steps run between these, so the order within the tick
 * matters.
 */
#include "gateway/machine_publication.hpp"

#include "controller/cnc_controller.hpp"
#include "gateway/checkpoint_bridge.hpp"
#include "gateway/envelope.hpp"
#include "gateway/machine_link.hpp"
#include "gateway/machine_status.hpp"
#include "gateway/screen_transfer_bridge.hpp"
#include "session/acknowledgement_text.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace palvorin::driver {

namespace {

// Used when the session gives no message of its own. It must not be empty: announce_to_registered
// takes an empty job error to mean that there is no failure to tell.
constexpr const char* kTaskInterrupted = "Machining task was interrupted";
constexpr const char* kCancellationLost = "Cancellation lost machine confirmation";
// At most this many event batches per tick, so a burst cannot hold the loop.
constexpr int kMaxEventBatches = 8;
// Estimates beyond this are treated as unavailable (keeps conversions defined).
constexpr double kMaxEstimateSeconds = 1.0e9;
// These numbers are compared with the session and unlock_phase fields of the machine snapshot and
// must stay in step with them. kUnlockComplete is also the index of "complete" in the unlock phase
// table of machine_status.cpp.
constexpr int kSessionDisconnected = 0;
constexpr int kSessionReady = 2;
constexpr int kSessionFaulted = 4;
constexpr int kUnlockComplete = 6;
// Once the stop of a cancel has ended, a status report is waited for this
// long to show the machine at rest; a board that falls silent (or never
// comes to rest) fails the cancel instead of leaving it pending for ever.
constexpr std::chrono::seconds kCancelConfirmationWait{3};
// Keys of the messages of which a browser needs only the newest (followed by
// the job id and the status code).
constexpr std::string_view kProgressKey = "CARVE_PROGRESS ";
// The code is part of the key, so statuses of different codes do not replace each other:
// "DEVICE_STATUS_CHANGE 22050004" (a limit) stays queued when a plain "DEVICE_STATUS_CHANGE
// 22050003" follows it.
constexpr std::string_view kStatusKey = "DEVICE_STATUS_CHANGE ";

nlohmann::json position(const std::optional<std::array<double, 3>>& p) {
    if (!p) return nullptr;
    return nlohmann::json{{"X", (*p)[0]}, {"Y", (*p)[1]}, {"Z", (*p)[2]}};
}

// Wall-clock time for the timestamps a browser shows. Durations and waits use the steady `now`
// instead, which a change of the system clock cannot move.
std::int64_t wall_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The link and this object hold references to each other, so one of them is bound before it has
// been constructed. Only bind `link` here; do not call it.
MachinePublication::MachinePublication(const MachineContext& context, GatewayCallbacks& callbacks, MachineLink& link)
    : connections_(context.connections),
      machine_(context.machine),
      controls_(context.controls),
      callbacks_(callbacks),
      work_(context.work),
      link_(link),
      checkpoint_(context.checkpoint),
      screen_(context.screen) {}

// One pass over the machine. While a touch-screen transfer runs it has the port, so the pass only
// polls the transfer: nothing is sampled or published, and a pending cancel or unlock waits until
// the transfer is over.
void MachinePublication::tick(TimePoint now) {
    if (screen_.running()) {
        screen_.poll(now);
        return;
    }
    checkpoint_.tick(now);
    // Sampled here, not only at the start of the service's pass: a
    // request is answered after what the machine did up to now. A
    // session without a machine has nothing to sample.
    if (machine_.connected() || machine_.snapshot().session != kSessionDisconnected) machine_.tick(now);
    link_.release_after_checkpoint(now);
    link_.close_lost_transport();
    // Stops at the first empty batch. After eight full ones the tick goes on with the job and the
    // cancel, and further events are taken by the next tick.
    for (int batch = 0; batch < kMaxEventBatches; ++batch) {
        std::vector<MachineEvent> events = machine_.drain_events();
        if (events.empty()) break;
        for (const MachineEvent& event : events) {
            // The controls see the event first, because status_data, called from publish_event,
            // reads their availability and the laser and spindle flags. In the other order a
            // status would carry the flags from before its own event.
            controls_.observe(event, now);
            publish_event(event, now);
        }
    }
    // The job's end is settled before the cancel's, so when a cancel fails, the error
    // finish_cancel writes into the job is the one that stays.
    job_progress(now);
    if (work_.cancel_id) cancel_completion(now);
    // These two steps may let the machine go. They come after the job's end and the cancel's
    // result, which are both read from the live session.
    link_.finish_disconnects(now);
    link_.let_go_if_left(now);
    log_stop_outcome();
    update_unlock();
    publish_auxiliary();
}

// The service log hears how every stop of the machine ended; one whose
// hold did not complete may have cost the machine its position.
void MachinePublication::log_stop_outcome() {
    const StopStatus stop = machine_.stop_status();
    // A stop stays in phase Ended over many ticks, so its number tells whether it has been logged
    // already. logged_stop_ starts at 0, which means the first stop to be logged needs a number
    // other than 0.
    if (stop.phase != StopPhase::Ended || stop.number == logged_stop_) return;
    logged_stop_ = stop.number;
    if (callbacks_.log) callbacks_.log(machine_stop_log_line(stop));
}

nlohmann::json MachinePublication::position_data() const {
    nlohmann::json data = nlohmann::json::object();
    if (const auto work = machine_.work_position()) data["workPosition"] = position(work);
    if (const auto machine = machine_.machine_position()) data["machinePosition"] = position(machine);
    return data;
}

// Builds the full machine state anew at each call, as the common body of status events, the
// connect reply and the announcement to a registered browser. Without a status report the state
// reads "DISCONNECTED", and fields the board has not reported stay null or, for positions, are
// left out.
nlohmann::json MachinePublication::status_data() {
    const MachineSnapshot& snapshot = machine_.snapshot();
    const std::string state = machine_state_text(snapshot);
    nlohmann::json data{{"state", state},
                        {"status", state},
                        {"positionData", position_data()},
                        {"controls", control_flags(controls_.availability())},
                        {"laserEnabled", controls_.laser_enabled()},
                        {"spindleEnabled", controls_.spindle_enabled()},
                        {"feedOverrideSupported", machine_.feed_override_supported()},
                        {"spindleOverrideSupported", machine_.spindle_override_supported()},
                        {"toolChanging", nullptr},
                        {"triggerPin", nullptr},
                        {"eventType", nullptr}};
    if (snapshot.status && snapshot.status->tool_change) data["toolChanging"] = *snapshot.status->tool_change;
    // The pin field is present only in some reports. "|Pn:P|" gives the pin "P" and a probe event,
    // "|Pn:X|" a limit event. eventType is set only when the field is exactly one of these
    // letters, and publish_event chooses its message code by it.
    if (snapshot.raw_status.find("|Pn:") != std::string::npos) {
        const std::string pin = trigger_pin(snapshot.raw_status);
        data["triggerPin"] = pin;
        if (pin == "P") data["eventType"] = "probeTriggered";
        if (pin == "X" || pin == "Y" || pin == "Z") data["eventType"] = "limitTriggered";
    }
    return data;
}

// Computes progress from acknowledged lines, not from lines sent, although the result's "sent" key
// carries that count. An ended job answers with its stored copy, because the live counters may
// since have moved on or been reset.
nlohmann::json MachinePublication::progress_data(TimePoint) {
    const std::optional<MachineWork::Job>& job = work_.job;
    if (job && !job->running && job->final_progress) return *job->final_progress;
    const MachineSnapshot& snapshot = machine_.snapshot();
    const std::uint64_t total = snapshot.total_lines;
    const std::uint64_t processed = snapshot.acknowledged_lines;
    // The counts are unsigned: 12 processed of 10 must give 0 remaining, where a plain subtraction
    // would wrap round to a huge number.
    const std::uint64_t remaining = processed > total ? 0 : total - processed;
    double progress = total == 0 ? 0.0 : static_cast<double>(processed) * 100.0 / static_cast<double>(total);
    // Acknowledged lines are not yet a finished job. 50 of 200 lines show 25 percent, but 200 of
    // 200 show 99 until the job is marked completed, which alone gives 100.
    if (progress > 99.0) progress = 99.0;
    const CncController* core = machine_.native();
    const double elapsed = core ? core->GetElapsedSeconds() : 0.0;
    std::string remaining_time = "--:--:--";
    std::string estimate = "unavailable";
    if (job && job->completed) {
        progress = 100.0;
        remaining_time = "00:00:00";
        estimate = "complete";
    } else if (job && core) {
        const double seconds = core->GetEstimatedRemainingSeconds();
        // NaN, infinite, negative and huge estimates leave the text at "unavailable", so the
        // conversion to an integer below is defined. Seconds are rounded up: 61.2 becomes 62 and
        // is shown as "00:01:02". The elapsed time passes a like check but is cut down, so 61.9
        // shows "00:01:01".
        if (std::isfinite(seconds) && seconds >= 0.0 && seconds < kMaxEstimateSeconds) {
            remaining_time = duration_text(static_cast<std::int64_t>(std::ceil(seconds)) * 1000);
            estimate = "available";
        }
    }
    return nlohmann::json{{"name", job ? job->file_name : std::string()},
                          {"total", total},
                          {"sent", processed},
                          {"remaining", remaining},
                          {"progress", progress},
                          {"remainingTime", remaining_time},
                          {"spentTime", duration_text(static_cast<std::int64_t>(
                                            std::isfinite(elapsed) && elapsed > 0.0 && elapsed < kMaxEstimateSeconds
                                                ? elapsed * 1000.0
                                                : 0.0))},
                          {"timeEstimateStatus", estimate}};
}

// Starts from the ordinary status and then overwrites state and status with "CONNECTED", so the
// connect reply does not carry the board's own state such as "IDLE". It goes only to the
// connection that asked.
void MachinePublication::ready_response(std::uint64_t connection) {
    nlohmann::json data = status_data();
    data["state"] = "CONNECTED";
    data["status"] = "CONNECTED";
    data["connectionType"] = 1;
    data["isConnected"] = true;
    data["port"] = link_.port_name();
    data["connectionInfo"] = link_.port_name();
    data["hasActiveTask"] = work_.job && work_.job->running;
    if (!link_.model_name().empty()) data["modelName"] = link_.model_name();
    connections_.send(connection, response(kStatusSuccess, "DEVICE_STATUS_CHANGE", "21000005", std::move(data)));
}

// Describes one command both when it is sent and when it is answered. Before the answer `ok` and
// `error` are both false, the response is null and its timestamp 0; afterwards exactly one of the
// two is true. `generated` is worked out at the time of the call: true while no job runs.
nlohmann::json MachinePublication::command_data(const CommandRecords::Command& command, bool done, bool failed,
                                                const std::string& reply) const {
    return nlohmann::json{{"id", command.id},
                          {"commandString", command.text},
                          {"originalCommandString", command.text},
                          {"commandNumber", command.number},
                          {"sent", true},
                          {"ok", done && !failed},
                          {"error", failed},
                          {"done", done},
                          {"skipped", false},
                          {"generated", !(work_.job && work_.job->running)},
                          {"comment", nullptr},
                          {"response", done ? nlohmann::json(reply) : nlohmann::json(nullptr)},
                          {"sentTimestamp", command.sent_timestamp},
                          {"responseTimestamp", done ? wall_milliseconds() : 0}};
}

// Catches a newly registered browser up on what it missed. The machine's state needs an open
// connection and at least one status report; the job's part goes only to sessions of the user
// whose job it is.
void MachinePublication::announce_to_registered(std::uint64_t connection, const BrowserSession& session,
                                                TimePoint now) {
    if (callbacks_.is_connected() && machine_.snapshot().status) {
        connections_.send(connection, response(kStatusEvent, "DEVICE_STATUS_CHANGE", "22050003", status_data()));
    }
    const std::optional<MachineWork::Job>& job = work_.job;
    if (!job || job->user_id != session.user_id) return;
    // A job whose cancel was asked for sends no progress here. If the cancel has ended, the
    // envelope stored by finish_cancel is sent again; if it is still pending, nothing is sent, and
    // finish_cancel will publish the result to the user.
    if (!job->cancel_requested) {
        connections_.send(connection, response(kStatusProgress, "CARVE_PROGRESS", "23340001", progress_data(now)));
    } else if (job->cancel_result) {
        connections_.send(connection, *job->cancel_result);
    }
    if (job->completed) {
        connections_.send(connection, response(kStatusSuccess, "CARVE_SUCCESS", "23300007",
                                               nlohmann::json{{"fileName", job->file_name},
                                                              {"fileType", job->file_type},
                                                              {"terminal", true}}));
    } else if (!job->error.empty()) {
        connections_.error(connection, "CARVE_ERROR", "23330007", job->error);
    }
}

// Maps one session event to its message. Status, message and fault events are published without a
// user name, command records under the machine owner's. An event of another kind is ignored.
void MachinePublication::publish_event(const MachineEvent& event, TimePoint now) {
    const std::string& kind = event.kind;
    if (kind == "status" || kind == "state-hint") {
        nlohmann::json data = status_data();
        // eventType is null for a plain status, which equals neither string, so the last code
        // applies. The code points to a literal and stays valid after `data` has been moved away.
        const char* code = data["eventType"] == "limitTriggered"   ? "22050004"
                           : data["eventType"] == "probeTriggered" ? "22050005"
                                                                   : "22050003";
        // Each status replaces the unread one of its code: a tab that stops
        // reading gets the machine's newest state, and never loses a
        // limit or probe event to a plain status after it.
        connections_.publish(response(kStatusEvent, "DEVICE_STATUS_CHANGE", code, std::move(data)), std::string(),
                             std::string(kStatusKey) + code);
    } else if (kind == "message" || kind == "startup" || kind == "unlock") {
        connections_.publish(response(kStatusEvent, "MACHINE_MESSAGE_INFO", "22050010",
                                      nlohmann::json{{"rawMessage", event.text}}),
                             std::string());
        // After a restart the commands recorded before it get no answer. Dropping them, as after a
        // fault, keeps a later acknowledgement from being matched with one of them.
        if (kind == "startup") work_.commands.clear();
    } else if (kind == "fault") {
        connections_.publish(response(kStatusEvent, "MACHINE_MESSAGE_ERROR", "22050012",
                                      nlohmann::json{{"rawMessage", event.text}}),
                             std::string());
        work_.commands.clear();
    } else if (kind == "tx") {
        // The record keeps both clocks: `now` to measure the execution time when the answer comes,
        // the wall time to show when the command was sent.
        const CommandRecords::Command& record =
            work_.commands.sent(event.text, event.value, now, wall_milliseconds());
        connections_.publish(response(kStatusSuccess, "MACHINE_COMMAND_SENT", "22000001",
                                      nlohmann::json{{"command", command_data(record, false, false, "")}}),
                             link_.owner());
    } else if (kind == "ack" || kind == "error-reply") {
        const bool failed = kind == "error-reply";
        const auto [command, reply] = split_acknowledgement(event.text, machine_.acknowledgement_order());
        nlohmann::json data{{"rawMessage", event.text}};
        // An answer without a record, for instance after the records were cleared, is still
        // reported: its id is null, its text comes from the acknowledgement alone and its
        // execution time is 0.
        if (const auto record = work_.commands.answered(command, event.value)) {
            data["command"] = command_data(*record, true, failed, reply);
            data["executionTimeMs"] =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - record->sent_at).count();
        } else {
            data["command"] = nlohmann::json{{"id", nullptr},  {"commandNumber", event.value},
                                             {"commandString", command}, {"response", reply},
                                             {"ok", !failed},  {"error", failed},
                                             {"done", true}};
            data["executionTimeMs"] = 0;
        }
        connections_.publish(response(failed ? kStatusError : kStatusSuccess,
                                      failed ? "MACHINE_COMMAND_ERROR" : "MACHINE_COMMAND_COMPLETE",
                                      failed ? "22030001" : "22000002", std::move(data)),
                             link_.owner());
    }
}

// Follows the running job to its end and does nothing once `running` is false, so the end is
// published once. A browser gets the error before the last progress when the job fails, and the
// last progress before the success when it completes.
void MachinePublication::job_progress(TimePoint now) {
    if (!work_.job || !work_.job->running) return;
    MachineWork::Job& job = *work_.job;
    const MachineSnapshot& snapshot = machine_.snapshot();
    const JobState state = snapshot.job;
    const bool lost = snapshot.session == kSessionDisconnected || snapshot.session == kSessionFaulted;
    // Completion outranks a lost session: a job that reads Complete counts as done even if the
    // port dropped in the same tick. In any other state a disconnected or faulted session ends the
    // job as failed.
    if (state == JobState::Stopped || state == JobState::Failed || (state != JobState::Complete && lost)) {
        job.running = false;
        job.error = snapshot.message.empty() ? std::string(kTaskInterrupted) : snapshot.message;
        connections_.publish(response(kStatusError, "CARVE_ERROR", "23330007",
                                      nlohmann::json{{"fileName", job.file_name}, {"message", job.error}}),
                             job.user_id);
    } else if (state == JobState::Complete) {
        // Set before progress_data is called below, so that the last progress shows 100 percent
        // and "00:00:00" rather than the capped 99.
        job.completed = true;
        job.running = false;
    }
    std::string text = serialize_envelope(response(kStatusProgress, "CARVE_PROGRESS", "23340001", progress_data(now)));
    // A changed text goes out at once, an unchanged one again after a second, so a browser keeps
    // hearing of a job whose counters stand still.
    if (text != work_.last_progress_text || now - work_.last_progress_at >= std::chrono::seconds(1)) {
        // One unread progress per job: the newest replaces it.
        connections_.publish_text(text, job.user_id, std::string(kProgressKey) + job.job_id);
        work_.last_progress_text = std::move(text);
        work_.last_progress_at = now;
    }
    if (!job.running) {
        // `running` is already false but no final copy exists yet, so progress_data still computes
        // from the live session here. From now on it returns this copy.
        job.final_progress = std::make_shared<const nlohmann::json>(progress_data(now));
        checkpoint_.job_ended(job.job_id, job.completed);
    }
    if (job.completed) {
        connections_.publish(response(kStatusSuccess, "CARVE_SUCCESS", "23300007",
                                      nlohmann::json{{"fileName", job.file_name},
                                                     {"fileType", job.file_type},
                                                     {"taskId", job.job_id},
                                                     {"success", true}}),
                             job.user_id);
    }
}

// Expects a pending cancel, which the tick checks. It fails at once when the session is lost,
// waits without limit of its own while the stop runs, and after that gives the board a bounded
// time to report that it is at rest.
void MachinePublication::cancel_completion(TimePoint now) {
    const MachineSnapshot& snapshot = machine_.snapshot();
    if (snapshot.session == kSessionDisconnected || snapshot.session == kSessionFaulted) {
        finish_cancel(false);
        return;
    }
    // The stop holds the machine, then resets it once it stands: the
    // cancel completes after that reset, on the machine's true state.
    if (machine_.stopping()) return;
    // Set only on the first pass after the stop has ended. Setting it on each pass would push the
    // deadline away for ever.
    if (!work_.cancel_stop_ended) work_.cancel_stop_ended = now;
    // Tested before the deadline, so a report that arrives just as the wait runs out still
    // confirms the cancel.
    if (cancel_confirmed(now)) {
        finish_cancel(true);
        return;
    }
    // The report comes back over the link: a slow one adds its round trip.
    const CncController* core = machine_.native();
    // Rounded up to whole seconds so that the wait and the number in the log line agree: 3 s plus
    // a round trip of 250 ms gives 4 s. Without a native controller the wait is 3 s.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(
        kCancelConfirmationWait + (core != nullptr ? core->GetLinkRoundTrip() : std::chrono::milliseconds{0}));
    if (now - *work_.cancel_stop_ended >= wait) {
        if (callbacks_.log) callbacks_.log(cancel_unconfirmed_log_line(machine_state_text(snapshot), wait));
        finish_cancel(false);
    }
}

// A status report since the stop's reset shows the machine at rest: Idle
// when the hold completed; Alarm when the reset had to go out in motion
// (the log says the position may be lost).
bool MachinePublication::cancel_confirmed(TimePoint now) const {
    const MachineSnapshot& snapshot = machine_.snapshot();
    if (snapshot.session != kSessionReady || !machine_.fresh_status(now) || !snapshot.status) return false;
    // tool_change is optional: a board that does not report it passes, and only an explicit true
    // holds the confirmation back.
    if (snapshot.status->tool_change == true) return false;
    const std::string& state = snapshot.status->state;
    // An alarm may carry a subcode, as in "Alarm:1", hence the prefix test; Idle has to match
    // whole.
    return state == "Idle" || state.starts_with("Alarm");
}

// Ends the pending cancel in either way and tells the user who asked. Calling it again, or with no
// cancel pending, does nothing. The reported machineState is what the board last showed, while
// targetMachineState is always "IDLE", even when the machine rests in an alarm.
void MachinePublication::finish_cancel(bool confirmed) {
    if (!work_.cancel_id) return;
    const nlohmann::json data{{"cancelId", *work_.cancel_id},
                              {"phase", confirmed ? "completed" : "failed"},
                              {"operation", "carve.cancel"},
                              {"connectionType", 1},
                              {"terminal", true},
                              {"targetMachineState", "IDLE"},
                              {"machineState", machine_state_text(machine_.snapshot())},
                              {"positionData", position_data()}};
    const nlohmann::json envelope = response(confirmed ? kStatusSuccess : kStatusError,
                                             "DEVICE_CONTROL_CARVE_CANCEL", confirmed ? "23300006" : "23330006",
                                             data);
    connections_.publish(envelope, work_.cancel_user);
    std::optional<MachineWork::Job>& job = work_.job;
    // The result is kept with the job only if it is still the one that was cancelled. A cancel
    // that had no job, or whose job has been replaced by a new one, leaves the present job
    // untouched.
    if (job && job->job_id == work_.cancelled_job && !work_.cancelled_job.empty()) {
        job->cancel_result = std::make_shared<const nlohmann::json>(envelope);
        if (!confirmed) {
            const std::string& message = machine_.snapshot().message;
            job->error = message.empty() ? std::string(kCancellationLost) : message;
            connections_.publish(response(kStatusError, "CARVE_ERROR", "23330007",
                                          nlohmann::json{{"fileName", job->file_name}, {"message", job->error}}),
                                 job->user_id);
        }
    }
    // All four fields are cleared together. A leftover cancel_stop_ended would start the next
    // cancel with an old time, and its wait would be over before a report could come.
    work_.cancel_id.reset();
    work_.cancel_user.clear();
    work_.cancelled_job.clear();
    work_.cancel_stop_ended.reset();
}

// Publishes an unlock only when its phase changes. Phases on the way go to the user; the end goes
// just to the connections that asked and removes the pending unlock.
void MachinePublication::update_unlock() {
    if (!work_.pending_unlock) return;
    MachineWork::PendingUnlock& pending = *work_.pending_unlock;
    // The final loop looks up each remaining connection by its id, so those whose session has gone
    // are removed first.
    std::erase_if(pending.connections, [this](std::uint64_t id) { return !connections_.sessions().contains(id); });
    const int phase = machine_.snapshot().unlock_phase;
    // Taken as ended unless the machine is still unlocking. An unlock that stopped in a phase
    // other than complete is thus reported as failed, with the machine's own message in place of
    // the phase text if there is one.
    bool terminal = true;
    std::string message = unlock_phase_text(phase);
    if (phase != kUnlockComplete) {
        if (machine_.unlocking()) {
            if (phase == pending.published_phase) return;
            terminal = false;
        } else if (!machine_.snapshot().message.empty()) {
            message = machine_.snapshot().message;
        }
    }
    const nlohmann::json data{{"operation", "machine.unlock"}, {"phase", unlock_phase_name(phase)},
                              {"terminal", terminal},          {"message", message},
                              {"previousJobResumed", false},   {"resetSent", false}};
    if (!terminal) {
        pending.published_phase = phase;
        connections_.publish(response(kStatusProgress, "DEVICE_CONTROL_UNLOCK", "21140004", data), pending.user_id);
        return;
    }
    const bool success = phase == kUnlockComplete;
    const std::string text = serialize_envelope(response(success ? kStatusSuccess : kStatusError,
                                                         "DEVICE_CONTROL_UNLOCK",
                                                         success ? "21100004" : "21130004", data));
    // `pending` refers into the optional that the next line empties, so its contents are moved out
    // first for the loop to use.
    const MachineWork::PendingUnlock finished = std::move(pending);
    work_.pending_unlock.reset();
    for (const std::uint64_t id : finished.connections) {
        const BrowserSession& session = connections_.at(id);
        // A connection may have logged out or changed its user since it asked; the result is sent
        // only if it still belongs to the user who began the unlock.
        if (session.authenticated && session.user_id == finished.user_id) connections_.send_raw(id, text);
    }
}

// Reports each followed operation to its user. A name other than "zProbe" and "frame" reads the
// configuration result, so a new kind of operation needs its own branch here. A state that is
// neither running nor failed counts as ended and gets the success code.
void MachinePublication::publish_auxiliary() {
    for (const auto& [name, user_id] : work_.operation_users) {
        const VeskOperationResult& result = name == "zProbe" ? controls_.probe_result()
                                            : name == "frame" ? controls_.frame_result()
                                                              : controls_.configuration_result();
        nlohmann::json data = operation_result(result);
        data["operation"] = name;
        data["probeCalibrated"] = controls_.probe_calibrated();
        const bool running = result.state == OperationState::Running;
        const bool failed = result.state == OperationState::Failed;
        data["terminal"] = !running;
        const char* status = failed ? kStatusError : running ? kStatusProgress : kStatusSuccess;
        const char* code = failed ? "21130100" : running ? "21140100" : "21100100";
        std::string text = serialize_envelope(response(status, "MACHINE_CONTROL_OPERATION", code, std::move(data)));
        std::string& last = work_.operation_texts[name];
        // Only a changed text is sent, so a finished operation, still listed on later ticks, is
        // not announced again and again.
        if (text == last) continue;
        last = std::move(text);
        connections_.publish_text(last, user_id);
    }
}

}  // namespace palvorin::driver
