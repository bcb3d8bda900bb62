/*
 * Plays the controller in memory for the checkpoint service. io() binds callbacks to this object;
 * begin opens a fresh channel, and send applies an accepted command to the machine at once and
 * then delivers, delays or withholds its reply. Each poll can release a delayed reply, acknowledge
 * one job line and add a status report, in that order. snapshot merges the channel with the fields
 * the test sets directly, so changes to those show up in the next snapshot. One command may be
 * pending at a time.
 */
#include "checkpoint/fake_checkpoint_io.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace palvorin::test {
namespace {

std::string triple(const std::array<double, 3>& v) {
    char text[96];
    std::snprintf(text, sizeof text, "%.3f,%.3f,%.3f", v[0], v[1], v[2]);
    return text;
}

// The value of `letter` in a command like "G0 X1 Y2", when it is there.
bool word(const std::string& command, char letter, double& value) {
    // The scan starts at 1 because it reads the character before the letter. A blank must stand
    // there, so "G0 X1" yields X = 1 while "G0X1" yields nothing.
    for (std::size_t i = 1; i < command.size(); ++i) {
        if (command[i] == letter && command[i - 1] == ' ') {
            value = std::strtod(command.c_str() + i + 1, nullptr);
            return true;
        }
    }
    return false;
}

}  // namespace

std::array<double, 3> FakeCheckpointIo::Machine::work() const {
    return {mpos[0] - wco[0], mpos[1] - wco[1], mpos[2] - wco[2]};
}

// Moves the machine and leaves the offset alone: with wco 20, a work position of 5 puts mpos at
// 25.
void FakeCheckpointIo::Machine::set_work(const std::array<double, 3>& work) {
    for (int i = 0; i < 3; ++i) mpos[i] = work[i] + wco[i];
}

// The callbacks capture this, so the fake must outlive the returned object and stay at its
// address. Assigning a new value to the fake in place keeps them working.
driver::CheckpointIo FakeCheckpointIo::io() {
    driver::CheckpointIo io;
    io.begin = [this](bool during_job) { return begin(during_job); };
    io.channel = [this] { return snapshot(); };
    io.send = [this](const std::string& command) { return send(command); };
    io.poll = [this] { poll(); };
    io.end = [this] {
        ++ends;
        open = false;
        channel_.active = false;
    };
    // Read once, when io() is called; changing queue_bound later has no effect on callbacks
    // already handed out.
    if (queue_bound) {
        io.queue = [this](std::size_t first, std::size_t count) {
            const std::size_t begin = std::min(first, loaded.size());
            const std::size_t end = begin + std::min(count, loaded.size() - begin);
            return std::vector<std::string>(loaded.begin() + static_cast<std::ptrdiff_t>(begin),
                                            loaded.begin() + static_cast<std::ptrdiff_t>(end));
        };
    }
    io.stop = [this] {
        ++stops;
        machine.state = "Idle";
        channel_.failed = true;  // the controller's reset fails the open channel
    };
    if (offload_bound) {
        io.offload = [this](std::function<std::function<void()>()> work) { offloaded.push_back(std::move(work)); };
    }
    return io;
}

bool FakeCheckpointIo::begin(bool during_job) {
    begins.push_back(during_job);
    if (refuse_begin || !connected || open) return false;
    // The report number survives the channel reset, so numbers keep rising from one channel to the
    // next.
    const std::uint64_t sequence = channel_.status_sequence;
    channel_ = CheckpointChannel{};
    channel_.status_sequence = sequence;
    channel_.active = true;
    // During a job the stream counts as allowed once all lines are sent: 2 of 5 sent gives false,
    // 5 of 5 gives true.
    channel_.stream_allowed = during_job && sent_lines >= total_lines;
    open = true;
    pending_ = false;
    return true;
}

CheckpointChannel FakeCheckpointIo::snapshot() const {
    ++snapshots;
    CheckpointChannel copy = channel_;
    copy.connected = connected;
    // The channel's own failure is cleared by the next begin, while the public flag lasts until
    // the test resets it.
    copy.failed = channel_.failed || failed;
    copy.nothing_in_flight = lines_in_flight == 0 && !pending_;
    copy.sent_lines = sent_lines;
    copy.processed_lines = processed_lines;
    copy.total_lines = total_lines;
    return copy;
}

