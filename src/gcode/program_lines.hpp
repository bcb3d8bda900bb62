#pragma once

#include <string_view>

namespace palvorin::driver {

// The one rule by which program texts are cut into lines, for normalization
// and for job composition alike: a line ends at a line feed and loses one
// carriage return at its end; the text after the last line feed is a last
// line (empty when the text ends with a line feed). Vertical tab and form
// feed are ordinary bytes of their line: a comment that holds one still
// ends only at the line feed, so the text behind it never becomes a command.
class ProgramLines {
public:
    explicit ProgramLines(std::string_view text) : rest_(text) {}

    // The next line without its terminator; false once the last line has
    // been returned.
    bool next(std::string_view& line);

private:
    std::string_view rest_;
    bool done_ = false;
};

// A carriage return with more text behind it on the same line means the
// text uses carriage returns as line breaks; a ';' or an open '(' earlier on
// that line would then silently swallow every command behind it. Throws
// std::invalid_argument(kCommandNotPreparedMessage) for such a text.
void refuse_bare_carriage_returns(std::string_view text);

}  // namespace palvorin::driver
