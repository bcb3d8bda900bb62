/*
 * Simulates a GRBL 1.1 controller in memory, so that client code can be tested against its
 * replies, timing and faults without a machine. Bytes enter through receive(), which acts at once
 * on realtime bytes and gathers the others into lines; step_parser() takes the front line, tries
 * the test's rules on it, then runs it as a "$" command or turns it into a plan for apply_plan().
 * advance() drives both halves: it turns clock time into simulated seconds, lets progress() run
 * motion, holds and busy work, and steps the parser until neither has more to do. A line stays at
 * the front of lines_, its bytes counted in held_, until it is answered or dropped, so work that
 * ends later, such as homing, a dwell or a probe, answers it at its end. Replies gather in out_
 * through emit() until take_output() collects them. The board reads no clock itself: callers pass
 * in the time, and next_event() tells them when to come back.
 */
#include "support/simulated_grbl_board.hpp"

#include "support/grbl_codes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace palvorin::test::sim {

namespace {

// Serves as a time step that finishes whatever can finish, and as the remaining time of work that
// never ends by itself. Code that tests std::isfinite() tells the two uses apart.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::size_t kMaxStartupLines = 2;
// GRBL keeps settings $0-$255.
constexpr double kMaxSettingNumber = 255.0;

constexpr const char* kBanner = "Grbl 1.1h ['$' for help]";
constexpr const char* kBuildVersion = "1.1h.20190825";
constexpr const char* kUnlockMessage = "[MSG:'$H'|'$X' to unlock]";
constexpr const char* kResetToContinue = "[MSG:Reset to continue]";
constexpr const char* kHelpText = "[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]";

// The kind decides how store_setting() rounds a written value and how setting_text() prints it:
// whole number, 0 or 1, no decimals, or three decimals.
enum class SettingKind { Integer, Boolean, Rpm, Decimal };

struct SettingDefault {
    int number;
    double value;
    SettingKind kind;
};

// A desktop router: 300 x 300 x 80 mm, 5000 mm/min rapids, homing enabled.
constexpr SettingDefault kSettingDefaults[] = {
    {0, 10, SettingKind::Integer},      {1, 25, SettingKind::Integer},
    {2, 0, SettingKind::Integer},       {3, 0, SettingKind::Integer},
    {4, 0, SettingKind::Boolean},       {5, 0, SettingKind::Boolean},
    {6, 0, SettingKind::Boolean},       {10, 1, SettingKind::Integer},
    {11, 0.010, SettingKind::Decimal},  {12, 0.002, SettingKind::Decimal},
    {13, 0, SettingKind::Boolean},      {20, 0, SettingKind::Boolean},
    {21, 0, SettingKind::Boolean},      {22, 1, SettingKind::Boolean},
    {23, 0, SettingKind::Integer},      {24, 25, SettingKind::Decimal},
    {25, 500, SettingKind::Decimal},    {26, 250, SettingKind::Integer},
    {27, 1, SettingKind::Decimal},      {30, 1000, SettingKind::Rpm},
    {31, 0, SettingKind::Rpm},          {32, 0, SettingKind::Boolean},
    {100, 800, SettingKind::Decimal},   {101, 800, SettingKind::Decimal},
    {102, 800, SettingKind::Decimal},   {110, 5000, SettingKind::Decimal},
    {111, 5000, SettingKind::Decimal},  {112, 1000, SettingKind::Decimal},
    {120, 200, SettingKind::Decimal},   {121, 200, SettingKind::Decimal},
    {122, 100, SettingKind::Decimal},   {130, 300, SettingKind::Decimal},
    {131, 300, SettingKind::Decimal},   {132, 80, SettingKind::Decimal},
};

// The defaults table is also the list of settings the board knows, so a null result means an
// unknown number. store_setting() uses the result unchecked and relies on validate_setting()
// having run before it.
const SettingDefault* find_setting(int number) {
    for (const auto& setting : kSettingDefaults) {
        if (setting.number == number) {
            return &setting;
        }
    }
    return nullptr;
}

// These bytes are picked out before buffering, so they take no room in the receive buffer and may
// arrive in the middle of a line. Every byte from 0x80 up counts, also those that realtime() then
// ignores.
bool is_realtime_byte(std::uint8_t byte) {
    return byte == '?' || byte == '!' || byte == '~' || byte == 0x18 || byte >= 0x80;
}

// GRBL's line preparation: blanks and control characters dropped, comments
// removed, letters upper-cased.
std::string strip_line(const std::string& raw, std::size_t limit, bool& overflow) {
    // The limit counts only the characters that are kept: blanks and comments take no room, so a
    // long line with a long comment can still pass. A parenthesis that is never closed swallows
    // the rest of the line.
    std::string out;
    bool in_parentheses = false;
    overflow = false;
    for (const char c : raw) {
        if (in_parentheses) {
            if (c == ')') {
                in_parentheses = false;
            }
            continue;
        }
        if (static_cast<unsigned char>(c) <= ' ' || c == '/') {
            continue;
        }
        if (c == '(') {
            in_parentheses = true;
            continue;
        }
        // Reached only outside parentheses: a semicolon inside a "(...)" comment does not end the
        // line.
        if (c == ';') {
            break;
        }
        // The scan goes on after an overflow, but the caller rejects the line on the flag, so the
        // shortened text is never run.
        if (out.size() >= limit) {
            overflow = true;
            continue;
        }
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

std::string format_number(double value, int decimals) {
    const double half_unit = 0.5 * std::pow(10.0, -decimals);
    if (std::fabs(value) < half_unit) {
        value = 0.0;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Motion codes are the G number times ten, so 10 is G1 and 382 is G38.2. A code outside the list
// prints as G80.
std::string motion_word(int motion) {
    switch (motion) {
    case 0: return "G0";
    case 10: return "G1";
    case 20: return "G2";
    case 30: return "G3";
    case 382: return "G38.2";
    case 383: return "G38.3";
    case 384: return "G38.4";
    case 385: return "G38.5";
    default: return "G80";
    }
}

// Needs exactly three numbers parted by commas, with nothing after the third. On failure `out` may
// already hold the first axes, so a caller must drop it.
bool read_triplet(const std::string& text, std::size_t pos, Vec3& out) {
    for (int axis = 0; axis < 3; ++axis) {
        if (axis > 0) {
            if (pos >= text.size() || text[pos] != ',') {
                return false;
            }
            ++pos;
        }
        if (!read_grbl_number(text, pos, out[axis])) {
            return false;
        }
    }
    return pos == text.size();
}

}  // namespace

// The defaults must be stored before the alarm is worked out, since setting_value(22) reads them.
// Starting last_ at `now` keeps the first advance() from counting time before the board existed.
GrblBoard::GrblBoard(const SimulatedGrblOptions& options, Clock::time_point now)
    : options_(options), last_(now) {
    for (const auto& setting : kSettingDefaults) {
        settings_[setting.number] = setting.value;
    }
    alarm_ = options_.homing_lock_at_startup && setting_value(22) != 0.0;
}

// --- Input ---------------------------------------------------------------

void GrblBoard::receive(std::uint8_t byte, Clock::time_point now) {
    // Done first so that a byte arriving after the boot time is not swallowed by the boot loader
    // merely because nothing called advance() in between.
    finish_boot(now);
    if (booting()) {
        // The boot loader takes it. A status request still takes its number
        // among those the client wrote.
        if (byte == '?') ++status_requests_numbered_;
        return;
    }
    // Comes before the buffer test: a hold or reset must work even when the receive buffer is
    // full.
    if (is_realtime_byte(byte)) {
        realtime(byte, now);
        return;
    }
    if (busy_ == Busy::Homing) {
        // The cycle may have ended before this byte came: a failed one has
        // already reset the board, and the byte must survive that reset.
        advance(now);
    }
    // One byte of the buffer stays unused, as in a ring buffer that must tell full from empty.
    // With a size of 128 the board holds 127 bytes, and the next one is dropped and counted. A
    // dropped line end leaves partial_ open, so the following text joins the same line.
    if (held_ + 1 > options_.rx_buffer_size - 1) {
        ++overrun_bytes_;
        return;
    }
    ++held_;
    max_held_ = std::max(max_held_, held_);
    if (byte == '\n' || byte == '\r') {
        // A "\r\n" pair ends two lines, the second one empty. The empty line is queued too and
        // gets its own "ok".
        finish_line();
        advance(now);  // the firmware's main loop takes lines while more bytes arrive
    } else {
        partial_ += static_cast<char>(byte);
    }
}

// The extra byte is the line end, which receive() has already added to held_; answer() gives both
// back together. Empty lines are queued and listed in received_ but take no number, so a rule on a
// line number counts only lines with text.
void GrblBoard::finish_line() {
    RxLine line;
    line.text = std::move(partial_);
    partial_.clear();
    line.bytes = line.text.size() + 1;
    if (!line.text.empty()) {
        line.number = ++line_count_;
    }
    received_.push_back(line.text);
    lines_.push_back(std::move(line));
}

// The order matters: a byte lost on the wire leaves no trace in the arrival list, a frozen board
// still records what reached it but does nothing, and only then is time brought up to `now` so
// that the command acts on the machine as it stands at that moment.
void GrblBoard::realtime(std::uint8_t byte, Clock::time_point now) {
    if (lost_remaining_ > 0 && byte == lost_byte_ && !lost_after_) {
        // Lost on the wire: the board never sees it. A lost status request
        // still takes its number among those the client wrote.
        --lost_remaining_;
        ++lost_realtime_bytes_;
        if (byte == '?') ++status_requests_numbered_;
        return;
    }
    // The awaited byte itself gets through; from the next one on, lost_byte_ can be lost.
    if (lost_after_ && byte == *lost_after_) lost_after_.reset();
    realtime_.push_back(byte);
    // The number of lines received so far places the byte in the stream: a test can see which
    // lines had arrived in full before it.
    arrivals_.push_back(RealtimeArrival{byte, received_.size(), now});
    if (byte == '?') {
        ++status_requests_numbered_;
    }
    if (frozen_) {
        return;
    }
    // Runs motion and waiting lines up to this moment first. Without it a hold would begin at the
    // position of the last call, and a status report would show an old state.
    advance(now);
    switch (byte) {
    case '?':
        if (busy_ == Busy::Homing) {
            // GRBL's homing cycle runs no realtime handling: the request
            // is answered once homing has ended.
            status_deferred_ = status_reports_;
        } else if (status_reports_) {
            report_status();
        }
        // With this option new lines are taken from the buffer only in the short window after a
        // status request, so the report always goes out ahead of their answers. Lines taken
        // earlier and waiting for the planner go on outside the window.
        if (options_.parse_after_status_request) {
            parse_permitted_ = true;
            advance(now);
            parse_permitted_ = false;
        }
        return;
    case '!':
        if (alarm_ || sleeping_ || check_mode_ || busy_ == Busy::Homing || tool_changing_) {
            return;
        }
        // A hold is lost only when there is a jog or an unheld move for it to stop, so holds sent
        // to a standing machine do not use up the configured number.
        if ((is_jogging() || (!hold_ && !planner_.empty())) && lost_holds_ < options_.lost_feed_holds) {
            ++lost_holds_;
            return;
        }
        if (is_jogging()) {
            cancel_jog();
        } else if (!hold_ && !planner_.empty()) {
            hold_ = true;
            // A stuck hold gets an infinite remaining time: it reports "Hold:1" for good, and "~"
            // cannot release it because that needs the deceleration to be over. A reset still ends
            // it.
            hold_stuck_ = options_.hold_never_completes;
            hold_decel_total_ = hold_deceleration();
            hold_decel_ = hold_stuck_ ? kInfinity : hold_decel_total_;
        } else if (!hold_ && options_.hold_when_idle) {
            // Nothing planned: GRBL enters the hold with its suspend
            // already complete (Hold:0) and waits for a cycle start.
            hold_ = true;
            hold_decel_ = 0.0;
        }
        return;
    case '~':
        // A cycle start during the deceleration is ignored, not remembered; the client has to send
        // it again once the board reports Hold:0.
        if (hold_ && hold_decel_ <= 0.0) {
            hold_ = false;
            if (program_paused_) {
                // The program pause returns: its line is answered.
                program_paused_ = false;
                answer("ok");
            }
            // The suspend ends: a dwell runs on, and the lines that waited
            // in the receive buffer are read again.
            advance(now);
        }
        return;
    case 0x18:
        soft_reset(false);
        return;
    case 0x85:
        if (is_jogging()) {
            cancel_jog();
        }
        return;
    case 0xA0:
    case 0xA1:
        if (!alarm_ && !sleeping_) {
            bool& coolant = byte == 0xA0 ? modal_.flood : modal_.mist;
            coolant = !coolant;
            // A counter of 0 puts the "Ov:" field, and with it the coolant letters, into the very
            // next status report instead of waiting for its turn.
            ov_counter_ = 0;
        }
        return;
    default:
        break;
    }
    // A delta of 0 sets the value to `to`; otherwise the value moves by delta and stops at the
    // bounds, so 195 plus 10 becomes 200. Only a real change asks for the "Ov:" field in the next
    // report.
    auto adjust = [this](int& value, int to, int delta, int low, int high) {
        const int before = value;
        value = delta == 0 ? to : std::clamp(value + delta, low, high);
        if (value != before) {
            ov_counter_ = 0;
        }
    };
    switch (byte) {
    case 0x90: adjust(feed_override_, 100, 0, 10, 200); break;
    case 0x91: adjust(feed_override_, 0, 10, 10, 200); break;
    case 0x92: adjust(feed_override_, 0, -10, 10, 200); break;
    case 0x93: adjust(feed_override_, 0, 1, 10, 200); break;
    case 0x94: adjust(feed_override_, 0, -1, 10, 200); break;
    case 0x95: adjust(rapid_override_, 100, 0, 25, 100); break;
    case 0x96: adjust(rapid_override_, 50, 0, 25, 100); break;
    case 0x97: adjust(rapid_override_, 25, 0, 25, 100); break;
    case 0x99: adjust(spindle_override_, 100, 0, 10, 200); break;
    case 0x9A: adjust(spindle_override_, 0, 10, 10, 200); break;
    case 0x9B: adjust(spindle_override_, 0, -10, 10, 200); break;
    case 0x9C: adjust(spindle_override_, 0, 1, 10, 200); break;
    case 0x9D: adjust(spindle_override_, 0, -1, 10, 200); break;
    default: break;  // 0x84 safety door, 0x9E spindle stop and unknown bytes
    }
}

// --- Time ------------------------------------------------------------------

void GrblBoard::finish_boot(Clock::time_point now) {
    // The banner and what belongs to it were written at the reset but held back in boot_output_,
    // so the client sees them only once the boot time is over.
    if (booting_until_ && now >= *booting_until_) {
        booting_until_.reset();
        out_ += boot_output_;
        boot_output_.clear();
    }
}

void GrblBoard::advance(Clock::time_point now) {
    finish_boot(now);
    const double real = std::chrono::duration<double>(now - last_).count();
    // last_ never runs backwards: an older `now` leaves it alone and counts as no time passed.
    if (now > last_) {
        last_ = now;
    }
    const bool instant = options_.time_scale <= 0.0;
    // time_scale is real seconds per simulated second: with 0.1, half a real second moves the
    // machine by 5 seconds. A scale of 0 or less means instant, and a single step then finishes
    // all finite work.
    progress(instant ? kInfinity : std::max(real, 0.0) / options_.time_scale);
    // Parser and machine feed each other: a line can start timed work, and the end of that work
    // lets the next line in. In instant mode the loop goes on until both stand still; with scaled
    // time the machine has had its step above and only the parser repeats.
    for (;;) {
        const bool stepped = step_parser();
        const bool timed_work = instant && has_timed_work();
        if (timed_work) {
            progress(kInfinity);
        }
        if (!stepped && !timed_work) {
            break;
        }
    }
}

// advance() repeats in instant mode as long as this returns true, so it may name only work that an
// infinite step really finishes; otherwise that loop would never end. A tool change that hangs is
// left out by its infinite remaining time. A probe ends with its planner block and is covered by
// the last test.
bool GrblBoard::has_timed_work() const {
    if (decelerating() && !hold_stuck_) {
        return true;
    }
    if (busy_ != Busy::None && busy_ != Busy::Probe && std::isfinite(busy_remaining_) && !dwell_suspended()) {
        return true;
    }
    return !hold_ && !critical_ && !planner_.empty();
}

void GrblBoard::progress(double dt) {
    if (decelerating() && !hold_stuck_) {
        decelerate(dt);
    }
    if (jog_cancel_ && hold_decel_ <= 0.0) {
        stop_motion();  // the jog stands: the rest of it is dropped
    }
    if (busy_ == Busy::ToolChange) {
        // Capped so that the infinite step of instant mode does not make the elapsed time
        // infinite. It also grows during a change that hangs.
        tool_change_elapsed_ += std::min(dt, options_.tool_change.seconds);
    }
    if (busy_ == Busy::Homing || busy_ == Busy::Dwell || busy_ == Busy::ToolChange) {
        // GRBL's dwell runs its realtime handling, which stands in the
        // suspend of a complete hold: the dwell's time stands with it.
        if (std::isfinite(busy_remaining_) && !dwell_suspended()) {
            busy_remaining_ -= dt;
            if (busy_remaining_ <= 0.0) {
                finish_busy();
            }
        }
        // Time left over after the busy work is dropped, not passed on to the planner.
        return;
    }
    // Under a hold the planner has already had its share in decelerate(); running it here too
    // would move the machine at full speed.
    if (hold_ || critical_) {
        return;
    }
    run_planner(dt);
}

void GrblBoard::decelerate(double dt) {
    // The speed falls evenly from full at the hold to 0 at its end: from t0
    // to t1 into the deceleration the machine covers what full speed covers
    // in the integral of (1 - t / total).
    const double total = hold_decel_total_;
    const double step = std::min(dt, hold_decel_);
    const double t0 = total - hold_decel_;
    const double t1 = t0 + step;
    hold_decel_ = std::max(0.0, hold_decel_ - step);
    // Gives the planner the full-speed time that covers the same distance. With a total of 2 s,
    // the first second counts as 1 - 1/4 = 0.75 s and the second as 1 - 3/4 = 0.25 s: together
    // half of the total, as expected from an even slowdown.
    run_planner((t1 - t0) - (t1 * t1 - t0 * t0) / (2.0 * total));
    if (planner_.empty()) {
        hold_decel_ = 0.0;  // nothing more to run: the machine stands
    }
}

double GrblBoard::hold_deceleration() const {
    if (options_.hold_decel_real_seconds) {
        const double real = *options_.hold_decel_real_seconds;
        return options_.time_scale <= 0.0 ? 0.0 : std::max(real / options_.time_scale, 0.0);
    }
    return std::max(options_.hold_decel_seconds, 0.0);
}

void GrblBoard::cancel_jog() {
    if (jog_cancel_) {
        return;  // already slowing down
    }
    // GRBL takes a hold or a jog cancel during a jog alike: the jog slows
    // down as a held move does, reporting Jog with its falling feed, then
    // the rest of it is dropped and the board is Idle.
    hold_ = true;
    jog_cancel_ = true;
    // The option for holds that never complete applies to held moves only: a cancelled jog comes
    // to its end.
    hold_stuck_ = false;
    hold_decel_total_ = hold_deceleration();
    hold_decel_ = hold_decel_total_;
    // Without a deceleration the jog is dropped here, so a status request that follows already
    // finds the board out of the jog.
    if (hold_decel_ <= 0.0) {
        stop_motion();
    }
}

// The pause starts at pause_at and ends just before pause_at + pause_seconds. In that window the
// state reads "Idle" although the change is not over, which is why is_idle() also looks at
// tool_changing_.
bool GrblBoard::magazine_paused() const {
    const ToolChangeBehaviour& behaviour = options_.tool_change;
    return tool_changing_ && behaviour.pause_seconds > 0.0 && tool_change_elapsed_ >= behaviour.pause_at &&
           tool_change_elapsed_ < behaviour.pause_at + behaviour.pause_seconds;
}

// Can be 0 when the pause fills the whole change; callers test for that before they divide by it.
double GrblBoard::magazine_moving_seconds() const {
    const ToolChangeBehaviour& behaviour = options_.tool_change;
    return std::max(behaviour.seconds - std::max(behaviour.pause_seconds, 0.0), 0.0);
}

Vec3 GrblBoard::magazine_offset() const {
    const ToolChangeBehaviour& behaviour = options_.tool_change;
    const double moving = magazine_moving_seconds();
    if (!tool_changing_ || behaviour.travel_mm <= 0.0 || moving <= 0.0) {
        return {};
    }
    // The time the magazine has moved so far: the pause does not count.
    const double pause = std::max(behaviour.pause_seconds, 0.0);
    // The time spent in the pause so far, taken off the elapsed time so that the magazine stands
    // still meanwhile. Example: a change of 6 s with a pause of 2 s at second 2 moves for 4 s. At
    // second 3 one second is pause, done is 2/4 and the offset is the full travel; at second 5
    // done is 3/4 and the offset is half the travel.
    const double paused = std::clamp(tool_change_elapsed_ - behaviour.pause_at, 0.0, pause);
    // Out to the magazine along X in the first half of its moves, back in
    // the second.
    const double done = std::clamp((tool_change_elapsed_ - paused) / moving, 0.0, 1.0);
    return {behaviour.travel_mm * (done < 0.5 ? 2.0 * done : 2.0 * (1.0 - done)), 0.0, 0.0};
}

double GrblBoard::magazine_feed() const {
    const ToolChangeBehaviour& behaviour = options_.tool_change;
    const double moving = magazine_moving_seconds();
    if (!tool_changing_ || behaviour.travel_mm <= 0.0 || moving <= 0.0 ||
        tool_change_elapsed_ >= behaviour.seconds || magazine_paused()) {
        return 0.0;
    }
    // Out and back is twice the travel, turned into mm/min: 100 mm of travel in 4 moving seconds
    // gives 2 * 100 / 4 * 60 = 3000.
    return 2.0 * behaviour.travel_mm / moving * 60.0;
}

// Scales the reported feed during a hold. The speed falls in a straight line, so with 0.5 s left
// of 2 s it is a quarter. A stuck hold reports 0 although its deceleration never ends.
double GrblBoard::hold_speed_fraction() const {
    if (!hold_) {
        return 1.0;
    }
    if (hold_stuck_ || hold_decel_ <= 0.0 || hold_decel_total_ <= 0.0) {
        return 0.0;
    }
    return hold_decel_ / hold_decel_total_;
}

// A block's remaining value is seconds at 100 % override, and the rate stretches or shrinks them:
// 2 s at 200 % need only 1 s. Time left after one block goes to the next, so a long step can
// finish several. An infinite step empties the planner.
void GrblBoard::run_planner(double dt) {
    while (dt > 0.0 && !planner_.empty()) {
        Block& block = planner_.front();
        const double rate = block_rate(block);
        const double needed = block.remaining / rate;
        if (dt >= needed) {
            dt -= needed;
            // `block` refers to an element that is removed here and must not be used afterwards. A
            // failed probe may even clear the whole planner, so the loop looks at it afresh.
            complete_block();
        } else {
            block.remaining -= dt * rate;
            dt = 0.0;
        }
    }
}

// Read anew at each step, so an override changes a move already under way. Jogs ignore overrides
// and probes follow the feed override. The lower bounds of the overrides keep the rate above 0,
// which the divisions by it need.
double GrblBoard::block_rate(const Block& block) const {
    switch (block.kind) {
    case BlockKind::Rapid: return rapid_override_ / 100.0;
    case BlockKind::Jog: return 1.0;
    default: return feed_override_ / 100.0;
    }
}

void GrblBoard::complete_block() {
    // A copy, since the kind is still needed after the block has left the planner.
    const Block block = planner_.front();
    planner_.pop_front();
    mpos_ = block.end;
    ++completed_moves_;
    if (block.kind == BlockKind::Probe) {
        finish_probe();
    }
}

void GrblBoard::finish_probe() {
    const ProbeRun run = probe_run_.value_or(ProbeRun{});
    probe_run_.reset();
    busy_ = Busy::None;
    probe_position_ = mpos_;
    probe_succeeded_ = run.will_contact;
    // Parsing went on from the programmed target, but the machine stands where it touched; the
    // next line has to start from there.
    modal_.position = mpos_;
    // Only codes 382 and 384 make a missed contact an alarm. The other two report it in the ":0"
    // of the PRB line alone. Either way the line is answered "ok".
    if (!run.will_contact && (run.code == 382 || run.code == 384)) {
        enter_alarm(kAlarmProbeContact);
    }
    emit("[PRB:" + format_triplet(probe_position_) + ":" + (probe_succeeded_ ? "1" : "0") + "]");
    if (!lines_.empty()) {
        answer("ok");
    }
}

void GrblBoard::finish_busy() {
    // busy_ is cleared before the work is wound up: the code below resets the board, raises alarms
    // and answers lines, and must not find the finished work still running.
    const Busy finished = busy_;
    busy_ = Busy::None;
    busy_remaining_ = 0.0;
    switch (finished) {
    case Busy::Homing:
        if (homing_failure_) {
            // GRBL resets itself when its cycle fails: the alarm is reported,
            // "$H" returns and is answered "ok", then the reset takes effect.
            // It empties the receive buffer (lines sent during the cycle are
            // lost) and clears the status request that came meanwhile; the
            // banner and the unlock message follow, the board in Alarm.
            enter_alarm(*homing_failure_);
            if (!lines_.empty()) {
                answer("ok");
            }
            soft_reset(false);
            break;
        }
        mpos_ = options_.home_position;
        modal_.position = mpos_;
        alarm_ = false;
        position_lost_ = false;
        if (status_deferred_) {
            // The request that came while homing, answered as GRBL does
            // once the cycle has ended, before the "ok".
            busy_ = Busy::Homing;
            report_status();
            busy_ = Busy::None;
        }
        status_deferred_ = false;
        // The line may be gone after a link loss while the machine worked on; answer() needs a
        // line at the front.
        if (!lines_.empty()) {
            answer("ok");
        }
        break;
    case Busy::Dwell:
        if (!lines_.empty()) {
            answer("ok");
        }
        break;
    case Busy::ToolChange:
        // Read while tool_changing_ is still set, because the magazine offset counts only during a
        // change. An alarm on the way thus leaves the machine where the magazine move had brought
        // it.
        mpos_ = current_position();
        tool_changing_ = false;
        if (tool_change_alarm_pending_) {
            tool_change_alarm_pending_ = false;
            loaded_tool_ = 0;
            // The second argument says whether the command's line still waits for its reply. If it
            // does, it gets an error; if it was answered at the start, only the alarm goes out.
            interrupt_with_alarm(options_.tool_change.alarm_code, tool_change_ack_pending_);
            tool_change_ack_pending_ = false;
        } else {
            loaded_tool_ = tool_change_target_;
            if (tool_change_ack_pending_) {
                tool_change_ack_pending_ = false;
                answer("ok");
            }
        }
        break;
    default:
        break;
    }
}

// Tells the caller when to call advance() again, as the earliest end of boot, deceleration, busy
// work or the front block. No value means that nothing will happen until a byte arrives, for
// example in a complete hold.
std::optional<Clock::time_point> GrblBoard::next_event(Clock::time_point now) const {
    if (booting_until_) {
        return *booting_until_;
    }
    double soonest = kInfinity;
    if (decelerating() && !hold_stuck_) {
        soonest = std::min(soonest, hold_decel_);
    }
    if (dwell_suspended()) {
        // Nothing runs until the cycle start.
    } else if (busy_ == Busy::Homing || busy_ == Busy::Dwell || busy_ == Busy::ToolChange) {
        soonest = std::min(soonest, std::max(busy_remaining_, 0.0));
    } else if (!hold_ && !critical_ && !planner_.empty()) {
        const Block& block = planner_.front();
        soonest = std::min(soonest, block.remaining / block_rate(block));
    }
    if (!std::isfinite(soonest)) {
        return std::nullopt;
    }
    const double real = options_.time_scale <= 0.0 ? 0.0 : soonest * options_.time_scale;
    // The cast to the clock's ticks rounds down. The small margin keeps the caller from waking
    // just before the event and finding it not yet done.
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(real)) +
           std::chrono::microseconds(50);
}

// Swapping hands over the data and leaves both lists empty. Stall offsets count within these very
// bytes, so the two must be taken together.
GrblBoard::Output GrblBoard::take_output() {
    Output out;
    out.bytes.swap(out_);
    out.stalls.swap(out_stalls_);
    return out;
}

// --- Parser ----------------------------------------------------------------

bool GrblBoard::step_parser() {
    // In a complete hold GRBL's main loop sits in its suspend loop: no line
    // is read, and a line already taken that waits for the planner waits on.
    if (frozen_ || critical_ || sleeping_ || link_loss_requested_ || busy_ != Busy::None || program_paused_ ||
        hold_complete() || lines_.empty()) {
        return false;
    }
    RxLine& line = lines_.front();
    // Rules are tried once, when the line is first taken. A line with a plan can come through here
    // many times while it waits for room, and must not meet a rule again on each pass.
    if (!line.taken) {
        if (options_.parse_after_status_request && !parse_permitted_) {
            return false;
        }
        line.taken = true;
        if (apply_rules(line)) {
            return true;
        }
    }
    if (line.plan) {
        if (!plan_ready(*line.plan)) {
            return false;
        }
        // Moved out of the line first: apply_plan() may answer the line, which removes it and
        // would destroy the plan in use. It also shows that the line no longer waits for the
        // planner.
        Plan plan = std::move(*line.plan);
        line.plan.reset();
        apply_plan(std::move(plan));
        return true;
    }
    bool overflow = false;
    const std::string body = strip_line(line.text, options_.line_buffer_size - 1, overflow);
    if (overflow) {
        answer_front(kErrorLineOverflow);
    } else if (body.empty()) {
        answer("ok");
    } else if (body[0] == '$') {
        run_system(body);
    } else if (alarm_ || is_jogging()) {
        answer_front(kErrorSystemLocked);
    } else {
        // Without an error nothing is answered yet. The line now carries its plan, and because
        // this step returns true the loop in advance() comes straight back to carry it out.
        const int error = prepare_gcode(line, body);
        if (error != 0) {
            answer_front(error);
        }
    }
    return true;
}

// A line number, if given, decides alone; then the whole text, then a part of it. The raw text is
// compared, with its blanks, comments and letter case. A search for a part never matches an empty
// line.
bool GrblBoard::matches(const LineMatch& match, const RxLine& line) {
    if (match.line_number != 0) {
        return line.number == match.line_number;
    }
    if (match.whole_line) {
        return line.text == match.pattern;
    }
    return !line.text.empty() && line.text.find(match.pattern) != std::string::npos;
}

bool GrblBoard::apply_rules(RxLine& line) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (!matches(it->line, line)) {
            continue;
        }
        // Copied before the erase, which ends the life of the rule the iterator points to. Each
        // rule works once, and the first match in the order they were added wins.
        const Rule rule = *it;
        rules_.erase(it);
        switch (rule.kind) {
        case kRuleError:
            answer_front(rule.code);
            break;
        case kRuleAlarm:
            interrupt_with_alarm(rule.code, false);
            break;
        case kRuleLinkLoss:
            // The line stays unanswered at the front, and the parser stands still until
            // link_lost() clears both the lines and this request.
            link_loss_requested_ = true;
            break;
        default:
            // The reset empties lines_, so `line` is no longer valid from here on. last_ stands in
            // for the current time, as advance() set it just before parsing.
            power_cycle(last_);
            break;
        }
        return true;
    }
    return false;
}

// Needs a line at the front, and any reference to that line is invalid afterwards. Its bytes are
// given back here, not when the line is read, so a client that counts characters sees the room
// only with the reply.
void GrblBoard::answer(const std::string& reply) {
    RxLine line = std::move(lines_.front());
    lines_.pop_front();
    held_ -= std::min(held_, line.bytes);
    emit(reply);
    const auto stall = std::find_if(stall_rules_.begin(), stall_rules_.end(),
                                    [&](const StallRule& rule) { return matches(rule.line, line); });
    if (stall != stall_rules_.end()) {
        // The answer goes out; whatever follows it waits out the stall. (A
        // frozen board wrote no answer: nothing to stall behind.)
        if (!frozen_) {
            // Taken after the reply was written, so the stall starts behind its line end and holds
            // back only what follows.
            out_stalls_.push_back(OutputStall{out_.size(), stall->stall});
        }
        stall_rules_.erase(stall);
    }
    // Replies to empty lines go out but are neither counted nor listed in answered_.
    if (!line.text.empty()) {
        (reply == "ok" ? ok_replies_ : error_replies_) += 1;
        answered_.push_back({std::move(line.text), reply});
    }
}

// The order of the tests carries rules. Commands above the is_idle() test check the state
// themselves or run in any state the parser reaches; those below it need an idle board or an alarm
// that is not critical. Each branch answers the line once or leaves it to be answered when its
// work ends.
void GrblBoard::run_system(const std::string& s) {
    const bool vendor = options_.firmware == GrblFirmware::Vendor;
    if (s == "$") {
        emit(kHelpText);
        answer("ok");
    } else if (s.rfind("$J=", 0) == 0) {
        if (!is_idle() && !is_jogging()) {
            answer_front(kErrorIdle);
            return;
        }
        // On success the line gets a plan and is answered when the jog enters the planner, not
        // here.
        const int error = prepare_jog(lines_.front(), s.substr(3));
        if (error != 0) {
            answer_front(error);
        }
    } else if (s == "$$") {
        if (!planner_.empty() || hold_) {
            answer_front(kErrorIdle);
            return;
        }
        for (const auto& setting : kSettingDefaults) {
            std::string text = "$";
            text += std::to_string(setting.number);
            text += '=';
            text += setting_text(setting.number);
            emit(text);
        }
        answer("ok");
    } else if (s == "$G") {
        print_modes();
        answer("ok");
    } else if (s == "$C") {
        if (check_mode_) {
            emit("[MSG:Disabled]");
            // The "ok" has to go out before the reset, which throws away the lines still waiting.
            answer("ok");
            soft_reset(false);
        } else if (!is_idle()) {
            answer_front(kErrorIdle);
        } else {
            check_mode_ = true;
            emit("[MSG:Enabled]");
            answer("ok");
        }
    } else if (s == "$X") {
        if (alarm_) {
            emit("[MSG:Caution: Unlocked]");
            alarm_ = false;
        }
        answer("ok");
    } else if (vendor && (s.rfind("$KNIFE", 0) == 0 || s.rfind("$RCP", 0) == 0)) {
        answer_or_wait(run_vendor(s));
    } else if (!is_idle() && !(alarm_ && !critical_)) {
        answer_front(kErrorIdle);
    } else if (s == "$#") {
        print_parameters();
        answer("ok");
    } else if (s == "$H") {
        if (setting_value(22) == 0.0) {
            answer_front(kErrorSettingDisabled);
            return;
        }
        // No answer here: finish_busy() gives it when the cycle ends. The alarm is left set, and
        // only a cycle that succeeds clears it.
        busy_ = Busy::Homing;
        busy_remaining_ = options_.homing_seconds;
    } else if (s == "$I") {
        emit(std::string("[VER:") + kBuildVersion + ":" + build_info_ + "]");
        emit("[OPT:V," + std::to_string(options_.planner_blocks) + "," +
             std::to_string(options_.rx_buffer_size) + "]");
        answer("ok");
    } else if (s.rfind("$I=", 0) == 0) {
        build_info_ = s.substr(3);
        answer("ok");
    } else if (s == "$N") {
        for (std::size_t i = 0; i < kMaxStartupLines; ++i) {
            emit("$N" + std::to_string(i) + "=" + startup_lines_[i]);
        }
        // The size test comes first so that s[2] and s[3] exist, and the digit test keeps the
        // index into startup_lines_ within its two entries.
        answer("ok");
    } else if (s.size() >= 4 && s.rfind("$N", 0) == 0 && s[3] == '=' && s[2] >= '0' &&
               s[2] < static_cast<char>('0' + kMaxStartupLines)) {
        const std::string startup = s.substr(4);
        GcodeWords words;
        // The text is checked for readable words only; whether it can run shows at the reset, when
        // soft_reset() prepares it. An empty text clears the entry.
        const int error = startup.empty() ? 0 : read_gcode_words(startup, words);
        if (error == 0) {
            startup_lines_[s[2] - '0'] = startup;
        }
        answer_front(error);
    } else if (s == "$SLP") {
        // The line is answered while it is still at the front and the board awake: once sleeping_
        // is set the parser takes no line until a reset.
        answer("ok");
        emit("[MSG:Sleeping]");
        stop_motion();
        sleeping_ = true;
    } else if (s == "$RST=$" || s == "$RST=#" || s == "$RST=*") {
        // The sixth character chooses the scope: "$" restores the settings, "#" the coordinate
        // data, and "*" both, along with the start-up lines and the build text.
        if (s[5] != '#') {
            for (const auto& setting : kSettingDefaults) {
                settings_[setting.number] = setting.value;
            }
        }
        if (s[5] != '$') {
            coordinates_ = {};
            home_positions_ = {};
            wco_counter_ = 0;
        }
        if (s[5] == '*') {
            startup_lines_ = {};
            build_info_.clear();
        }
        emit("[MSG:Restoring defaults]");
        answer("ok");
        // GRBL resets itself after a restore, so that everything runs on
        // the restored values: its banner follows the "ok".
        soft_reset(false);
    } else if (s.size() > 1 && ((s[1] >= '0' && s[1] <= '9') || s[1] == '+' || s[1] == '-' || s[1] == '.')) {
        // GRBL reads "$<number>=<value>" with its number reader, sign and
        // point included: "$+120=5" and "$120.5=5" write $120.
        answer_front(run_setting_write(s));
    } else {
        answer_front(kErrorInvalidStatement);
    }
}

void GrblBoard::answer_or_wait(int result) {
    // A positive result is an error code; 0 "ok"; -1 the command answers later.
    if (result >= 0) {
        answer_front(result);
    }
}

// Returns an error code, 0 for "ok", or -1 when the line stays at the front until the tool change
// ends. A wrong form is refused first, then an alarm, then a board that is not idle.
int GrblBoard::run_vendor(const std::string& s) {
    constexpr const char* kReplace = "$KNIFE_REPL=#";
    constexpr const char* kSave = "$RCP=SAVE";
    if (s == "$KNIFE_RELEASE" || s.rfind(kReplace, 0) == 0) {
        int tool = 0;
        if (s != "$KNIFE_RELEASE") {
            const std::string digits = s.substr(std::string(kReplace).size());
            // Six digits at most keep std::stoi within range; it would throw on a number too large
            // for an int.
            if (digits.empty() || digits.size() > 6 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return kErrorInvalidStatement;
            }
            // "$KNIFE_REPL=#12" asks for tool 12. A release keeps tool at 0, and that 0 becomes
            // the loaded tool at the end of the change.
            tool = std::stoi(digits);
            if (tool < 1 || tool > options_.magazine_slots) {
                return kErrorToolNumber;
            }
        }
        if (alarm_) {
            return kErrorSystemLocked;
        }
        if (!is_idle()) {
            return kErrorIdle;
        }
        const ToolChangeBehaviour& behaviour = options_.tool_change;
        switch (behaviour.outcome) {
        case ToolChangeBehaviour::Outcome::Rejected:
            return behaviour.error_code;
        case ToolChangeBehaviour::Outcome::NeverStarts:
            // The command is answered "ok" although nothing starts, so a client can notice it only
            // by watching the status.
            return 0;
        default:
            break;
        }
        tool_changing_ = true;
        tool_change_elapsed_ = 0.0;
        tool_change_target_ = tool;
        busy_ = Busy::ToolChange;
        // A change that hangs never runs out of time and ends only with a reset or an alarm. One
        // that fails midway ends at half its time, where finish_busy() raises the alarm.
        busy_remaining_ = behaviour.outcome == ToolChangeBehaviour::Outcome::Hangs ? kInfinity
                          : behaviour.outcome == ToolChangeBehaviour::Outcome::AlarmMidway
                              ? behaviour.seconds / 2.0
                              : behaviour.seconds;
        tool_change_alarm_pending_ = behaviour.outcome == ToolChangeBehaviour::Outcome::AlarmMidway;
        // Either the line waits for the end of the change, or it is answered at once while the
        // change runs on. In both cases busy_ keeps the parser from taking further lines until the
        // change is over.
        if (behaviour.ok_after_change) {
            tool_change_ack_pending_ = true;
            return -1;
        }
        return 0;
    }
    if (s == "$RCP*" || s.rfind(kSave, 0) == 0) {
        // The current work position is what a save without coordinates stores. "$RCP=SAVE,1,2,3"
        // overwrites it with 1, 2, 3.
        Vec3 position = subtract(current_position(), wco());
        const bool save = s != "$RCP*";
        if (save) {
            const std::string rest = s.substr(std::string(kSave).size());
            if (!rest.empty() && (rest[0] != ',' || !read_triplet(rest, 1, position))) {
                return kErrorInvalidStatement;
            }
        }
        if (alarm_) {
            return kErrorSystemLocked;
        }
        if (!is_idle()) {
            return kErrorIdle;
        }
        if (save) {
            hardware_checkpoint_ = position;
            emit("[RCP:OK:" + format_triplet(position) + "]");
        } else if (hardware_checkpoint_) {
            emit("[RCP:WPOS:" + format_triplet(*hardware_checkpoint_) + "]");
        } else {
            emit("[RCP:ERR:EMPTY]");
        }
        return 0;
    }
    return kErrorInvalidStatement;
}

// Only checks, and returns 0 or the error code. Soft limits can be switched on only while homing
// is enabled; store_setting() keeps the same rule from the other side when homing is switched off.
int GrblBoard::validate_setting(int number, double value) const {
    if (find_setting(number) == nullptr) {
        return kErrorInvalidStatement;
    }
    if (value < 0.0) {
        return kErrorNegativeValue;
    }
    if (number == 0 && value < 3.0) {
        return kErrorStepPulseMin;
    }
    if (number == 20 && value != 0.0 && setting_value(22) == 0.0) {
        return kErrorSoftLimitWithoutHoming;
    }
    return 0;
}

// Expects a number that validate_setting() has accepted. Whole-number settings are cut, not
// rounded (10.9 becomes 10), and a switch turns any value but 0 into 1.
void GrblBoard::store_setting(int number, double value) {
    switch (find_setting(number)->kind) {
    case SettingKind::Integer:
        value = std::trunc(value);
        break;
    case SettingKind::Boolean:
        value = value != 0.0 ? 1.0 : 0.0;
        break;
    default:
        break;
    }
    settings_[number] = value;
    if (number == 22 && value == 0.0) {
        settings_[20] = 0.0;  // soft limits need homing
    }
    // These two change how positions are reported, so the offset is sent again with the next
    // report.
    if (number == 10 || number == 13) {
        wco_counter_ = 0;
    }
}

int GrblBoard::run_setting_write(const std::string& s) {
    // Skips the "$".
    std::size_t pos = 1;
    double number = 0.0;
    if (!read_grbl_number(s, pos, number, kGrblNumberDigits)) {
        return kErrorBadNumberFormat;
    }
    if (pos >= s.size() || s[pos] != '=') {
        return kErrorInvalidStatement;
    }
    ++pos;
    double value = 0.0;
    if (!read_grbl_number(s, pos, value, kGrblNumberDigits)) {
        return kErrorBadNumberFormat;
    }
    if (pos != s.size() || number > kMaxSettingNumber) {
        return kErrorInvalidStatement;
    }
    // GRBL cuts the number to a whole one ("$120.9=" writes $120); below 0
    // its conversion is undefined, and the board refuses the line.
    const double setting = std::trunc(number);
    if (setting < 0.0) {
        return kErrorInvalidStatement;
    }
    const int error = validate_setting(static_cast<int>(setting), value);
    if (error == 0) {
        store_setting(static_cast<int>(setting), value);
    }
    return error;
}

// Lets a test change a setting without sending a line. It applies the same checks and rounding as
// a written "$" line but reports a refusal as false, with nothing stored.
bool GrblBoard::set_setting(int number, const std::string& value) {
    std::size_t pos = 0;
    double parsed = 0.0;
    if (!read_grbl_number(value, pos, parsed) || pos != value.size() ||
        validate_setting(number, parsed) != 0) {
        return false;
    }
    store_setting(number, parsed);
    return true;
}

void GrblBoard::print_modes() {
    const Modal& m = modal_;
    std::string text = "[GC:" + motion_word(m.motion);
    text += " G" + std::to_string(54 + m.coordinate_system);
    // The plane is kept as ten times its G number: 170 prints G17.
    text += " G" + std::to_string(m.plane / 10);
    text += m.inches ? " G20" : " G21";
    text += m.relative ? " G91" : " G90";
    text += m.inverse_time ? " G93" : " G94";
    text += " M" + std::to_string(m.spindle);
    if (m.mist) {
        text += " M7";
    }
    if (m.flood) {
        text += " M8";
    }
    if (!m.mist && !m.flood) {
        text += " M9";
    }
    // The feed is shown in the unit of the report setting $13, not in that of the active G20 or
    // G21. An inch feed gets one decimal.
    const bool report_inches = setting_value(13) != 0.0;
    text += " T" + std::to_string(m.tool);
    text += " F" + format_number(report_inches ? m.feed / kMmPerInch : m.feed, report_inches ? 1 : 0);
    text += " S" + format_number(m.spindle_speed, 0) + "]";
    emit(text);
}

void GrblBoard::print_parameters() {
    for (int i = 0; i < kMaxCoordinateSystem; ++i) {
        emit("[G" + std::to_string(54 + i) + ":" + format_triplet(coordinates_[i]) + "]");
    }
    emit("[G28:" + format_triplet(home_positions_[0]) + "]");
    emit("[G30:" + format_triplet(home_positions_[1]) + "]");
    emit("[G92:" + format_triplet(modal_.g92) + "]");
    // Tool length is a single number, so it repeats the unit choice that format_triplet() makes
    // for the other lines.
    const bool inches = setting_value(13) != 0.0;
    emit("[TLO:" + format_number(inches ? modal_.tool_length / kMmPerInch : modal_.tool_length,
                                 inches ? 4 : 3) + "]");
    emit("[PRB:" + format_triplet(probe_position_) + ":" + (probe_succeeded_ ? "1" : "0") + "]");
}

// A line whose plan is not ready stays at the front and holds back all lines behind it. In check
// mode nothing moves, so nothing waits. A plan that needs the machine at rest waits for an empty
// planner; others must fit as a whole: with 15 places and 14 in use, a plan of 2 blocks waits.
bool GrblBoard::plan_ready(const Plan& plan) const {
    if (check_mode_) {
        return true;
    }
    if (plan.sync) {
        return planner_.empty() && !hold_ && busy_ == Busy::None && !tool_changing_;
    }
    return planner_.size() + plan.blocks.size() <= options_.planner_blocks;
}

void GrblBoard::apply_plan(Plan plan) {
    // Returns before the modes change and without a reply. This alarm is critical, so the parser
    // stops, and the line is dropped by the reset the client has to send.
    if (plan.soft_limit && !check_mode_) {
        enter_alarm(kAlarmSoftLimit);
        return;
    }
    // The modes change when the line enters the planner, ahead of its motion, because the next
    // line is prepared against them. stop_motion() sets the position back when planned moves are
    // dropped.
    modal_ = plan.after;
    if (plan.coordinate_write) {
        coordinates_[plan.coordinate_write->first] = plan.coordinate_write->second;
    }
    if (plan.home_store) {
        home_positions_[plan.home_store->first] = plan.home_store->second;
    }
    if (plan.wco_changed) {
        wco_counter_ = 0;
    }
    // Check mode has taken over modes and offsets above, so later lines are judged correctly, but
    // it plans no motion and answers at once.
    if (check_mode_) {
        answer("ok");
        return;
    }
    if (plan.probe) {
        const Vec3 start = mpos_;
        modal_.position = start;
        const bool away = plan.probe->code == 384 || plan.probe->code == 385;
        // Probing towards a plate must start without contact, probing away from it with contact. A
        // wrong start raises the alarm before anything moves.
        if (probe_contact(start) != away) {
            enter_alarm(kAlarmProbeInitial);
            answer("ok");
            return;
        }
        Block block = plan.blocks.front();
        ProbeRun run = *plan.probe;
        const std::optional<double> plate = plate_height(block.start);
        if (plate && input_pins_.find('P') == std::string::npos) {
            const double contact = *plate;
            const double z0 = block.start[2];
            const double z1 = block.end[2];
            // One end of the move has to lie strictly beyond the contact height and the other at
            // or past it. So z0 and z1 differ, and the division below cannot be by 0.
            const bool crosses = away ? (z1 > contact && z0 <= contact) : (z1 <= contact && z0 > contact);
            if (crosses) {
                // The share of the move done at contact. From Z 10 to Z -10 with the plate at 5 it
                // is 5 / 20 = 0.25, so the block stops after a quarter of its path and of its
                // time.
                const double fraction = (z0 - contact) / (z0 - z1);
                for (int axis = 0; axis < 3; ++axis) {
                    run.contact[axis] = block.start[axis] + (block.end[axis] - block.start[axis]) * fraction;
                }
                // Set outright, so that rounding in the interpolation cannot leave the touch point
                // slightly off the plate.
                run.contact[2] = contact;
                run.will_contact = true;
                block.end = run.contact;
                block.total *= fraction;
                block.remaining = block.total;
            }
        }
        probe_run_ = run;
        busy_ = Busy::Probe;
        planner_.push_back(block);
        // Not answered yet: finish_probe() sends the result and the "ok" when this block ends.
        return;
    }
    for (auto& block : plan.blocks) {
        planner_.push_back(block);
    }
    if (plan.dwell) {
        busy_ = Busy::Dwell;
        busy_remaining_ = *plan.dwell;
        return;
    }
    if (plan.stop == 0) {
        // GRBL's program pause: a feed hold of the standing machine, and the
        // line returns (is answered) only once a cycle start resumes it.
        hold_ = true;
        hold_decel_ = 0.0;
        program_paused_ = true;
        return;
    }
    // The "ok" means that the moves are planned, not that they are done, so a client can keep the
    // planner filled.
    answer("ok");
}

// --- Machine -------------------------------------------------------------------

void GrblBoard::stop_motion() {
    // Has to come first: the position is worked out from the front block or the running tool
    // change, and both are cleared below.
    mpos_ = current_position();
    planner_.clear();
    jog_cancel_ = false;
    hold_ = false;
    hold_decel_ = 0.0;
    hold_decel_total_ = 0.0;
    hold_stuck_ = false;
    program_paused_ = false;
    // A change cut short leaves it unknown which tool is held, so the board counts it as none.
    if (tool_changing_) {
        loaded_tool_ = 0;
    }
    tool_changing_ = false;
    tool_change_alarm_pending_ = false;
    busy_ = Busy::None;
    busy_remaining_ = 0.0;
    probe_run_.reset();
    modal_.position = mpos_;
    if (!lines_.empty()) {
        lines_.front().plan.reset();  // planned from a position that no longer holds
    }
}

// stop_motion() runs before the alarm line is written, so the machine already stands where it was
// caught. A hard or soft limit also sets critical_, which stops the parser until a reset; after
// other alarms "$X" and "$H" still work.
void GrblBoard::enter_alarm(int code) {
    stop_motion();
    alarm_ = true;
    last_alarm_ = code;
    // An abrupt halt: the steppers may have lost steps.
    if (code == kAlarmHardLimit || code == kAlarmAbortCycle || code == kAlarmHomingReset) position_lost_ = true;
    emit("ALARM:" + std::to_string(code));
    if (code == kAlarmHardLimit || code == kAlarmSoftLimit) {
        critical_ = true;
        emit(kResetToContinue);
    }
}

void GrblBoard::interrupt_with_alarm(int code, bool line_waiting) {
    // Has to be worked out before enter_alarm(), which clears the very flags it reads. It tells a
    // line already being carried out, which still owes a reply, from one not yet started, which
    // stays queued and is judged later.
    const bool front_waiting =
        line_waiting || program_paused_ || busy_ == Busy::Homing || busy_ == Busy::Dwell || busy_ == Busy::Probe ||
        tool_change_ack_pending_ || (!lines_.empty() && lines_.front().plan.has_value());
    tool_change_ack_pending_ = false;
    enter_alarm(code);
    // After a critical alarm the line gets no reply: the parser is stopped and the reset will drop
    // it.
    if (front_waiting && !critical_ && !lines_.empty()) {
        lines_.front().plan.reset();
        answer_front(kErrorSystemLocked);
    }
}

void GrblBoard::raise_alarm(int code, Clock::time_point now) {
    // Brings the machine up to `now` first, so the alarm stops it where it really is at that time.
    advance(now);
    interrupt_with_alarm(code, false);
}

// Puts modes, G92 offset and tool length back to their defaults and keeps only the position: a
// reset does not move the machine.
void GrblBoard::reset_modal() {
    const Vec3 position = mpos_;
    modal_ = Modal{};
    modal_.position = position;
}

// Settings, coordinate systems, start-up lines and the hardware checkpoint outlive both forms. A
// power cycle also forgets the position and the probe result and raises no alarm for interrupted
// motion.
void GrblBoard::soft_reset(bool power_cycle) {
    if (!power_cycle) {
        if (busy_ == Busy::Homing) {
            // Also when the cycle began in Alarm: GRBL's state is Home then.
            enter_alarm(kAlarmHomingReset);
        } else if (!alarm_ && moving()) {
            enter_alarm(kAlarmAbortCycle);
        }
    }
    stop_motion();
    lines_.clear();
    partial_.clear();
    held_ = 0;
    status_deferred_ = false;
    critical_ = false;
    check_mode_ = false;
    tool_change_ack_pending_ = false;
    // Waking from sleep leaves the board in Alarm, so it has to be unlocked or homed before it
    // moves.
    if (sleeping_) {
        sleeping_ = false;
        alarm_ = true;
    }
    if (power_cycle) {
        mpos_ = {};
        position_lost_ = false;
        probe_position_ = {};
        probe_succeeded_ = false;
        alarm_ = options_.homing_lock_at_startup && setting_value(22) != 0.0;
    }
    reset_modal();
    feed_override_ = rapid_override_ = spindle_override_ = 100;
    // Both counters at 0 make the first report after a reset carry the offset and the overrides.
    wco_counter_ = 0;
    ov_counter_ = 0;
    ++resets_;
    emit("");
    if (power_cycle) {
        out_ += options_.reboot_noise;
    }
    emit(kBanner);
    // In Alarm the start-up lines are skipped.
    if (alarm_) {
        emit(kUnlockMessage);
        return;
    }
    for (const auto& startup : startup_lines_) {
        if (startup.empty()) {
            continue;
        }
        RxLine scratch;
        int error = prepare_gcode(scratch, startup);
        // A plan can be read only when preparing gave no error, so that test must stay in front.
        if (error == 0 && (scratch.plan->dwell || scratch.plan->probe || !scratch.plan->blocks.empty())) {
            error = kErrorUnsupportedCommand;  // start-up lines only set modes here
        }
        if (error == 0) {
            modal_ = scratch.plan->after;
        }
        emit(">" + startup + ":" + (error == 0 ? std::string("ok") : "error:" + std::to_string(error)));
    }
}

void GrblBoard::port_opened(Clock::time_point now) {
    advance(now);
    if (options_.reset_on_open) {
        power_cycle(now);
    }
}

void GrblBoard::reboot(Clock::time_point now) {
    advance(now);
    power_cycle(now);
}

void GrblBoard::power_cycle(Clock::time_point now) {
    // soft_reset() writes straight into out_. Remembering the old length lets everything it adds
    // be cut off and kept back for the boot time, while earlier output stays where it is.
    const std::size_t before = out_.size();
    soft_reset(true);
    if (options_.boot_seconds <= 0.0) {
        return;
    }
    boot_output_ = out_.substr(before);
    out_.resize(before);
    for (OutputStall& stall : out_stalls_) {
        // No stall may point past the shortened output.
        stall.offset = std::min(stall.offset, before);
    }
    booting_until_ = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options_.boot_seconds));
}

