/*
 * Turns an argument vector into Options, or throws with a message that names the broken rule.
 * Parser first reads the tokens from left to right, storing values as it meets them, and only then
 * checks which options may stand together, so their order on the command line does not change
 * which combinations are accepted. The free functions below check single values and whole plans;
 * Parser calls them, and they also work without it. An option that is not given leaves the default
 * of its Options member in place.
 */
#include "cli/options.hpp"

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <locale>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "gcode/level_map.hpp"

namespace palvorin::driver {
namespace {

[[noreturn]] void refuse(std::string message) { throw std::invalid_argument(std::move(message)); }

[[noreturn]] void refuse(std::string_view prefix, std::string_view rest) {
    std::string message(prefix);
    message += rest;
    refuse(std::move(message));
}

// Reads one argument vector into Options: left to right, one token at a
// time, then the combination rules.
class Parser {
public:
    // Keeps views into argv, so the argument strings must outlive the parser; starting at 1 leaves
    // out the program name.
    Parser(int argc, const char* const* argv) {
        for (int i = 1; i < argc; ++i) arguments_.emplace_back(argv[i]);
    }

    Options parse() {
        // With no argument at all the mode is serve, and there is nothing for the combination
        // rules to check. Once one argument is present, a missing action leaves the mode at
        // console instead.
        if (arguments_.empty()) {
            options_.mode = Mode::serve;
            return options_;
        }
        while (position_ < arguments_.size()) read_option(arguments_[position_++]);
        // Runs after the last token because a rule may depend on an action that comes late: in
        // `--depth 3 --scan-level ...` the action is still unknown when the depth is read.
        check_combinations();
        return options_;
    }

private:
    void read_option(std::string_view token) {
        // Recorded before the token is recognised, and only tokens in option position get here,
        // since value() consumes the arguments of options. check_combinations relies on that when
        // it asks which options were given or counts them.
        if (!seen_.emplace(token).second) refuse(kRepeatedOptionMessage, token);

        if (token == "--serve") return choose(Mode::serve);
        if (token == "--help" || token == "-h") return choose(Mode::help);
        if (token == "--version") return choose(Mode::version);
        if (token == "--list-ports") return choose(Mode::list_ports);
        if (token == "--status") return choose(Mode::status);
        if (token == "--command") return choose(Mode::command, token, options_.command);
        if (token == "--run") return choose(Mode::run, token, options_.input);
        if (token == "--prepare") return choose(Mode::prepare, token, options_.input);
        if (token == "--compensate") return choose(Mode::compensate, token, options_.input);
        if (token == "--scan-level") return read_scan_level(token);

        if (token == "--port") return text(token, options_.port);
        if (token == "--output") return text(token, options_.output);
        if (token == "--finish") return text(token, options_.finish);
        if (token == "--tool1-slot") return text(token, options_.tools.first_tool_slot);
        if (token == "--tool2-slot") return text(token, options_.tools.second_tool_slot);
        if (token == "--map-output") return text(token, options_.map_output);
        if (token == "--level-map") return text(token, options_.level_map);

        if (token == "--baud") {
            options_.baud = parse_unsigned(value(token), "Baud rate");
            if (options_.baud == 0) refuse(kBaudPositiveMessage);
            return;
        }
        if (token == "--timeout") {
            const std::uint32_t seconds = parse_unsigned(value(token), "Timeout");
            if (seconds == 0) refuse(kTimeoutPositiveMessage);
            options_.timeout = seconds;
            return;
        }
        if (token == "--tool-id") {
            const std::uint32_t identity = parse_unsigned(value(token), "Tool identity");
            if (identity != 1 && identity != 2) refuse(kToolIdentityMessage);
            options_.tool_id = static_cast<std::int32_t>(identity);
            return;
        }

        if (token == "--depth") return number(token, "Probe depth", options_.scan.depth);
        if (token == "--feed") return number(token, "Probe feed", options_.scan.feed);
        if (token == "--safe-height") return number(token, "Safe height", options_.scan.safe_height);
        if (token == "--first-contact") {
            options_.scan.first_contact = true;
            return;
        }
        if (token == "--initial-x") return number(token, "Initial X", options_.leveling.initial_x);
        if (token == "--initial-y") return number(token, "Initial Y", options_.leveling.initial_y);
        if (token == "--initial-z") return number(token, "Initial Z", options_.leveling.initial_z);
        if (token == "--reference-z") return number(token, "Reference Z", options_.leveling.reference_z);

        refuse(kUnknownOptionMessage, token);
    }

