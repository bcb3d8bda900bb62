// Device commands: publication, acknowledgements, time-outs, the three-step
// carve delivery and the job trace lines.

#include "base/random_uuid.hpp"
#include "mqtt/mqtt_machine_gateway_impl.hpp"
#include "mqtt/mqtt_request_fields.hpp"

#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace palvorin::driver {

namespace {

constexpr const char* kCommandTimeoutMessage = "命令等待小屏回执超时";
// One nanosecond short of a second: with the ">" in sweep() a pass is due once a full second has
// gone by.
constexpr std::chrono::nanoseconds kSweepInterval{999999999};

// Goes into the message as issuedAt. The system clock can be set back or forward, so time-outs are
// counted from now_ instead.
std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// True when `age` reached (`inclusive`) or passed `timeoutMs`; a time-out too
// large for the clock never expires.
bool expired(std::chrono::nanoseconds age, std::int64_t timeoutMs, bool inclusive) {
    // The largest number of milliseconds whose product with 1,000,000 still fits a signed 64-bit
    // count of nanoseconds; beyond it the multiplication below would overflow.
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max() / 1000000;
    if (timeoutMs > kLargest) return false;
    const std::chrono::nanoseconds limit{timeoutMs * 1000000};
    // With a time-out of 5000 ms, an age of exactly 5 s has expired when inclusive and has not
    // otherwise.
    return inclusive ? age >= limit : age > limit;
}

// Accepts true, any integer but 0, and the text "true" with blanks around it. Everything else is a
// failure: a missing field, null, an object, and also 1.0, which JSON parsing makes a
// floating-point number.
bool ack_ok(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_string()) return mqtt_trim(value.get_ref<const std::string&>()) == "true";
    return false;
}

// These two carry text typed or chosen by the client; their failures are reported as 22030001
// instead of the code in the action table.
bool free_command(std::string_view action) { return action == "manualCommand" || action == "mqttProtocolCommand"; }

}  // namespace

// Sends one command and returns the id under which its answer is awaited. It throws when the
// command cannot go out, and then leaves no entry behind, so the caller has only its own state to
// clean up. The outcome arrives later through ack() or sweep().
std::string MqttMachineGateway::Impl::command(std::uint64_t client, const std::string& device, nlohmann::json payload,
                                              const std::string& action, std::int32_t kind, std::int64_t timeoutMs,
                                              std::uint64_t uploadId) {
    if (!transport_.connected()) throw std::runtime_error(kMqttNotConnected);
    // A full table refuses the new command; commands already waiting keep their place.
    if (pending_.size() >= kMaxMqttPendingCommands) throw std::runtime_error(kMqttTooManyPending);
    const std::string reqId = random_uuid_v4();
    // The device returns this id in its answer, which is how ack() finds the entry. The three
    // fields replace any of the same name in the payload, for example in a manifest.
    payload["reqId"] = reqId;
    payload["source"] = "driver";
    payload["issuedAt"] = wall_clock_ms();
    const std::uint64_t publishId = nextId_++;
    // dump() throws on text that is not valid UTF-8. Doing it before the entries are made means
    // there is nothing to undo.
    std::string text = payload.dump();
    // Entered before publishing, so that an answer cannot arrive for an unknown id. cmd and jobId
    // are copied for later replies and trace lines.
    pending_[reqId] = Pending{client, device, action, mqtt_text(payload, "cmd"), mqtt_text(payload, "jobId"),
                              now_,   timeoutMs, kind, publishId, uploadId};
    const std::string topic = "cnc/" + device + "/cmd";
    published_[publishId] = Published{device, std::move(text)};
    bool queued = false;
    // An exception counts the same as a refusal, so both entries are taken back in one place
    // below.
    try {
        queued = transport_.publish(publishId, topic, published_[publishId].payload, 1, false);
    } catch (...) {
        queued = false;
    }
    if (!queued) {
        pending_.erase(reqId);
        published_.erase(publishId);
        throw std::runtime_error(kMqttPublishFailed);
    }
    return reqId;
}

