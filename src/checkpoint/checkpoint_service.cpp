#include "checkpoint/checkpoint_service.hpp"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "checkpoint/checkpoint_service_impl.hpp"
#include "base/stop_point.hpp"

namespace palvorin::driver {
namespace {

using nlohmann::json;

bool is_action_step(const checkpoint_detail::ServiceStep& step) {
    return !step.idle && step.command.empty() && !step.file_work;
}

bool is_file_step(const checkpoint_detail::ServiceStep& step) { return static_cast<bool>(step.file_work); }

// States in which GRBL runs no command it is sent (they wait behind the hold).
bool held(const std::string& report) { return report.rfind("<Hold", 0) == 0 || report.rfind("<Door", 0) == 0; }

// File work as it runs off the loop: what it hands back, or its failure,
// thrown again on the service's thread. A stop of that thread (the service
// shutting down) hands back nothing.
checkpoint_detail::FileWorkResult run_file_work(const checkpoint_detail::FileWork& work) {
    try {
        return work();
    } catch (const WorkStopped&) {
        throw;
    } catch (...) {
        return [failure = std::current_exception()] { std::rethrow_exception(failure); };
    }
}

constexpr const char* kChannelNotClosed = "Checkpoint channel could not be closed";
constexpr const char* kNoFinalStep = "Checkpoint operation ended without a result";

bool is_output_stop(const checkpoint_detail::ServiceStep& step) {
    return step.command == "M5" || step.command == "M9";
}

}  // namespace

namespace checkpoint_detail {

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::hypot(std::hypot(a[0] - b[0], a[1] - b[1]), a[2] - b[2]);
}

std::optional<std::array<double, 3>> machine_position(const CheckpointChannel& channel, std::uint64_t from_sequence) {
    if (auto machine = field(channel.last_status, "MPos")) return machine;
    const auto work = field(channel.last_status, "WPos");
    if (!work) return std::nullopt;
    std::optional<std::array<double, 3>> offset;
    if (channel.status_sequence > from_sequence) offset = field(channel.last_status, "WCO");
    for (auto frame = channel.frames.rbegin(); !offset && frame != channel.frames.rend(); ++frame) {
        if (frame->sequence <= from_sequence) break;
        offset = field(frame->text, "WCO");
    }
    if (!offset) return std::nullopt;
    return std::array<double, 3>{(*work)[0] + (*offset)[0], (*work)[1] + (*offset)[1], (*work)[2] + (*offset)[2]};
}

}  // namespace checkpoint_detail

CheckpointService::Impl::Impl(CheckpointIo io_, std::filesystem::path path, Emit emit_,
                              CheckpointFileOptions options)
    : io(std::move(io_)),
      store(std::make_shared<const CheckpointFileStore>(std::move(path), std::move(options))),
      emit(std::move(emit_)),
      self(std::make_shared<Impl*>(this)) {}

void CheckpointService::Impl::start(TimePoint at, bool save) {
    active = true;
    draining = save;
    saving = save;
    step_started = false;
    failing = false;
    if (save) shutdown_queued = false;
    steps.clear();
    error.clear();
    cut_wpos.reset();
    stable_wpos.reset();
    send_refused_since.reset();
    machine_position_verified = false;
    machine_position_error = 0.0;
    stop_on_failure = false;
    ++file_work_number;
    file_work_done.reset();
    modal_reply = CheckpointChannel{};
    started_at = now = next_poll_at = at;
    drain_sequence = 0;
    drain_status_at = at;
}

void CheckpointService::Impl::launch(const std::function<void()>& queue_steps) {
    try {
        queue_steps();
    } catch (...) {
        close();  // the first failure is the one the caller needs to see
        throw;
    }
}

std::string CheckpointService::Impl::close() noexcept {
    active = false;
    draining = false;
    step_started = false;
    steps.clear();
    ++file_work_number;
    file_work_done.reset();
    try {
        io.end();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return kChannelNotClosed;
    }
    return {};
}

void CheckpointService::Impl::query(std::string command, ReplyHandler on_reply, bool optional, int timeout_ms) {
    Step step;
    step.command = std::move(command);
    step.optional = optional;
    step.timeout_ms = timeout_ms;
    step.on_reply = std::move(on_reply);
    steps.push_back(std::move(step));
}

