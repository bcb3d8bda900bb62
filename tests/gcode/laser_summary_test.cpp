/*
 * Feeds small SVG drawings to summarize_laser_svg and checks the laser settings it gathers from
 * the JSON text in each shape's description. One distinct operation gives a uniform summary,
 * several give a mixed one, and a single unreadable shape or unsupported element turns the whole
 * result into kUnknown. The drawings are put together from shape and drawing, so a test varies
 * only the part it is about. The last two tests check the laser_json helpers directly, which read
 * numbers, members and text from loosely typed JSON.
 */
#include "gcode/laser_summary.hpp"
#include "support/scoped_locale.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using nlohmann::json;
using palvorin::driver::summarize_laser_svg;
namespace laser_json = palvorin::driver::laser_json;

namespace {

// Tests compare with the whole object, so a refused drawing must not carry leftover operations or
// a parameter source.
const json kUnknown = json{{"parameter_mode", "unknown"}};

// The metadata goes in unescaped. Quotes are fine in element text, but a "<" or "&" would be read
// as markup.
std::string shape(const std::string& metadata, const std::string& element = "path") {
    return "<" + element + " d=\"M0 0\"><desc>" + metadata + "</desc></" + element + ">";
}

// The body is not checked or escaped either, which lets tests pass in unclosed elements and stray
// bytes.
std::string drawing(const std::string& body) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\">" + body + "</svg>";
}

// The fractional feed rate shows truncation, 1200.7 becoming 1200, and two passes differ from the
// default of one.
const std::string kLine = R"({"cutType":"Line","feedRate":1200.7,"laserPower":35,"passes":2})";

TEST(LaserSummary, OneTraceShapeGivesAUniformSummary) {
    const json summary = summarize_laser_svg(drawing(shape(kLine)));
    // The default JSON object type sorts its members by name, so the exact text can be compared.
    EXPECT_EQ(summary.dump(),
              R"({"feed_rate":1200,"laser_power_percent":35.0,"operations":[{"feed_rate":1200,)"
              R"("laser_power_percent":35.0,"passes":2,"process_type":"trace"}],"parameter_mode":"uniform",)"
              R"("parameter_source":"svg","passes":2})");
    EXPECT_TRUE(summary["feed_rate"].is_number_integer());
    EXPECT_TRUE(summary["laser_power_percent"].is_number_float());
}

TEST(LaserSummary, DistinctOperationsInOrderOfFirstAppearance) {
    // The cut type is matched without regard to case, and the feed rate may be a string. The angle
    // and passes left out here appear in the result as 0.0 and 1.
    const std::string fill = R"({"cutType":"crossFILL","feedRate":"800","laserPower":20,"interval":0.1})";
    const json mixed = summarize_laser_svg(drawing(shape(kLine) + "<g>" + shape(fill, "rect") + "</g>" +
                                                   shape(kLine, "circle") + shape(fill, "polygon")));
    // Four shapes fold into two operations, with the one inside the group counted like the others.
    // A mixed summary has no feed rate, power or passes at the top level, since no single value
    // holds for the whole job.
    EXPECT_EQ(mixed.dump(),
              R"({"operations":[{"feed_rate":1200,"laser_power_percent":35.0,"passes":2,"process_type":"trace"},)"
              R"({"feed_rate":800,"fill_angle":0.0,"interval":0.1,"laser_power_percent":20.0,"passes":1,)"
              R"("process_type":"fill"}],"parameter_mode":"mixed","parameter_source":"svg"})");

    // Equal as JSON values: 0 and -0 power, 1200.2 and 1200.9 feed (truncated).
    const json same = summarize_laser_svg(
        drawing(shape(R"({"cutType":"Line","feedRate":1200.2,"laserPower":0})") +
                shape(R"({"cutType":"Line","feedRate":1200.9,"laserPower":-0.0,"passes":1,"extra":[1]})")));
    // An explicit single pass equals the default, and the unknown member "extra" takes no part in
    // the comparison.
    EXPECT_EQ(same["parameter_mode"], "uniform");
    EXPECT_EQ(same["operations"].size(), 1u);
}

