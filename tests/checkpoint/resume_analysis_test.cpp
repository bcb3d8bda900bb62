/*
 * Tests the steps that decide whether and how a job file can be resumed: preparing and numbering
 * its lines, following modal state up to a line, finding the motion word to restore there, and
 * reading stored coordinates. Hand-written tables pin the edge cases. The token test and the modal
 * tracker are also compared with regular-expression references on random input, where any
 * difference in result or error message fails the test.
 */
#include "checkpoint/resume_analysis.hpp"

#include "checkpoint/checkpoint_values.hpp"
#include "checkpoint/record_fixtures.hpp"
#include "base/fingerprint.hpp"
#include "base/stop_point.hpp"
#include "support/scoped_locale.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using palvorin::driver::analyze_resume_file;
using palvorin::driver::resume_modal;
using palvorin::driver::ResumeAnalysis;
using palvorin::test::TempDir;
using palvorin::test::thrown_message;
using palvorin::test::write_file;

// Goes through a real file because the analysis takes a path and hashes raw bytes. The directory
// object lives until the result has been built.
ResumeAnalysis analyze_text(const std::string& text) {
    TempDir dir("resume-analysis");
    write_file(dir / "job.gcode", text);
    return analyze_resume_file(dir / "job.gcode");
}

// A non-empty error selects the refusal check, and lines is then ignored.
struct AnalysisCase {
    const char* name;
    std::string text;
    std::vector<std::string> lines;  // expected when `error` is empty
    std::string error;
};

TEST(ResumeAnalysis, NumbersPreparedLinesOrRefusesTheFile) {
    const std::string unsupported = palvorin::driver::kUnsupportedResumeCommand;
    const std::string system = palvorin::driver::kSystemCommandsNotResumable;
    const std::string modes = palvorin::driver::kResumeNeedsModes;
    const std::vector<AnalysisCase> cases = {
        {"plain", "G21\nG90\nG0 X1\n", {"G21", "G90", "G0 X1"}, ""},
        {"comments and blanks take no number",
         "(head)\n\n  ; note\nG21 G90 (x)\n\r\nG0  x1\r\n%\n",
         {"G21 G90", "G0  x1", "%"},
         ""},
        {"last line without line feed", "G90\nG21", {"G90", "G21"}, ""},
        {"lower-case g91", "G21\nG90\ng91\n", {}, unsupported + "g91"},
        {"blank inside the word", "G21\nG90\nG 91 X1\n", {}, unsupported + "G 91 X1"},
        {"point zero", "G21 G90\nG91.0 X1\n", {}, unsupported + "G91.0 X1"},
        {"arc mode has its own token", "G21 G90\nG91.1\n", {}, unsupported + "G91.1"},
        {"G10 inside packed words", "G21 G90\nG0X1G10L20P1\n", {}, unsupported + "G0X1G10L20P1"},
        {"tool length offset", "G21 G90\nG43 H1\n", {}, unsupported + "G43 H1"},
        {"subprogram end", "G20\nG90\nM99\n", {}, unsupported + "M99"},
        {"dynamic tool length passes", "G21 G90\nG43.1 Z5\n", {"G21 G90", "G43.1 Z5"}, ""},
        {"longer numbers are other words", "G21 G90\nG910 G100 M980\n", {"G21 G90", "G910 G100 M980"}, ""},
        {"nonzero fraction is another word", "G21 G90\nG91.01\n", {"G21 G90", "G91.01"}, ""},
        {"G90.1 is no absolute mode", "G21\nG90.1\nG0 X1\n", {}, modes},
        {"units only in a comment", "(G21)\nG90\nG0 X1\n", {}, modes},
        {"empty file", "", {}, modes},
        {"comments only", "(G21 G90)\n;G90\n", {}, modes},
        {"homing", "G21 G90\n$H\n", {}, system},
        {"parameter", "G21 G90\nM3 S1000 #1\n", {}, system},
        {"real-time byte", std::string("G21 G90\nG1 X1\x18\n"), {}, system},
        {"resume character", "G21 G90\nG1 X1 ~\n", {}, system},
        {"system test before tokens", "G21 G90\n$G91\n", {}, system},
        {"system character in a comment is removed", "G21 G90\nG1 X1 (~$#)\n", {"G21 G90", "G1 X1"}, ""},
        {"first offending line decides", "G21 G90\nG43 H1\n$H\n", {}, unsupported + "G43 H1"},
    };
    for (const AnalysisCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            const ResumeAnalysis analysis = analyze_text(c.text);
            EXPECT_EQ(analysis.lines, c.lines);
            // Hash and size cover the whole text, comments included, so an edit that leaves the
            // prepared lines alike still changes the hash.
            EXPECT_EQ(analysis.fileHash, palvorin::driver::fingerprint_job(c.text));
            EXPECT_EQ(analysis.fileSize, c.text.size());
        } else {
            EXPECT_EQ(thrown_message<std::runtime_error>([&] { analyze_text(c.text); }), c.error);
        }
    }
}