void CheckpointService::Impl::idle(std::function<void()> fn) {
    Step step;
    step.idle = true;
    step.action = std::move(fn);
    steps.push_back(std::move(step));
}

void CheckpointService::Impl::action(std::function<void()> fn) {
    Step step;
    step.action = std::move(fn);
    steps.push_back(std::move(step));
}

void CheckpointService::Impl::file(std::function<checkpoint_detail::FileWork()> make_work) {
    Step step;
    step.file_work = std::move(make_work);
    steps.push_back(std::move(step));
}

void CheckpointService::Impl::begin_file_work(checkpoint_detail::FileWork work) {
    const std::uint64_t number = ++file_work_number;
    file_work_done.reset();
    if (!io.offload) {
        file_work_done = run_file_work(work);
        return;
    }
    io.offload([work = std::move(work), owner = std::weak_ptr<Impl*>(self), number] {
        checkpoint_detail::FileWorkResult result = run_file_work(work);
        return checkpoint_detail::FileWorkResult([owner, number, result = std::move(result)] {
            // On the service's thread: taken only by the service that asked,
            // and only while that work is still the one it waits for.
            const std::shared_ptr<Impl*> service = owner.lock();
            if (service && (*service)->file_work_number == number) (*service)->file_work_done = result;
        });
    });
}

void CheckpointService::Impl::rest_with_machine_position(
    const std::function<void(std::optional<Position>)>& check, bool machine_needed,
    std::optional<std::uint64_t> from_sequence, int attempts) {
    Step step;
    step.idle = true;
    step.action = [this, check, machine_needed, from_sequence, attempts] {
        const std::uint64_t from = from_sequence.value_or(wait_from_sequence);
        std::optional<Position> machine = checkpoint_detail::machine_position(rest_channel, from);
        if (!machine && machine_needed && attempts < kMachinePositionAttempts) {
            // Wait for more reports (one of them will carry the offset) in
            // front of everything queued after this wait.
            std::deque<Step> rest;
            rest.swap(steps);
            rest_with_machine_position(check, machine_needed, from, attempts + 1);
            for (Step& later : rest) steps.push_back(std::move(later));
            return;
        }
        check(machine);
    };
    steps.push_back(std::move(step));
}

void CheckpointService::Impl::phase(const std::string& name) {
    if (!saving) return;
    const bool moving = name == "draining_commands" || name == "waiting_idle" || name == "raising_safe_z";
    emit("progress", {{"event", "checkpoint_saving"},
                      {"phase", name},
                      {"completedLine", completed_line},
                      {"totalPreparedLines", io.channel().total_lines},
                      {"elapsedMs", std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count()},
                      {"machineMayBeMoving", moving}});
}

void CheckpointService::Impl::finish(const std::string& type, const json& body) {
    const std::string closing_failure = close();
    if (!closing_failure.empty() && type != "error") {
        // The operation's result is void if the channel could not be closed.
        emit("error", {{"message", closing_failure}});
        return;
    }
    emit(type, body);
}

void CheckpointService::Impl::fail(const std::string& message) {
    if (failing) {
        // A failure of the failure path: the remaining output stops and the
        // final report still run.
        error += "; " + message;
        step_started = false;
        send_refused_since.reset();
        while (!steps.empty() && !is_action_step(steps.front()) && !is_output_stop(steps.front())) steps.pop_front();
        return;
    }
    error = message;
    steps.clear();
    draining = false;
    step_started = false;
    send_refused_since.reset();
    failing = true;
    ++file_work_number;  // a result still on its way is void
    file_work_done.reset();
    if (failure_stops_machine()) {
        // The machine may move, or stands held with the spindle on: GRBL
        // would run no "M5" behind the hold. The controller's stop holds it
        // and resets it once it stands, which switches spindle and coolant
        // off (no raise of a save then: nothing would run before the reset).
        io.stop();
        action([this] { action_failed_report(); });
        return;
    }
    // Spindle (or laser) and coolant off first: the tool may rest in the cut.
    query("M5", {}, true);
    query("M9", {}, true);
    if (saving && cut_wpos && !shutdown_queued) {
        queue_raise();
        idle({});
    }
    action([this] { action_failed_report(); });
}

bool CheckpointService::Impl::failure_stops_machine() const {
    return io.stop && (stop_on_failure || held(last_report));
}