    // An action option: the action is settled before any value is read.
    void choose(Mode mode) {
        // Catches two different actions, such as `--status --help`, and also `-h --help`, which
        // the repeated-option test lets through because the spellings differ.
        if (action_chosen_) refuse(kOneActionMessage);
        action_chosen_ = true;
        options_.mode = mode;
    }

    void choose(Mode mode, std::string_view token, std::string& target) {
        choose(mode);
        target = std::string(value(token));
    }

    // Takes six values in this fixed order, so `--scan-level 5 4 0 0 10 12` means 5 rows, 4
    // columns, a start at X0 Y0, and steps of 10 in X and 12 in Y. Each value() call moves
    // position_ on by one, so the statements must not be reordered. Ranges are left to
    // validate_scan.
    void read_scan_level(std::string_view token) {
        choose(Mode::scan_level);
        options_.scan.rows = parse_unsigned(value(token), "Scan rows");
        options_.scan.columns = parse_unsigned(value(token), "Scan columns");
        options_.scan.min_x = parse_number(value(token), "Minimum X");
        options_.scan.min_y = parse_number(value(token), "Minimum Y");
        options_.scan.x_step = parse_number(value(token), "X step");
        options_.scan.y_step = parse_number(value(token), "Y step");
    }

    // The next argument, consumed whatever it looks like.
    std::string_view value(std::string_view token) {
        if (position_ >= arguments_.size()) refuse(kMissingValueMessage, token);
        // A value that looks like an option is still a value: `--port --baud` stores `--baud` as
        // the port and does not mark it as given.
        const std::string_view result = arguments_[position_++];
        if (result.empty()) refuse(kEmptyValueMessage, token);
        return result;
    }

    void text(std::string_view token, std::string& target) { target = std::string(value(token)); }

    void number(std::string_view token, std::string_view label, double& target) {
        target = parse_number(value(token), label);
    }

    bool given(std::string_view token) const { return seen_.contains(token); }

    bool any_given(std::initializer_list<std::string_view> tokens) const {
        for (std::string_view token : tokens) {
            if (given(token)) return true;
        }
        return false;
    }

    bool all_given(std::initializer_list<std::string_view> tokens) const {
        for (std::string_view token : tokens) {
            if (!given(token)) return false;
        }
        return true;
    }

    bool serial_options_given() const { return any_given({"--port", "--baud"}) || options_.timeout.has_value(); }

    void check_combinations() const {
        const Mode mode = options_.mode;
        if (mode != Mode::scan_level &&
            any_given({"--depth", "--feed", "--safe-height", "--first-contact", "--map-output"}))
            refuse(kScanOptionsMessage);
        if (mode != Mode::compensate &&
            any_given({"--level-map", "--initial-x", "--initial-y", "--initial-z", "--reference-z"}))
            refuse(kLevelOptionsMessage);
        if (mode != Mode::prepare && mode != Mode::compensate && given("--output")) refuse(kOutputOptionMessage);
        if (mode != Mode::prepare && any_given({"--finish", "--tool1-slot", "--tool2-slot", "--tool-id"}))
            refuse(kPrepareOptionsMessage);

        switch (mode) {
        case Mode::prepare:
            if (options_.input.empty() || options_.output.empty()) refuse(kPrepareFilesMessage);
            if (serial_options_given()) refuse(kPrepareSerialMessage);
            if (!options_.finish.empty() && options_.tool_id) refuse(kPrepareModesMessage);
            return;
        case Mode::compensate:
            // The four positions are plain doubles, whose value cannot show whether they were
            // typed, so the recorded option names are asked instead.
            if (options_.input.empty() || options_.output.empty() || options_.level_map.empty() ||
                !all_given({"--initial-x", "--initial-y", "--initial-z", "--reference-z"}))
                refuse(kCompensateFilesMessage);
            if (serial_options_given()) refuse(kCompensateSerialMessage);
            return;
        case Mode::help:
        case Mode::version:
        case Mode::list_ports:
            if (seen_.size() > 1) refuse(kNoExtraOptionsMessage);
            return;
        case Mode::serve:
            if (!options_.port.empty() || given("--baud")) refuse(kServePortMessage);
            return;
        case Mode::scan_level:
            // The plan and the map path are checked before the port, so a bad grid is reported
            // even when --port is missing too.
            validate_scan(options_.scan);
            validate_map_output(options_.map_output);
            [[fallthrough]];
        case Mode::console:
        case Mode::status:
        case Mode::command:
        case Mode::run:
            if (options_.port.empty()) refuse(kPortRequiredMessage);
            return;
        }
    }