// Matches a device's answer to its command and takes the next step for that kind. An answer to an
// unknown id is dropped, which covers a repeated one and one that comes after sweep() gave up.
void MqttMachineGateway::Impl::ack(const std::string& device, const nlohmann::json& payload) {
    const std::string reqId = mqtt_text(payload, "reqId");
    const auto found = pending_.find(reqId);
    // Only the device the command went to may answer it.
    if (found == pending_.end() || found->second.deviceId != device) return;
    // Copied because the entry is erased at once: a second answer then finds nothing, and the
    // prepare step below can add a new command to pending_.
    const Pending command_sent = found->second;
    pending_.erase(found);
    // A job step answered at or after its time-out counts as failed even if sweep() has not run
    // yet, so the result does not depend on which came first. A plain command still accepts a late
    // answer while its entry exists. A time-out below 1 means none.
    if (command_sent.kind != kMqttPlainCommand && command_sent.timeoutMs >= 1 &&
        expired(now_ - command_sent.sentAt, command_sent.timeoutMs, true)) {
        published_.erase(command_sent.publishId);
        if (command_sent.kind == kMqttJobControl) {
            error(command_sent.client, command_sent.action);
        } else {
            finish_dispatch(command_sent.uploadId, false, "");
        }
        return;
    }
    const bool ok = ack_ok(mqtt_field(payload, "ok"));
    const std::string code = mqtt_text(payload, "code");
    const char* stage = command_sent.kind == kMqttJobPrepare   ? "PREPARE_ACK"
                        : command_sent.kind == kMqttJobConfirm ? "CONFIRM_ACK"
                                                                : "MQTT_ACK";
    trace(stage, command_sent.deviceId, command_sent.jobId, reqId,
          " cmd=" + mqtt_log_identifier(command_sent.cmd) + " ok=" + (ok ? "true" : "false") +
              " code=" + mqtt_log_identifier(code));
    const MqttActionSpec& spec = mqtt_action_spec(command_sent.action);
    switch (command_sent.kind) {
    // The last step of a carve: the id of this confirm command becomes startReqId in the final
    // reply.
    case kMqttJobConfirm:
        finish_dispatch(command_sent.uploadId, ok, reqId);
        return;
    case kMqttJobPrepare: {
        // If the delivery has already ended, no confirm is sent and the job is not started.
        const auto delivery = dispatches_.find(command_sent.uploadId);
        if (delivery == dispatches_.end()) return;
        if (!ok) {
            finish_dispatch(command_sent.uploadId, false, "");
            return;
        }
        // Kept for the final success reply and the CARVE_STARTED trace line.
        delivery->second.prepareReqId = reqId;
        const std::string jobId = delivery->second.jobId;
        trace("CONFIRM_SEND", command_sent.deviceId, jobId, "", "");
        try {
            // The same upload id ties the confirm to its delivery. If it cannot be sent, no answer
            // will come, so the delivery is ended here.
            command(command_sent.client, command_sent.deviceId, {{"cmd", "confirm"}, {"jobId", jobId}}, "carve",
                    kMqttJobConfirm, kMqttConfirmTimeoutMs, command_sent.uploadId);
        } catch (const std::exception&) {
            finish_dispatch(command_sent.uploadId, false, "");
        }
        return;
    }
    case kMqttJobControl:
        if (!ok) {
            error(command_sent.client, command_sent.action);
            return;
        }
        // The device becomes free for other users only once it has accepted the cancel; a refused
        // or unanswered cancel leaves the owner in place.
        if (command_sent.action == "cancel") jobOwners_.erase(command_sent.deviceId);
        send(command_sent.client,
             {{"status", "success"},
              {"type", spec.type},
              {"code", spec.ok_code},
              {"data",
               {{"deviceId", command_sent.deviceId},
                {"cmd", "job"},
                {"action", command_sent.action == "cancel" ? std::string("stop") : command_sent.action},
                {"reqId", reqId}}}});
        return;
    default: {
        // For plain commands the client gets the device's own result and code. The message is left
        // out when empty, and the device's data is passed on only if it is an object.
        nlohmann::json data = {{"reqId", reqId}, {"cmd", command_sent.cmd}, {"ok", ok}, {"code", code}};
        const std::string message = mqtt_text(payload, "message");
        if (!message.empty()) data["message"] = message;
        const nlohmann::json& extra = mqtt_field(payload, "data");
        if (extra.is_object()) data["ack"] = extra;
        // A failed manualCommand gets 22030001, a failed home 21130003 from the table; a success
        // uses the action's ok code.
        send(command_sent.client,
             {{"status", ok ? "success" : "error"},
              {"type", spec.type},
              {"code", ok ? spec.ok_code : (free_command(command_sent.action) ? "22030001" : spec.error_code)},
              {"data", std::move(data)}});
        return;
    }
    }
}

