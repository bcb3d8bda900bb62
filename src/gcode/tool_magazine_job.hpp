#pragma once

#include <string>
#include <string_view>

namespace palvorin::driver {

// The two tool-magazine slot labels of a job. Only whether a label is set
// (holds anything other than white space) matters for composition; the
// labels themselves never appear in the composed text.
struct ToolMagazineConfiguration {
    std::string first_tool_slot;   // slot of cutter identity 1 (firmware tool #5)
    std::string second_tool_slot;  // slot of cutter identity 2 (firmware tool #6)

    bool has_first_tool_slot() const;
    bool has_second_tool_slot() const;
};

inline constexpr const char* kSingleToolNeedsFirstSlotMessage = "Single-tool job requires first_tool_slot";
inline constexpr const char* kSingleToolSecondSlotSetMessage =
    "Second slot is configured but only one machining body was supplied";
inline constexpr const char* kDualToolNeedsBothSlotsMessage = "Dual-tool job requires both tool slots";
inline constexpr const char* kToolIdentityMessage = "Tool identity must be 1 or 2";
inline constexpr const char* kMissingSelectedSlotMessage = "Missing slot for selected cutter";
inline constexpr const char* kBodyHasKnifeControlsMessage = "Python machining body already contains $KNIFE controls";
// Followed by the one-based line number, ": " and the line. GRBL runs the
// other words of such a line before it ends the program, so dropping the
// line would drop a move and keeping it would end the job early.
inline constexpr const char* kBodyProgramEndWithWordsMessage =
    "Machining body combines the program end with other words; put them on a line of their own: line ";

// Wraps machining bodies into a prepared tool-magazine job: a header that
// loads the tool, the bodies without their own program ends, and a tail that
// stops the spindle, releases the tool and ends the program. Every line of
// the result ends with a line feed. Throws std::invalid_argument (messages
// above); nothing is produced on a refusal.

// One body with cutter identity 1; only the first slot may be set.
std::string compose_single(std::string_view body, const ToolMagazineConfiguration& tools);

// Two bodies: identity 1, then a tool change to identity 2. Both slots set.
std::string compose_dual(std::string_view first_body, std::string_view second_body,
                         const ToolMagazineConfiguration& tools);

// One body with the given cutter identity (1 or 2), whose slot must be set.
std::string compose_selected(std::string_view body, const ToolMagazineConfiguration& tools, int identity);

}  // namespace palvorin::driver
