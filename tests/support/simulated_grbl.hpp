#pragma once

// The simulated controller board shared by every test that talks to a machine.
//
// A SimulatedGrbl is a GRBL 1.1h board (optionally with the vendor extensions
// of our routers: tool magazine, hardware checkpoint, "TC:" status field)
// reachable as a serial device through a pseudo-terminal. The code under test
// opens `device_path()` like any serial port (the `serial` library opens it and
// sets 115200 8N1; later standard baud-rate changes through termios are
// accepted; non-standard rates fail in the library because a pty has no
// TIOCGSERIAL). A thread of the simulator owns the pty master and plays the
// board: it reads bytes, answers lines, moves the machine on its own clock and
// writes replies and status reports.
//
// What the board models (GRBL 1.1 as documented):
//  * Receive buffer: 128 bytes of which 127 are usable (a ring buffer keeps one
//    slot free). Character counting is modelled strictly: the bytes of a line,
//    its "\n" included, occupy the buffer until the line is answered ("ok" or
//    "error:N"), also while the line waits for room in the planner or for the
//    machine to stop. A byte that arrives when 127 are held is dropped and
//    counted as an overrun (`overrun_bytes()`; tests assert it stays 0).
//  * Realtime bytes are taken anywhere in the stream, never buffered and never
//    answered: '?' status report, '!' feed hold, '~' cycle start, 0x18 soft
//    reset, 0x85 jog cancel, 0x90-0x9E overrides, 0xA0/0xA1 coolant toggles.
//    Every other byte of 0x80-0xFF is dropped as GRBL does; 0x84 (safety door)
//    is recorded but has no effect (the board has no door).
//  * Lines end at '\n' or '\r'; each one gets exactly one "ok" or "error:N".
//    An empty line is answered "ok" (so "\r\n" gets two "ok"s). Blanks,
//    control characters and '/' (block delete, which GRBL ignores: "$RST=/$"
//    restores the settings) are removed, letters upper-cased, comments
//    "(...)" and ";..." dropped; a line of more than `line_buffer_size - 1`
//    remaining characters is answered "error:11".
//  * Planner of `planner_blocks` (15) moves: a motion line is answered when its
//    move enters the planner, so "ok"s run ahead of the motion and the board
//    reports Run while the planner drains, then Idle. Moves take
//    distance / feed (G0: the axis maximum rates $110-$112; feeds are capped
//    by them too) in machine time, scaled by `time_scale` into real time;
//    feed and rapid overrides change the speed of the move in progress.
//    Acceleration is not modelled, but for the deceleration of a feed hold
//    (below). An arc is one planner block whose reported position moves
//    along the chord (GRBL splits arcs into many blocks).
//  * Commands that wait for the machine to stop before they run and are
//    answered (GRBL "buffer synchronize"): M0/M2/M30, spindle M3/M4/M5 and
//    speed changes (in laser mode $32=1 only when the block has no motion),
//    coolant M7/M8/M9, G4 (answered when the dwell ends; the board reports
//    Idle while dwelling), G10, G28.1/G30.1, G38.x (answered when the probe
//    ends), G43.1/G49, G54-G59 when the system changes, G92/G92.1. M1 (the
//    optional stop) is ignored, as GRBL 1.1 does.
//  * Program pause M0: once the machine stands the board enters a feed hold
//    (Hold:0) and suspends inside the line, as GRBL's gc_execute_line does:
//    the "ok" comes only after the cycle start that resumes it ('~'), and
//    no line behind it is parsed meanwhile; their bytes and the M0's own
//    stay in the receive buffer. Realtime bytes are taken as usual (status
//    reports show Hold:0). A reset, a reboot or a lost link drops the M0
//    unanswered like any line; an alarm answers it "error:9". In check mode
//    M0 is answered at once.
//  * System commands as GRBL 1.1h: "$" (help), "$$", "$#", "$G", "$I",
//    "$I=text", "$N", "$Nn=line" (start-up lines, run after a reset as
//    ">line:ok"), "$n=value", "$C" (check mode), "$X", "$H", "$J=...",
//    "$SLP" (Sleep until a soft reset, then Alarm), "$RST=$|#|*" (answered
//    "ok", then the board resets itself: the banner follows). Commands
//    other than "$G", "$X", "$C", "$J=", "$$" and "$" are refused with
//    "error:8" unless the board is Idle or in Alarm (so "$H" sent while the
//    last moves still run gets "error:8"); "$$" is refused only in Run and
//    Hold; "$C" needs Idle (or Check, to leave it: "[MSG:Disabled]", "ok",
//    then a reset); "$J=" needs Idle or Jog; an unknown "$" command gets
//    "error:3"; G-code in Alarm or Jog state gets "error:9".
//    Setting writes: number and value read as GRBL's read_float reads them
//    (a sign, a point, only the first eight digits: "$+120=5", "$120.5=5"
//    write $120, "$0000000120=5" writes $100); unknown number "error:3", bad
//    number "error:2", negative "error:4", $0 below 3 "error:6", soft limits
//    without homing "error:10".
//  * G-code: G0-G3, G4, G10 L2/L20, G17-G19, G20/G21, G28/G28.1/G30/G30.1,
//    G38.2-G38.5, G40, G43.1/G49, G53, G54-G59, G61, G80, G90/G91, G91.1,
//    G92/G92.1, G93/G94, M0-M2, M30, M3-M5, M7-M9, F, S, T, N. Errors as GRBL:
//    1 (no command letter), 2 (bad number), 4 (negative value), 20 (unsupported
//    command or letter), 21 (two words of one modal group), 22 (no feed rate),
//    23 (non-integer code), 24 (two commands needing axis words), 25 (repeated
//    word), 26 (missing axis words), 28 (missing P/L), 29 (bad coordinate
//    system), 30 (G53 without G0/G1), 31 (axis words without motion mode),
//    32-35 (arc errors), 36 (unused value words), 38 (tool number above 255).
//  * Status report, as GRBL 1.1h with $10 deciding MPos (bit 0) or WPos and
//    Bf (bit 1): "<State|MPos:x,y,z|Bf:p,r|FS:feed,speed|Pn:XYZP|WCO:x,y,z|
//    Ov:f,r,s|A:SCFM>", state Idle, Run, Hold:0, Hold:1 (decelerating, see
//    Feed hold), Jog, Home, Alarm, Check, Sleep. WCO and Ov appear
//    on the first report after a reset or a change and then every
//    `wco_refresh_idle`/`_busy` (`ov_refresh_*`) reports, as GRBL does. The
//    vendor board appends "|TC:0", or "|TC:1" while the magazine changes tools,
//    to every report. $13=1 reports positions and feeds in inches.
//  * Alarms: "ALARM:N". Codes 1 and 2 (hard and soft limit) are critical: the
//    board prints "[MSG:Reset to continue]" and answers nothing but realtime
//    bytes until a soft reset. A soft reset prints "ALARM:3" first when the
//    machine was moving (6 while homing, see Homing); any alarm survives the reset and the
//    banner is then followed by "[MSG:'$H'|'$X' to unlock]". "$X" in Alarm
//    prints "[MSG:Caution: Unlocked]". G-code lines in Alarm get "error:9".
//  * Soft reset (0x18): stops motion, empties the planner and the receive
//    buffer (bytes received before the 0x18 are lost, bytes after it are kept:
//    the reset is instantaneous), clears G92, tool length offset and modal
//    state, restores the overrides, prints "\r\nGrbl 1.1h ['$' for help]\r\n".
//  * Feed hold '!': Run goes to Hold:1 while the machine decelerates, then
//    Hold:0. The deceleration takes `hold_decel_seconds` of machine time (or
//    `hold_decel_real_seconds` of real time): the speed falls evenly to 0, the
//    reported position goes on along the planned moves (half the distance
//    full speed would have covered) and the FS feed falls with the speed. A
//    planner that runs dry ends it early. '~' is taken only once the hold is
//    complete (Hold:0) and resumes from where the machine stands. With
//    `hold_never_completes` the hold sticks in Hold:1 with the machine
//    standing and the feed 0 until a reset (a stuck hold). With
//    `lost_feed_holds` the first holds in motion are lost (the board runs
//    on, reporting Run). With nothing
//    planned the board goes to Hold:0 at once (`hold_when_idle`). A hold or
//    0x85 during a jog cancels the jog: it slows down as a held move does
//    (the same deceleration), reporting Jog with its falling feed, then the
//    rest of the jog is dropped and the board is Idle; a lost hold leaves
//    the jog at full feed. Homing, the tool magazine, Alarm, Check and Sleep
//    ignore a hold. While the machine decelerates (Hold:1, a stuck hold
//    included) lines keep being read and planned while the planner has
//    room. Once the hold is complete (Hold:0, also a hold taken with
//    nothing planned) the board sits in GRBL's suspend loop, as in a
//    program pause: it takes realtime bytes and answers status requests,
//    but reads, parses, plans and answers no line until '~' resumes it;
//    their bytes stay in the receive buffer. A line already taken that
//    waits for room in the planner (or for the machine to stop) waits on
//    and is answered after the resume; a dwell in progress stands with its
//    time left until then. A reset (or a reboot, a lost link) drops the
//    waiting lines unanswered.
//  * A soft reset in motion (Run, Jog, Home, Hold:1, the magazine moving)
//    raises the alarm first (see Alarms) and marks the position lost
//    (`position_lost`); a reset of a standing machine (Idle, Hold:0, the
//    magazine paused) keeps the position without an alarm.
//  * Probing G38.2-G38.5 against a plate at machine Z `probe_contact_z`:
//    contact when the machine Z is at or below it. Success prints
//    "[PRB:x,y,z:1]" (machine coordinates) then "ok"; no contact within the
//    travel gives "ALARM:5" (G38.2/G38.4), "[PRB:...:0]" and "ok"; a probe
//    already in the wrong state gives "ALARM:4" and "ok". G38.3/G38.5 end
//    without alarm. The machine stops exactly at the contact point.
//  * Homing "$H" ("error:5" when $22=0): Home for `homing_seconds`, then the
//    machine position is `home_position` and an alarm is cleared. As GRBL's
//    homing cycle runs no realtime handling, status requests are answered
//    only once it has ended (one report, state Home, before the "ok"), and
//    a hold is ignored; bytes keep arriving in the receive buffer and lines
//    wait there until the cycle has ended. A reset ends it with ALARM:6 (also
//    when the cycle began in Alarm). A homing failure set with
//    `set_homing_failure` (GRBL's 6 reset, 7 door, 8 pull-off, 9 switch not
//    found) makes the board reset itself as GRBL does: "ALARM:N", "ok" for
//    the "$H", then the reset takes effect (the banner, as after a soft
//    reset, and "[MSG:'$H'|'$X' to unlock]"). That reset empties the receive
//    buffer: the lines received during the cycle are lost, unanswered, and
//    a status request that came during it is never answered. The board stays
//    in Alarm (last_alarm N) with its position where it was; code 6 marks it
//    lost (`position_lost`, an abrupt halt), codes 7-9 leave that flag as it
//    was. Planner and modal state are reset as by a soft reset, settings
//    kept, and the reset counts in `resets`.
//  * Vendor tool magazine ("$KNIFE_REPL=#n", "$KNIFE_RELEASE"; Idle only,
//    "error:8" otherwise, "error:9" in Alarm, "error:3" when malformed,
//    "error:38" for a slot above `magazine_slots`): the board reports Run with
//    "TC:1" while changing, moving the machine out along X and back (see
//    ToolChangeBehaviour::travel_mm; Idle with "TC:1" where the magazine
//    pauses inside the change, ToolChangeBehaviour::pause_at) and ignoring
//    holds, then Idle with
//    "TC:0" and the new tool (0 after a release). Lines that follow wait until the change has ended. See
//    ToolChangeBehaviour for the answer timing and the failure modes. A reset
//    during a change ends it with the tool unknown (0).
//  * Vendor hardware checkpoint: "$RCP=SAVE" stores the current work position
//    (or "$RCP=SAVE,x,y,z" the given one) and answers "[RCP:OK:x,y,z]" and
//    "ok"; "$RCP*" answers "[RCP:WPOS:x,y,z]" and "ok", or "[RCP:ERR:EMPTY]"
//    and "ok" when nothing is stored. Both need Idle. The stored value
//    survives resets and link losses.
//  * Stock GRBL 1.1h mode: no "TC:" field; the vendor commands are unknown "$"
//    commands ("error:3", or "error:8" while not Idle or Alarm).
//  * The USB link: `lose_link()` (or an injected link loss) closes the pty
//    master, so the open slave reports EIO/hang-up and the device link is
//    removed, as when a USB device disappears; `replug()` makes a new pty
//    behind the same device link. Output written while no one has the port
//    open is lost, as on a real serial line.
//  * A slow link (a wireless serial bridge, a busy USB hub or computer),
//    each direction on its own:
//    - From the board: with `reply_delay` (or set_reply_delay()) everything
//      the board writes (answers, status reports, banners, messages, the
//      touch screen's replies) reaches the client that much after the board
//      wrote it, in order. The byte rate (`link_bytes_per_second`) paces the
//      bytes as they leave after their delay.
//    - To the board: with `request_delay` (or set_request_delay()) every
//      byte the client writes, line bytes and realtime bytes alike, reaches
//      the board (and the touch screen) that much after the simulator read
//      it from the pty, in the order written: a realtime byte takes effect,
//      and shows in realtime_arrivals(), only when it arrives. The byte rate
//      paces the reading. bytes_received counts bytes as they are read.
//    The board itself runs on real time meanwhile, so a report describes the
//    machine when the board made it, neither when its request was written
//    nor when it arrives. A changed delay applies to the bytes written or
//    read from then on; bytes already on their way keep their time and their
//    order (a byte is never delivered ahead of one sent before it). What is
//    on its way in either direction when the port closes or the link goes
//    is lost. With both delays 0 (the default) the link is instantaneous.
//  * A stall of the link from the board after a chosen answer
//    (inject_stall_after_answer): the answer to the chosen line ("ok" or
//    "error:N") is delivered as usual, then the link delivers nothing for
//    the stall's time, counted from the answer's delivery; whatever the
//    board wrote meanwhile (it keeps moving, answering and reporting) then
//    arrives, in order, followed by later output.
//  * Output lines lost on the link (lose_output_lines): the next lines the
//    board writes that begin with a chosen text (a status report, the
//    banner, an "ok"), or only those written after the next line that
//    begins with another (the first report after a banner), never reach
//    the client, the line and its "\r\n" alike. The board itself did all
//    it does for them (a lost report still answers its request; a lost
//    "ok" still frees the line's buffer bytes). A lost banner loses the
//    banner line only: a reboot's noise ahead of it and the empty line
//    before it still arrive.
//  * An output line garbled on the link (garble_output_line): the next line
//    the board writes that begins with a chosen text reaches the client
//    with one byte of its text missing, its "\r\n" intact, as a noisy link
//    drops a byte. The board itself did all it does for it.
//  * A board that restarts on its own just before a byte reaches it
//    (reboot_ahead_of): when the client next writes the chosen byte, the
//    board power-cycles (as reboot() does, boot_seconds included) `lead`
//    before that byte arrives (at once when that time is already past); the
//    byte then arrives as usual and is taken by the rebooted board (or lost
//    while it boots).
//
// Simplifications beyond those named above: three axes; no acceleration (but
// a feed hold's deceleration, which slows every planned move by the same
// fraction, whatever its own feed, and lasts a set time whatever the speed); no
// safety door, parking or spindle stop override behaviour; positions are not
// quantised to steps; homing moves nothing but the reported position; the
// tool magazine's moves are one trip out along X and back; a reboot is
// instantaneous (bytes that arrive after it are taken); the board empties its
// receive buffer when the link goes; a frozen board keeps moving.
//
// Cost: the line lists (received_lines(), executed_lines(), ...) copy
// everything received so far; in wait predicates over long jobs prefer the
// counters of snapshot().
//
// Thread safety: every public member may be called from any thread. Observers
// return copies taken under the simulator's lock, with the board brought up to
// the present first (positions of a move in progress are current). Destruction stops the thread
// and closes every descriptor; the device link is removed.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/screen_peer.hpp"