// Drops only what belongs to the connection; moves, dwells and homing go on without it. The flags
// for a paused program and an outstanding tool-change reply have to go with the lines: each would
// later call answer() with no line at the front.
void GrblBoard::link_lost() {
    lines_.clear();
    program_paused_ = false;
    partial_.clear();
    held_ = 0;
    tool_change_ack_pending_ = false;
    link_loss_requested_ = false;
}

void GrblBoard::add_rule(int kind, LineMatch line, int code) {
    rules_.push_back(Rule{kind, std::move(line), code});
}

void GrblBoard::add_stall_after_answer(LineMatch line, std::chrono::milliseconds stall) {
    stall_rules_.push_back(StallRule{std::move(line), stall});
}

// Tells a reset whether it cuts off real motion. A complete hold and the magazine's pause count as
// standing still, and a homing cycle always as moving.
bool GrblBoard::moving() const {
    return (!planner_.empty() && !(hold_ && hold_decel_ <= 0.0)) || busy_ == Busy::Homing ||
           (tool_changing_ && !magazine_paused());
}

bool GrblBoard::is_idle() const {
    // The magazine reports Idle where it pauses inside its change.
    return state_text() == "Idle" && !tool_changing_;
}

// Only the front block counts, as it is the one being run.
bool GrblBoard::is_jogging() const {
    return !planner_.empty() && planner_.front().kind == BlockKind::Jog;
}

