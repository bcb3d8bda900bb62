/*
 * Holds the effects of each reset cause as one constant row, so that the differences between
 * causes are data and not branches. A caller takes one row by cause or walks the whole table
 * through the begin and end pointers; the rows are never copied or changed. ControllerReset and
 * ResetAnswered have the same effects, and StopJob and SoftReset differ only in the probe message.
 * StopHold is the one row that leaves motion running, and Alarm the one that drops pending
 * commands only under a condition.
 */
#include "controller/reset_cause.hpp"

#include <iterator>

namespace {

using R = ResetEffects;
using C = ResetCause;
using Pending = R::Pending;
using Op = R::Operation;
using State = R::MachineState;
using Stop = R::Stop;
using Board = R::Board;

// clang-format off
constexpr ResetEffects kResetEffects[] = {
    //  cause               pending                       job                  progress  probe     probe message                   calibr.  frame     configuration  configuration message              caps   answers  machine state                 stop                motion ended  board
    {C::Connect,          Pending::Drop,                JobEvent::Reset, true,  Op::Forget, "",                             true,  Op::Forget, Op::Forget, "",                                 true,  false, State::Fresh, "Connecting",   Stop::Forget,      true,  Board::NewLink},
    {C::Disconnect,       Pending::Drop,                JobEvent::Reset, true,  Op::Fail,   "log.probe_disconnected",       true,  Op::Forget, Op::Fail,   "log.config_export_disconnected",   true,  true,  State::Word,  "Disconnected", Stop::End,         true,  Board::NewLink},
    {C::SerialLost,       Pending::Drop,                JobEvent::Fault, true,  Op::Fail,   "log.probe_serial_lost",        true,  Op::Fail,   Op::Fail,   "log.config_export_serial_lost",    false, true,  State::Word,  "Disconnected", Stop::End,         true,  Board::NewLink},
    {C::Alarm,            Pending::DropIfOperationRuns, JobEvent::Alarm, false, Op::Fail,   "log.probe_stopped",            false, Op::Fail,   Op::Fail,   nullptr,                            false, false, State::Word,  "Alarm",        Stop::Keep,        true,  Board::Alarm},
    {C::ControllerReset,  Pending::Drop,                JobEvent::Reset, true,  Op::Fail,   "log.probe_controller_reset",   true,  Op::Fail,   Op::Fail,   "log.config_export_reset",          false, false, State::Fresh, "Connecting",   Stop::Keep,        true,  Board::Forget},
    {C::StopJob,          Pending::Drop,                JobEvent::Reset, true,  Op::Fail,   "log.probe_cancelled",          false, Op::Fail,   Op::Fail,   "log.config_export_reset",          false, false, State::Word,  "Connecting",   Stop::AwaitBanner, true,  Board::Forget},
    {C::SoftReset,        Pending::Drop,                JobEvent::Reset, true,  Op::Fail,   "log.probe_cancelled_reset",    false, Op::Fail,   Op::Fail,   "log.config_export_reset",          false, false, State::Word,  "Connecting",   Stop::AwaitBanner, true,  Board::Forget},
    {C::StopHold,         Pending::Drop,                JobEvent::Reset, true,  Op::Fail,   "log.probe_cancelled",          false, Op::Fail,   Op::Fail,   "log.config_export_reset",          false, false, State::Word,  "Hold",         Stop::Keep,        false, Board::Keep},
    {C::ResetAnswered,    Pending::Drop,                JobEvent::Reset, true,  Op::Fail,   "log.probe_controller_reset",   true,  Op::Fail,   Op::Fail,   "log.config_export_reset",          false, false, State::Fresh, "Connecting",   Stop::Keep,        true,  Board::Forget},
};
// clang-format on

}  // namespace

// The numeric value of the cause is the index, and the row's own cause field is not consulted.
// Rows must therefore stand in the order of the enumerators: Alarm has the value 3 and takes the
// fourth row. A cause added in the middle of the enum needs its row at the same place, or the
// later causes get their neighbour's effects.
const ResetEffects& ResetEffectsOf(ResetCause cause) { return kResetEffects[static_cast<std::size_t>(cause)]; }

// With ResetEffectsEnd this forms a half-open range.
const ResetEffects* ResetEffectsBegin() { return std::begin(kResetEffects); }

// Points one past the last row, so it may be compared with but not dereferenced.
const ResetEffects* ResetEffectsEnd() { return std::end(kResetEffects); }
