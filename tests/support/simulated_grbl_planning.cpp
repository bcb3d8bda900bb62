// The G-code and jog planning of the simulated board: validates a line
// against the parser state and turns it into planner blocks and effects.

#include "support/simulated_grbl_board.hpp"

#include "support/grbl_codes.hpp"

#include <algorithm>
#include <cmath>

namespace palvorin::test::sim {

namespace {

// Turns one received line into a Plan without changing the board: both entry points, prepare_jog
// and prepare_gcode, read the words, check them against the modal state and build the result on a
// copy of it. They return 0, or an error code, in which case the line gets no plan. Moves become
// blocks that hold only end points and a duration, which make_block works out and add_arc
// lengthens for arcs. Coordinates in a plan are machine millimetres, so units and offsets are
// resolved here, before a line runs.
constexpr double kPi = 3.14159265358979323846;
constexpr double kArcAngularEpsilon = 5e-7;
constexpr double kArcRadiusTolerance = 0.005;  // mm
constexpr double kArcRadiusToleranceRatio = 0.001;

}  // namespace

// The time of a move is the larger of what the feed asks for and what the slowest axis needs at
// its maximum rate (settings 110 to 112). With 1000 mm/min on each axis, X100 Y50 needs at least
// 0.1 min, so 6 s. At F500 its 111.8 mm take 13.4 s and the feed decides; at F5000 the axis limit
// does.
GrblBoard::Block GrblBoard::make_block(BlockKind kind, const Vec3& start, const Vec3& end,
                                       double feed, double inverse_minutes) const {
    Block block;
    block.kind = kind;
    block.start = start;
    block.end = end;
    const Vec3 delta = subtract(end, start);
    const double distance = length(delta);
    double axis_minutes = 0.0;  // the slowest axis at its maximum rate
    for (int axis = 0; axis < 3; ++axis) {
        // The floor of 1 mm/min keeps a rate set to zero from dividing by zero.
        const double rate = std::max(setting_value(110 + axis), 1.0);
        axis_minutes = std::max(axis_minutes, std::fabs(delta[axis]) / rate);
    }
    double minutes = axis_minutes;
    // Rapids ignore the feed. A positive inverse_minutes is the duration itself (G93) and replaces
    // distance over feed, but the axis limit still holds for it.
    if (kind != BlockKind::Rapid) {
        const double requested = inverse_minutes > 0.0 ? inverse_minutes : distance / std::max(feed, 1e-9);
        minutes = std::max(requested, axis_minutes);
    }
    block.total = minutes * 60.0;
    block.remaining = block.total;
    // This is the speed reached, not the one programmed, so a move slowed by an axis limit shows
    // the lower value. A block of no duration shows 0.
    block.feed = minutes > 0.0 ? distance / minutes : 0.0;
    return block;
}

// Takes a machine position. The check applies only while settings 20 and 22 are both non-zero.
bool GrblBoard::soft_limits_violated(const Vec3& target) const {
    if (setting_value(20) == 0.0 || setting_value(22) == 0.0) {
        return false;
    }
    for (int axis = 0; axis < 3; ++axis) {
        // Machine space runs from minus the axis travel up to 0, both ends included: with setting
        // 130 at 300, X-300 and X0 pass while X0.1 and X-300.1 do not.
        if (target[axis] > 0.0 || target[axis] < -setting_value(130 + axis)) {
            return true;
        }
    }
    return false;
}

// Plans a jog from the modal state but leaves the modes alone: units and distance words count for
// this line only, and just the position moves on.
int GrblBoard::prepare_jog(RxLine& line, const std::string& body) {
    GcodeWords words;
    const int error = read_gcode_words(body, words);
    if (error != 0) {
        return error;
    }
    // The command words a jog may carry are units, distance mode and G53 (codes are times ten, so
    // 530). Anything else, a motion word included, rejects the line.
    for (int group = 0; group < kGroupCount; ++group) {
        const auto& command = words.commands[group];
        if (command && group != kGroupDistance && group != kGroupUnits &&
            !(group == kGroupNonModal && *command == 530)) {
            return kErrorInvalidJogCommand;
        }
    }
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (words.value(letter) && letter != 'F' && letter != 'N' && letter != 'X' && letter != 'Y' &&
            letter != 'Z') {
            return kErrorInvalidJogCommand;
        }
    }
    // The modal feed is not used as a fallback, so each jog must bring its own F.
    if (!words.value('F')) {
        return kErrorUndefinedFeedRate;
    }
    const bool inches = words.commands[kGroupUnits] ? *words.commands[kGroupUnits] == 200 : modal_.inches;
    const bool relative =
        words.commands[kGroupDistance] ? *words.commands[kGroupDistance] == 910 : modal_.relative;
    // The group check above let only G53 through in this group, so its presence alone means
    // machine coordinates.
    const bool machine = words.commands[kGroupNonModal].has_value();
    const double unit = inches ? kMmPerInch : 1.0;
    const Vec3 offset = wco();
    Vec3 target = modal_.position;
    for (int axis = 0; axis < 3; ++axis) {
        const auto& value = words.value(static_cast<char>('X' + axis));
        if (!value) {
            continue;
        }
        const double mm = *value * unit;
        // G53 wins over relative mode. For X1 in inches, 25.4 mm: machine gives 25.4, relative
        // from 5 gives 30.4, and absolute with a work offset of 10 gives 35.4.
        target[axis] = machine ? mm : relative ? modal_.position[axis] + mm : mm + offset[axis];
    }
    // A jog out of range is refused here as an error, unlike a G-code move, which is accepted with
    // soft_limit set in its plan.
    if (soft_limits_violated(target)) {
        return kErrorTravelExceeded;
    }
    Plan plan;
    plan.after = modal_;
    plan.after.position = target;
    // A jog to the present position is still valid: it yields a plan without blocks.
    if (length(subtract(target, modal_.position)) > kMinimumMove) {
        // The zero for inverse time makes F count as a speed even when G93 is in force.
        plan.blocks.push_back(make_block(BlockKind::Jog, modal_.position, target, *words.value('F') * unit, 0));
    }
    line.plan = std::move(plan);
    return 0;
}