Vec3 GrblBoard::current_position() const {
    if (planner_.empty()) {
        return add(mpos_, magazine_offset());
    }
    const Block& block = planner_.front();
    // The share of the block already covered: with 1 s left of 4 s the machine is three quarters
    // of the way. A block without duration counts as finished.
    const double done = block.total > 0.0 ? 1.0 - block.remaining / block.total : 1.0;
    Vec3 position{};
    for (int axis = 0; axis < 3; ++axis) {
        position[axis] = block.start[axis] + (block.end[axis] - block.start[axis]) * done;
    }
    return position;
}

// Work position is machine position minus this sum of the active coordinate system, the G92 offset
// and, in Z alone, the tool length.
Vec3 GrblBoard::wco() const {
    Vec3 offset = add(coordinates_[modal_.coordinate_system], modal_.g92);
    offset[2] += modal_.tool_length;
    return offset;
}

bool GrblBoard::probe_contact(const Vec3& position) const {
    if (input_pins_.find('P') != std::string::npos) {
        return true;
    }
    const std::optional<double> plate = plate_height(position);
    // The small allowance makes a machine that stopped right at the plate count as touching it in
    // spite of rounding. Without a plate there is no contact.
    return plate && position[2] <= *plate + kMinimumMove;
}

// A surface function, if set, gives a height for each X and Y, such as a warped plate, and takes
// the place of the fixed height.
std::optional<double> GrblBoard::plate_height(const Vec3& position) const {
    if (options_.probe_surface) return options_.probe_surface(position[0], position[1]);
    return options_.probe_contact_z;
}

