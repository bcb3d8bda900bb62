/*
 * Runs the two file-to-file actions in the same order: refuse an output that is also an input,
 * read and check, build the whole result in memory, check it, and only then write. An exception at
 * any earlier step therefore leaves the output alone.
 */
#include "cli/file_actions.hpp"

#include <string>
#include <vector>

#include "cli/command_line_files.hpp"
#include "gcode/level_compensation.hpp"
#include "gcode/level_map_file.hpp"
#include "gcode/program_normalization.hpp"

namespace palvorin::driver {
namespace {

// A machining body read from its file and accepted by normalization.
std::string read_body(const std::string& path) {
    std::string text = read_file(path);
    // The normalized lines are dropped: the call serves to reject a bad body, and the composers
    // get the text as read.
    normalize_gcode(text, kCommandLineReceiveWindow);
    return text;
}

}  // namespace

void prepare_job_file(const Options& options, std::ostream& out, const AtomicWriteOptions& write) {
    reject_same_file(options.input, options.output);
    const std::string body = read_body(options.input);

    std::string job;
    // A finish file takes precedence: tool_id is not looked at when both are given.
    if (!options.finish.empty()) {
        reject_same_file(options.finish, options.output);
        const std::string finish = read_body(options.finish);
        job = compose_dual(body, finish, options.tools);
    } else if (options.tool_id) {
        job = compose_selected(body, options.tools, *options.tool_id);
    } else {
        job = compose_single(body, options.tools);
    }

    // The composed job is checked as a whole before it is written. The file gets job itself; the
    // normalized commands only supply the count.
    const std::vector<std::string> commands = normalize_gcode(job, kCommandLineReceiveWindow);
    write_file(options.output, job, write);
    out << "Prepared " << options.output << " (" << commands.size()
        << " executable commands); no machine connected\n";
}

void compensate_job_file(const Options& options, std::ostream& out, const AtomicWriteOptions& write) {
    reject_same_file(options.input, options.output);
    reject_same_file(options.level_map, options.output);

    const std::vector<std::string> lines = normalize_gcode(read_file(options.input), kCommandLineReceiveWindow);
    const LevelMap map = load_level_map(options.level_map);
    const std::vector<std::string> compensated = compensate_linear_gcode(lines, map, options.leveling);
    validate_program(compensated, kCommandLineReceiveWindow);

    // The header adds a line that the summary does not count: 40 commands make a file of 41 lines.
    std::string text = kLeveledHeader;
    text += '\n';
    for (const std::string& line : compensated) {
        text += line;
        text += '\n';
    }
    write_file(options.output, text, write);
    out << "Compensated " << options.output << " (" << compensated.size()
        << " executable commands); no machine connected\n";
}

}  // namespace palvorin::driver