void CheckpointService::Impl::action_failed_report() {
    try {
        phase("failed");
    } catch (const std::exception& e) {
        error += "; " + std::string(e.what());
    }
    finish("error", {{"message", error}});
}

void CheckpointService::Impl::abandon(const std::string& message) noexcept {
    close();  // nothing more can be done about the channel
    try {
        emit("error", {{"message", error.empty() ? message : error + "; " + message}});
    } catch (...) {
        // The caller's own callback failed; the operation is over regardless.
    }
}

void CheckpointService::Impl::tick(TimePoint at) {
    if (!active) return;
    try {
        advance(at);
    } catch (const std::exception& e) {
        if (!active) return;  // the terminal event itself failed
        try {
            fail(e.what());
        } catch (const std::exception& again) {
            abandon(again.what());
        }
    }
}

void CheckpointService::Impl::advance(TimePoint at) {
    now = at;
    CheckpointChannel ch;
    try {
        ch = io.channel();
        if (now >= next_poll_at) {
            io.poll();
            next_poll_at = now + kCheckpointPollInterval;
        }
    } catch (const std::exception& e) {
        // Without the controller the failure path cannot run either.
        if (failing) {
            abandon(e.what());
            return;
        }
        throw;
    }
    last_report = ch.last_status;
    if (step_started && !steps.empty() && is_file_step(steps.front())) {
        // File work runs to its end before the machine is looked at again:
        // the file it writes is the save's result, which a failure reported
        // meanwhile would contradict. The machine rests with its outputs off.
        if (file_work_done) {
            const checkpoint_detail::FileWorkResult result = std::move(*file_work_done);
            file_work_done.reset();
            steps.pop_front();
            step_started = false;
            if (result) result();
            return;
        }
        if (now - step_started_at >= kFileWorkLimit) {
            steps.pop_front();
            step_started = false;
            throw std::runtime_error(kFileWorkTimedOut);
        }
        return;
    }
    if (!ch.connected) {
        if (!failing) throw std::runtime_error(kControllerInterrupted);
        error += kUnavailableDuringShutdown;
        action_failed_report();
        return;
    }
    if (ch.failed && !failing) throw std::runtime_error(kControllerInterrupted);

    if (draining) {
        if (!ch.nothing_in_flight) {
            // The machine works through the lines already sent; it must keep
            // reporting, and the lines must end some time.
            if (ch.status_sequence != drain_sequence) {
                drain_sequence = ch.status_sequence;
                drain_status_at = now;
            } else if (now - drain_status_at >= kDrainStatusTimeout) {
                throw std::runtime_error(kDrainNoFreshStatus);
            }
            if (now - started_at >= kDrainLimit) throw std::runtime_error(kDrainTimedOut);
            return;
        }
        draining = false;
        completed_line = ch.processed_lines;
        if (ch.stream_allowed) {
            finish("checkpoint_not_required", {{"event", "checkpoint_not_required"},
                                               {"reason", "all_commands_sent"},
                                               {"completedLine", completed_line},
                                               {"totalPreparedLines", ch.sent_lines},
                                               {"waitingForCompletion", true},
                                               {"fileType", file_type}});
            return;
        }
        phase("waiting_idle");
        rest_with_machine_position(
            [this](std::optional<Position>) {
                cut_wpos = stable_wpos;
                prepare_save();
            },
            false);
    }

    if (steps.empty()) {
        if (draining) return;
        // Every operation ends with a step that finishes it; an operation
        // without one would hold the channel for ever.
        if (failing) {
            abandon(kNoFinalStep);
            return;
        }
        throw std::logic_error(kNoFinalStep);
    }
    if (!step_started) {
        Step& front = steps.front();
        step_started_at = now;
        step_started = true;
        if (front.idle) {
            waiter.reset(ch, now);
            wait_from_sequence = ch.status_sequence;
        } else if (is_file_step(front)) {
            begin_file_work(front.file_work());
            return;
        } else if (front.command.empty()) {
            std::function<void()> fn = std::move(front.action);
            steps.pop_front();
            step_started = false;
            if (fn) fn();
            return;
        } else {
            if (io.send(front.command)) {
                send_refused_since.reset();
                return;
            }
            step_started = false;
            if (!ch.nothing_in_flight) {
                // The controller still awaits an acknowledgement: of job lines
                // (a failed drain) or of a command whose optional step timed
                // out. It may yet come; the command waits for it within its
                // own time-out.
                if (!send_refused_since) send_refused_since = now;
                if (now - *send_refused_since < std::chrono::milliseconds(front.timeout_ms)) return;
            }
            send_refused_since.reset();
            if (!failing) throw std::runtime_error(kChannelUnavailable);
            steps.pop_front();
            error += kShutdownNotSent;
            return;
        }
    }

    Step& front = steps.front();
    if (front.idle) {
        if (now - step_started_at >= kRestLimit) throw std::runtime_error(kRestTimedOut);
        const std::optional<Position> rest = waiter.sample(ch, now);
        if (!rest) return;
        stable_wpos = rest;
        rest_channel = ch;
        std::function<void()> fn = std::move(front.action);
        steps.pop_front();
        step_started = false;
        if (fn) fn();
        return;
    }
    if (ch.reply_complete) {
        Step done = std::move(front);
        steps.pop_front();
        step_started = false;
        if (ch.reply_error && !done.optional) throw std::runtime_error(kCommandFailed + done.command);
        if (done.on_reply) done.on_reply(ch);
        return;
    }
    if (now - step_started_at >= std::chrono::milliseconds(front.timeout_ms)) {
        Step done = std::move(front);
        steps.pop_front();
        step_started = false;
        if (!done.optional) throw std::runtime_error(kCommandTimeout + done.command);
        if (done.on_reply) {
            CheckpointChannel failed_reply;
            failed_reply.reply_error = true;
            done.on_reply(failed_reply);
        }
    }
}

