#pragma once

// Internal to the simulated board: the firmware model without any I/O. The
// transport (simulated_grbl.cpp) feeds it the bytes read from the link and the
// time, and sends what it writes. Not thread-safe: the transport holds its
// lock around every call. Behaviour is documented in simulated_grbl.hpp.

#include "support/grbl_gcode_words.hpp"
#include "support/simulated_grbl.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::test::sim {

using Clock = std::chrono::steady_clock;
using Vec3 = std::array<double, 3>;

inline constexpr double kMmPerInch = 25.4;
inline constexpr double kMinimumMove = 1e-9;  // mm; shorter moves plan nothing
inline constexpr int kMaxCoordinateSystem = 6;  // G54..G59

inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 subtract(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

class GrblBoard {
public:
    GrblBoard(const SimulatedGrblOptions& options, Clock::time_point now);

    // One byte from the link.
    void receive(std::uint8_t byte, Clock::time_point now);
    // Moves the machine up to `now` and runs the lines that can run.
    void advance(Clock::time_point now);
    // When advance() must be called again at the latest (none: only on input).
    std::optional<Clock::time_point> next_event(Clock::time_point now) const;
    // A stall of the link from the board (see
    // SimulatedGrbl::inject_stall_after_answer): the bytes of an Output from
    // `offset` on are held for `duration` after those before it have been
    // delivered. The board only marks the place; the transport keeps time.
    struct OutputStall {
        std::size_t offset = 0;
        std::chrono::milliseconds duration{0};
    };
    // What the board wrote since the last take, with the stalls marked in it
    // (offsets ascending).
    struct Output {
        std::string bytes;
        std::vector<OutputStall> stalls;
    };
    Output take_output();
    bool has_output() const { return !out_.empty() || !out_stalls_.empty(); }

    // A client opened the port.
    void port_opened(Clock::time_point now);
    void reboot(Clock::time_point now);
    void raise_alarm(int code, Clock::time_point now);

    // An injected link loss fired: the transport must drop the link and then
    // call link_lost(), which also empties the receive buffer.
    bool link_loss_requested() const { return link_loss_requested_; }
    void link_lost();

    void add_rule(int kind, LineMatch line, int code);
    // Once the chosen line's answer has been written, the output stalls for
    // `stall` (an OutputStall right after the answer). Fires once.
    void add_stall_after_answer(LineMatch line, std::chrono::milliseconds stall);
    void set_status_reports(bool enabled) { status_reports_ = enabled; }
    void lose_realtime(std::uint8_t byte, std::size_t count, std::optional<std::uint8_t> after) {
        lost_byte_ = byte;
        lost_remaining_ = count;
        lost_after_ = after;
    }
    // The next `count` lines the board writes that begin with `prefix` (with
    // `after`, written after the next line that begins with it) are lost on
    // the link (see SimulatedGrbl::lose_output_lines).
    void lose_output_lines(std::string prefix, std::size_t count, std::optional<std::string> after) {
        lost_line_prefix_ = std::move(prefix);
        lost_lines_remaining_ = count;
        lost_line_after_ = std::move(after);
    }
    // The next line the board writes that begins with `prefix` and has a
    // byte at `byte_index` reaches the link without that byte (see
    // SimulatedGrbl::garble_output_line).
    void garble_output_line(std::string prefix, std::size_t byte_index) {
        garbled_line_prefix_ = std::move(prefix);
        garbled_byte_index_ = byte_index;
    }
    void set_frozen(bool frozen) { frozen_ = frozen; }
    void set_tool_change(const ToolChangeBehaviour& behaviour) { options_.tool_change = behaviour; }
    void set_probe_contact_z(std::optional<double> z) { options_.probe_contact_z = z; }
    void set_homing_failure(std::optional<int> code) { homing_failure_ = code; }
    void set_input_pins(std::string pins) { input_pins_ = std::move(pins); }
    void set_hardware_checkpoint(std::optional<Vec3> wpos) { hardware_checkpoint_ = wpos; }
    bool set_setting(int number, const std::string& value);

    SimulatedGrblSnapshot snapshot() const;
    std::string state_text() const;
    std::string setting_text(int number) const;
    const std::vector<std::string>& received_lines() const { return received_; }
    const std::vector<AnsweredLine>& answered_lines() const { return answered_; }
    const std::vector<std::uint8_t>& realtime_bytes() const { return realtime_; }
    const std::vector<RealtimeArrival>& realtime_arrivals() const { return arrivals_; }
    const std::vector<std::size_t>& report_request_counts() const { return report_request_counts_; }
    const std::vector<std::string>& sent_lines() const { return sent_; }
    std::size_t overrun_bytes() const { return overrun_bytes_; }

    enum RuleKind { kRuleError, kRuleAlarm, kRuleLinkLoss, kRuleReboot };

private:
    enum class BlockKind { Rapid, Feed, Jog, Probe };

    struct Block {
        BlockKind kind = BlockKind::Feed;
        Vec3 start{};
        Vec3 end{};
        double total = 0.0;      // machine seconds at 100 %
        double remaining = 0.0;  // machine seconds at 100 %
        double feed = 0.0;       // mm/min shown in FS
    };

    // The parser's modal state (GRBL's gc_state).
    struct Modal {
        int motion = 0;          // x10: 0, 10, 20, 30, 382..385, 800
        int plane = 170;
        bool inches = false;
        bool relative = false;
        bool inverse_time = false;
        int coordinate_system = 0;  // 0..5 = G54..G59
        int spindle = 5;
        double spindle_speed = 0.0;
        bool flood = false;
        bool mist = false;
        int tool = 0;
        double feed = 0.0;       // mm/min (or 1/min in G93)
        double tool_length = 0.0;
        Vec3 g92{};
        Vec3 position{};         // machine coordinates of the programmed point
    };

    struct ProbeRun {
        int code = 382;
        bool will_contact = false;
        Vec3 contact{};
    };

    // What a validated G-code line will do once it may run.
    struct Plan {
        Modal after;
        std::vector<Block> blocks;
        bool sync = false;
        std::optional<double> dwell;
        std::optional<ProbeRun> probe;
        std::optional<int> stop;  // 0, 1, 2, 30
        std::optional<std::pair<int, Vec3>> coordinate_write;  // index 0..5
        std::optional<std::pair<int, Vec3>> home_store;        // 0 G28, 1 G30
        bool soft_limit = false;
        bool wco_changed = false;
    };

    struct RxLine {
        std::string text;   // as received
        std::size_t bytes = 0;
        std::size_t number = 0;  // among non-empty lines, 0 for an empty one
        bool taken = false;      // the fault rules have been applied
        std::optional<Plan> plan;  // validated, waiting until it may run
    };

    enum class Busy { None, Homing, Dwell, Probe, ToolChange };

    struct Rule {
        int kind = 0;
        LineMatch line;
        int code = 0;
    };

    struct StallRule {
        LineMatch line;
        std::chrono::milliseconds stall{0};
    };

    // Input
    void realtime(std::uint8_t byte, Clock::time_point now);
    void finish_line();

    // Time
    void progress(double machine_seconds);
    // Runs the planned moves for `machine_seconds` at full speed.
    void run_planner(double machine_seconds);
    // The deceleration of a feed hold for `machine_seconds`.
    void decelerate(double machine_seconds);
    // A feed hold in motion: Hold:1 until the machine stands.
    bool decelerating() const { return hold_ && hold_decel_ > 0.0; }
    // A feed hold whose deceleration has ended (Hold:0, a program pause
    // included): GRBL sits in its suspend loop, taking realtime bytes only,
    // until a cycle start or a reset. No line is read and a dwell stands.
    bool hold_complete() const { return hold_ && !jog_cancel_ && hold_decel_ <= 0.0; }
    // A dwell that stands in a complete hold, its time left kept.
    bool dwell_suspended() const { return busy_ == Busy::Dwell && hold_complete(); }
    // Of the speed before the hold, the part left now (1 when not decelerating).
    double hold_speed_fraction() const;
    // Machine seconds a feed hold in motion takes to stand.
    double hold_deceleration() const;
    // A hold or a jog cancel during a jog: the jog slows down, then ends.
    void cancel_jog();
    // Where the tool magazine's own moves have taken the machine, and their
    // feed (mm/min), while it changes a tool.
    // The magazine stands inside its change (ToolChangeBehaviour::pause_at).
    bool magazine_paused() const;
    // The time the magazine's moves take: the change's less its pause.
    double magazine_moving_seconds() const;
    Vec3 magazine_offset() const;
    double magazine_feed() const;
    bool has_timed_work() const;
    double block_rate(const Block& block) const;
    void complete_block();
    void finish_probe();
    void finish_busy();

    // Parser
    bool step_parser();
    bool apply_rules(RxLine& line);
    static bool matches(const LineMatch& match, const RxLine& line);
    void answer(const std::string& reply);
    void answer_front(int error) { answer(error == 0 ? "ok" : "error:" + std::to_string(error)); }
    void answer_or_wait(int result);
    void run_system(const std::string& line);
    int run_setting_write(const std::string& line);
    int validate_setting(int number, double value) const;
    void store_setting(int number, double value);
    int run_vendor(const std::string& line);
    void print_modes();
    void print_parameters();
    int prepare_jog(RxLine& line, const std::string& body);
    int prepare_gcode(RxLine& line, const std::string& body);
    bool plan_ready(const Plan& plan) const;
    void apply_plan(Plan plan);
    Block make_block(BlockKind kind, const Vec3& start, const Vec3& end, double feed,
                     double inverse_minutes) const;
    int add_arc(Plan& plan, const GcodeWords& words, const Vec3& target, bool clockwise, double feed,
                double inverse_minutes, const std::array<bool, 3>& axis_given, double unit) const;

    // Machine
    void soft_reset(bool power_cycle);
    // A power cycle: the reset, with the banner held back while the boot
    // loader runs (boot_seconds).
    void power_cycle(Clock::time_point now);
    bool booting() const { return booting_until_.has_value(); }
    // Ends the boot loader's time once `now` has reached it: the banner goes out.
    void finish_boot(Clock::time_point now);
    void reset_modal();
    void stop_motion();
    void enter_alarm(int code);
    // Alarm that interrupts what runs; a line that waits or runs is answered
    // "error:9" unless the alarm is critical.
    void interrupt_with_alarm(int code, bool line_waiting);
    std::string status_report();
    // Makes a status report and writes it, noting the requests received by then.
    void report_status();
    std::string format_triplet(const Vec3& v) const;
    // Writes a line; false when it was not put on the link (a frozen board,
    // or a line lost with lose_output_lines).
    bool emit(const std::string& line);

    bool moving() const;
    bool is_idle() const;
    bool is_jogging() const;
    Vec3 current_position() const;
    Vec3 wco() const;
    bool probe_contact(const Vec3& position) const;
    // Machine Z of the probe plate under this XY, if there is one.
    std::optional<double> plate_height(const Vec3& position) const;
    double setting_value(int number) const;
    bool soft_limits_violated(const Vec3& target) const;

    SimulatedGrblOptions options_;
    Clock::time_point last_;
    std::string out_;
    std::vector<OutputStall> out_stalls_;  // offsets into out_

    // Boot loader: deaf until then; the banner waits in boot_output_.
    std::optional<Clock::time_point> booting_until_;
    std::string boot_output_;

    // Receive buffer
    std::deque<RxLine> lines_;
    std::string partial_;
    std::size_t held_ = 0;
    std::size_t max_held_ = 0;
    std::size_t overrun_bytes_ = 0;
    std::size_t line_count_ = 0;

    // Machine
    Modal modal_;
    Vec3 mpos_{};
    std::deque<Block> planner_;
    bool hold_ = false;
    // Machine seconds of deceleration left, of hold_decel_total_ in all
    // (infinite in a stuck hold).
    double hold_decel_ = 0.0;
    double hold_decel_total_ = 0.0;
    bool hold_stuck_ = false;
    // The hold is a jog's cancel: Jog while it slows down, then Idle with
    // the rest of the jog dropped.
    bool jog_cancel_ = false;
    // A status request that came while homing, answered once it has ended.
    bool status_deferred_ = false;
    // The front line is an M0 whose program pause waits for a cycle start:
    // it is answered then, and no line is parsed until then.
    bool program_paused_ = false;
    // Feed holds in motion lost so far (SimulatedGrblOptions::lost_feed_holds).
    std::size_t lost_holds_ = 0;
    Busy busy_ = Busy::None;
    double busy_remaining_ = 0.0;
    std::optional<ProbeRun> probe_run_;
    bool alarm_ = false;
    bool critical_ = false;
    int last_alarm_ = 0;
    bool position_lost_ = false;
    bool sleeping_ = false;
    bool check_mode_ = false;
    bool frozen_ = false;
    bool status_reports_ = true;
    // Realtime bytes lost on the link (lose_realtime).
    std::uint8_t lost_byte_ = 0;
    std::size_t lost_remaining_ = 0;
    std::optional<std::uint8_t> lost_after_;
    std::size_t lost_realtime_bytes_ = 0;
    // Lines the board writes that are lost on the link (lose_output_lines).
    std::string lost_line_prefix_;
    std::size_t lost_lines_remaining_ = 0;
    // The line the loss waits for, while it has not been written.
    std::optional<std::string> lost_line_after_;
    std::size_t lost_output_lines_ = 0;
    // The next line the board writes that loses a byte on the link
    // (garble_output_line): its prefix and the index of the byte.
    std::string garbled_line_prefix_;
    std::optional<std::size_t> garbled_byte_index_;
    std::size_t garbled_output_lines_ = 0;
    bool parse_permitted_ = false;  // parse_after_status_request: a request is being served
    std::optional<int> homing_failure_;
    std::string input_pins_;
    int feed_override_ = 100, rapid_override_ = 100, spindle_override_ = 100;
    int wco_counter_ = 0;
    int ov_counter_ = 0;
    std::size_t completed_moves_ = 0;

    // Tool magazine
    int loaded_tool_ = 0;
    bool tool_changing_ = false;
    // Machine seconds of the change so far (the magazine's moves follow it).
    double tool_change_elapsed_ = 0.0;
    bool tool_change_ack_pending_ = false;
    int tool_change_target_ = 0;
    bool tool_change_alarm_pending_ = false;

    // Stored data ("EEPROM")
    std::map<int, double> settings_;
    std::array<Vec3, 6> coordinates_{};
    std::array<Vec3, 2> home_positions_{};
    std::array<std::string, 2> startup_lines_;
    std::string build_info_;
    Vec3 probe_position_{};
    bool probe_succeeded_ = false;
    std::optional<Vec3> hardware_checkpoint_;

    // Observation
    std::vector<std::string> received_;
    std::vector<AnsweredLine> answered_;
    std::vector<std::uint8_t> realtime_;
    std::vector<RealtimeArrival> arrivals_;
    // '?' bytes taken, and those lost on the way (lose_realtime): numbered
    // as the client wrote them.
    std::size_t status_requests_numbered_ = 0;
    std::vector<std::size_t> report_request_counts_;
    std::vector<std::string> sent_;
    std::size_t ok_replies_ = 0;
    std::size_t error_replies_ = 0;
    std::size_t status_count_ = 0;
    std::size_t resets_ = 0;

    std::vector<Rule> rules_;
    std::vector<StallRule> stall_rules_;
    bool link_loss_requested_ = false;
};

}  // namespace palvorin::test::sim