// Ends commands whose answer is overdue. Job steps are looked at in every call, plain commands at
// most about once a second.
void MqttMachineGateway::Impl::sweep() {
    const bool second = now_ - lastSweep_ > kSweepInterval;
    if (second) lastSweep_ = now_;
    for (auto it = pending_.begin(); it != pending_.end();) {
        const Pending& waiting = it->second;
        const bool plain = waiting.kind == kMqttPlainCommand;
        // With a time-out of 3000 ms, a job step ends in the first call at an age of 3000 ms or
        // more; a plain command must be older than that and also waits for the next one-second
        // pass.
        const bool due = waiting.timeoutMs >= 1 && (plain ? second && expired(now_ - waiting.sentAt, waiting.timeoutMs, false)
                                                          : expired(now_ - waiting.sentAt, waiting.timeoutMs, true));
        if (!due) {
            ++it;
            continue;
        }
        // Copies are needed because the erase below destroys the entry that `waiting` and `it`
        // refer to. Erasing before replying also leaves the loop with a valid iterator.
        const Pending gone = waiting;
        const std::string reqId = it->first;
        it = pending_.erase(it);
        published_.erase(gone.publishId);
        trace("COMMAND_TIMEOUT", gone.deviceId, gone.jobId, reqId, " cmd=" + mqtt_log_identifier(gone.cmd));
        // Either step timing out ends the whole delivery, with one error for the carve.
        if (gone.kind == kMqttJobPrepare || gone.kind == kMqttJobConfirm) {
            finish_dispatch(gone.uploadId, false, "");
        } else if (gone.kind == kMqttJobControl) {
            error(gone.client, gone.action);
        } else {
            const MqttActionSpec& spec = mqtt_action_spec(gone.action);
            // Has the shape of a failed acknowledgement, with "ETIMEOUT" where the device's code
            // would be, so a client can read both alike.
            send(gone.client, {{"status", "error"},
                               {"type", spec.type},
                               {"code", free_command(gone.action) ? "22030001" : spec.error_code},
                               {"data",
                                {{"reqId", reqId},
                                 {"cmd", gone.cmd},
                                 {"ok", false},
                                 {"code", "ETIMEOUT"},
                                 {"message", kCommandTimeoutMessage}}}});
        }
    }
}

// Starts a delivery and returns before its outcome is known. The path is: upload here, prepare
// command from artifact_events(), confirm command from ack(), and finish_dispatch() for the one
// final reply. Requests refused before the upload are answered directly.
void MqttMachineGateway::Impl::carve(std::uint64_t client, const std::string& device, const nlohmann::json& request) {
    const std::string action = "carve";
    // grbl() has to give a JSON true, so a value that is null or otherwise undecided refuses the
    // job, as does any state but idle.
    if (grbl(device) != nlohmann::json(true) || ascii_lower(device_state(device)) != "idle") {
        error(client, action);
        return;
    }
    // The parameters may stand under "data" or at the top level of the request.
    const nlohmann::json& params = request.is_object() && request.contains("data") ? request.at("data") : request;
    std::string fileType = ascii_lower(mqtt_text(params, "fileType", "gcode"));
    if (fileType != "roughing" && fileType != "finishing") fileType = "gcode";
    std::optional<GcodeArtifactFile> file;
    // A missing roughing file falls back to the general G-code file; a missing finishing file does
    // not. Without the callback no file is found and the request fails below.
    if (callbacks_.artifact) {
        file = callbacks_.artifact(client, fileType);
        if (!file && fileType == "roughing") file = callbacks_.artifact(client, "gcode");
    }
    std::error_code failure;
    // The test for an empty optional must come first, as the path is read from it. The error_code
    // form reports file system trouble without throwing.
    if (!file || !std::filesystem::is_regular_file(file->path, failure)) {
        error(client, action);
        return;
    }
    // Fails if the file vanished since the check above. The size is only written to the trace
    // line.
    const std::uintmax_t size = std::filesystem::file_size(file->path, failure);
    if (failure) {
        error(client, action);
        return;
    }
    const std::uint64_t uploadId = nextId_++;
    const std::string jobId = random_uuid_v4();
    // Taken now because the file is moved into the upload request further down.
    const std::string fileName = file->path.filename().string();
    trace("CARVE_ACCEPTED", device, jobId, "", " bytes=" + std::to_string(size));
    // Recorded before submitting, so the upload's event finds it and a failed submit can end
    // through finish_dispatch(). The user id is copied, so ownership can be set later without
    // looking up the session.
    dispatches_[uploadId] = Dispatch{client, sessions_.at(client).userId, device, jobId, fileName, ""};
    GcodeArtifactRequest upload;
    upload.id = uploadId;
    upload.token = sessions_.at(client).uploadToken;
    upload.deviceId = device;
    upload.jobId = jobId;
    upload.sourceFileId = fileName;
    upload.files.push_back(std::move(*file));
    bool submitted = false;
    try {
        // A throw and a false are treated alike: both end the delivery with one error reply.
        submitted = publisher_.submit(std::move(upload));
    } catch (...) {
        submitted = false;
    }
    if (!submitted) {
        trace("UPLOAD_FAILED", device, jobId, "", "");
        finish_dispatch(uploadId, false, "");
    }
}