namespace palvorin::test {

// Bytes per second a 115200-baud 8N1 link carries (10 bits per byte).
inline constexpr double kLinkBytesPerSecond115200 = 11520.0;

enum class GrblFirmware {
    Vendor,        // GRBL 1.1h plus the tool magazine, "$RCP" and the "TC:" field
    StockGrbl11h,  // plain GRBL 1.1h
};

// How the vendor board handles "$KNIFE_REPL=#n" and "$KNIFE_RELEASE".
struct ToolChangeBehaviour {
    enum class Outcome {
        Complete,     // TC:1 for `seconds`, then Idle with TC:0 and the new tool
        NeverStarts,  // answered "ok" but nothing happens (no TC:1 ever)
        AlarmMidway,  // TC:1, then after half of `seconds` "ALARM:<alarm_code>"
        Hangs,        // TC:1 for ever (until a reset or reboot)
        Rejected,     // answered "error:<error_code>", nothing happens
    };
    Outcome outcome = Outcome::Complete;
    double seconds = 2.0;        // machine seconds the change takes
    bool ok_after_change = false;  // false: "ok" at once; true: "ok" once TC:0 again
    int alarm_code = 1;          // for AlarmMidway (1 and 2 are critical)
    int error_code = 3;          // for Rejected
    // The magazine's own moves while it changes: out along X by this many mm
    // in the first half of `seconds`, back in the second, at a steady feed
    // (reported in FS). 0: the machine stands.
    double travel_mm = 40.0;
    // A pause inside the change, as a magazine that waits for its spindle
    // or its clamp: from `pause_at` machine seconds into the change, for
    // `pause_seconds`, the machine stands and the board reports Idle with
    // "TC:1" (the change is not over). The moves take the rest of
    // `seconds`. 0: no pause.
    double pause_at = 0.0;
    double pause_seconds = 0.0;
};

struct SimulatedGrblOptions {
    GrblFirmware firmware = GrblFirmware::Vendor;
    // Real seconds per machine second for every timed action (moves, dwells,
    // homing, tool changes, hold deceleration). 0 makes them instantaneous
    // (the board then never reports Run between lines).
    double time_scale = 0.1;
    // Byte rate of the link in each direction; 0 is unlimited. Use
    // kLinkBytesPerSecond115200 to model a 115200-baud link.
    double link_bytes_per_second = 0.0;
    // Latency of the link from the board to the client: what the board
    // writes at t can be read from t + reply_delay on (then paced by
    // `link_bytes_per_second`). 0: none.
    std::chrono::milliseconds reply_delay{0};
    // Latency of the link from the client to the board: a byte the simulator
    // reads from the pty at t (paced by `link_bytes_per_second`) reaches the
    // board at t + request_delay, realtime bytes included, in the order
    // written. 0: none.
    std::chrono::milliseconds request_delay{0};
    // Create a device link named by make_test_device_name() pointing at the
    // pty slave (needs write access to /dev, as root has). `device_link_path`
    // names another link path instead (created whenever it is not empty).
    bool create_device_link = false;
    std::string device_link_path;
    // Reset (banner) whenever a client opens the port, as Arduino boards do.
    bool reset_on_open = false;
    // Real seconds that a power cycle (a reset on open, a reboot) keeps the
    // board deaf before its banner, as an Arduino's boot loader does: what
    // arrives meanwhile is lost, real-time bytes included, and nothing is
    // reported. 0: the banner comes at once.
    double boot_seconds = 0.0;
    // As GRBL 1.1h compiled for a PC: a received line is parsed only when the
    // next status request arrives, after the report has been written, so the
    // report describes the machine before the line and arrives ahead of the
    // line's answer. Lines waiting for room in the planner keep going.
    bool parse_after_status_request = false;
    // Bytes written ahead of the banner when the board reboots (power cycle,
    // reset on open), as a USB serial board may send while it restarts.
    std::string reboot_noise;
    // Start (and come back after a reboot) in Alarm with the unlock message,
    // as GRBL compiled with the homing lock does when $22=1.
    bool homing_lock_at_startup = false;
    std::size_t rx_buffer_size = 128;   // usable bytes: one less
    std::size_t planner_blocks = 15;
    std::size_t line_buffer_size = 80;  // longest line: one less (after stripping)
    int wco_refresh_idle = 10;  // 1 puts WCO into every report
    int wco_refresh_busy = 30;
    int ov_refresh_idle = 10;   // 1 puts Ov into every report
    int ov_refresh_busy = 20;
    double homing_seconds = 1.0;
    // Machine seconds a feed hold in motion takes to bring the machine to a
    // standstill (Hold:1 until then).
    double hold_decel_seconds = 0.1;
    // When set: the deceleration takes this many real seconds whatever
    // `time_scale` is (for a program in another process that waits on real
    // time, as a machine with a low acceleration makes it wait).
    std::optional<double> hold_decel_real_seconds;
    // A stuck hold: a feed hold in motion stays in Hold:1 for ever with the
    // machine standing and the feed 0, until a reset (which raises ALARM:3).
    bool hold_never_completes = false;
    // Feed holds in motion (Run or Jog) that the board loses, as when the
    // byte is dropped on the link or a GRBL-like firmware ignores it: the
    // first this many holds change nothing and the machine runs on. A
    // repeated hold is then taken as usual. SIZE_MAX: every hold is lost.
    std::size_t lost_feed_holds = 0;
    // A feed hold with nothing planned enters the hold at once (Hold:0, the
    // suspend complete) as GRBL 1.1 does; false: the board stays Idle, as
    // some GRBL-like boards do.
    bool hold_when_idle = true;
    std::array<double, 3> home_position{0.0, 0.0, 0.0};
    std::optional<double> probe_contact_z;  // machine Z of the probe plate; none: never
    // A probe surface instead of a flat plate: machine Z of the contact as a
    // function of machine X and Y (probing moves run along Z only).
    std::function<double(double x, double y)> probe_surface;
    ToolChangeBehaviour tool_change;
    int magazine_slots = 8;
    // A touch screen on the board's line, as on the touch-screen models: from
    // a line beginning "$DOWNLOAD_START" to the screen's DONE or error (or
    // the port's closing) every byte is the screen's (a ScreenPeer with these
    // options, answering at the rate the port is set to); the board gets the rest.
    std::optional<ScreenPeerOptions> touch_screen;
};

// One download the board's touch screen took part in.
struct SimulatedScreenDownload {
    bool saved = false;
    std::string name;
    std::string content;  // as stored (inflated)
    bool compressed = false;
    ScreenPeerStats stats;
    bool finished = false;  // ended with DONE, an error or the port's closing
};

// Chooses a line of the input stream for an injected fault. Lines are
// numbered from 1 over the non-empty lines the board has received since it
// was made (see SimulatedGrblSnapshot::lines_received); text matches compare
// the line as received, without its terminator. A rule fires once, when the
// board takes the line for execution (a stall: when it answers the line).
struct LineMatch {
    static LineMatch number(std::size_t n);
    static LineMatch text(std::string exact);
    static LineMatch containing(std::string part);