double GrblBoard::setting_value(int number) const {
    const auto it = settings_.find(number);
    return it == settings_.end() ? 0.0 : it->second;
}

std::string GrblBoard::setting_text(int number) const {
    const SettingDefault* setting = find_setting(number);
    if (setting == nullptr) {
        return {};
    }
    const double value = setting_value(number);
    switch (setting->kind) {
    case SettingKind::Integer:
    case SettingKind::Boolean:
        return std::to_string(static_cast<long long>(value));
    case SettingKind::Rpm:
        return format_number(value, 0);
    default:
        return format_number(value, 3);
    }
}

// Several flags can be set at once, so the order of the tests decides what is reported. Homing
// comes before Alarm because a cycle may start in Alarm, and a cancelled jog before Hold because
// cancel_jog() sets hold_ too. is_idle() rests on the text returned here.
std::string GrblBoard::state_text() const {
    if (sleeping_) {
        return "Sleep";
    }
    if (busy_ == Busy::Homing) {
        return "Home";
    }
    if (alarm_) {
        return "Alarm";
    }
    if (check_mode_) {
        return "Check";
    }
    if (jog_cancel_) {
        return "Jog";
    }
    if (hold_) {
        return hold_decel_ > 0.0 ? "Hold:1" : "Hold:0";
    }
    if (tool_changing_) {
        return magazine_paused() ? "Idle" : "Run";
    }
    if (is_jogging()) {
        return "Jog";
    }
    if (!planner_.empty() || busy_ == Busy::Probe) {
        return "Run";
    }
    return "Idle";
}