// Takes finished uploads and sends the prepare command for each good one. Events whose delivery
// has already ended are skipped.
void MqttMachineGateway::Impl::artifact_events() {
    for (GcodeArtifactEvent& event : publisher_.poll()) {
        const auto found = dispatches_.find(event.id);
        if (found == dispatches_.end()) continue;
        // A copy, because finish_dispatch() erases the entry while its fields are still in use
        // here.
        const Dispatch delivery = found->second;
        if (!event.ok) {
            trace("UPLOAD_FAILED", delivery.deviceId, delivery.jobId, "", "");
            finish_dispatch(event.id, false, "");
            continue;
        }
        trace("MANIFEST_READY", delivery.deviceId, delivery.jobId, "", "");
        try {
            // The manifest itself is the payload of the prepare command; command() adds its
            // request id, source and time.
            command(delivery.client, delivery.deviceId, std::move(event.manifest), "carve", kMqttJobPrepare,
                    kMqttPrepareTimeoutMs, event.id);
        } catch (const std::exception&) {
            finish_dispatch(event.id, false, "");
        }
    }
}

// The common end of a delivery, good or bad. The entry is erased first, so a second call for the
// same upload does nothing and the client gets no second result.
void MqttMachineGateway::Impl::finish_dispatch(std::uint64_t uploadId, bool ok, const std::string& startReqId) {
    const auto found = dispatches_.find(uploadId);
    if (found == dispatches_.end()) return;
    const Dispatch delivery = found->second;
    dispatches_.erase(found);
    if (!ok) {
        error(delivery.client, "carve");
        return;
    }
    trace("CARVE_STARTED", delivery.deviceId, delivery.jobId, startReqId,
          " prepareReqId=" + mqtt_log_identifier(delivery.prepareReqId));
    const Device* device = record(delivery.deviceId);
    // Ownership begins with the confirmed start, not with the request, and replaces an earlier
    // owner of the device. Without a device record the boot id stays empty.
    jobOwners_[delivery.deviceId] = MqttJobOwner{
        delivery.userId, delivery.jobId, device ? mqtt_trim(mqtt_text(device->status, "bootId")) : std::string(), false};
    send(delivery.client, {{"status", "success"},
                           {"type", "DEVICE_CONTROL_CARVE"},
                           {"code", "23300001"},
                           {"data",
                            {{"deviceId", delivery.deviceId},
                             {"fileName", delivery.fileName},
                             {"fileType", "gcode"},
                             {"jobId", delivery.jobId},
                             {"delivery", "oss-https-sd"},
                             {"prepareReqId", delivery.prepareReqId},
                             {"startReqId", startReqId}}}});
}

// The detail is appended as it is, so callers begin it with a blank and pass values from outside
// through mqtt_log_identifier() themselves.
void MqttMachineGateway::Impl::trace(std::string_view stage, const std::string& device, const std::string& jobId,
                                     const std::string& reqId, const std::string& detail) {
    log("JOB_TRACE stage=" + std::string(stage) + " deviceId=" + mqtt_log_identifier(device) +
        " jobId=" + mqtt_log_identifier(jobId) + " reqId=" + mqtt_log_identifier(reqId) + detail);
}

// Later calls do nothing, as the flag is set before any work. Waiting commands and deliveries are
// dropped without a reply to their clients.
void MqttMachineGateway::Impl::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    for (const auto& [uploadId, delivery] : dispatches_) {
        try {
            // An exception from one cancel is swallowed so that the other uploads are still
            // cancelled and the transport is still stopped.
            publisher_.cancel(uploadId);
        } catch (...) {
        }
    }
    transport_.stop();
    pending_.clear();
    published_.clear();
    dispatches_.clear();
}

}  // namespace palvorin::driver