    std::size_t line_number = 0;  // 0: match by text
    std::string pattern;
    bool whole_line = true;
};

// One realtime byte and where it arrived in the stream of lines.
struct RealtimeArrival {
    std::uint8_t byte = 0;
    // Lines received before it (received_lines(), empty ones included).
    std::size_t lines_before = 0;
    // When the board took it (the simulator's steady clock): when it reached
    // the board, after the request delay.
    std::chrono::steady_clock::time_point at{};
};

// One line the board answered.
struct AnsweredLine {
    std::string text;   // as received, without the terminator
    std::string reply;  // "ok" or "error:N"
};

// The board's state at one moment.
struct SimulatedGrblSnapshot {
    std::string state;  // as reported: "Idle", "Run", "Hold:0", "Alarm", ...
    std::array<double, 3> mpos{};  // machine position, mm
    std::array<double, 3> wpos{};  // work position, mm
    std::array<double, 3> wco{};   // work coordinate offset (G5x + G92 + TLO), mm
    std::array<double, 3> g92{};   // G92 offset, mm
    int coordinate_system = 54;    // 54..59
    bool inches = false;           // G20 in force
    bool relative = false;         // G91 in force
    int tool = 0;
    bool tool_change_active = false;  // the vendor board would report TC:1
    int feed_override = 100, rapid_override = 100, spindle_override = 100;
    int spindle = 5;               // 3, 4 or 5 (off)
    double spindle_speed = 0.0;    // programmed S
    bool flood = false, mist = false;
    bool alarm = false;
    int last_alarm = 0;            // code of the last alarm raised, 0 none
    // The machine was halted abruptly (a reset in motion: ALARM:3, or 6
    // while homing, also a homing failure of code 6; a hard limit) and may
    // have lost steps: the reported position no longer vouches for the
    // machine's. Cleared by a completed homing cycle and by a power cycle
    // (which zeroes the position).
    bool position_lost = false;
    bool check_mode = false;
    std::size_t planner_blocks = 0;  // moves queued in the planner
    std::size_t rx_fill = 0;         // bytes held in the receive buffer now
    std::size_t max_rx_fill = 0;     // most bytes ever held at once
    std::size_t overrun_bytes = 0;   // bytes dropped because the buffer was full
    std::size_t lines_received = 0;  // non-empty lines received
    std::size_t ok_replies = 0;      // "ok" answers to non-empty lines
    std::size_t error_replies = 0;
    std::size_t status_reports = 0;  // reports the board made, lost ones included
    std::size_t lost_realtime_bytes = 0;  // realtime bytes lost on the link (lose_realtime)
    std::size_t lost_output_lines = 0;    // lines the board wrote that were lost (lose_output_lines)
    // Lines the board wrote that reached the link with a byte missing
    // (garble_output_line).
    std::size_t garbled_output_lines = 0;
    // Soft resets (the board's own too: after "$RST=", leaving check mode, a
    // failed homing), reboots and resets on open.
    std::size_t resets = 0;
    std::size_t completed_moves = 0;
    std::size_t bytes_received = 0;  // all bytes read from the link
    std::size_t bytes_sent = 0;      // all bytes written to the link (delivered: after delay and stalls)
    std::size_t port_opens = 0;      // times a client opened the port
    bool port_open = false;          // a client has the port open now
    bool link_up = true;             // false after a link loss until replug()
    std::optional<std::array<double, 3>> hardware_checkpoint;  // "$RCP" store
};

class SimulatedGrbl {
public:
    explicit SimulatedGrbl(SimulatedGrblOptions options = {});
    ~SimulatedGrbl();
    SimulatedGrbl(const SimulatedGrbl&) = delete;
    SimulatedGrbl& operator=(const SimulatedGrbl&) = delete;