CheckpointService::CheckpointService(CheckpointIo io, std::filesystem::path checkpoint_path, Emit emit,
                                     CheckpointFileOptions options)
    : impl_(std::make_unique<Impl>(std::move(io), std::move(checkpoint_path), std::move(emit), std::move(options))) {}

CheckpointService::~CheckpointService() {
    if (!impl_->active) return;
    try {
        impl_->io.end();
    } catch (...) {
        // A destructor cannot report; the controller fails the channel itself
        // when its link is gone.
    }
}

void CheckpointService::save(std::filesystem::path job_file, json metadata, json settings, TimePoint now) {
    if (impl_->active) throw std::runtime_error(kNoActiveStream);
    save_prepared(prepare_save(*impl_->store, std::move(job_file), std::move(metadata), std::move(settings),
                               impl_->io.queue),
                  now);
}

void CheckpointService::save_prepared(std::shared_ptr<const PreparedSave> prepared, TimePoint now) {
    impl_->save_prepared(std::move(prepared), now);
}

void CheckpointService::restore(json checkpoint, json settings, bool hardware_check, TimePoint now) {
    impl_->restore(std::move(checkpoint), std::move(settings), hardware_check, now, false);
}

void CheckpointService::restore_checked(json checkpoint, json settings, bool hardware_check, TimePoint now) {
    impl_->restore(std::move(checkpoint), std::move(settings), hardware_check, now, true);
}

void CheckpointService::entry(json checkpoint, int line, TimePoint now) {
    if (impl_->active) throw std::runtime_error(kOperationActive);
    entry_prepared(prepare_entry(*impl_->store, std::move(checkpoint), line), now);
}

void CheckpointService::entry_prepared(std::shared_ptr<const PreparedEntry> prepared, TimePoint now) {
    impl_->entry_prepared(std::move(prepared), now);
}

const std::filesystem::path& CheckpointService::checked_job(const PreparedEntry& prepared) {
    return prepared.files.files.front().first;
}

std::filesystem::path CheckpointService::unchanged_job(const PreparedEntry& prepared) const {
    impl_->store->check_unchanged(prepared.files);
    return checked_job(prepared);
}

void CheckpointService::tick(TimePoint now) { impl_->tick(now); }

bool CheckpointService::active() const { return impl_->active; }

json CheckpointService::load() const { return impl_->store->load(); }

std::string CheckpointService::read_named(const std::string& path) const { return impl_->store->read_named(path); }

void CheckpointService::clear() {
    if (impl_->active) throw std::runtime_error(kOperationActive);
    impl_->store->clear();
}

}  // namespace palvorin::driver
