#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_io.hpp"

namespace palvorin::test {

// A controller behind the checkpoint callbacks, played by the test: a
// checkpoint channel with scripted replies and a machine whose status
// reports answer the status queries. Single-threaded; nothing happens
// between calls.
class FakeCheckpointIo {
public:
    struct Machine {
        std::string state = "Idle";
        std::array<double, 3> mpos{};
        std::array<double, 3> wco{};
        bool report_wpos = false;  // WPos instead of MPos
        // Every how many reports the offset is added (1: every one, 0: never).
        int wco_every = 1;
        bool reports = true;     // false: status queries go unanswered
        bool inches = false;     // G20 in force
        bool obeys_moves = true; // false: moves are acknowledged but not made
        std::array<double, 3> work() const;
        void set_work(const std::array<double, 3>& work);
    };

    Machine machine;

    // Controller state.
    bool connected = true;
    bool failed = false;
    bool refuse_begin = false;
    bool refuse_send = false;
    int total_lines = 0;
    int sent_lines = 0;
    int processed_lines = 0;
    // Job lines written and not yet acknowledged; one is acknowledged per
    // answered status query. While any is left the machine reports Run.
    int lines_in_flight = 0;
    // The loaded program's lines; `queue_bound` false leaves the callback unset.
    std::vector<std::string> loaded;
    bool queue_bound = true;

    // Replies by command text, the final line included; an empty list means
    // the command is never answered. Unlisted commands are answered "ok".
    std::map<std::string, std::vector<std::string>> replies;
    // Commands whose scripted reply arrives only after this many status
    // queries (0 or unlisted: at once).
    std::map<std::string, int> reply_delay_polls;

    // The controller's stop: counted; the machine then stands Idle with
    // spindle and coolant off.
    int stops = 0;
    // `offload_bound` hands the service's file work to `offloaded` instead
    // of leaving the callback unset (the work then runs at once); the test
    // runs it and hands back what it returns.
    bool offload_bound = false;
    std::vector<std::function<std::function<void()>()>> offloaded;

    // What the service did.
    std::vector<bool> begins;
    std::vector<std::string> sent;
    std::vector<std::string> attempts;  // every send call, refused ones too
    int polls = 0;
    mutable int snapshots = 0;
    int ends = 0;
    bool open = false;

    driver::CheckpointIo io();
    // Adds a status report now, as if the machine had sent one.
    void report();
    std::string status_text();
    CheckpointChannel snapshot() const;

private:
    bool begin(bool during_job);
    bool send(const std::string& command);
    void poll();
    void apply(const std::string& command);

    void complete(const std::vector<std::string>& lines);

    CheckpointChannel channel_;
    bool pending_ = false;
    std::vector<std::string> late_reply_;
    int late_reply_polls_ = 0;
    int reports_made_ = 0;
};

}  // namespace palvorin::test
