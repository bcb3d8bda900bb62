// The save: stops a running job at a line boundary, captures what is needed to
// resume it, parks the machine above the work with spindle and coolant off and
// writes the checkpoint file.

#include <algorithm>
#include <cmath>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <utility>

#include "checkpoint/checkpoint_service_impl.hpp"
#include "checkpoint/checkpoint_values.hpp"
#include "base/parse_decimal.hpp"
#include "base/decimal_text.hpp"
#include "checkpoint/hardware_checkpoint_command.hpp"
#include "checkpoint/resume_commands.hpp"
#include "base/fingerprint.hpp"

namespace palvorin::driver {
namespace {

using nlohmann::json;
using Position = std::array<double, 3>;

// Digits after the point of the decimal settings copied into the metadata.
constexpr int kMetadataDecimals = 6;
// Lines of the loaded program taken at once to compare it with its file.
constexpr std::size_t kLoadedProgramPart = 65'536;

double number_setting(const json& settings, const char* name, double fallback) {
    if (!settings.contains(name)) return fallback;
    const double value = settings.at(name).get<double>();  // a wrong JSON type raises the library's type error
    if (!std::isfinite(value)) throw std::invalid_argument(kInvalidSetting + std::string(name));
    return value;
}

std::string text_setting(const json& settings, const char* name, const char* fallback) {
    if (!settings.contains(name)) return fallback;
    return settings.at(name).get<std::string>();
}

checkpoint_detail::SaveSettings read_save_settings(const json& settings) {
    if (!settings.is_null() && !settings.is_object()) throw std::invalid_argument(kSettingsNotObject);
    static const json kNone = json::object();
    const json& s = settings.is_object() ? settings : kNone;
    checkpoint_detail::SaveSettings r;
    r.safe_machine_z = number_setting(s, "safeMachineZ", r.safe_machine_z);
    r.approach_feed = number_setting(s, "approachFeed", r.approach_feed);
    if (r.approach_feed <= 0.0) throw std::invalid_argument(kInvalidSetting + std::string("approachFeed"));
    r.feedback_threshold = number_setting(s, "feedbackErrorThresholdMm", r.feedback_threshold);
    if (r.feedback_threshold < 0.0) {
        throw std::invalid_argument(kInvalidSetting + std::string("feedbackErrorThresholdMm"));
    }
    r.save_command = text_setting(s, "hardwareSaveCommand", "$RCP=SAVE");
    checkpoint_detail::check_hardware_template(r.save_command, "hardwareSaveCommand");
    r.read_command = text_setting(s, "hardwareReadCommand", "$RCP*");
    checkpoint_detail::check_hardware_template(r.read_command, "hardwareReadCommand");
    r.tolerance = number_setting(s, "hardwareCoordinateToleranceMm", r.tolerance);
    r.timeout_s = number_setting(s, "hardwareCommandTimeoutS", r.timeout_s);
    if (r.timeout_s < 0.0 || r.timeout_s > kHardwareTimeoutMaxS) {
        throw std::invalid_argument(kInvalidSetting + std::string("hardwareCommandTimeoutS"));
    }
    r.timeout_ms = static_cast<long long>(r.timeout_s * 1000.0);
    return r;
}

// The metadata's recovery records with the hash of each file's present
// content, each read once its path is known to be one the checkpoint may
// name; null when it names none. kRecoveryFileChanged when a file's size or
// a given hash no longer matches.
json hashed_recovery_files(json& metadata, const CheckpointFileStore& store) {
    const json& records = metadata["recoveryFiles"];
    if (records.is_null()) return nullptr;
    json result = records;
    for (json& record : result.get_ref<json::array_t&>()) {
        const std::string bytes = store.read_named(record.at("path").get<std::string>());
        if (json(bytes.size()) != record.at("fileSize")) throw std::runtime_error(kRecoveryFileChanged);
        const std::string hash = fingerprint_job(bytes);
        if (record.contains("fileHash") && record.at("fileHash") != json(hash)) {
            throw std::runtime_error(kRecoveryFileChanged);
        }
        record["fileHash"] = hash;
    }
    return result;
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The number at the start of `text`, when one is there ("12abc" gives 12).
std::optional<double> leading_number(std::string_view text) {
    const std::size_t end = decimal_end(text, 0, true);
    if (end == std::string_view::npos) return std::nullopt;
    try {
        return checkpoint_detail::decimal_value(text.substr(0, end), "");
    } catch (const std::out_of_range&) {
        return std::nullopt;  // beyond a double: not a value the report can mean
    }
}

// Writes the words of the controller's "[GC:...]" report into the modal
// record; members the report does not mention keep the program's values.
void apply_modal_report(json& modal, const CheckpointChannel& reply) {
    static const std::regex kWorkFrame("G5[4-9](?:\\.[123])?", std::regex::ECMAScript);
    for (const std::string& line : reply.replies) {
        if (upper(line.substr(0, 4)) != "[GC:") continue;
        const std::string words = upper(line).substr(4);
        std::size_t at = 0;
        while (at < words.size()) {
            const std::size_t begin = words.find_first_not_of(" \t\n\v\f\r", at);
            if (begin == std::string::npos) break;
            std::size_t end = words.find_first_of(" \t\n\v\f\r", begin);
            if (end == std::string::npos) end = words.size();
            at = end;
            std::string word = words.substr(begin, end - begin);
            if (!word.empty() && word.back() == ']') word.pop_back();
            if (std::regex_match(word, kWorkFrame)) {
                modal["workCoord"] = word;
            } else if (word == "M3" || word == "M4" || word == "M5") {
                modal["spindle"] = word;
            } else if (word == "M7" || word == "M8" || word == "M9") {
                modal["coolant"] = word;
            } else if (word == "G17" || word == "G18" || word == "G19") {
                modal["plane"] = word;
            } else if (word == "G20" || word == "G21") {
                modal["units"] = word;
            } else if (word == "G90" || word == "G91") {
                modal["distanceMode"] = word;
            } else if (word == "G93" || word == "G94") {
                modal["feedMode"] = word;
            } else if (!word.empty() && (word[0] == 'F' || word[0] == 'S')) {
                if (const auto value = leading_number(std::string_view(word).substr(1))) {
                    modal[word[0] == 'F' ? "feed" : "spindleSpeed"] = *value;
                }
            }
        }
        return;
    }
}

// Whether the controller confirmed the hardware checkpoint save.
bool hardware_save_confirmed(const CheckpointChannel& reply) {
    bool accepted = !reply.reply_error;
    bool confirmed = false;
    for (const std::string& original : reply.replies) {
        const std::string line = upper(original);
        if (line.find("RCP:ERR") != std::string::npos) {
            accepted = false;
        } else if (line.rfind("ERROR:", 0) == 0 || line.rfind("ALARM:", 0) == 0) {
            accepted = false;
        }
        if (line == "OK" || line == "[RCP:OK]" || line.rfind("[RCP:OK:", 0) == 0) confirmed = true;
    }
    return accepted && confirmed;
}

// The program's modal state and last programmed position after its first
// `boundary` lines.
struct ProgramState {
    json modal;
    Position position{};
};

// The state after `boundary` lines of the job file read again, a line at a
// time; the file must still be the one `expected` describes.
ProgramState program_state(const CheckpointFileStore& store, const std::filesystem::path& job, std::size_t boundary,
                           const ResumeAnalysis& expected, std::size_t expected_lines) {
    ResumeModalReader reader;
    std::size_t seen = 0;
    std::size_t line_count = 0;
    const ResumeAnalysis again = store.analyze_job(
        job.string(),
        [&](const std::string& line) {
            if (seen++ < boundary) reader.add(line);
        },
        line_count);
    if (again.fileHash != expected.fileHash || again.fileSize != expected.fileSize || line_count != expected_lines) {
        throw std::runtime_error(kJobIdentityMismatch);
    }
    return {reader.modal(), reader.position()};
}

std::string utc_stamp() {
    const std::time_t seconds = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

}  // namespace

std::shared_ptr<const CheckpointService::PreparedSave> CheckpointService::prepare_save(
    const CheckpointFileStore& store, std::filesystem::path job, json meta, json sett,
    const LoadedProgramLines& loaded_program) {
    // Everything that needs no machine answer is decided now, while the job
    // still runs: a save refused later would have stopped it for nothing.
    auto prepared = std::make_shared<PreparedSave>();
    prepared->save_settings = read_save_settings(sett);
    if (meta.is_null()) meta = json::object();
    if (!meta.is_object()) throw std::invalid_argument(kMetadataNotObject);
    prepared->file_type = "gcode";
    if (meta.contains("activeFileType")) {
        const json& kind = meta.at("activeFileType");
        prepared->file_type = kind.is_string() ? kind.get<std::string>() : kind.dump();
    }
    // The job and recovery files are read only through the store, which
    // refuses paths the checkpoint could not name. The file is read a line
    // at a time and the loaded program a part at a time beside it: neither
    // is held a second time, and the controller is never held up for long.
    bool same = true;
    std::size_t index = 0;
    std::vector<std::string> part;
    std::size_t part_first = 0;
    std::size_t line_count = 0;
    prepared->analysis = store.analyze_job(
        job.string(),
        [&](const std::string& line) {
            if (loaded_program && same && index >= part_first + part.size()) {
                part = loaded_program(index, kLoadedProgramPart);
                part_first = index;
            }
            same = same && index - part_first < part.size() && part[index - part_first] == line;
            ++index;
        },
        line_count);
    if (loaded_program && (!same || !loaded_program(line_count, 1).empty())) {
        throw std::runtime_error(kStreamDiffers);
    }
    json records = hashed_recovery_files(meta, store);
    meta["recoveryFiles"] = std::move(records);
    prepared->job_file = std::move(job);
    prepared->metadata = std::move(meta);
    prepared->settings = std::move(sett);
    prepared->analysis_lines = line_count;
    return prepared;
}

void CheckpointService::Impl::save_prepared(std::shared_ptr<const PreparedSave> prepared, TimePoint at) {
    if (active || !io.begin(true)) throw std::runtime_error(kNoActiveStream);
    start(at, true);
    job_file = prepared->job_file;
    metadata = prepared->metadata;
    settings = prepared->settings;
    save_settings = prepared->save_settings;
    file_type = prepared->file_type;
    analysis = prepared->analysis;
    analysis_lines = prepared->analysis_lines;
    checkpoint = json::object();
    completed_line = 0;
    launch([this] {
        phase("stop_requested");
        phase("draining_commands");
    });
}

void CheckpointService::Impl::prepare_save() {
    phase("capturing_checkpoint");
    if (completed_line < 0 || static_cast<std::size_t>(completed_line) > analysis_lines) {
        throw std::runtime_error(kBoundaryMismatch);
    }
    json session = metadata;
    session.erase("recoveryFiles");
    for (auto& [key, value] : session.items()) {
        if (!value.is_string()) value = value.dump();
    }
    const SaveSettings& s = save_settings;
    session["hardwareSaveCommand"] = s.save_command;
    session["hardwareReadCommand"] = s.read_command;
    session["hardwareCoordinateToleranceMm"] = fixed_text(s.tolerance, kMetadataDecimals);
    session["hardwareCommandTimeoutMs"] = std::to_string(s.timeout_ms);
    session["checkpointFeedbackThresholdMm"] = fixed_text(s.feedback_threshold, kMetadataDecimals);
    session["safeMachineZ"] = fixed_text(s.safe_machine_z, kMetadataDecimals);
    session["approachFeed"] = fixed_text(s.approach_feed, kMetadataDecimals);

    checkpoint = {{"version", 1},
                  {"completedLine", completed_line},
                  {"originalCompletedLine", completed_line},
                  {"resumeLine", completed_line + 1},
                  {"totalPreparedLines", analysis_lines},
                  {"lineNumberMode", "prepared_non_empty_commands"},
                  {"fileHash", analysis.fileHash},
                  {"fileSize", analysis.fileSize},
                  {"cutWpos", *cut_wpos},
                  {"originalFileName", job_file.string()},
                  {"sessionMetadata", std::move(session)},
                  {"safeMachineZ", s.safe_machine_z},
                  {"approachFeed", s.approach_feed},
                  {"maxFeedbackErrorMm", s.feedback_threshold},
                  {"recoveryFiles", metadata.at("recoveryFiles")},
                  {"createdAt", utc_stamp()},
                  {"hardwareCoordinateCheckEnabled", false}};
    const CheckpointChannel ch = io.channel();
    if (const auto machine = checkpoint_detail::field(ch.last_status, "MPos")) checkpoint["mpos"] = *machine;
    if (const auto offset = checkpoint_detail::field(ch.last_status, "WCO")) checkpoint["wco"] = *offset;

    // The modal report first, while it still shows the program's spindle and
    // coolant; then both off at once: the tool rests in the cut, and a laser
    // at constant power (M3) would burn while the rest runs.
    query("$G", [this](const CheckpointChannel& reply) { modal_reply = reply; });
    query("M5");
    query("M9");
    // The modal state before the boundary, from the job file read again a
    // line at a time off the loop; it must still be the file the save began
    // with. What the controller reported overrides it.
    file([this] {
        return [this, store = store, job = job_file, boundary = static_cast<std::size_t>(completed_line),
                expected = analysis, lines = analysis_lines]() -> checkpoint_detail::FileWorkResult {
            auto before = std::make_shared<ProgramState>(program_state(*store, job, boundary, expected, lines));
            // Back on the service's thread (nothing of `this` is touched before).
            return [this, before] {
                apply_modal_report(before->modal, modal_reply);
                checkpoint["modalBefore"] = std::move(before->modal);
                program_position = before->position;
            };
        };
    });
    query("$#", [this](const CheckpointChannel& reply) { checkpoint["controllerParameters"] = reply.replies; });
    action([this] {
        Position program = program_position;
        if (checkpoint.at("modalBefore").at("units") == "G20") {
            for (double& axis : program) axis *= kMillimetresPerInch;
        }
        const double d = checkpoint_detail::distance(program, *cut_wpos);
        checkpoint["feedbackErrorMm"] = d;
        if (d > checkpoint.at("maxFeedbackErrorMm").get<double>()) throw std::runtime_error(kFeedbackExceeds);
        checkpoint["feedbackGatePassed"] = true;
    });
    const std::string hardware_save = checkpoint_detail::format_command(s.save_command, *cut_wpos);
    // A template checked by `save` only fails here for a position beyond any
    // desktop machine; the controller then keeps no copy.
    if (checkpoint_detail::is_hardware_command(hardware_save)) {
        query(
            hardware_save,
            [this](const CheckpointChannel& reply) {
                checkpoint["hardwareCoordinateCheckEnabled"] = hardware_save_confirmed(reply);
            },
            true, static_cast<int>(s.timeout_ms));
    }
    action([this] { shutdown_plan(); });
}

double CheckpointService::Impl::queue_raise() {
    shutdown_queued = true;
    query("G21");
    query("G90");
    const double z = std::max((*cut_wpos)[2], kSafeStopHeightMm);
    if ((*cut_wpos)[2] < z - kSafeStopTolerance) query("G0 Z" + fixed_text(z, 3), {}, false, kMoveStepTimeoutMs);
    return z;
}

void CheckpointService::Impl::shutdown_plan() {
    phase("raising_safe_z");
    const double z = queue_raise();
    rest_with_machine_position(
        [this, z](std::optional<Position> machine) {
            const Position cut = *cut_wpos;
            if (!stable_wpos || std::hypot((*stable_wpos)[0] - cut[0], (*stable_wpos)[1] - cut[1]) > kSafeStopTolerance ||
                std::fabs((*stable_wpos)[2] - z) > kSafeStopTolerance) {
                throw std::runtime_error(kSafeZFailed);
            }
            checkpoint["safeStopWpos"] = *stable_wpos;
            // Where the machine itself stands: a later restore compares it.
            if (machine) checkpoint["safeStopMpos"] = *machine;
        },
        true, 0);
    action([this] { phase("stopping_outputs"); });
    query("M5");
    query("M9");
    action([this] { phase("writing_checkpoint"); });
    // The copies and the file are written off the loop, from a copy of the
    // document; the service takes the written document back.
    file([this] {
        return [this, store = store,
                written = std::make_shared<json>(checkpoint)]() -> checkpoint_detail::FileWorkResult {
            store->write(*written);
            return [this, written] { checkpoint = std::move(*written); };
        };
    });
    action([this] {
        phase("completed");
        const bool hardware = checkpoint.at("hardwareCoordinateCheckEnabled").get<bool>();
        finish("checkpoint_saved", {{"event", "checkpoint_saved"},
                                    {"completedLine", completed_line},
                                    {"resumeLine", completed_line + 1},
                                    {"feedbackErrorMm", checkpoint.at("feedbackErrorMm")},
                                    {"fileType", file_type},
                                    {"hardwareCoordinateCheckEnabled", hardware},
                                    {"hardwareCoordinateFallback", !hardware}});
    });
}

}  // namespace palvorin::driver
