// The coordinate restore and the resume entry: bring an idle machine back to
// a saved checkpoint so that the interrupted job can continue.

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <utility>

#include "checkpoint/checkpoint_line_number.hpp"
#include "checkpoint/checkpoint_service_impl.hpp"
#include "checkpoint/checkpoint_values.hpp"
#include "checkpoint/hardware_checkpoint_command.hpp"
#include "checkpoint/resume_commands.hpp"
#include "base/number_scan.hpp"
#include "base/parse_decimal.hpp"
#include "base/trim_space.hpp"

namespace palvorin::driver {
namespace {

using nlohmann::json;
using Position = std::array<double, 3>;

constexpr const char* kDefaultReadCommand = "$RCP*";
constexpr double kDefaultHardwareTimeoutS = 10.0;

// A number setting of the checkpoint's metadata, where the save wrote every
// value as text. Text is read in the classic locale (leading blanks skipped,
// the longest number at its start); std::invalid_argument kInvalidSetting +
// `name` when none is there. Other JSON types go through the library.
double setting_number(const json& object, const char* name, double fallback) {
    if (!object.is_object() || !object.contains(name)) return fallback;
    const json& value = object.at(name);
    if (!value.is_string()) return value.get<double>();
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t begin = 0;
    while (begin < text.size() && IsClassicSpace(text[begin])) ++begin;
    const std::size_t end = decimal_end(text, begin, true);
    if (end == std::string::npos) throw std::invalid_argument(kInvalidSetting + std::string(name));
    return checkpoint_detail::decimal_value(std::string_view(text).substr(begin, end - begin), kInvalidSetting);
}

// The largest distance (mm) accepted between expected and measured positions.
double feedback_tolerance(const json& checkpoint) {
    const double tolerance = checkpoint.contains("maxFeedbackErrorMm")
                                 ? checkpoint.at("maxFeedbackErrorMm").get<double>()
                                 : kDefaultFeedbackThresholdMm;
    if (!(tolerance >= 0.0) || !std::isfinite(tolerance)) {
        throw std::invalid_argument(kInvalidSetting + std::string("maxFeedbackErrorMm"));
    }
    return tolerance;
}

// Where the machine itself stood when the job was left: recorded by the save,
// or, in a checkpoint without it, the machine position at the cut moved by
// the raise to the safe height (the work offset does not change in a save).
std::optional<Position> expected_stop_machine(const json& checkpoint) {
    if (checkpoint.contains("safeStopMpos")) return checkpoint_detail::xyz(checkpoint.at("safeStopMpos"));
    if (!checkpoint.contains("mpos")) return std::nullopt;
    const Position machine = checkpoint_detail::xyz(checkpoint.at("mpos"));
    const Position cut = checkpoint_detail::xyz(checkpoint.at("cutWpos"));
    const Position stop = checkpoint_detail::xyz(checkpoint.at("safeStopWpos"));
    return Position{machine[0] + stop[0] - cut[0], machine[1] + stop[1] - cut[1], machine[2] + stop[2] - cut[2]};
}

struct HardwareRead {
    std::string command;
    int timeout_ms = 0;
    double tolerance = 0.0;
    Position cut{};
};

HardwareRead hardware_read(const json& checkpoint) {
    const json metadata = checkpoint.contains("sessionMetadata") ? checkpoint.at("sessionMetadata") : json::object();
    HardwareRead read;
    const std::string command_template = metadata.is_object() && metadata.contains("hardwareReadCommand")
                                             ? metadata.at("hardwareReadCommand").get<std::string>()
                                             : kDefaultReadCommand;
    read.cut = checkpoint_detail::xyz(checkpoint.at("cutWpos"));
    read.command = checkpoint_detail::format_command(command_template, read.cut);
    if (!checkpoint_detail::is_hardware_command(read.command)) {
        throw std::invalid_argument("hardwareReadCommand" + std::string(kInvalidHardwareCommand));
    }
    const double ms = setting_number(metadata, "hardwareCommandTimeoutMs",
                                     setting_number(metadata, "hardwareCommandTimeoutS", kDefaultHardwareTimeoutS) * 1000.0);
    const double limited = ms / 1000.0 * 1000.0;
    if (!(limited >= 0.0 && limited <= kHardwareTimeoutMaxS * 1000.0)) {
        throw std::invalid_argument(kInvalidSetting + std::string("hardwareCommandTimeoutMs"));
    }
    read.timeout_ms = static_cast<int>(limited);
    read.tolerance = setting_number(metadata, "hardwareCoordinateToleranceMm", 0.0);
    if (std::isnan(read.tolerance)) {
        throw std::invalid_argument(kInvalidSetting + std::string("hardwareCoordinateToleranceMm"));
    }
    read.tolerance = std::max(read.tolerance, 0.0);
    return read;
}

// The controller's stored position in one reply line, when the line holds one.
std::optional<Position> stored_position(const std::string& line) {
    static const std::string number = "([+-]?(?:\\d+(?:\\.\\d*)?|\\.\\d+))";
    static const std::string triple = "\\s*" + number + "\\s*,\\s*" + number + "\\s*,\\s*" + number;
    static const auto flags = std::regex::ECMAScript | std::regex::icase;
    static const std::regex kPatterns[] = {
        std::regex("(?:^|\\[)RCP:(?:WPOS|COORD|COORDINATE):" + triple + "(?:\\]|$)", flags),
        std::regex("(?:^|\\[)RCP:" + triple + "(?:\\]|$)", flags),
        std::regex("(?:^|[|<])WPOS:" + triple + "(?:[|>\\]]|$)", flags),
    };
    std::smatch match;
    for (const std::regex& pattern : kPatterns) {
        if (!std::regex_search(line, match, pattern)) continue;
        Position p{};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            p[axis] = checkpoint_detail::decimal_value(match.str(axis + 1), kInvalidSetting);
        }
        return p;
    }
    return std::nullopt;
}

// A command after which the entry waits for the machine to rest.
bool is_motion(const std::string& command) {
    return command.rfind("G0 ", 0) == 0 || command.rfind("G1 ", 0) == 0 || command.rfind("G53", 0) == 0;
}

json machine_check_body(bool verified, double error) {
    return verified ? json(error) : json(nullptr);
}

}  // namespace