std::string GrblBoard::format_triplet(const Vec3& v) const {
    const bool inches = setting_value(13) != 0.0;
    std::string text;
    for (int axis = 0; axis < 3; ++axis) {
        if (axis > 0) {
            text += ',';
        }
        text += format_number(inches ? v[axis] / kMmPerInch : v[axis], inches ? 4 : 3);
    }
    return text;
}

// Not a plain query: building a report moves the counters for the "WCO:" and "Ov:" fields on, so
// it must run once per report sent.
std::string GrblBoard::status_report() {
    ++status_count_;
    const std::string state = state_text();
    const Vec3 position = current_position();
    // Bit 0 of $10 chooses machine or work position, and bit 1 adds the buffer state. A value of 1
    // gives MPos alone, 3 gives MPos and Bf.
    const int mask = static_cast<int>(setting_value(10));
    const bool inches = setting_value(13) != 0.0;
    std::string report = "<" + state;
    report += (mask & 1) ? "|MPos:" + format_triplet(position)
                         : "|WPos:" + format_triplet(subtract(position, wco()));
    if (mask & 2) {
        // Bf shows what is free, not what is used. The min keeps the unsigned subtraction from
        // wrapping round if the planner holds more than its nominal size.
        report += "|Bf:" + std::to_string(options_.planner_blocks - std::min(planner_.size(), options_.planner_blocks)) +
                  "," + std::to_string(options_.rx_buffer_size - held_);
    }
    double feed = magazine_feed();
    if (!planner_.empty() && !critical_) {
        const Block& block = planner_.front();
        // The programmed feed, scaled by override and hold, so a client sees it fall to 0 while a
        // hold slows the machine.
        feed = block.feed * block_rate(block) * hold_speed_fraction();
    }
    double speed = 0.0;
    if (modal_.spindle != 5) {
        // The maximum in $30 applies before the override: S24000 with $30 at 10000 and an override
        // of 90 % reports 9000.
        speed = std::min(modal_.spindle_speed, setting_value(30)) * spindle_override_ / 100.0;
    }
    report += "|FS:" + format_number(inches ? feed / kMmPerInch : feed, inches ? 1 : 0) + "," +
              format_number(speed, 0);
    std::string pins;
    for (const char pin : std::string("XYZPDHRS")) {
        // The probe letter also appears when the machine stands on the simulated plate, without a
        // test having set the pin.
        if (input_pins_.find(pin) != std::string::npos || (pin == 'P' && probe_contact(position))) {
            pins += pin;
        }
    }
    if (!pins.empty()) {
        report += "|Pn:" + pins;
    }
    const bool busy = state != "Idle" && state != "Alarm" && state != "Check" && state != "Sleep";
    if (wco_counter_ > 0) {
        --wco_counter_;
    } else {
        // With a refresh value of 10 the field comes in one report and is left out of the next
        // nine. A refresh of 1 or less sends it every time.
        wco_counter_ = std::max(1, busy ? options_.wco_refresh_busy : options_.wco_refresh_idle) - 1;
        report += "|WCO:" + format_triplet(wco());
    }
    if (ov_counter_ > 0) {
        --ov_counter_;
    } else {
        ov_counter_ = std::max(1, busy ? options_.ov_refresh_busy : options_.ov_refresh_idle) - 1;
        report += "|Ov:" + std::to_string(feed_override_) + "," + std::to_string(rapid_override_) + "," +
                  std::to_string(spindle_override_);
        std::string accessories;
        if (modal_.spindle == 3) {
            accessories += 'S';
        } else if (modal_.spindle == 4) {
            accessories += 'C';
        }
        if (modal_.flood) {
            accessories += 'F';
        }
        if (modal_.mist) {
            accessories += 'M';
        }
        if (!accessories.empty()) {
            report += "|A:" + accessories;
        }
    }
    if (options_.firmware == GrblFirmware::Vendor) {
        report += tool_changing_ ? "|TC:1" : "|TC:0";
    }
    return report + ">";
}