// Finds the centre as an offset from the start, then the swept angle, and appends one block that
// lasts as long as the arc. The start is read by reference from plan.after.position, so the caller
// must move that position to the target only after this returns.
int GrblBoard::add_arc(Plan& plan, const GcodeWords& words, const Vec3& target, bool clockwise,
                       double feed, double inverse_minutes, const std::array<bool, 3>& axis_given,
                       double unit) const {
    const Vec3& start = plan.after.position;
    int a0 = 0, a1 = 1, linear = 2;  // G17
    if (plan.after.plane == 180) {
        // The order of the two axes sets the sense of rotation: with Z before X a positive angle
        // is counterclockwise in this plane, as with X before Y in G17.
        a0 = 2, a1 = 0, linear = 1;  // G18: Z X
    } else if (plan.after.plane == 190) {
        a0 = 1, a1 = 2, linear = 0;  // G19: Y Z
    }
    if (!axis_given[a0] && !axis_given[a1]) {
        return kErrorNoAxisWordsInPlane;
    }
    double offset0 = 0.0, offset1 = 0.0;
    const double x = target[a0] - start[a0];
    const double y = target[a1] - start[a1];
    if (const auto& r = words.value('R')) {
        double radius = *r * unit;
        // With R, equal end points fit endless circles, and the chord length divided by below
        // would be zero.
        if (std::fabs(x) < kMinimumMove && std::fabs(y) < kMinimumMove) {
            return kErrorInvalidTarget;
        }
        // This is four times the squared distance from the chord's middle to the centre; it is
        // negative when the chord is longer than the diameter. For G2 from 0,0 to 10,10 with R10,
        // it is 400 - 200 = 200, the ratio below becomes -1 and the centre offset is 10,0.
        double h = 4.0 * radius * radius - x * x - y * y;
        if (h < 0.0) {
            return kErrorArcRadius;
        }
        h = -std::sqrt(h) / std::hypot(x, y);
        if (!clockwise) {
            h = -h;
        }
        // A negative R asks for the arc of more than half a turn, whose centre lies on the other
        // side of the chord, hence the second change of sign.
        if (radius < 0.0) {
            h = -h;
            radius = -radius;
        }
        offset0 = 0.5 * (x - y * h);
        offset1 = 0.5 * (y + x * h);
    } else {
        const char letters[3] = {'I', 'J', 'K'};
        const auto& o0 = words.value(letters[a0]);
        const auto& o1 = words.value(letters[a1]);
        if (!o0 && !o1) {
            return kErrorNoOffsetsInPlane;
        }
        // One missing offset counts as 0. Offsets are taken from the start point whatever the
        // distance mode.
        offset0 = o0.value_or(0.0) * unit;
        offset1 = o1.value_or(0.0) * unit;
        const double radius = std::hypot(offset0, offset1);
        const double target_radius = std::hypot(x - offset0, y - offset1);
        const double difference = std::fabs(target_radius - radius);
        // Both limits must be exceeded to reject. At radius 10 the ratio allows 0.01 mm, so a
        // mismatch of 0.008 passes; at radius 1 the fixed 0.005 mm is the wider limit.
        if (difference > kArcRadiusTolerance && difference > kArcRadiusToleranceRatio * radius) {
            return kErrorInvalidTarget;
        }
    }
    const double r0 = -offset0, r1 = -offset1;  // start relative to the centre
    const double t0 = x - offset0, t1 = y - offset1;
    // The cross and dot products give the signed angle from start to target, between minus and
    // plus half a turn; the branches below fit it to the commanded direction. In the R10 example
    // it is -90 degrees, right for G2; a G3 about the same centre becomes 270.
    double angle = std::atan2(r0 * t1 - r1 * t0, r0 * t0 + r1 * t1);
    if (clockwise) {
        // The small margin makes a target equal to the start a full circle, even if rounding
        // leaves a tiny angle of either sign.
        if (angle >= -kArcAngularEpsilon) {
            angle -= 2.0 * kPi;
        }
    } else if (angle <= kArcAngularEpsilon) {
        angle += 2.0 * kPi;
    }
    const double radius = std::hypot(offset0, offset1);
    const double arc_length = std::hypot(radius * angle, target[linear] - start[linear]);
    // make_block sees only the straight chord, which is zero for a full circle. The duration is
    // therefore raised to that of the arc length, helix travel included, and the shown feed is
    // worked out again from it.
    Block block = make_block(BlockKind::Feed, start, target, feed, inverse_minutes);
    const double minutes = inverse_minutes > 0.0 ? inverse_minutes : arc_length / std::max(feed, 1e-9);
    block.total = std::max(block.total, minutes * 60.0);
    block.remaining = block.total;
    block.feed = block.total > 0.0 ? arc_length / (block.total / 60.0) : 0.0;
    plan.blocks.push_back(block);
    return 0;
}

