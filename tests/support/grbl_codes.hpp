/*
 * Names the numbers for the simulated board's replies, in two separate series: 2 is a bad number
 * format as a status but a soft limit as an alarm. The numbers are what a client reads, so
 * changing one changes the protocol.
 */
#pragma once

// Internal to the simulated board: the GRBL 1.1 status and alarm codes it uses.

namespace palvorin::test::sim {

// Status codes ("error:N").
inline constexpr int kErrorBadNumberFormat = 2;
inline constexpr int kErrorInvalidStatement = 3;
// The word reader in grbl_gcode_words.cpp has its own constants for 2, 4, 20 and 38; keep both
// places equal.
inline constexpr int kErrorNegativeValue = 4;
inline constexpr int kErrorSettingDisabled = 5;
inline constexpr int kErrorStepPulseMin = 6;
inline constexpr int kErrorIdle = 8;
inline constexpr int kErrorSystemLocked = 9;
inline constexpr int kErrorSoftLimitWithoutHoming = 10;
inline constexpr int kErrorLineOverflow = 11;
inline constexpr int kErrorTravelExceeded = 15;
inline constexpr int kErrorInvalidJogCommand = 16;
inline constexpr int kErrorUnsupportedCommand = 20;
inline constexpr int kErrorUndefinedFeedRate = 22;
inline constexpr int kErrorAxisCommandConflict = 24;
inline constexpr int kErrorNoAxisWords = 26;
inline constexpr int kErrorValueWordMissing = 28;
inline constexpr int kErrorUnsupportedCoordinateSystem = 29;
inline constexpr int kErrorG53InvalidMotionMode = 30;
inline constexpr int kErrorAxisWordsExist = 31;
inline constexpr int kErrorNoAxisWordsInPlane = 32;
inline constexpr int kErrorInvalidTarget = 33;
inline constexpr int kErrorArcRadius = 34;
inline constexpr int kErrorNoOffsetsInPlane = 35;
inline constexpr int kErrorUnusedWords = 36;
inline constexpr int kErrorToolLengthAxis = 37;
// The word reader returns the same number for a T word above 255.
inline constexpr int kErrorToolNumber = 38;

// Alarm codes ("ALARM:N").
inline constexpr int kAlarmHardLimit = 1;
// Differs from kErrorTravelExceeded and kErrorSoftLimitWithoutHoming, which are status codes and
// belong after "error:".
inline constexpr int kAlarmSoftLimit = 2;
inline constexpr int kAlarmAbortCycle = 3;
inline constexpr int kAlarmProbeInitial = 4;
inline constexpr int kAlarmProbeContact = 5;
inline constexpr int kAlarmHomingReset = 6;

}  // namespace palvorin::test::sim