// The mark is the three bytes EF BB BF. Skipping it keeps the first line equal to "G21", while
// hashing it makes the marked file a different one from the plain file.
TEST(ResumeAnalysis, ByteOrderMarkIsSkippedButHashed) {
    const std::string plain = "G21\nG90\nG0 X1\n";
    const std::string marked = "\xEF\xBB\xBF" + plain;
    const ResumeAnalysis a = analyze_text(plain);
    const ResumeAnalysis b = analyze_text(marked);
    EXPECT_EQ(a.lines, b.lines);
    EXPECT_EQ(b.fileSize, a.fileSize + 3);
    EXPECT_NE(a.fileHash, b.fileHash);
    EXPECT_EQ(b.fileHash, palvorin::driver::fingerprint_job(marked));
}

TEST(ResumeAnalysis, UnreadableFilesAreNotFound) {
    TempDir dir("resume-analysis");
    const std::string not_found = palvorin::driver::kCheckpointFileNotFound;
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { analyze_resume_file(dir / "missing.gcode"); }), not_found);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { analyze_resume_file(dir.path()); }), not_found);
    // A FIFO nobody writes to must not block the caller.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { analyze_resume_file(dir / "fifo"); }), not_found);
}

TEST(ResumeAnalysis, GivesUpWhenItsThreadIsAskedToStop) {
    TempDir dir("resume-analysis-stopped");
    std::string text = "G21\nG90\n";
    // Writes 2 * kStopPointMask + 1 motion lines, enough to reach a stop check that is made only
    // once every kStopPointMask + 1 lines.
    for (std::size_t i = 0; i <= 2 * palvorin::driver::kStopPointMask; ++i) text += "G1 X1 Y2 F600\n";
    write_file(dir / "job.gcode", text);
    std::stop_source source;
    // The analysis takes just a path, so the token reaches it through this scope. The first call
    // shows that an installed token without a request changes nothing.
    const palvorin::driver::StopScope scope(source.get_token());
    EXPECT_NO_THROW(analyze_resume_file(dir / "job.gcode"));
    source.request_stop();
    EXPECT_THROW(analyze_resume_file(dir / "job.gcode"), palvorin::driver::WorkStopped);
}

TEST(ResumeAnalysis, RefusesFilesAboveTheLimitWithoutReadingThem) {
    TempDir dir("resume-analysis");
    write_file(dir / "huge.gcode", "G21 G90\n");
    // One byte above the limit. The start of the file is a valid program, so the size alone must
    // cause the refusal.
    std::filesystem::resize_file(dir / "huge.gcode", palvorin::driver::kResumeFileMaxBytes + 1);  // sparse
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { analyze_resume_file(dir / "huge.gcode"); }),
              palvorin::driver::kResumeFileTooLarge);
}

// The token test as the analysis defines it, with the regular expression.
std::regex reference_token(const std::string& fragment) {
    // The dot must be escaped, or the pattern for "G91.1" would also accept a text such as
    // "G9101".
    std::string escaped;
    for (const char c : fragment) {
        if (c == '.') escaped += '\\';
        escaped += c;
    }
    // An all-zero fraction belongs to the token, and no digit or dot may follow. For G91 this
    // matches "G91", "G91.0" and "G91X1" but not "G910", "G91.1" or "G91.01": there the optional
    // part can take ".0", but the 1 after it rules the match out.
    return std::regex(escaped + "(?:\\.0+)?(?![0-9.])");
}

