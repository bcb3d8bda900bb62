#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace palvorin::driver {

// A job file analysed for resuming. Its lines define the checkpoint line
// numbering "prepared_non_empty_commands": line N is lines[N - 1].
struct ResumeAnalysis {
    std::string fileHash;         // fingerprint_job of every byte read, byte-order mark included
    std::uint64_t fileSize = 0;   // bytes read
    std::vector<std::string> lines;  // prepared non-empty commands, in file order
};

inline constexpr const char* kSystemCommandsNotResumable = "GRBL system commands/macros are not resumable";
inline constexpr const char* kUnsupportedResumeCommand = "Unsupported resume command: ";
inline constexpr const char* kResumeNeedsModes = "Resume file must explicitly declare G90 and G20/G21";
inline constexpr const char* kRelativeNotResumable = "Relative mode is not resumable";
inline constexpr const char* kResumeNumberOutOfRange = "Resume line number out of range: ";
inline constexpr const char* kResumeInsideModalArc =
    "Cannot enter the job here: the line continues a G2/G3 arc without its own motion word; choose an earlier line";

// Reads and checks a job file: every command line must be free of GRBL system
// commands and of the modal words a resume cannot reproduce, and the program
// must declare G90 and G20 or G21 somewhere. Throws std::runtime_error with
// the messages above, or the file reader's messages.
ResumeAnalysis analyze_resume_file(const std::filesystem::path& file);

// The same reading and checks, without keeping the lines: each prepared
// command line goes to `visit` (may be empty) in order, the result's `lines`
// stay empty and `line_count` receives their number.
ResumeAnalysis analyze_resume_file(const std::filesystem::path& file,
                                   const std::function<void(const std::string& line)>& visit, std::size_t& line_count);

// resume_modal over lines handed over one at a time, for callers that do not
// keep the program's lines.
class ResumeModalReader {
public:
    ResumeModalReader();
    ~ResumeModalReader();
    ResumeModalReader(const ResumeModalReader&) = delete;
    ResumeModalReader& operator=(const ResumeModalReader&) = delete;

    // Throws as resume_modal does.
    void add(std::string_view line);
    // The modal record after the lines added so far.
    nlohmann::json modal() const;
    // The last programmed X, Y and Z (0 for an axis never programmed).
    const std::array<double, 3>& position() const { return last_; }

private:
    std::unique_ptr<nlohmann::json> modal_;
    std::array<double, 3> last_{0.0, 0.0, 0.0};
};

// The modal record (units, distanceMode, workCoord, plane, feedMode, spindle,
// coolant, feed, spindleSpeed) in force after the first `count` lines (all of
// them when `count` is larger); `position`, when given, receives the last
// programmed X, Y and Z (0 for an axis never programmed).
// std::runtime_error kRelativeNotResumable for a G word that rounds to 91;
// std::out_of_range kResumeNumberOutOfRange for a number beyond a double.
nlohmann::json resume_modal(const std::vector<std::string>& lines, std::size_t count,
                            std::array<double, 3>* position);

// The motion word an entry at line `entry_line` (1-based) must put back in
// force after its plunge, which leaves G1: "G0" when the program goes on in
// rapid mode, "G80" when it goes on with motion cancelled; empty when it goes
// on in G1 or names its own motion word before its next axis word.
// std::runtime_error kResumeInsideModalArc when the program would go on with
// a modal arc or probe move, which no single word can put back.
std::string resume_motion_word(const std::vector<std::string>& lines, std::size_t entry_line);

// resume_motion_word over the program's lines handed over one at a time,
// from the first: lines after the one that decides are not looked at.
class ResumeMotionReader {
public:
    explicit ResumeMotionReader(std::size_t entry_line);
    // Throws as resume_motion_word does (kResumeInsideModalArc, number
    // errors).
    void add(std::string_view line);
    // The word once every line was added (or the answer was found).
    const std::string& word() const { return word_; }

private:
    std::size_t before_;
    std::size_t seen_ = 0;
    int in_force_ = 0;
    bool decided_ = false;
    std::string word_;
};

}  // namespace palvorin::driver

namespace palvorin::driver::checkpoint_detail {

// The token test of the analysis on an upper-cased, blank-free test copy:
// `fragment` occurs somewhere and is followed by nothing numeric, or by a
// point and only zeros ("G91" is found in "G91" and "G91.00X1", not in
// "G910", "G91.1" or "G91.01").
bool resume_token_found(std::string_view test_copy, std::string_view fragment);

}  // namespace palvorin::driver::checkpoint_detail