void CheckpointService::Impl::restore(json cp, json sett, bool hardware_check, TimePoint at, bool files_checked) {
    if (active) throw std::runtime_error(kOperationActive);
    if (!files_checked) store->validate_files(cp);
    // Everything taken from the checkpoint is read before the channel opens.
    const std::vector<std::string> commands = restore_coordinate_commands(cp);
    const Position stop = checkpoint_detail::xyz(cp.at("safeStopWpos"));
    const double tolerance = feedback_tolerance(cp);
    const std::optional<Position> expected = expected_stop_machine(cp);
    const bool requested = cp.contains("hardwareCoordinateCheckEnabled") &&
                           cp.at("hardwareCoordinateCheckEnabled").get<bool>();
    std::optional<HardwareRead> read;
    if (hardware_check && requested) read = hardware_read(cp);

    if (!io.begin(false)) throw std::runtime_error(kRestoreNeedsIdle);
    start(at, false);
    checkpoint = std::move(cp);
    settings = std::move(sett);
    launch([&] {
        // First, with nothing sent yet: does the machine stand where the job
        // was left? Its machine position is the one thing a G92 cannot fake.
        rest_with_machine_position(
            [this, expected, tolerance](std::optional<Position> machine) {
                if (!expected || !machine) return;  // cannot be told: reported as unverified
                const double d = checkpoint_detail::distance(*machine, *expected);
                if (d > tolerance) throw std::runtime_error(kMachineMoved);
                machine_position_verified = true;
                machine_position_error = d;
            },
            expected.has_value(), 0);
        if (read) {
            query(
                read->command,
                [this, read = *read](const CheckpointChannel& reply) {
                    if (!reply.reply_complete) throw std::runtime_error(kHardwareReadTimeout);
                    bool verified = false;
                    if (!reply.reply_error) {
                        for (const std::string& raw : reply.replies) {
                            const std::string line(trim_space(raw));
                            if (line.empty()) continue;
                            const std::optional<Position> p = stored_position(line);
                            if (!p) continue;
                            for (std::size_t axis = 0; axis < 3; ++axis) {
                                if (std::fabs((*p)[axis] - read.cut[axis]) > read.tolerance) {
                                    throw std::runtime_error(kHardwareMismatch);
                                }
                            }
                            verified = true;
                            break;
                        }
                    }
                    checkpoint["hardwareCoordinateVerified"] = verified;
                },
                true, read->timeout_ms);
        }
        for (const std::string& command : commands) query(command, {}, false, kMoveStepTimeoutMs);
        idle([this, stop, tolerance, requested] {
            const double d = checkpoint_detail::distance(*stable_wpos, stop);
            if (d > tolerance) throw std::runtime_error(kRestoredFeedbackMismatch);
            const bool verified = checkpoint.value("hardwareCoordinateVerified", false);
            finish("coordinates_restored", {{"coordinatesRestored", true},
                                            {"coordinateFeedbackErrorMm", d},
                                            {"hardwareCoordinateCheckRequested", requested},
                                            {"hardwareCoordinateVerified", verified},
                                            {"hardwareCoordinateFallback", requested && !verified},
                                            {"machinePositionVerified", machine_position_verified},
                                            {"machinePositionErrorMm",
                                             machine_check_body(machine_position_verified, machine_position_error)}});
        });
    });
}