void GrblBoard::report_status() {
    // Only a report put on the link is listed: the client's reports line up
    // with the list by index.
    if (emit(status_report())) {
        report_request_counts_.push_back(status_requests_numbered_);
    }
}

// Returns whether the line went out on the link, even with a byte missing. sent_ records what the
// firmware wrote, including lines the client never gets, so a test can compare the two.
bool GrblBoard::emit(const std::string& line) {
    if (frozen_) {
        return false;  // a hung firmware writes nothing, not even what its timed work would
    }
    sent_.push_back(line);
    // As long as lost_line_after_ waits for its line, nothing is lost. The test comes before the
    // one below that clears it, so the awaited line itself always arrives.
    if (lost_lines_remaining_ > 0 && !lost_line_after_ && line.starts_with(lost_line_prefix_)) {
        // Written, and lost on the link whole: the line and its "\r\n".
        --lost_lines_remaining_;
        ++lost_output_lines_;
        return false;
    }
    // The line the loss waited for arrives; those after it may be lost.
    if (lost_line_after_ && line.starts_with(*lost_line_after_)) lost_line_after_.reset();
    if (garbled_byte_index_ && *garbled_byte_index_ < line.size() && line.starts_with(garbled_line_prefix_)) {
        // Written, and one byte of it lost on the link; its "\r\n" arrives.
        out_.append(line, 0, *garbled_byte_index_);
        out_.append(line, *garbled_byte_index_ + 1);
        garbled_byte_index_.reset();
        ++garbled_output_lines_;
    } else {
        out_ += line;
    }
    out_ += "\r\n";
    return true;
}

