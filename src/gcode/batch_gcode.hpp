#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// Records and helpers shared by batch analysis, merge and the merged program.
namespace palvorin::driver::batch {

// Axis-aligned rectangle in millimetres; empty until extended.
struct Bounds {
    double minX = std::numeric_limits<double>::infinity();
    double minY = std::numeric_limits<double>::infinity();
    double maxX = -std::numeric_limits<double>::infinity();
    double maxY = -std::numeric_limits<double>::infinity();

    // All four finite and min <= max on both axes (zero size is valid).
    bool valid() const;
    void extend(double x, double y);
    void unite(const Bounds& other);
    // {"maxX","maxY","minX","minY","valid"}; non-finite values serialize as null.
    nlohmann::json json() const;
};

// One G-code word: letter (upper case), value, and where the match of letter,
// blanks and number starts in the searched text and how long it is.
struct Word {
    char letter = 0;
    double value = 0;
    std::size_t position = 0;
    std::size_t length = 0;
};

// An analysed batch file. Issues are JSON objects {"code","fileId","message"}.
struct File {
    std::string fileId;
    std::string fileName;
    std::string content;  // normalized text: LF line ends, no blank lines, no trailing blanks
    Bounds bounds;
    std::int32_t rows = 0;  // executable lines
    std::vector<nlohmann::json> errors;
    std::vector<nlohmann::json> warnings;

    File();
    ~File();
    File(const File&);
    File& operator=(const File&);
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
};

// The files of one batch in upload order (a re-upload keeps its slot).
struct Project {
    std::vector<File> files;
};

// Issue codes and messages of the batch functions.
inline constexpr const char* kUnsupportedGcode = "UNSUPPORTED_GCODE";
// Distinct unsupported-command issues listed per file; the rest are summed up in one issue.
inline constexpr std::size_t kMaxUnsupportedIssuesPerFile = 100;
inline constexpr const char* kFurtherUnsupported = "further unsupported commands are not listed.";
inline constexpr const char* kToolChangeUnsupported =
    "Tool-magazine commands ($KNIFE_...) are not supported in batch merge; merge bodies without tool changes.";
inline constexpr const char* kSystemCommandUnsupported = "$ system commands are not supported in batch merge.";
inline constexpr const char* kNumberOutOfRange = "Batch G-code number is out of range";

// The line without ';' and '(...)' comments (parentheses do not nest), trimmed.
std::string code_part(const std::string& line);
void code_part(std::string_view line, std::string& kept);

// Every non-overlapping word, left to right: an ASCII letter, optional blanks,
// then [+-] (digits ['.' digits*] | '.' digits). Text between words is
// ignored. Throws std::out_of_range(kNumberOutOfRange) for a number beyond
// the range of double.
std::vector<Word> words(const std::string& code);
// The same into `out`. With `every_value` false only G, M, X and Y words get
// their value and the others hold NaN; a number long enough to be out of
// range is still converted, so the out-of-range error stays the same.
void words(std::string_view code, std::vector<Word>& out, bool every_value = true);

// Empty when the word is inside the mergeable subset, else the message.
std::string unsupported(const Word& word);

// {"code": code, "fileId": fileId, "message": message}.
nlohmann::json issue(const nlohmann::json& fileId, const std::string& code, const std::string& message);

// The string member `name` of `obj` unchanged when its trimmed form is not
// empty; `fallback` otherwise.
std::string str(const nlohmann::json& obj, const char* name, const std::string& fallback);

// Whether a word value counts as the integer or decimal code `n`.
bool counts_as(double value, double n);

// Whether a line with these words counts as executable: a word G0, G1 or G4,
// or any word with the letter X, Y, Z, F, S or M.
bool is_executable(const std::vector<Word>& line_words);

}  // namespace palvorin::driver::batch
