#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "controller/job_lines.hpp"

// Turns G-code text into job lines and prepares single command lines.
// Stateless; never throws for bad G-code (unreadable numbers are ignored).
class GCodeParser {
public:
    // Initial values of the bounds, kept while no X or Y value was read.
    static constexpr float kNoMinimum = 999999.0f;
    static constexpr float kNoMaximum = -999999.0f;

    struct ParseResult {
        // The kept lines in input order (line i has number i + 1), all
        // "Pending" with no response: the texts one after the other in one
        // buffer, not a record and a string per line.
        JobLines commands;
        // True once any line yielded an X or Y value.
        bool has_bounds = false;
        // Bounds of the running XY position after each such line.
        float min_x = kNoMinimum;
        float max_x = kNoMaximum;
        float min_y = kNoMinimum;
        float max_y = kNoMaximum;
    };

    // The line without ';' and '(...)' comments (parentheses nest) and
    // without surrounding blanks, tabs, line feeds and carriage returns.
    static std::string PrepareCommand(const std::string& line);

    // Receives each kept line; the view lives until the call returns.
    using LineSink = std::function<void(std::string_view line)>;

    // Reads the stream to its end, a block at a time. Lines that are skipped
    // consume no number. On a worker, gives up at a stop point
    // (base/stop_point.hpp) every MiB read.
    static ParseResult Parse(std::istream& input, bool skip_empty, bool prepare);
    // The same into `lines` (empty; its memory limit applies, and running
    // out throws std::bad_alloc or std::length_error as JobLines does).
    static ParseResult Parse(std::istream& input, bool skip_empty, bool prepare, JobLines lines);
    // Reads the stream as Parse does, a block at a time, handing each kept
    // line to `keep` instead of building its record: the result has the
    // bounds and no commands.
    static ParseResult ParseEach(std::istream& input, bool skip_empty, bool prepare, const LineSink& keep);
};