TEST(LaserSummary, ShapeParametersDecideBetweenKnownAndUnknown) {
    struct Case {
        std::string metadata;
        bool known;
    };
    // A fill needs an interval above zero; its angle may be missing, but not null. Power above 100
    // or below zero is refused, and passes must be whole and at least one. Feed rate is truncated
    // first, so 0.5 becomes 0 and fails, and 2147483648 is one more than a signed 32-bit integer
    // holds. Numbers in strings may have blanks around them, a sign and an exponent, but no unit
    // or hexadecimal form.
    const std::vector<Case> cases = {
        {R"({"cutType":"Fill","feedRate":100,"laserPower":10,"interval":0.2,"fillAngle":"45"})", true},
        {R"({"cutType":"Fill","feedRate":100,"laserPower":10})", false},
        {R"({"cutType":"Fill","feedRate":100,"laserPower":10,"interval":0})", false},
        {R"({"cutType":"Fill","feedRate":100,"laserPower":10,"interval":1,"fillAngle":null})", false},
        {R"({"cutType":2,"feedRate":" 800 ","laserPower":10})", true},
        {R"({"cutType":"Line","feedRate":"+8e2","laserPower":"1.5E1"})", true},
        {R"({"cutType":"Line","feedRate":"800mm","laserPower":10})", false},
        {R"({"cutType":"Line","feedRate":"0x320","laserPower":10})", false},
        {R"({"cutType":"Line","feedRate":"inf","laserPower":10})", false},
        {R"({"cutType":"Line","feedRate":"1e400","laserPower":10})", false},
        {R"({"cutType":"Line","feedRate":"+-800","laserPower":10})", false},
        {R"({"cutType":"Line","feedRate":800,"laserPower":100.5})", false},
        {R"({"cutType":"Line","feedRate":800,"laserPower":-1})", false},
        {R"({"cutType":"Line","feedRate":800,"laserPower":10,"passes":1.5})", false},
        {R"({"cutType":"Line","feedRate":800,"laserPower":10,"passes":0})", false},
        {R"({"cutType":"Line","feedRate":800,"laserPower":10,"passes":2147483648})", false},
        {R"({"cutType":"Line","feedRate":0.5,"laserPower":10})", false},
        {R"({"cutType":"Line","feedRate":2147483648,"laserPower":10})", false},
        {R"({"cutType":"Line","laserPower":10})", false},
        {R"({"cutType":null,"feedRate":800,"laserPower":10})", false},
        {R"({"feedRate":800,"laserPower":10})", false},
        {R"([1,2])", false},
        {R"({"cutType":"Line",)", false},
        {R"({"cutType":"Line","feedRate":800,"laserPower":10} // note)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const json summary = summarize_laser_svg(drawing(shape(c.metadata)));
        EXPECT_EQ(summary != kUnknown, c.known) << c.metadata << " -> " << summary.dump();
    }
    // The checks from here on pick table rows by index, so the first five rows must keep their
    // places.
    const json fill = summarize_laser_svg(drawing(shape(cases[0].metadata)));
    EXPECT_EQ(fill["operations"][0]["fill_angle"], 45.0);
    // A cut type given as the number 2 is accepted and counts as a trace.
    EXPECT_EQ(summarize_laser_svg(drawing(shape(cases[4].metadata)))["operations"][0]["process_type"], "trace");
}

TEST(LaserSummary, DocumentStructureThatCannotBeSummarized) {
    const std::string good = shape(kLine);
    // Most rows place a valid shape beside the faulty part, so the result shows that one fault
    // spoils the whole drawing. The size line needs two numbers with a comma between them, and it
    // is not enough without a drawing after it. In the last row the JSON itself is valid, and only
    // the 70,000 blanks before it make the metadata too long.
    const std::vector<std::string> cases = {
        "",
        " \n\t ",
        drawing(""),
        drawing("<path d=\"M0 0\"/>"),
        drawing("<path><desc/></path>"),
        drawing("<path><desc></desc></path>"),
        drawing(good + "<path/>"),
        drawing(good + "<image href=\"x.png\"/>"),
        drawing(good + "<use href=\"#a\"/>"),
        drawing(good + "<g><clipPath id=\"c\"/></g>"),
        drawing(good + "<defs/>"),
        drawing(good + "<mask/>"),
        drawing(good + "<symbol/>"),
        "<?xml version=\"1.0\"?><!DOCTYPE svg><svg>" + good + "</svg>",
        drawing(good + "<!ENTITY x \"y\">"),
        drawing(good + "<text>&xxe;</text>"),
        "a,b\n" + drawing(good),
        "100 200\n" + drawing(good),
        "100,\n" + drawing(good),
        "100,200",
        drawing(good + "<g>"),
        drawing(shape(std::string(70'000, ' ') + kLine)),
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The message is cut to 80 characters because the last row is over 70,000 long.
        EXPECT_EQ(summarize_laser_svg(cases[i]), kUnknown) << "case " << i << ": " << cases[i].substr(0, 80);
    }
}

TEST(LaserSummary, AcceptsASizeLineAndIgnoresStrayDescriptions) {
    const std::string good = shape(kLine);
    // Blanks and exponents are allowed in the size line; the second number here is 250.
    EXPECT_NE(summarize_laser_svg(" 100 , 2.5e2 \n" + drawing(good)), kUnknown);
    // A description belongs to a shape only when it lies inside one. The same "not json" text
    // within the path would make the drawing unknown.
    EXPECT_NE(summarize_laser_svg(drawing("<g><desc>not json</desc>" + good + "</g>")), kUnknown);
    EXPECT_NE(summarize_laser_svg(drawing("<desc>x</desc><title>t</title>" + good + "<!-- c -->")), kUnknown);
    // Metadata split over text and CDATA pieces is read as one text.
    EXPECT_NE(summarize_laser_svg(drawing(
                  R"(<path><desc>{"cutType":<![CDATA["Line"]]>,"feedRate":800,"laserPower":1}</desc></path>)")),
              kUnknown);
    // Later descriptions of the same shape replace members of earlier ones.
    const json merged = summarize_laser_svg(
        drawing(R"(<path><desc>{"cutType":"Line","feedRate":800,"laserPower":1}</desc>)"
                R"(<desc>{"laserPower":7}</desc></path>)"));
    // Cut type and feed rate still come from the first description, since the second alone has too
    // little for a known operation.
    EXPECT_EQ(merged["laser_power_percent"], 7.0);
}

TEST(LaserSummary, DeepMetadataIsDroppedNotRefused) {
    std::string deep;
    for (int i = 0; i < 30; ++i) deep += "[";
    for (int i = 0; i < 30; ++i) deep += "]";
    // The 30 nested arrays sit beside complete settings, so losing only that member leaves a
    // uniform summary, while refusing the whole text would give unknown.
    const json summary = summarize_laser_svg(
        drawing(shape(R"({"cutType":"Line","feedRate":800,"laserPower":1,"deep":)" + deep + "}")));
    EXPECT_EQ(summary["parameter_mode"], "uniform");
}

TEST(LaserSummary, HostileDrawingsEndInUnknownQuickly) {
    // Billion laughs and an external entity both need a document type.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
        "<svg><path><desc>&lol3;</desc></path></svg>";
    // Fully expanded, lol3 would be 10 x 10 = 100 copies of "lol", which is small; the refusal
    // does not depend on the expanded size.
    EXPECT_EQ(summarize_laser_svg(laughs), kUnknown);
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
        "<svg><path><desc>&xxe;</desc></path></svg>";
    EXPECT_EQ(summarize_laser_svg(external), kUnknown);

    // The innermost shape is valid and the groups are all closed, so depth alone decides. The
    // largest count would also strain a reader that calls itself for each level.
    for (const int levels : {257, 300, 100'000}) {
        std::string nested;
        for (int i = 0; i < levels; ++i) nested += "<g>";
        nested += shape(kLine);
        for (int i = 0; i < levels; ++i) nested += "</g>";
        EXPECT_EQ(summarize_laser_svg(drawing(nested)), kUnknown) << levels;
    }
    std::string allowed;
    // With the svg, path and desc elements added, 250 groups make 253 open levels, which is still
    // accepted.
    for (int i = 0; i < 250; ++i) allowed += "<g>";
    allowed += shape(kLine);
    for (int i = 0; i < 250; ++i) allowed += "</g>";
    EXPECT_NE(summarize_laser_svg(drawing(allowed)), kUnknown);

    // A text node of 20 MB: refused by the metadata limit, not held.
    EXPECT_EQ(summarize_laser_svg(drawing(shape(std::string(20 << 20, 'x')))), kUnknown);
    // Invalid UTF-8 and a NUL byte are read errors.
    EXPECT_EQ(summarize_laser_svg(drawing(shape(kLine) + "<g>\xff\xfe</g>")), kUnknown);
    // The NUL byte is added as a counted string, because appending the literal "\0" would stop at
    // its terminator and add nothing.
    EXPECT_EQ(summarize_laser_svg(drawing(shape(kLine) + std::string(1, '\0'))), kUnknown);
}

TEST(LaserSummary, ManyDistinctShapesStayLinear) {
    std::string body;
    const int shapes = 20'000;
    for (int i = 0; i < shapes; ++i) {
        // Feed rates run from 1 to 20,000, so no two shapes are equal; starting at 0 would make
        // the first one unreadable. Comparing each shape with all earlier ones would take about
        // 200 million comparisons. No time limit is asserted, so such a search would show only as
        // a slow test.
        body += shape(R"({"cutType":"Line","feedRate":)" + std::to_string(1 + i) + R"(,"laserPower":50})");
    }
    const json summary = summarize_laser_svg(drawing(body));
    ASSERT_EQ(summary["operations"].size(), static_cast<std::size_t>(shapes));
    // The last operation holds the last shape's feed rate, which confirms that order of appearance
    // survives at this size.
    EXPECT_EQ(summary["operations"].back()["feed_rate"], shapes);
}

TEST(LaserJson, NumberReadsDecimalsOnly) {
    struct Case {
        json value;
        double expected;
    };
    // The fallback differs from every readable value in the table, so a failed read cannot pass
    // for a successful one.
    const double fallback = -99;
    const std::vector<Case> cases = {
        {5, 5},           {2.5, 2.5},        {json(7u), 7},       {" 7.5\n", 7.5},  {"+3", 3},   {"-.5", -0.5},
        {"5.", 5},        {"1e3", 1000},     {"+-3", fallback},   {"0x10", fallback}, {"1,5", fallback},
        {"inf", fallback}, {"nan", fallback}, {"1e400", fallback}, {"", fallback},   {"5 5", fallback},
        {true, fallback}, {nullptr, fallback}, {json::array({1}), fallback},
        {json(std::numeric_limits<double>::infinity()), fallback},
    };
    // With a decimal comma in force, a locale-dependent parser would stop at the point in "7.5"
    // and accept "1,5" as a number. The object must live through the loop below for the table to
    // test this.
    const palvorin::test::ScopedLocale german("de_DE.UTF-8");  // decimal comma, when installed
    for (const auto& c : cases) EXPECT_EQ(laser_json::number(c.value, fallback), c.expected) << c.value.dump();
}

TEST(LaserJson, FieldAndText) {
    const json object{{"a", 1}};
    EXPECT_EQ(laser_json::field(object, "a"), 1);
    EXPECT_TRUE(laser_json::field(object, "b").is_null());
    // Looking up a name in something other than an object gives null, where the library's own
    // operator[] would throw for an array.
    EXPECT_TRUE(laser_json::field(json::array({1}), "a").is_null());
    EXPECT_EQ(laser_json::text("Line"), "Line");
    EXPECT_EQ(laser_json::text(2), "2");
    // A floating value keeps its decimal point even when it is whole, unlike the integer 2 above.
    EXPECT_EQ(laser_json::text(6.0), "6.0");
    EXPECT_EQ(laser_json::text(true), "true");
    // Objects and null have no text form here and give an empty string, while false or zero would
    // still be values with text.
    EXPECT_EQ(laser_json::text(json::object()), "");
    EXPECT_EQ(laser_json::text(nullptr), "");
}

}  // namespace
