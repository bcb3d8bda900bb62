/*
 * Turns a checkpoint record into two lists of G-code commands: one gives the stopped machine its
 * work coordinates back, the other brings the tool to the entry point of the job. Both start with
 * the stored units and G90, check the modal words they copy into commands and write stored
 * millimetres in those units. Nothing is sent here; the order within each list matters to whoever
 * sends it.
 */
#include "checkpoint/resume_commands.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "checkpoint/checkpoint_values.hpp"
#include "base/decimal_text.hpp"

namespace palvorin::driver {
namespace {

using checkpoint_detail::in_units;
using checkpoint_detail::xyz;
using nlohmann::json;

bool is_units(const std::string& word) { return word == "G20" || word == "G21"; }

bool is_plane(const std::string& word) { return word == "G17" || word == "G18" || word == "G19"; }

// G54 to G59, optionally with ".1", ".2" or ".3": the forms the controller's
// modal report may give.
bool is_work_frame(const std::string& word) {
    // The length is tested first, so the indexing stays inside short words. "G54.3" passes;
    // "G54.4" and "G54." do not.
    const bool base = word.size() >= 3 && word[0] == 'G' && word[1] == '5' && word[2] >= '4' && word[2] <= '9';
    if (!base) return false;
    if (word.size() == 3) return true;
    return word.size() == 5 && word[3] == '.' && word[4] >= '1' && word[4] <= '3';
}

// The modal text under `key`, which must pass `valid`: these texts are sent
// to the controller as they stand.
std::string modal_word(const json& modal, const char* key, bool (*valid)(const std::string&)) {
    std::string word = modal.at(key).get<std::string>();
    if (!valid(word)) throw std::runtime_error(std::string(kInvalidModalState) + key);
    return word;
}

}  // namespace

namespace checkpoint_detail {

// Every word except "G20" is taken as millimetres, so callers check `units` with is_units first.
std::string in_units(const std::string& units, double millimetres) {
    if (units == "G20") return fixed_text(millimetres / kMillimetresPerInch, kInchDecimals);
    return fixed_text(millimetres, kMillimetreDecimals);
}

}  // namespace checkpoint_detail

// G92 moves nothing: it declares the present position to be the given one, so the tool must stand
// at the stored safe stop when this is sent. Units and frame come first because G92 is read in
// them, and G92.1 clears an earlier offset before the new one is set.
std::vector<std::string> restore_coordinate_commands(const json& checkpoint) {
    const std::array<double, 3> p = xyz(checkpoint.at("safeStopWpos"));
    const json& m = checkpoint.at("modalBefore");
    const std::string units = modal_word(m, "units", is_units);
    return {units,
            "G90",
            modal_word(m, "workCoord", is_work_frame),
            "G92.1",
            "G92 X" + in_units(units, p[0]) + " Y" + in_units(units, p[1]) + " Z" + in_units(units, p[2])};
}

// Z goes to the safe stop height before X and Y travel, and the plunge to the target Z comes last,
// after spindle and coolant are on. Only the Z of safeStopWpos is used.
std::vector<std::string> resume_entry_commands(const json& checkpoint, const std::array<double, 3>& target) {
    const json& m = checkpoint.at("modalBefore");
    const std::array<double, 3> s = xyz(checkpoint.at("safeStopWpos"));
    const std::string units = modal_word(m, "units", is_units);
    std::vector<std::string> commands = {units,
                                         "G90",
                                         modal_word(m, "plane", is_plane),
                                         modal_word(m, "workCoord", is_work_frame),
                                         "G0 Z" + in_units(units, s[2]),
                                         "G0 X" + in_units(units, target[0]) + " Y" + in_units(units, target[1])};
    // No validity check is needed here: the text is sent only when it equals one of the compared
    // words, and "M5" or anything else adds no command.
    const std::string spindle = m.at("spindle").get<std::string>();
    if (spindle == "M3" || spindle == "M4") {
        // A speed that is not a JSON number raises the JSON library's type error.
        commands.push_back(spindle + " S" + fixed_text(m.at("spindleSpeed").get<double>(), 0));
        // GRBL reads P in seconds, so the spindle gets two seconds to come up to speed before the
        // plunge.
        commands.emplace_back("G4 P2");
    }
    const std::string coolant = m.at("coolant").get<std::string>();
    if (coolant == "M7" || coolant == "M8") commands.push_back(coolant);
    // The default applies only when the key is absent; a present value that is not a number raises
    // the JSON library's type error. The feed is converted like a length, as F follows the units
    // in force.
    const double approach =
        checkpoint.contains("approachFeed") ? checkpoint.at("approachFeed").get<double>() : kDefaultApproachFeed;
    commands.push_back("G1 Z" + in_units(units, target[2]) + " F" + in_units(units, approach));
    return commands;
}

}  // namespace palvorin::driver