// Applies the words in a fixed order to the copied modal state, since later steps depend on
// earlier ones: units before feed and axes, offsets before the target, motion before the program
// end's mode reset.
int GrblBoard::prepare_gcode(RxLine& line, const std::string& body) {
    GcodeWords words;
    if (const int error = read_gcode_words(body, words); error != 0) {
        return error;
    }
    Plan plan;
    plan.after = modal_;
    Modal& m = plan.after;
    const auto command = [&words](ModalGroup group) { return words.commands[group]; };
    // Marks the value letters some command has claimed. F, N, S and T are accepted on any line;
    // other letters left unclaimed are rejected near the end.
    std::array<bool, 26> used{};
    const auto use = [&used](char letter) { used[letter - 'A'] = true; };
    use('F');
    use('N');
    use('S');
    use('T');

    if (command(kGroupFeedMode)) {
        m.inverse_time = *command(kGroupFeedMode) == 930;
    }
    if (command(kGroupUnits)) {
        m.inches = *command(kGroupUnits) == 200;
    }
    const double unit = m.inches ? kMmPerInch : 1.0;
    double inverse_minutes = 0.0;
    if (const auto& f = words.value('F')) {
        if (m.inverse_time) {
            // In G93, F is moves per minute, so F2 means 0.5 min. It is not kept in the modal
            // state, so each such feed move needs its own F.
            inverse_minutes = *f > 0.0 ? 1.0 / *f : 0.0;
        } else {
            m.feed = *f * unit;
        }
    }
    bool spindle_changed = false;
    if (const auto& s = words.value('S')) {
        // Compared with the state before this line. A new speed while the spindle is off (5) is
        // stored but does not count as a change.
        spindle_changed = *s != modal_.spindle_speed && modal_.spindle != 5;
        m.spindle_speed = *s;
    }
    if (const auto& t = words.value('T')) {
        m.tool = static_cast<int>(*t);
    }
    if (command(kGroupSpindle)) {
        spindle_changed = spindle_changed || *command(kGroupSpindle) != modal_.spindle;
        m.spindle = *command(kGroupSpindle);
    }
    bool coolant_changed = false;
    if (command(kGroupCoolant)) {
        const int coolant = *command(kGroupCoolant);
        // M7 and M8 each add to what is already on; M9 turns both off.
        const bool mist = coolant == 7 ? true : coolant == 9 ? false : m.mist;
        const bool flood = coolant == 8 ? true : coolant == 9 ? false : m.flood;
        coolant_changed = mist != m.mist || flood != m.flood;
        m.mist = mist;
        m.flood = flood;
    }
    const std::optional<int> non_modal = command(kGroupNonModal);
    if (non_modal == 40) {
        const auto& p = words.value('P');
        if (!p) {
            return kErrorValueWordMissing;
        }
        use('P');
        plan.dwell = *p;
        plan.sync = true;
    }
    if (command(kGroupPlane)) {
        m.plane = *command(kGroupPlane);
    }
    if (command(kGroupCoordinates)) {
        // Codes are times ten, so G54 (540) gives 0 and G56 (560) gives 2.
        const int index = (*command(kGroupCoordinates) - 540) / 10;
        if (index != m.coordinate_system) {
            plan.sync = true;
            plan.wco_changed = true;
        }
        m.coordinate_system = index;
    }
    if (command(kGroupDistance)) {
        m.relative = *command(kGroupDistance) == 910;
    }

    std::array<bool, 3> axis_given{};
    Vec3 raw{};
    bool any_axis = false;
    for (int axis = 0; axis < 3; ++axis) {
        if (const auto& value = words.value(static_cast<char>('X' + axis))) {
            axis_given[axis] = true;
            raw[axis] = *value * unit;
            any_axis = true;
        }
    }
    // These commands take the axis words for themselves, so they cannot share them with a motion
    // word on the same line.
    const bool axis_non_modal =
        non_modal == 100 || non_modal == 280 || non_modal == 300 || non_modal == 920;
    if (command(kGroupToolLength)) {
        plan.sync = true;
        plan.wco_changed = true;
        if (*command(kGroupToolLength) == 431) {
            if (!axis_given[2] || axis_given[0] || axis_given[1]) {
                return kErrorToolLengthAxis;
            }
            if (axis_non_modal || command(kGroupMotion)) {
                return kErrorAxisCommandConflict;
            }
            m.tool_length = raw[2];
            // The Z word is used up as the tool length. Without this, a G43.1 Z2 after a G1 would
            // also plan a move to Z2.
            any_axis = false;
        } else {
            m.tool_length = 0.0;
        }
    }
    if (axis_non_modal && command(kGroupMotion) && any_axis) {
        return kErrorAxisCommandConflict;
    }
    const bool absolute_override = non_modal == 530;
    if (command(kGroupMotion)) {
        m.motion = *command(kGroupMotion);
    }
    // Tests the motion in force after this line's own word, so a G53 after a modal arc fails
    // unless the line also says G0 or G1.
    if (absolute_override && m.motion != 0 && m.motion != 10) {
        return kErrorG53InvalidMotionMode;
    }

    // Built from the copied state so that a G55 or G43.1 on this very line already counts: with a
    // G55 X offset of -100, G55 X10 aims at machine X-90.
    Vec3 offset = add(coordinates_[m.coordinate_system], m.g92);
    offset[2] += m.tool_length;
    Vec3 target = m.position;
    for (int axis = 0; axis < 3; ++axis) {
        if (axis_given[axis]) {
            target[axis] = absolute_override ? raw[axis]
                           : m.relative      ? m.position[axis] + raw[axis]
                                             : raw[axis] + offset[axis];
        }
    }

    if (non_modal == 100) {
        const auto& l = words.value('L');
        const auto& p = words.value('P');
        if (!l || !p) {
            return kErrorValueWordMissing;
        }
        use('L');
        use('P');
        if (*l != 2.0 && *l != 20.0) {
            return kErrorUnsupportedCommand;
        }
        if (*p != std::trunc(*p) || *p > kMaxCoordinateSystem) {
            return kErrorUnsupportedCoordinateSystem;
        }
        if (!any_axis) {
            return kErrorNoAxisWords;
        }
        // P0 means the active system, including one selected on this line; P2 is index 1.
        const int index = *p == 0.0 ? m.coordinate_system : static_cast<int>(*p) - 1;
        Vec3 data = coordinates_[index];
        for (int axis = 0; axis < 3; ++axis) {
            if (!axis_given[axis]) {
                continue;
            }
            // L2 stores the value itself; L20 picks the offset at which the present point reads as
            // that value. At machine Z-50 with tool length 2 and no G92, L20 Z0 stores -52, and
            // -50 - (-52 + 2) is 0. Axes not given keep their stored offset.
            data[axis] = *l == 2.0 ? raw[axis]
                                   : m.position[axis] - m.g92[axis] - raw[axis] -
                                         (axis == 2 ? m.tool_length : 0.0);
        }
        plan.coordinate_write = std::make_pair(index, data);
        plan.sync = true;
        plan.wco_changed = index == m.coordinate_system;
        any_axis = false;
    } else if (non_modal == 280 || non_modal == 300) {
        const int which = non_modal == 280 ? 0 : 1;
        Vec3 from = m.position;
        // Given axes name a point to pass through, which makes two rapids; without them there is
        // just the one to the stored position.
        if (any_axis) {
            if (soft_limits_violated(target)) {
                plan.soft_limit = true;
            }
            if (length(subtract(target, from)) > kMinimumMove) {
                plan.blocks.push_back(make_block(BlockKind::Rapid, from, target, 0, 0));
            }
            from = target;
        }
        const Vec3 home = home_positions_[which];
        if (length(subtract(home, from)) > kMinimumMove) {
            plan.blocks.push_back(make_block(BlockKind::Rapid, from, home, 0, 0));
        }
        m.position = home;
        any_axis = false;
    } else if (non_modal == 281 || non_modal == 301) {
        plan.home_store = std::make_pair(non_modal == 281 ? 0 : 1, m.position);
        plan.sync = true;
        any_axis = false;
    } else if (non_modal == 920) {
        if (!any_axis) {
            return kErrorNoAxisWords;
        }
        for (int axis = 0; axis < 3; ++axis) {
            if (axis_given[axis]) {
                // Solves for the shift that makes the present point read as the given value: at
                // machine X-50 with a system offset of -80, G92 X10 stores 20, and -50 - (-80 +
                // 20) is 10.
                m.g92[axis] = m.position[axis] - coordinates_[m.coordinate_system][axis] - raw[axis] -
                              (axis == 2 ? m.tool_length : 0.0);
            }
        }
        plan.sync = true;
        plan.wco_changed = true;
        any_axis = false;
    } else if (non_modal == 921) {
        m.g92 = {};
        plan.sync = true;
        plan.wco_changed = true;
    }

    const bool explicit_motion = command(kGroupMotion).has_value();
    const bool probe_motion = m.motion >= 382 && m.motion <= 385;
    // Only a probe word written on this line demands axes; a probe mode left from an earlier line
    // does not.
    if (explicit_motion && probe_motion && !any_axis) {
        return kErrorNoAxisWords;
    }
    if (any_axis) {
        const bool feed_motion = m.motion != 0 && m.motion != 800;
        const double feed = m.feed;
        // G0 and G80 need no feed. The other modes need a modal feed above zero or, in G93, an F
        // on this line.
        if (feed_motion && (m.inverse_time ? inverse_minutes <= 0.0 : feed <= 0.0)) {
            return kErrorUndefinedFeedRate;
        }
        const Vec3 start = m.position;
        switch (m.motion) {
        case 800:
            return kErrorAxisWordsExist;
        case 0:
        case 10:
            // Not an error at this stage: the line is accepted and the plan carries the mark.
            if (soft_limits_violated(target)) {
                plan.soft_limit = true;
            }
            if (length(subtract(target, start)) > kMinimumMove) {
                plan.blocks.push_back(make_block(m.motion == 0 ? BlockKind::Rapid : BlockKind::Feed, start,
                                                 target, feed, inverse_minutes));
            }
            break;
        case 20:
        case 30: {
            // Claimed only for arcs, so G1 X5 I2 ends in the unused-words error.
            use('I');
            use('J');
            use('K');
            use('R');
            if (const int error =
                    add_arc(plan, words, target, m.motion == 20, feed, inverse_minutes, axis_given, unit);
                error != 0) {
                return error;
            }
            if (soft_limits_violated(target)) {
                plan.soft_limit = true;
            }
            break;
        }
        // What remains are the probe modes, 382 to 385. The run carries only its code here; its
        // contact fields keep their defaults.
        default: {
            if (length(subtract(target, start)) <= kMinimumMove) {
                return kErrorInvalidTarget;
            }
            ProbeRun run;
            run.code = m.motion;
            plan.probe = run;
            plan.sync = true;
            plan.blocks.push_back(make_block(BlockKind::Probe, start, target, feed, inverse_minutes));
            break;
        }
        }
        // The next line plans from the programmed target, even for a probe that may stop earlier.
        // Moving it only now keeps the start valid for the code above.
        m.position = target;
    }

    // M1 has no effect. M0 only records the stop, while the other stops also reset modes. This
    // comes after the move is planned, so G91 X5 M30 still moves relatively before G90 returns;
    // units, feed and tool stay as they are.
    if (const auto stop = command(kGroupStop); stop && *stop != 1) {
        plan.stop = *stop;
        plan.sync = true;
        if (*stop != 0) {
            m.motion = 10;
            m.plane = 170;
            m.relative = false;
            m.inverse_time = false;
            plan.wco_changed = plan.wco_changed || m.coordinate_system != 0;
            m.coordinate_system = 0;
            m.spindle = 5;
            m.mist = false;
            m.flood = false;
        }
    }
    // Catches, for example, a P without G4 or G10. X, Y and Z are skipped, as they are not tracked
    // in used.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (letter >= 'X') {
            continue;
        }
        if (words.value(letter) && !used[letter - 'A']) {
            return kErrorUnusedWords;
        }
    }
    const bool laser = setting_value(32) != 0.0;
    // With laser mode on (setting 32), a spindle change on a line that also moves, such as G1 X10
    // S500, does not by itself set sync; one without a move still does.
    if (spindle_changed && (!laser || plan.blocks.empty())) {
        plan.sync = true;
    }
    if (coolant_changed) {
        plan.sync = true;
    }
    line.plan = std::move(plan);
    return 0;
}

}  // namespace palvorin::test::sim