    std::vector<std::string_view> arguments_;
    std::size_t position_ = 0;
    std::set<std::string, std::less<>> seen_;
    bool action_chosen_ = false;
    Options options_;
};

}  // namespace

LevelScanPlan default_scan_plan() {
    LevelScanPlan plan;
    plan.rows = 2;
    plan.columns = 2;
    plan.min_x = 0.0;
    plan.min_y = 0.0;
    plan.x_step = 10.0;
    plan.y_step = 10.0;
    plan.safe_height = 5.0;
    plan.depth = 10.0;
    plan.feed = 100.0;
    plan.first_contact = false;
    return plan;
}

Options parse_options(int argc, const char* const* argv) { return Parser(argc, argv).parse(); }

std::uint32_t parse_unsigned(std::string_view text, std::string_view label) {
    // Sums in 64 bits and tests after each digit: value is at most 4294967295 before a step, so
    // the next result stays below 43 billion and cannot wrap. `4294967296` is refused at its last
    // digit, and `+5` at its first character.
    constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint32_t>::max();
    if (text.empty()) refuse(label, kUnsignedSuffix);
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') refuse(label, kUnsignedSuffix);
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMaximum) refuse(label, kUnsignedSuffix);
    }
    return static_cast<std::uint32_t>(value);
}

double parse_number(std::string_view text, std::string_view label) {
    std::istringstream stream{std::string(text)};
    // The classic locale fixes the point as decimal separator whatever the global locale is, so
    // `1,5` stops at the comma and is refused.
    stream.imbue(std::locale::classic());
    double value = 0.0;
    stream >> value;
    if (stream.fail() || !std::isfinite(value)) refuse(label, kFiniteSuffix);
    stream >> std::ws;
    // Only eof() is asked: when the number ended the text, skipping white space on the exhausted
    // stream sets the fail bit as well, which is no error here. `1.5 ` passes, `1.5mm` does not.
    if (!stream.eof()) refuse(label, kFiniteSuffix);
    return value;
}

void validate_scan(const LevelScanPlan& plan) {
    const auto within = [](double value, double maximum) { return std::isfinite(value) && value > 0.0 && value <= maximum; };
    // The line limits come first, so columns is at least 2 when it divides. Dividing avoids a
    // product that could overflow: with 3 columns, 10000 / 3 allows at most 3333 rows, or 9999
    // points.
    const bool grid = plan.rows >= kScanMinLines && plan.rows <= kScanMaxLines && plan.columns >= kScanMinLines &&
                      plan.columns <= kScanMaxLines && plan.rows <= kScanMaxPoints / plan.columns;
    if (!grid || !within(plan.depth, kScanMaxDepth) || !within(plan.feed, kScanMaxFeed) ||
        !within(plan.safe_height, kScanMaxSafeHeight))
        refuse(kScanPlanMessage);
    // The grid must also be one a level map can hold; the map itself is not kept.
    const LevelMap map(plan.rows, plan.columns, plan.min_x, plan.min_y, plan.x_step, plan.y_step,
                       std::vector<double>(plan.rows * plan.columns, 0.0));
}

void validate_map_output(const std::filesystem::path& path) {
    if (path.empty()) refuse(kMapOutputRequiredMessage);
    std::error_code error;
    // Made absolute so that a bare file name such as `map.json` gets the current directory as its
    // parent.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) refuse(kMapOutputPlaceMessage);
    const std::filesystem::path parent = absolute.parent_path();
    // The error_code overloads return false instead of throwing, so a parent that cannot be
    // examined is refused like a missing one, while a file that does not exist yet passes the
    // second test.
    if (!std::filesystem::is_directory(parent, error) || std::filesystem::is_directory(absolute, error))
        refuse(kMapOutputPlaceMessage);
}

}  // namespace palvorin::driver
