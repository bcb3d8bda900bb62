/*
 * Turns one activity value into its name and into yes/no answers about motion, feed holds and
 * pending work. The functions keep no state, and their groups overlap: Held both stands and holds
 * work. Unknown gets a yes from TakesLines alone.
 */
#include "controller/board_activity.hpp"

const char* BoardActivityName(BoardActivity activity) {
    switch (activity) {
    case BoardActivity::Unknown:
        return "Unknown";
    case BoardActivity::Idle:
        return "Idle";
    case BoardActivity::Held:
        return "Held";
    case BoardActivity::Moving:
        return "Moving";
    case BoardActivity::SlowingDown:
        return "SlowingDown";
    case BoardActivity::Stalled:
        return "Stalled";
    case BoardActivity::Jogging:
        return "Jogging";
    case BoardActivity::JogSlowingDown:
        return "JogSlowingDown";
    case BoardActivity::JogBegun:
        return "JogBegun";
    case BoardActivity::Homing:
        return "Homing";
    case BoardActivity::ChangingTool:
        return "ChangingTool";
    case BoardActivity::ToolChangePaused:
        return "ToolChangePaused";
    case BoardActivity::Alarm:
        return "Alarm";
    case BoardActivity::Sleeping:
        return "Sleeping";
    case BoardActivity::Checking:
        return "Checking";
    }
    // Reached only by a value outside the enumerators, such as one cast from a raw byte.
    return "Unknown";
}

// Stalled and ToolChangePaused are left out: an unchanged report or a pausing magazine does not
// prove the machine is at rest.
bool Stands(BoardActivity activity) {
    return activity == BoardActivity::Idle || activity == BoardActivity::Held || activity == BoardActivity::Alarm ||
           activity == BoardActivity::Sleeping || activity == BoardActivity::Checking;
}

bool IgnoresFeedHold(BoardActivity activity) {
    return activity == BoardActivity::Homing || activity == BoardActivity::Alarm ||
           activity == BoardActivity::Sleeping || activity == BoardActivity::Checking;
}

// Stalled, JogBegun and Held give false both here and in RunsOn, so a false here does not mean the
// hold was ignored.
bool ShowsProgress(BoardActivity activity) {
    return activity == BoardActivity::SlowingDown || activity == BoardActivity::JogSlowingDown ||
           InToolChange(activity);
}

bool RunsOn(BoardActivity activity) {
    return activity == BoardActivity::Moving || activity == BoardActivity::Jogging;
}

bool InToolChange(BoardActivity activity) {
    return activity == BoardActivity::ChangingTool || activity == BoardActivity::ToolChangePaused;
}

// Written as exclusions, so an enumerator added later counts as holding work until it is listed
// here.
bool HoldsWork(BoardActivity activity) {
    return activity != BoardActivity::Idle && activity != BoardActivity::Alarm &&
           activity != BoardActivity::Sleeping && activity != BoardActivity::Checking &&
           activity != BoardActivity::Unknown;
}

bool TakesLines(BoardActivity activity) {
    return activity != BoardActivity::Alarm && activity != BoardActivity::Sleeping;
}
