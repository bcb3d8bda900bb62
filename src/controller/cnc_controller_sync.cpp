// Bringing the count of status requests back in step, and measuring the
// link, with answers the board gives for sure: the answer to a line tells
// that every status request written before it was answered ahead of it (or
// lost), since GRBL checks for them at the end of every line it reads. The
// controller uses the answer to every line of its own, and writes an empty
// line (sync_line.hpp) when the count may be behind and nothing of its own
// is in flight.

#include "controller/cnc_controller.hpp"

void CncController::SyncCountLocked() {
    if (sync_line || sync_line_unanswered || !status_requests.MayBeBehind()) return;
    // Its answer must be the next the board sends, and come at once.
    if (!in_flight.empty() || rx_fill != 0 || !stop.Unanswered().empty() || ConnectSettlingLocked()) return;
    if (checkpoint.active || (own_reset && !own_reset->banner_seen)) return;
    // Nothing goes into a hold of ours (our pause's, or one not yet seen taken).
    if (paused_hold || !status_requests.Has(hold_report)) return;
    // A board that has just shown the banner of our reset reads lines as
    // soon as it has started, before its first report.
    const BoardActivity activity = ActivityLocked();
    const bool just_reset = activity == BoardActivity::Unknown && own_reset && own_reset->banner_seen;
    if (!ReadsLinesAtOnce(activity) && !just_reset) return;
    WriteCommandLocked(SyncLine::kText);
    sync_line = SyncLine{status_requests.Counts().status_queries, Now(), ReportAfter{}};
}

bool CncController::SyncLineAnswerLocked() {
    if (!sync_line) return false;
    // Written with nothing of ours ahead of it, and answered at once.
    status_requests.EndPerhapsAnsweredUpTo(sync_line->last_request_before);
    status_requests.LineAnswered(Now() - sync_line->written_at);
    sync_line.reset();
    return true;
}

void CncController::SyncLineReportLocked(std::uint64_t request) {
    if (!sync_line || request == 0 || request <= sync_line->last_request_before) return;
    // A report made after the line reached the board. Its answer may still
    // follow this one (the board checks for status requests at the end of
    // the line, before it answers it), but not the next.
    if (sync_line->lost_after.request == 0) {
        sync_line->lost_after = status_requests.ReportAskedFromNow();
        return;
    }
    if (request < sync_line->lost_after.request || !ReadsLinesAtOnce(ActivityLocked())) return;
    // The board reads lines and did not answer it: it was lost on the link
    // (or the board ignores empty lines). No other goes out until the board
    // answers a line of ours or resets.
    sync_line.reset();
    sync_line_unanswered = true;
}

int CncController::SyncLineBytesLocked() const { return sync_line ? 1 : 0; }

void CncController::LineAnswerPlacedLocked(const SentCommand& line) {
    // GRBL answered every status request written before the line ahead of it.
    status_requests.EndPerhapsAnsweredUpTo(line.requests_before);
    sync_line_unanswered = false;
}