TEST(ResumeAnalysis, TokenTestMatchesTheRegularExpressionItReplaces) {
    const std::vector<std::string> fragments = {"G91",  "G91.1", "G10", "G28.1", "G30.1", "G41", "G42",
                                                "G43",  "G49",   "M98", "M99",   "G90",   "G20", "G21"};
    std::vector<std::regex> references;
    for (const std::string& fragment : fragments) references.push_back(reference_token(fragment));
    // Made mostly of characters found in the fragments, so near misses such as an extra digit or
    // fraction turn up often.
    const std::string alphabet = "GM0123489.1X";
    // The fixed seed makes a failing string come up again on the next run with the same library.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> length(1, 14);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    int matches = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string copy;
        const std::size_t n = length(random);
        for (std::size_t k = 0; k < n; ++k) copy += alphabet[pick(random)];
        // Plant a fragment now and then so that matches are frequent.
        if (i % 2 == 0) {
            // Every even round plants one, and i / 2 walks through the 14 fragments in turn, so
            // each is planted at least 142 times in 4000 rounds.
            const std::string& planted = fragments[static_cast<std::size_t>(i / 2) % fragments.size()];
            copy.insert(pick(random) % (copy.size() + 1), planted);
        }
        for (std::size_t f = 0; f < fragments.size(); ++f) {
            const bool expected = std::regex_search(copy, references[f]);
            ASSERT_EQ(palvorin::driver::checkpoint_detail::resume_token_found(copy, fragments[f]), expected)
                << copy << " / " << fragments[f];
            matches += expected ? 1 : 0;
        }
    }
    // Guards against an empty success: if nearly all strings lacked a token, a function that
    // returned false every time would almost pass.
    EXPECT_GT(matches, 500);
}

// resume_modal as the analysis defines it, with the regular expression.
// A modal word such as "G21" (built by appending: g++ 12 warns falsely about
// "G" + std::to_string(n)).
std::string modal_code(char letter, int n) {
    std::string text(1, letter);
    text += std::to_string(n);
    return text;
}

json reference_modal(const std::vector<std::string>& lines, std::size_t count, std::array<double, 3>& position) {
    // A word is a letter, optional white space and a number such as "12", "1.", ".5" or "-1.5". A
    // letter without a number is passed over. Exponents are not read: "X1E3" is X = 1 followed by
    // a separate word E3, which sets nothing.
    static const std::regex word("([A-Z])\\s*([+-]?(?:\\d+(?:\\.\\d*)?|\\.\\d+))");
    // The state before the first line. Feed and speed start as 0.0 so that they are floating-point
    // values even when no F or S word follows.
    json m = {{"units", "G21"}, {"distanceMode", "G90"}, {"workCoord", "G54"}, {"plane", "G17"}, {"feedMode", "G94"},
              {"spindle", "M5"}, {"coolant", "M9"},       {"feed", 0.0},        {"spindleSpeed", 0.0}};
    position = {0, 0, 0};
    for (std::size_t i = 0; i < std::min(count, lines.size()); ++i) {
        std::string upper = lines[i];
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (std::sregex_iterator it(upper.begin(), upper.end(), word), end; it != end; ++it) {
            const char letter = (*it)[1].str()[0];
            const double value = std::stod((*it)[2].str());
            // Codes are rounded to the nearest integer, so G18.9 selects G19 and G90.6 counts as
            // G91 and is refused. The token test above is stricter about fractions.
            const int n = static_cast<int>(std::floor(value + 0.5));
            if (letter == 'X') position[0] = value;
            if (letter == 'Y') position[1] = value;
            if (letter == 'Z') position[2] = value;
            if (letter == 'F') m["feed"] = value;
            if (letter == 'S') m["spindleSpeed"] = value;
            if (letter == 'G') {
                if (n == 20 || n == 21) m["units"] = modal_code('G', n);
                if (n == 90) m["distanceMode"] = "G90";
                if (n == 91) throw std::runtime_error("Relative mode is not resumable");
                if (n >= 17 && n <= 19) m["plane"] = modal_code('G', n);
                if (n == 94) m["feedMode"] = "G94";
                if (n >= 54 && n <= 59) m["workCoord"] = modal_code('G', n);
            }
            if (letter == 'M' && n >= 3 && n <= 5) m["spindle"] = modal_code('M', n);
            if (letter == 'M' && n >= 7 && n <= 9) m["coolant"] = modal_code('M', n);
        }
    }
    return m;
}