// Shows the board as of its last advance(). It moves no time and no report counters, so taking a
// snapshot does not change what follows.
SimulatedGrblSnapshot GrblBoard::snapshot() const {
    SimulatedGrblSnapshot s;
    s.state = state_text();
    s.mpos = current_position();
    s.wco = wco();
    s.wpos = subtract(s.mpos, s.wco);
    s.g92 = modal_.g92;
    s.coordinate_system = 54 + modal_.coordinate_system;
    s.inches = modal_.inches;
    s.relative = modal_.relative;
    // The tool the magazine holds, which may differ from the one the program chose with its T
    // word.
    s.tool = loaded_tool_;
    s.tool_change_active = tool_changing_;
    s.feed_override = feed_override_;
    s.rapid_override = rapid_override_;
    s.spindle_override = spindle_override_;
    s.spindle = modal_.spindle;
    s.spindle_speed = modal_.spindle_speed;
    s.flood = modal_.flood;
    s.mist = modal_.mist;
    s.alarm = alarm_;
    s.last_alarm = last_alarm_;
    s.position_lost = position_lost_;
    s.check_mode = check_mode_;
    s.planner_blocks = planner_.size();
    s.rx_fill = held_;
    s.max_rx_fill = max_held_;
    s.overrun_bytes = overrun_bytes_;
    s.lines_received = line_count_;
    s.ok_replies = ok_replies_;
    s.error_replies = error_replies_;
    s.status_reports = status_count_;
    s.lost_realtime_bytes = lost_realtime_bytes_;
    s.lost_output_lines = lost_output_lines_;
    s.garbled_output_lines = garbled_output_lines_;
    s.resets = resets_;
    s.completed_moves = completed_moves_;
    s.hardware_checkpoint = hardware_checkpoint_;
    return s;
}

}  // namespace palvorin::test::sim
