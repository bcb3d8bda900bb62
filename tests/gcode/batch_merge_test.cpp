/*
 * Builds small projects from generated G-code, runs batch::merge on them with a JSON request, and
 * compares the placements, bounds, text and issue lists that come back. The helpers go through
 * batch::analyze, so a file's bounds come from its parsed moves and not from numbers set by hand.
 * The main rule held here is that an error leaves the merged text empty while a warning does not.
 * Several checks compare dumped JSON as text, which works because nlohmann::json sorts object
 * keys. An unknown mode is not listed as an issue but thrown.
 */
#include "gcode/batch_merge.hpp"

#include "gcode/batch_analysis.hpp"
#include "base/decimal_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

using nlohmann::json;
namespace batch = palvorin::driver::batch;

namespace {

// A file whose moves span (minX, minY)-(maxX, maxY).
batch::File rectangle(const std::string& id, double minX, double minY, double maxX, double maxY) {
    // The corners reach the analyzer as text with three decimals, so tests that compare bounds
    // exactly need values which three decimals can hold; whole numbers are used throughout.
    const auto n = [](double v) { return palvorin::driver::fixed_text(v, 3); };
    // The rapid goes to one corner and the feed move to the opposite one. That makes two moves per
    // file, which the row counts below rely on: 4 for two files, 20,000 for 10,000.
    return batch::analyze(id, id + ".gcode",
                          "G0 X" + n(minX) + " Y" + n(minY) + "\nG1 X" + n(maxX) + " Y" + n(maxY) + " F500\n");
}

// The order of the vector becomes the upload order, which merge falls back to when the request
// lists no items.
batch::Project project_of(std::vector<batch::File> files) {
    batch::Project project;
    for (auto& f : files) project.files.push_back(std::move(f));
    return project;
}

// Reduces issues to their codes, so a comparison covers which issues were raised, how many and in
// what order, but not their messages.
std::vector<std::string> codes(const std::vector<json>& issues) {
    std::vector<std::string> out;
    for (const json& e : issues) out.push_back(e["code"].get<std::string>());
    return out;
}

// The order is dumped as JSON, so an integer gives "a:1" while a floating-point order would give
// "a:1.0" and fail the comparison.
std::vector<std::string> order_of(const batch::Result& result) {
    std::vector<std::string> out;
    for (const json& p : result.placements) out.push_back(p["fileId"].get<std::string>() + ":" + p["order"].dump());
    return out;
}

TEST(BatchMerge, WithoutItemsEveryFileGoesInUploadOrder) {
    const auto project = project_of({rectangle("a", 0, 0, 10, 10), rectangle("b", 20, 0, 30, 10)});
    const batch::Result result = batch::merge(project, "b", json::object());
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(result.warnings.empty());
    // The null offsets show that without a mode no shift is worked out for the files.
    EXPECT_EQ(json(result.placements).dump(),
              R"([{"fileId":"a","offsetX":null,"offsetY":null,"order":1},)"
              R"({"fileId":"b","offsetX":null,"offsetY":null,"order":2}])");
    EXPECT_EQ(result.bounds.json().dump(), R"({"maxX":30.0,"maxY":10.0,"minX":0.0,"minY":0.0,"valid":true})");
    EXPECT_EQ(result.rows, 4);
    EXPECT_FALSE(result.text.empty());
    // A request of the wrong shape falls back to the same defaults.
    EXPECT_EQ(batch::merge(project, "b", json::array({1, 2})).text, result.text);
    // Both values have the wrong type: items is no array and safeZ is a string. Each is ignored
    // rather than reported, so the text equals that of an empty request.
    EXPECT_EQ(batch::merge(project, "b", json{{"items", "all"}, {"safeZ", "9"}}).text, result.text);
}

TEST(BatchMerge, ItemsAreSortedStablyByTheirOrder) {
    const auto project = project_of({rectangle("a", 0, 0, 1, 1), rectangle("b", 2, 0, 3, 1), rectangle("c", 4, 0, 5, 1)});
    struct Case {
        json items;
        std::vector<std::string> expected;
    };
    // An item without an order takes its place in the list, so b then a gives b:1, a:2. Equal
    // orders keep the listed sequence: c and a both have 1, and c stays first. Fractions are cut
    // toward zero (2.9 to 2, -1.5 to -1), and 1e12 is too large, so c gets its list position 3.
    // Items with a blank, non-string or absent fileId are dropped, and an empty list means all
    // files.
    const std::vector<Case> cases = {
        {json::array({{{"fileId", "b"}, {"order", 2}}, {{"fileId", "a"}, {"order", 1}}}), {"a:1", "b:2"}},
        {json::array({{{"fileId", "b"}}, {{"fileId", "a"}}}), {"b:1", "a:2"}},
        {json::array({{{"fileId", "c"}, {"order", 1}}, {{"fileId", "a"}, {"order", 1}}, {{"fileId", "b"}, {"order", 0}}}),
         {"b:0", "c:1", "a:1"}},
        {json::array({{{"fileId", "a"}, {"order", 2.9}}, {{"fileId", "b"}, {"order", -1.5}}, {{"fileId", "c"}, {"order", 1e12}}}),
         {"b:-1", "a:2", "c:3"}},
        {json::array({{{"fileId", " "}}, {{"fileId", 5}}, {{"order", 1}}, {{"fileId", "c"}, {"order", "1"}}}), {"c:1"}},
        {json::array(), {"a:1", "b:2", "c:3"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order_of(batch::merge(project, "x", json{{"items", c.items}})), c.expected) << c.items.dump();
    }
}

TEST(BatchMerge, KeepModeNeedsNoBoardAndWarnsOffTheBoard) {
    // The left edge at -5 lies off a board that starts at the origin, but this can only be noticed
    // once the request gives a board size.
    const auto project = project_of({rectangle("a", -5, 0, 50, 50)});
    const batch::Result free = batch::merge(project, "x", json{{"items", {{{"fileId", "a"}, {"offsetX", 7}}}}});
    EXPECT_TRUE(free.errors.empty());
    EXPECT_TRUE(free.warnings.empty());
    EXPECT_EQ(free.placements[0]["offsetX"], 7);  // kept as given, not applied
    EXPECT_TRUE(free.placements[0]["offsetY"].is_null());
    EXPECT_NE(free.text.find("offsetX=0.000000"), std::string::npos);

    // 50 x 50 would fit on 100 x 100, so the warning comes from the negative minX alone. It stays
    // a warning, and the text is still produced.
    const batch::Result boarded = batch::merge(project, "x", json{{"boardWidth", 100}, {"boardHeight", 100}});
    EXPECT_TRUE(boarded.errors.empty());
    EXPECT_EQ(json(boarded.warnings).dump(),
              R"([{"code":"OUT_OF_BOARD_BOUNDS","fileId":null,"message":"Merged batch bounds exceed the provided board size."}])");
    EXPECT_FALSE(boarded.text.empty());
}

TEST(BatchMerge, OverlapsAreWarnedTouchingIsNot) {
    // a and b share the square from 5 to 10 on both axes. b and c meet only in the point (15, 5),
    // which must not count as overlap.
    const auto project = project_of(
        {rectangle("a", 0, 0, 10, 10), rectangle("b", 5, 5, 15, 15), rectangle("c", 15, 0, 20, 5)});
    const batch::Result result = batch::merge(project, "x", json::object());
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(json(result.warnings).dump(),
              R"([{"code":"ITEMS_OVERLAP","fileId":null,"message":"a and b bounds overlap."}])");
    EXPECT_FALSE(result.text.empty());
}

TEST(BatchMerge, ClientOffsetLayoutFillsRowsFromTheOrigin) {
    const auto project =
        project_of({rectangle("a", 10, 10, 50, 40), rectangle("b", -3, 7, 37, 37), rectangle("c", 0, 0, 40, 30)});
    // A value inside layout wins over the same name at the top level, so the Y spacing is 5 and
    // not 99. The X spacing is absent from layout and is taken from the top level.
    const json request = {{"mode", "APPLY_CLIENT_OFFSET"},
                          {"board", {{"width", 100}, {"height", 100}}},
                          {"offsetX", 5},
                          {"offsetY", 99},
                          {"layout", {{"offsetY", 5}}}};
    const batch::Result result = batch::merge(project, "x", request);
    ASSERT_TRUE(result.errors.empty()) << json(result.errors).dump();
    EXPECT_TRUE(result.warnings.empty()) << json(result.warnings).dump();
    // All three files are 40 x 30. b starts at 40 + 5 = 45 and ends at 85; c would start at 90 and
    // end at 130, past the width of 100, so it opens a new row at 30 + 5 = 35.
    const std::vector<std::pair<double, double>> corners = {{0, 0}, {45, 0}, {0, 35}};
    for (std::size_t i = 0; i < 3; ++i) {
        const batch::Bounds& b = project.files[i].bounds;
        // A placement holds the shift, not the final position, so the file's own minimum has to be
        // added. For b that is -3 + 48 = 45.
        EXPECT_EQ(b.minX + result.placements[i]["offsetX"].get<double>(), corners[i].first) << i;
        EXPECT_EQ(b.minY + result.placements[i]["offsetY"].get<double>(), corners[i].second) << i;
        EXPECT_TRUE(result.placements[i]["offsetX"].is_number_float());
    }
    EXPECT_EQ(result.bounds.json().dump(), R"({"maxX":85.0,"maxY":65.0,"minX":0.0,"minY":0.0,"valid":true})");
}

TEST(BatchMerge, LayoutAndRequestErrorsAreAllListed) {
    // w is 120 wide on a board of 100. It is still placed, and n then goes below it at y = 10,
    // where 10 + 95 = 105 exceeds the height of 100. One layout can thus report both errors.
    const auto wide = project_of({rectangle("w", 0, 0, 120, 10), rectangle("n", 0, 0, 10, 95)});
    const batch::Result too_wide = batch::merge(
        wide, "x", json{{"mode", "APPLY_CLIENT_OFFSET"}, {"boardWidth", 100}, {"boardHeight", 100}});
    EXPECT_EQ(codes(too_wide.errors), (std::vector<std::string>{"ITEM_TOO_WIDE", "LAYOUT_NO_SPACE"}));
    EXPECT_EQ(too_wide.errors[0]["fileId"], "w");
    EXPECT_EQ(too_wide.placements[0]["offsetX"], 0.0);
    EXPECT_EQ(too_wide.placements[1]["offsetY"], 10.0);  // next row
    EXPECT_TRUE(too_wide.text.empty());
    EXPECT_EQ(too_wide.rows, 0);

    struct Case {
        json request;
        std::vector<std::string> errors;
    };
    // Layout errors come before those about the request's values. A width inside board and a
    // boardHeight outside it are not combined, hence BOARD_REQUIRED. In the duplicate case the
    // second a takes order 2 from its position and so collides with zz, which asks for 2. An empty
    // mode and a string safeZ count as not given, which leaves only the unknown file to report.
    const std::vector<Case> cases = {
        {{{"mode", "APPLY_CLIENT_OFFSET"}, {"safeZ", -1}}, {"BOARD_REQUIRED", "INVALID_SAFE_Z"}},
        {{{"mode", "APPLY_CLIENT_OFFSET"}, {"board", {{"width", 0}, {"height", 10}}}},
         {"INVALID_LAYOUT_AREA", "INVALID_BOARD_WIDTH"}},
        {{{"mode", "APPLY_CLIENT_OFFSET"}, {"board", {{"width", 10}}}, {"boardHeight", 10}}, {"BOARD_REQUIRED"}},
        {{{"mode", "APPLY_CLIENT_OFFSET"}, {"boardWidth", 100}, {"boardHeight", -1}, {"offsetX", -1}},
         {"INVALID_LAYOUT_SPACING", "INVALID_BOARD_HEIGHT"}},
        {{{"items", {{{"fileId", "a"}}, {{"fileId", "a"}}, {{"fileId", "zz"}, {"order", 2}}}}},
         {"DUPLICATE_FILE", "DUPLICATE_ORDER", "FILE_NOT_FOUND"}},
        {{{"mode", ""}, {"safeZ", "1"}, {"items", {{{"fileId", "ghost"}}}}}, {"FILE_NOT_FOUND"}},
    };
    const auto project = project_of({rectangle("a", 0, 0, 10, 10)});
    for (const auto& c : cases) {
        const batch::Result r = batch::merge(project, "x", c.request);
        EXPECT_EQ(codes(r.errors), c.errors) << c.request.dump();
        EXPECT_TRUE(r.text.empty());
    }
    const batch::Result empty = batch::merge(batch::Project{}, "x", json::object());
    EXPECT_EQ(codes(empty.errors), (std::vector<std::string>{"NO_ITEMS"}));
    EXPECT_EQ(empty.errors[0].dump(), R"({"code":"NO_ITEMS","fileId":null,"message":"No batch G-code items to merge."})");
}

TEST(BatchMerge, FileProblemsBlockTheMergeAndRepeatPerListing) {
    // G2 stands on the third source line, and the message must name that line, so lines without
    // moves such as G21 count too.
    const auto project = project_of({batch::analyze("arc", "arc.gcode", "G0 X0 Y0\nG21\nG2 X1 Y1 I1\n"),
                                     batch::analyze("tool", "tool.gcode", "$KNIFE_REPL=#6\nG0 X5 Y5\n")});
    const batch::Result result =
        batch::merge(project, "x", json{{"items", {{{"fileId", "arc"}}, {{"fileId", "arc"}}, {{"fileId", "tool"}}}}});
    EXPECT_EQ(codes(result.errors), (std::vector<std::string>{"UNSUPPORTED_GCODE", "DUPLICATE_FILE",
                                                              "UNSUPPORTED_GCODE", "UNSUPPORTED_GCODE"}));
    EXPECT_EQ(result.errors[0]["message"],
              "Line 3: G2/G3 arc moves are not supported in batch merge. Use linearized G0/G1 toolpaths.");
    EXPECT_EQ(result.errors[3]["fileId"], "tool");
    // The second listing of arc is placed like any other item and overlaps the first, so the
    // warning names the same file twice. Warnings are collected even though errors already block
    // the text.
    EXPECT_EQ(json(result.warnings).dump(),
              R"([{"code":"ITEMS_OVERLAP","fileId":null,"message":"arc and arc bounds overlap."}])");
    EXPECT_TRUE(result.text.empty());
}

TEST(BatchMerge, UnknownModeThrows) {
    const auto project = project_of({rectangle("a", 0, 0, 1, 1)});
    // Modes are matched exactly: a shortened name, a leading space or lower case is refused.
    for (const char* mode : {"KEEP", " APPLY_CLIENT_OFFSET", "apply_client_offset"}) {
        try {
            batch::merge(project, "x", json{{"mode", mode}});
            // Reached only when merge did not throw. An exception of another type passes the
            // handler and fails the test as well.
            ADD_FAILURE() << mode;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid batch merge mode");
        }
    }
    // Only a mode with visible text can be unknown; a blank string or a non-string value selects
    // the default.
    EXPECT_NO_THROW(batch::merge(project, "x", json{{"mode", " \t"}}));
    EXPECT_NO_THROW(batch::merge(project, "x", json{{"mode", 7}}));
}

TEST(BatchMerge, LargeBatchesStayBounded) {
    // 10,000 files on the same spot: every pair overlaps, the warnings stop at the limit.
    batch::Project same;
    for (int i = 0; i < 10'000; ++i) same.files.push_back(rectangle(std::string("f").append(std::to_string(i)), 0, 0, 1, 1));
    const batch::Result crowded = batch::merge(same, "x", json::object());
    EXPECT_TRUE(crowded.errors.empty());
    // The list holds the limit plus one closing entry that says it was cut. The size is asserted
    // first because back() needs a non-empty list.
    ASSERT_EQ(crowded.warnings.size(), batch::kMaxMergeIssues + 1);
    EXPECT_EQ(crowded.warnings.back()["code"], "TOO_MANY_ISSUES");
    EXPECT_EQ(crowded.rows, 20'000);

    // 10,000 files side by side: every pair is checked, none overlaps.
    batch::Project apart;
    // File i covers 2i to 2i + 1, which leaves a gap of 1 to the next. With no overlap to fill the
    // list, all 49,995,000 pairs have to be ruled out.
    for (int i = 0; i < 10'000; ++i) apart.files.push_back(rectangle(std::string("f").append(std::to_string(i)), 2.0 * i, 0, 2.0 * i + 1, 1));
    const batch::Result spread = batch::merge(apart, "x", json::object());
    EXPECT_TRUE(spread.errors.empty());
    EXPECT_TRUE(spread.warnings.empty());

    // One more item than allowed, and the same file listed 20,000 times.
    json items = json::array();
    for (int i = 0; i < 20'000; ++i) items.push_back({{"fileId", "f1"}});
    const batch::Result flooded = batch::merge(apart, "x", json{{"items", items}});
    // The item limit is reported first, and further errors then fill the list up to its own limit.
    EXPECT_EQ(flooded.errors.front()["code"], "TOO_MANY_ITEMS");
    ASSERT_EQ(flooded.errors.size(), batch::kMaxMergeIssues + 1);
    EXPECT_EQ(flooded.errors.back()["code"], "TOO_MANY_ISSUES");
    EXPECT_TRUE(flooded.text.empty());
}

TEST(BatchMerge, NumReadsFiniteNumbersOnly) {
    const json obj = {{"i", 3}, {"u", 4u}, {"f", 2.5}, {"s", "5"}, {"b", true}, {"n", nullptr}};
    EXPECT_EQ(batch::num(obj, "i", -1), 3);
    EXPECT_EQ(batch::num(obj, "u", -1), 4);
    EXPECT_EQ(batch::num(obj, "f", -1), 2.5);
    // The fallback -1 equals none of the stored values, so a converted "5" or true would show up
    // here.
    for (const char* name : {"s", "b", "n", "missing"}) EXPECT_EQ(batch::num(obj, name, -1), -1) << name;
    EXPECT_EQ(batch::num(json::array(), "i", -1), -1);
}

}  // namespace