std::shared_ptr<const CheckpointService::PreparedEntry> CheckpointService::prepare_entry(
    const CheckpointFileStore& store, json cp, int line) {
    auto prepared = std::make_shared<PreparedEntry>();
    const long long resume_line = checkpoint_line(cp, "resumeLine");
    // One pass over the job file, keeping none of its lines: the program's
    // modal state before the entry line and before the saved point, and the
    // motion word the entry needs. A failure of any of them is raised in
    // that order once the entry line is known to lie inside the program.
    ResumeModalReader before_entry;
    ResumeModalReader before_saved;
    ResumeMotionReader entry_motion(line > 0 ? static_cast<std::size_t>(line) : 0);
    std::exception_ptr failures[3];
    const auto step = [&failures](std::size_t which, const std::function<void()>& work) {
        if (failures[which]) return;
        try {
            work();
        } catch (...) {
            failures[which] = std::current_exception();
        }
    };
    long long index = 0;
    std::size_t line_count = 0;
    store.validate_files(
        cp,
        [&](const std::string& text) {
            ++index;
            if (index < line) step(0, [&] { before_entry.add(text); });
            if (index < resume_line) step(1, [&] { before_saved.add(text); });
            step(2, [&] { entry_motion.add(text); });
        },
        &line_count, &prepared->files);
    if (line <= 0 || line > resume_line || static_cast<std::size_t>(line) > line_count) {
        throw std::runtime_error(kResumeLineOutside);
    }
    if (failures[0]) std::rethrow_exception(failures[0]);

    // The program's own state before the entry line.
    const Position program_position = before_entry.position();
    const json before = before_entry.modal();
    const double to_mm = before.at("units") == "G20" ? kMillimetresPerInch : 1.0;
    json plan = cp;
    Position target = checkpoint_detail::xyz(cp.at("cutWpos"));
    if (line < resume_line) {
        // Entering before the saved point: what the program changed between
        // the entry line and the saved point is taken as it was at the entry
        // line; the rest as the controller reported it at the save.
        if (failures[1]) std::rethrow_exception(failures[1]);
        const json saved = before_saved.modal();
        json& modal = plan.at("modalBefore");
        for (const auto& [key, value] : before.items()) {
            if (value != saved.at(key)) modal[key] = value;
        }
        for (std::size_t axis = 0; axis < 3; ++axis) target[axis] = program_position[axis] * to_mm;
    }
    prepared->commands = resume_entry_commands(plan, target);
    // The plunge leaves the approach feed in force; lines that rely on the
    // program's modal feed must get that back.
    const double feed = before.at("feed").get<double>();
    if (feed > 0.0) {
        prepared->feed_command = "F";
        prepared->feed_command +=
            checkpoint_detail::in_units(plan.at("modalBefore").at("units").get<std::string>(), feed * to_mm);
    }
    // The plunge leaves G1 in force too; lines that rely on the program's
    // modal motion get it back, and a line that continues a modal arc cannot
    // be entered at all (it would be cut as a straight line).
    if (failures[2]) std::rethrow_exception(failures[2]);
    prepared->motion_command = entry_motion.word();
    prepared->stop = checkpoint_detail::xyz(cp.at("safeStopWpos"));
    prepared->tolerance = feedback_tolerance(cp);
    prepared->expected = expected_stop_machine(cp);
    return prepared;
}

void CheckpointService::Impl::entry_prepared(std::shared_ptr<const PreparedEntry> prepared, TimePoint at) {
    if (active) throw std::runtime_error(kOperationActive);
    if (!io.begin(false)) throw std::runtime_error(kEntryNeedsIdle);
    start(at, false);
    launch([&] {
        const PreparedEntry& p = *prepared;
        bool checked = false;
        for (const std::string& command : p.commands) {
            const bool motion = is_motion(command);
            if (motion && !checked) {
                // Before the first move, in the saved units and work frame:
                // the work coordinates must be those the restore set, at the
                // place where the job was left.
                checked = true;
                rest_with_machine_position(
                    [this, stop = p.stop, tolerance = p.tolerance, expected = p.expected](
                        std::optional<Position> machine) {
                        if (checkpoint_detail::distance(*stable_wpos, stop) > tolerance) {
                            throw std::runtime_error(kEntryNotAtStop);
                        }
                        if (expected && machine && checkpoint_detail::distance(*machine, *expected) > tolerance) {
                            throw std::runtime_error(kMachineMoved);
                        }
                    },
                    p.expected.has_value());
                // From the first move on the machine may be moving, and soon
                // the spindle turns with the tool in the work: a failure
                // stops the machine.
                action([this] { stop_on_failure = true; });
            }
            query(command, {}, false, kMoveStepTimeoutMs);
            if (motion) idle({});
        }
        if (!p.feed_command.empty()) query(p.feed_command);
        if (!p.motion_command.empty()) query(p.motion_command);
        action([this] { finish("entry_ready", json::object()); });
    });
}

}  // namespace palvorin::driver
