#pragma once

#include "checkpoint/checkpoint_record.hpp"

#include <string>
#include <vector>

namespace palvorin::driver {

// Position tolerance of a resume: frame, auxiliary axes and descent.
inline constexpr double kResumeTolerance = 0.01;

// Checks the machine state of a resume against the record and returns the
// moves to the saved XY position at a safe height: "G21", "G90", an optional
// "G0 Z<safe>" and "G0 X<x> Y<y>" (numbers with 6 decimals).
// std::invalid_argument when the record is invalid, the context incomplete or
// mismatched, or the work frame or an auxiliary axis moved beyond `tolerance`.
std::vector<std::string> safe_restore_commands(const Checkpoint& checkpoint, const RestoreContext& context,
                                               double safe_z, double tolerance);

// The whole program that re-enters the job: restore moves, frame, plane and
// feed mode, feed, spindle, coolant, a controlled descent to the saved depth,
// the saved motion mode and the job lines from `checkpoint.next` on.
// std::invalid_argument when the job lines are not the ones the record was
// taken from, or a needed feed or spindle speed was not recorded.
std::vector<std::string> make_resume_program(const Checkpoint& checkpoint, const std::vector<std::string>& lines,
                                             const RestoreContext& context, double safe_z);

}  // namespace palvorin::driver
