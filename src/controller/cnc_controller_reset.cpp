// The controller's one reset: what a connect, a disconnect, a lost link, an
// alarm, a controller reset, a stop (its hold and its reset) or a soft reset
// drops, carried out from the cause's row of the table in reset_cause.cpp.

#include "controller/cnc_controller.hpp"
#include "controller/i18n.hpp"

void CncController::MoveJobLocked(JobEvent event) { job_phase = NextJobPhase(job_phase, event); }

void CncController::ResetLocked(ResetCause cause, const std::string& detail) {
    const ResetEffects& effects = ResetEffectsOf(cause);
    using Operation = ResetEffects::Operation;

    const bool operation_runs = probe.state == OperationState::Running || frame_state == OperationState::Running ||
                                configuration.state == OperationState::Running;
    if (effects.pending == ResetEffects::Pending::Drop || operation_runs) {
        ClearPendingCommandsLocked();
        config_export_requested = false;
    }

    MoveJobLocked(effects.job);
    if (effects.forget_job_progress) {
        unreported_completion.reset();
        job_feed.Stop();
    }

    if (effects.probe == Operation::Forget) {
        probe = ZProbeResult{};
        probe_acks_remaining = 0;
        probe_waiting_idle = false;
    } else {
        FailProbeLocked(Tf(effects.probe_key, detail));
    }
    if (effects.forget_probe_calibration) probe_calibrated = false;

    if (effects.frame == Operation::Forget) {
        ForgetFrameLocked();
    } else {
        FailFrameLocked();
    }

    if (effects.configuration == Operation::Forget) {
        configuration = MachineConfigurationResult{};
    } else {
        FailConfigurationLocked(effects.configuration_key != nullptr ? Tf(effects.configuration_key) : detail);
    }

    laser_on = spindle_on = false;

    if (effects.forget_capabilities) {
        capabilities = GrblCapabilities{};
        build_info_requested = false;
        stop.HoldWait().ForgetSettings();
    }
    if (effects.forget_connect_answers) connect_acks_expected = 0;

    switch (effects.board) {
    case ResetEffects::Board::Keep:
        break;
    case ResetEffects::Board::Forget:
        board_watch.Forget();
        break;
    case ResetEffects::Board::NewLink:
        board_watch.Forget();
        status_requests.NewLink();
        unconfirmed_reset.reset();
        break;
    case ResetEffects::Board::Alarm:
        board_watch.Alarm();
        break;
    }
    // A resume waits no longer; a hold or cycle start of ours is no longer
    // the board's last word once it has reset, stopped or gone (the stop's
    // own hold keeps it: the board holds). Nothing of ours holds the board
    // any more: a stop writes nothing, and its reset ends the hold.
    resume.step = ResumeProgress::Step::None;
    paused_hold = false;
    if (effects.board != ResetEffects::Board::Keep) {
        driver_word.reset();
        // The board reset (or is another one): no hold of ours is left to be
        // seen taken.
        hold_report = ReportAfter{};
    }
    if (effects.machine_state == ResetEffects::MachineState::Fresh) grbl_state = GrblState{};
    grbl_state.state = effects.state_word;

    if (effects.motion_ended) motion_unconfirmed = false;

    switch (effects.stop) {
    case ResetEffects::Stop::Keep:
        break;
    case ResetEffects::Stop::Forget:
        stop.MutableStatus().phase = StopPhase::None;
        own_reset.reset();
        break;
    case ResetEffects::Stop::End:
        stop.EndedByTheLink();
        own_reset.reset();
        break;
    case ResetEffects::Stop::AwaitBanner:
        // The board shows whether it took the reset: its banner, and a
        // status report asked for after the reset.
        own_reset = PendingReset{status_requests.Counts().status_queries, Now(), false};
        // The report asked for after the reset is wanted as soon as the
        // banner allows: no wait for an older request's own answer delays it.
        status_requests.Hurry();
        if (stop.Running()) stop.ResetSent(Now(), status_requests.ReportAskedFromNow());
        break;
    }
}
