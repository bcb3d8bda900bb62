#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// Key/value pairs of a Java-style properties text; a key that occurs more
// than once keeps its last value.
using PropertyMap = std::map<std::string, std::string>;

// Parses the physical lines of a properties file (split at line feeds, a
// trailing carriage return already removed): "\" continues a logical line
// (leading blanks of the next line dropped), "#" and "!" start comments, the
// key ends at the first unescaped blank, ":" or "=", and "\n", "\t", "\r",
// "\f" escapes are decoded (any other escaped character stands for itself;
// there are no Unicode escapes). A logical line still waiting for its
// continuation at the end is discarded. Bytes are kept as they are.
PropertyMap parse_properties(const std::vector<std::string>& lines);

// `text` without space, tab, line feed, form feed and carriage return at
// either end (the vertical tab stays), as properties values are trimmed.
std::string_view trim_property_space(std::string_view text);

}  // namespace palvorin::driver
