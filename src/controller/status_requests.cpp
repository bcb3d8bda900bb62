#include "controller/status_requests.hpp"

bool StatusRequests::MayAsk(TimePoint now, bool silent_by_design) {
    if (counts_.requests_on_way == 0) return true;
    if (now - asked_at_ < kAnswerLimit || silent_by_design) return false;
    if (doubtful_ && counts_.requests_on_way == 1) {
        // The late answer did not come: the report taken in answered the
        // newest request, and nothing is on its way any more.
        counts_.requests_on_way = 0;
        doubtful_ = false;
    }
    return true;
}

void StatusRequests::Asked(TimePoint now) {
    ++counts_.status_queries;
    asked_at_ = now;
    if (counts_.requests_on_way == 0) {
        counts_.requests_on_way = 1;
        return;
    }
    // The newest request went unanswered: taken for lost, it may still be
    // answered late, ahead of this one. An older lost one is forgotten.
    counts_.requests_on_way = 2;
    doubtful_ = true;
}

bool StatusRequests::Reported() {
    ++counts_.status_reports;
    if (counts_.requests_on_way == 0) return false;
    if (--counts_.requests_on_way > 0) return false;
    doubtful_ = false;
    return true;
}

void StatusRequests::Forget() {
    counts_.requests_on_way = 0;
    doubtful_ = false;
}