bool FakeCheckpointIo::send(const std::string& command) {
    attempts.push_back(command);
    if (!open || !connected || pending_ || lines_in_flight > 0 || refuse_send) return false;
    sent.push_back(command);
    // The effect comes before the reply and whatever the reply says, so a move scripted to answer
    // with an error still changes the position.
    apply(command);
    channel_.replies.clear();
    channel_.reply_complete = false;
    channel_.reply_error = false;
    const auto scripted = replies.find(command);
    const std::vector<std::string> lines = scripted == replies.end() ? std::vector<std::string>{"ok"} : scripted->second;
    const auto delay = reply_delay_polls.find(command);
    // Stays set when the scripted list is empty, which makes further sends fail until another
    // begin clears it.
    pending_ = true;
    if (delay != reply_delay_polls.end() && delay->second > 0) {
        late_reply_ = lines;
        late_reply_polls_ = delay->second;
    } else if (!lines.empty()) {
        complete(lines);
    }
    return true;
}

void FakeCheckpointIo::complete(const std::vector<std::string>& lines) {
    channel_.replies = lines;
    channel_.reply_complete = true;
    // Reads the last line, so the list must not be empty; both callers check that first.
    channel_.reply_error = lines.back() != "ok";
    pending_ = false;
}

void FakeCheckpointIo::poll() {
    ++polls;
    // With a delay of 2 the second poll delivers the reply. This stands before the early return,
    // so a machine that sends no reports still answers commands.
    if (late_reply_polls_ > 0 && --late_reply_polls_ == 0 && !late_reply_.empty()) complete(late_reply_);
    if (!machine.reports || !connected) return;
    // The acknowledgement precedes the report, so the query that takes the last line already shows
    // the machine's own state instead of Run.
    if (lines_in_flight > 0) {
        --lines_in_flight;
        ++processed_lines;
    }
    report();
}

std::string FakeCheckpointIo::status_text() {
    const std::string state = lines_in_flight > 0 ? "Run" : machine.state;
    std::string text = "<" + state + "|";
    text += machine.report_wpos ? "WPos:" + triple(machine.work()) : "MPos:" + triple(machine.mpos);
    text += "|FS:0,0";
    ++reports_made_;
    if (machine.wco_every > 0 && reports_made_ % machine.wco_every == 0) text += "|WCO:" + triple(machine.wco);
    return text + ">";
}

void FakeCheckpointIo::report() {
    const std::string text = status_text();
    ++channel_.status_sequence;
    channel_.last_status = text;
    if (channel_.active) {
        // At the limit the oldest frame makes room for the new one.
        if (channel_.frames.size() == CheckpointChannel::kMaxFrames) channel_.frames.erase(channel_.frames.begin());
        channel_.frames.push_back({channel_.status_sequence, text});
    }
}

void FakeCheckpointIo::apply(const std::string& command) {
    const double scale = machine.inches ? 25.4 : 1.0;
    if (command == "G20") machine.inches = true;
    if (command == "G21") machine.inches = false;
    std::array<double, 3> work = machine.work();
    double value = 0;
    if (command == "G92.1") {
        machine.wco = {0, 0, 0};
        return;
    }
    // The trailing blank keeps G92.1 out. With mpos 30, "G92 X10" sets the X offset to 20; axes
    // not named keep theirs.
    if (command.rfind("G92 ", 0) == 0) {
        // The given work position is declared at the present machine position.
        for (int i = 0; i < 3; ++i) {
            if (word(command, "XYZ"[i], value)) machine.wco[i] = machine.mpos[i] - value * scale;
        }
        return;
    }
    const bool move = command.rfind("G0 ", 0) == 0 || command.rfind("G1 ", 0) == 0;
    if (!move || !machine.obeys_moves) return;
    for (int i = 0; i < 3; ++i) {
        // Targets are absolute work positions in the units in force: with G20, "G0 X1" goes to
        // 25.4. Axes not named stay where they are.
        if (word(command, "XYZ"[i], value)) work[i] = value * scale;
    }
    machine.set_work(work);
}

}  // namespace palvorin::test
