#pragma once

#include <cstddef>

// The cursor of the job stream: which program line is written next, and
// whether a program end ("M2", "M30") has gone out, after which nothing more
// of the program is written. The lines themselves stay with the controller;
// the pump asks the feed what comes next and tells it what went out.
class JobFeed {
public:
    // Starts the feed at `first_line` (zero-based).
    void Rewind(int first_line) {
        next_line_ = first_line;
        program_end_written_ = false;
    }
    // The job is over: a later start rewinds.
    void Stop() { program_end_written_ = false; }

    // Index of the next line to write; also the number of lines written.
    int NextLine() const { return next_line_; }
    // A line remains to be written out of `line_count`.
    bool HasLineToWrite(std::size_t line_count) const {
        return !program_end_written_ && next_line_ >= 0 && static_cast<std::size_t>(next_line_) < line_count;
    }
    // Every one of `line_count` lines has been written.
    bool WroteAll(std::size_t line_count) const {
        return next_line_ >= 0 && static_cast<std::size_t>(next_line_) >= line_count;
    }
    // The line at NextLine() went out; `program_end`: it ends the program.
    void LineWritten(bool program_end) {
        ++next_line_;
        if (program_end) program_end_written_ = true;
    }

private:
    int next_line_ = 0;
    bool program_end_written_ = false;
};