TEST(ResumeModal, MatchesTheRegularExpressionItReplaces) {
    const std::vector<std::string> words = {"G", "g", "M", "X", "y", "Z", "F", "S", "N", "T", "P"};
    // Mixes codes that change the state with others that must not, such as 60 and 93, plus
    // fractions, signs and pieces that are no number at all.
    const std::vector<std::string> numbers = {"20", "21", "17", "18.9", "19", "54", "59", "60", "90", "90.6",
                                              "94", "93", "3",  "4",    "5",  "7",  "8",  "9",  "-1.5", "+2.",
                                              ".5", "007", "1.", "12.25", ".", "-", "x", "", "91", "1e3"};
    const std::vector<std::string> gaps = {"", " ", "\t", "  "};
    std::mt19937 random(7);
    auto pick = [&random](const auto& from) { return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)]; };
    int compared = 0;
    for (int program = 0; program < 400; ++program) {
        std::vector<std::string> lines(5);
        for (std::string& line : lines) {
            for (int w = 0; w < 4; ++w) line += pick(words) + pick(gaps) + pick(numbers) + pick(gaps);
        }
        // Runs from 0 to 6 while a program has 5 lines, so both an empty range and a count beyond
        // the end are covered.
        const std::size_t count = static_cast<std::size_t>(program % 7);
        std::array<double, 3> expected_position{};
        // Starts at -1 so that a function that leaves the position untouched is caught: the
        // reference gives zeros when no axis word occurs.
        std::array<double, 3> position{-1, -1, -1};
        std::string expected_error;
        json expected;
        // The reference runs first and decides what is expected, either a state and position or an
        // error whose text must match exactly.
        try {
            expected = reference_modal(lines, count, expected_position);
        } catch (const std::runtime_error& e) {
            expected_error = e.what();
        }
        if (expected_error.empty()) {
            ASSERT_EQ(resume_modal(lines, count, &position), expected) << lines[0];
            ASSERT_EQ(position, expected_position);
            ++compared;
        } else {
            ASSERT_EQ(thrown_message<std::runtime_error>([&] { resume_modal(lines, count, &position); }),
                      expected_error);
        }
    }
    // Programs that hit relative mode count as refusals, so this makes sure that enough of them
    // reached the comparison of states.
    EXPECT_GT(compared, 100);
}

TEST(ResumeModal, FollowsModalWordsAndLastPosition) {
    const std::vector<std::string> lines = {"G55 G18 M4 S9000 F1200", "G0 X5 Y-2 Z3.5", "g20 m8 m5 G17 g59"};
    std::array<double, 3> position{9, 9, 9};
    // Stops before the third line, so its g20 and g59 must not show: the units are still the
    // default G21.
    json m = resume_modal(lines, 2, &position);
    EXPECT_EQ(m["workCoord"], "G55");
    EXPECT_EQ(m["plane"], "G18");
    EXPECT_EQ(m["spindle"], "M4");
    EXPECT_EQ(m["spindleSpeed"], 9000.0);
    EXPECT_EQ(m["feed"], 1200.0);
    EXPECT_EQ(m["units"], "G21");
    EXPECT_EQ(position, (std::array<double, 3>{5, -2, 3.5}));

    // The first line has no axis word. The result must be zeros, not the 5, -2, 3.5 left by the
    // previous call.
    resume_modal(lines, 1, &position);
    EXPECT_EQ(position, (std::array<double, 3>{0, 0, 0}));

    // The count is cut to the three lines there are, and the position may be left out. The last
    // word of each group wins: G59 replaces G55, while M8 and M5 belong to different groups and
    // both apply.
    m = resume_modal(lines, 99, nullptr);  // more than there are
    EXPECT_EQ(m, json({{"units", "G20"}, {"distanceMode", "G90"}, {"workCoord", "G59"}, {"plane", "G17"},
                       {"feedMode", "G94"}, {"spindle", "M5"}, {"coolant", "M8"}, {"feed", 1200.0},
                       {"spindleSpeed", 9000.0}}));
    // Checked on its own because json compares 1200 and 1200.0 as equal, so the comparison above
    // would not notice an integer.
    EXPECT_TRUE(m["feed"].is_number_float());

    EXPECT_EQ(resume_modal({}, 5, &position)["units"], "G21");
    EXPECT_EQ(position, (std::array<double, 3>{0, 0, 0}));
}

TEST(ResumeModal, RefusesRelativeModeAndUnreadableNumbers) {
    EXPECT_EQ(thrown_message<std::runtime_error>([] {
                  resume_modal({"G20", "G91.1"}, 2, nullptr);
              }),
              palvorin::driver::kRelativeNotResumable);
    // With a count of 1 the relative line lies outside the range and must not matter.
    EXPECT_NO_THROW(resume_modal({"G20", "G91.1"}, 1, nullptr));
    // A 1 with 400 zeros is beyond the largest double, about 1.8e308.
    const std::string huge = "X1" + std::string(400, '0');
    EXPECT_THROW(resume_modal({huge}, 1, nullptr), std::out_of_range);
    // A G number beyond the int range names no code.
    EXPECT_EQ(resume_modal({"G99999999999 M99999999999"}, 1, nullptr)["spindle"], "M5");
}

