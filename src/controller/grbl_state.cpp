/*
 * Reads a GrblState without copying: "Hold:0" yields "Hold", a view into state.state.
 */
#include "controller/grbl_state.hpp"

std::string_view GrblBaseState(const GrblState& state) {
    const std::string_view text = state.state;
    return text.substr(0, text.find(':'));
}

bool IsToolChangeInForce(const GrblState& state) {
    return state.tool_change_reported && state.tool_change_active;
}