    // The path to open: the device link when there is one, else the pty slave.
    std::string device_path() const;
    // The pty slave ("/dev/pts/N"); changes with replug().
    std::string slave_path() const;

    // --- Observation -----------------------------------------------------
    SimulatedGrblSnapshot snapshot() const;
    std::string state() const;            // as reported ("Hold:0", ...)
    std::size_t overrun_bytes() const;
    // Every line received, in order, empty ones included, without terminator
    // and without the realtime bytes that arrived inside it.
    std::vector<std::string> received_lines() const;
    // Every non-empty line answered, in order, with its answer.
    std::vector<AnsweredLine> answered_lines() const;
    // The non-empty lines answered "ok", in order.
    std::vector<std::string> executed_lines() const;
    // Every realtime byte received (including ignored ones of 0x80-0xFF).
    std::vector<std::uint8_t> realtime_bytes() const;
    // The same bytes, each with the number of lines received before it.
    std::vector<RealtimeArrival> realtime_arrivals() const;
    // For every status report the board put on the link, in order
    // (delivered or still on its way; not those lost with
    // lose_output_lines(), so that the reports a client receives line up
    // with these by index): the status requests ('?' bytes) that had
    // reached the board over its life when it made that report, numbered as
    // the client wrote them (a request lost on the way with lose_realtime(),
    // or taken by the boot loader, takes its number: the next that arrives
    // counts one more).
    // Requests that reached the board before one report (while it homes, a
    // report answers every request kept) show as one entry; a request never
    // answered shows only in the next entry's count.
    std::vector<std::size_t> report_request_counts() const;
    // From the first feed hold to the first soft reset after it: the lines
    // received between them; nothing when the board got no hold followed by
    // a reset.
    std::optional<std::size_t> lines_between_hold_and_reset() const;
    // Every line the board wrote, in order, without "\r\n" (status reports
    // included, and the lines lost on the link with lose_output_lines()).
    std::vector<std::string> sent_lines() const;
    std::string setting(int number) const;  // value text as "$$" prints it; empty if unknown
    // The touch screen's downloads, oldest first (the running one last).
    std::vector<SimulatedScreenDownload> screen_downloads() const;