TEST(ResumeModal, NumbersDoNotDependOnTheProcessLocale) {
    // This locale writes a decimal comma, so a parser that follows the process locale would stop
    // at the dot and read 1 from "X1.5".
    palvorin::test::ScopedLocale german("de_DE.UTF-8");
    if (!german.active()) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    std::array<double, 3> position{};
    EXPECT_EQ(resume_modal({"G1 X1.5 F12.5"}, 1, &position)["feed"], 12.5);
    EXPECT_EQ(position[0], 1.5);
}

TEST(CheckpointValues, XyzTakesThreeFiniteNumbers) {
    using palvorin::driver::checkpoint_detail::xyz;
    EXPECT_EQ(xyz(json::array({1, -2.5, 3})), (std::array<double, 3>{1, -2.5, 3}));
    EXPECT_EQ(xyz(json::array({1, 2, 3, 4})), (std::array<double, 3>{1, 2, 3}));
    // Too few elements and values that are no array share one message. A NaN in an otherwise
    // complete array gets another one.
    for (const json& bad : {json::array({1, 2}), json(nullptr), json::object(), json("1,2,3")}) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { xyz(bad); }), palvorin::driver::kMissingCheckpointXyz)
            << bad;
    }
    EXPECT_EQ(thrown_message<std::runtime_error>([] {
                  xyz(json::array({1, 2, std::nan("")}));
              }),
              palvorin::driver::kInvalidCheckpointXyz);
    // An element of the wrong type surfaces as the json library's own exception, not as one of the
    // two messages above.
    EXPECT_THROW(xyz(json::array({1, "2", 3})), json::type_error);
}

}  // namespace

namespace {

// The entry line is counted from 1: in a program of four lines, 3 names the third, and the lines
// before it are the ones already done.
struct MotionCase {
    std::vector<std::string> lines;
    std::size_t entry_line;
    std::string word;  // expected word, or "throw"
};

TEST(ResumeMotionWord, PutsBackTheModalMotionTheEntryLineReliesOn) {
    const std::vector<MotionCase> cases = {
        // Continues in G1: the plunge's G1 is already right.
        {{"G21 G90", "G1 X1 F100", "X2", "X3"}, 3, ""},
        // Continues in rapid mode.
        {{"G21 G90", "G0 X1", "X2"}, 3, "G0"},
        // Nothing before: the firmware's G0.
        {{"X2 Y2"}, 1, "G0"},
        // The entry line names its own motion.
        {{"G21 G90", "G2 X1 Y1 I1 J0 F100", "G1 X2"}, 3, ""},
        // A line without axis words first, then one that relies on G0.
        {{"G21 G90", "G0 X1", "M8", "S1000", "X5"}, 3, "G0"},
        // G92 and G28 take their axis words themselves.
        {{"G21 G90", "G0 X1", "G92 X0", "G1 X3 F100"}, 3, ""},
        // Motion cancelled stays cancelled.
        {{"G21 G90", "G80", "X5"}, 3, "G80"},
        // G1.5 is no motion word; the G0 before stays in force.
        {{"G21 G90", "G0 X1", "G1.5 X4"}, 3, "G0"},
        // Only comments and modal words after: nothing to put back.
        {{"G21 G90", "G0 X1", "M5", "M30"}, 3, ""},
        // Arcs and probe moves cannot be put back by one word.
        {{"G21 G90", "G2 X1 Y1 I1 J0 F100", "X2 Y0 I0 J-1"}, 3, "throw"},
        {{"G21 G90", "G3 X1 Y1 R1 F100", "M8", "X0 Y0 R1"}, 3, "throw"},
        {{"G21 G90", "G38.2 Z-5 F50", "Z-6"}, 3, "throw"},
    };
    for (const MotionCase& c : cases) {
        if (c.word == "throw") {
            try {
                palvorin::driver::resume_motion_word(c.lines, c.entry_line);
                // Reached when no exception came. It records the failure and lets the remaining
                // cases run.
                ADD_FAILURE() << "no refusal for entry line " << c.entry_line << " of " << c.lines[1];
            } catch (const std::runtime_error& e) {
                // Probe moves are refused with the same message as arcs.
                EXPECT_STREQ(e.what(), palvorin::driver::kResumeInsideModalArc);
            }
        } else {
            EXPECT_EQ(palvorin::driver::resume_motion_word(c.lines, c.entry_line), c.word)
                << "entry line " << c.entry_line << " after " << c.lines[1];
        }
    }
}

}  // namespace