    // Polls `condition` (called without the simulator's lock, so it may call
    // any observer) whenever the board changes, until it holds or `timeout`
    // passes. Returns whether it held.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until the reported state begins with `state` ("Idle", "Hold", ...).
    bool wait_for_state(const std::string& state,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until a line with exactly this text has been received.
    bool wait_for_line(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until a client has the port open.
    bool wait_for_open(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // --- Faults tied to a line (see LineMatch) --------------------------
    void inject_error(LineMatch line, int code);   // answered "error:code", not run
    void inject_alarm(LineMatch line, int code);   // alarm raised before the line runs
    void inject_link_loss(LineMatch line);         // link lost before the line runs
    void inject_reboot(LineMatch line);            // board reboots before the line runs
    // Once the board has written its answer to the line, the link delivers
    // that answer and then nothing for `stall` (counted from the answer's
    // delivery); what the board writes meanwhile follows once the stall is
    // over. The board keeps running. Throws std::invalid_argument when
    // `stall` is negative.
    void inject_stall_after_answer(LineMatch line, std::chrono::milliseconds stall);

    // --- Immediate actions ------------------------------------------------
    // Raises "ALARM:code" now (1 and 2 critical, see above). Moves stop and the
    // planner is emptied; a line waiting for the planner is answered "error:9".
    void raise_alarm(int code);
    // Power cycle: banner; machine position back to 0; modal state, G92, probe
    // result and alarm cleared (Alarm again with `homing_lock_at_startup`);
    // buffers emptied. Settings, offsets and the "$RCP" store are kept.
    void reboot();
    // Closes the pty master now; returns once the link is down.
    void lose_link();
    // A new pty behind the same device link; `reboot_board` power-cycles the
    // board as plugging a USB-powered board in does. Returns once it is up.
    void replug(bool reboot_board = true);

    // --- Behaviour switches -------------------------------------------------
    void set_status_reports(bool enabled);   // false: '?' gets no answer
    // A byte lost on the link, as electrical noise loses one: the next
    // `count` realtime bytes `byte` never reach the board (they are not in
    // realtime_bytes(); snapshot().lost_realtime_bytes counts them). With
    // `after`, only those that come after the next `after` byte the board
    // takes ("the first '?' after the hold"). Replaces an earlier call.
    void lose_realtime(std::uint8_t byte, std::size_t count, std::optional<std::uint8_t> after = std::nullopt);
    // Lines lost on the link, as a noisy link garbles them: the next `count`
    // complete lines the board writes whose text begins with `prefix` ("<"
    // for status reports, "Grbl" for the banner, "ok") never reach the
    // client, neither the line nor its "\r\n". The board still did all it
    // does: a lost report counts in snapshot().status_reports and answers
    // its request (but is not in report_request_counts()), a lost line shows
    // in sent_lines(); snapshot().lost_output_lines counts them. With
    // `after`, only lines written after the next line that begins with
    // `after` ("<", 1, "Grbl": the first status report after the next
    // banner); that line itself arrives. Lines are chosen as the board
    // writes them, whether a client listens or not; the touch screen's
    // replies are not board lines. Replaces an earlier call; count 0
    // cancels.
    void lose_output_lines(std::string prefix, std::size_t count,
                           std::optional<std::string> after = std::nullopt);
    // A line garbled on the link, as a noisy link drops one byte: the next
    // complete line the board writes whose text begins with `prefix` and
    // has a byte at `byte_index` ("Grbl" and 1 make the banner arrive as
    // "Gbl 1.1h ['$' for help]") reaches the client without that byte of
    // its text; the rest of it, its "\r\n" included, arrives as usual. A
    // matching line too short to have that byte arrives whole and the
    // garble waits for the next. The board still did all it does for the
    // line: a garbled report answers its request and is listed in
    // report_request_counts(), the line shows whole in sent_lines();
    // snapshot().garbled_output_lines counts them. A line lost with
    // lose_output_lines() is not garbled (the garble waits for the next).
    // Lines are chosen as the board writes them, whether a client listens
    // or not; the touch screen's replies are not board lines. One shot; a
    // call replaces an earlier one that has not fired yet.
    void garble_output_line(std::string prefix, std::size_t byte_index);
    // true: a hung firmware answers nothing; what it would write meanwhile
    // (the end of a homing cycle, a dwell, a tool change) is lost.
    void set_frozen(bool frozen);
    void set_tool_change(ToolChangeBehaviour behaviour);
    void set_probe_contact_z(std::optional<double> machine_z);
    // The next homing cycles fail with this alarm and reset the board (see
    // Homing above); nothing: they succeed.
    void set_homing_failure(std::optional<int> alarm_code);
    void set_input_pins(std::string pins);   // extra Pn letters, e.g. "XZ"
    void set_hardware_checkpoint(std::optional<std::array<double, 3>> wpos);
    void set_setting(int number, const std::string& value);  // as if "$n=value"
    void set_link_rate(double bytes_per_second);              // 0: unlimited
    // The delay from the board from now on (see SimulatedGrblOptions::reply_delay):
    // output already on its way keeps its time and its order. Throws
    // std::invalid_argument when negative.
    void set_reply_delay(std::chrono::milliseconds delay);
    // The delay towards the board for bytes read from now on (see
    // SimulatedGrblOptions::request_delay): bytes already on their way keep
    // their time and their order, and a byte read later never overtakes
    // them. Throws std::invalid_argument when negative.
    void set_request_delay(std::chrono::milliseconds delay);
    // A board that restarts on its own (a power dip) just before the
    // client's `byte` reaches it: the next time the client writes `byte`,
    // the board power-cycles as reboot() does (banner, position 0, buffers
    // emptied, boot_seconds honoured) `lead` before that byte arrives, that
    // is at the time it was read + the request delay - `lead`, or at once
    // when that is already past. The byte then arrives as usual after its
    // delay (a 0x18 resets the rebooted board once more: a second banner).
    // Once the byte has come the reboot is set and happens, even when the
    // byte is then lost with the port; a call replaces an earlier one whose
    // byte has not come yet. One shot. Throws std::invalid_argument when
    // `lead` is negative.
    void reboot_ahead_of(std::uint8_t byte, std::chrono::milliseconds lead);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::test
