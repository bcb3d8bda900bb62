/*
 * Reads an SVG drawing as a stream and reduces the JSON held in its shapes to the distinct laser
 * operations. Control runs from summarize_laser_svg through summarize, which checks the text, to
 * DrawingReader, which turns a shape into an Operation once its element has ended. Repeated
 * operations are then removed with a hash set. One shape that cannot be read makes the whole
 * drawing unknown: the helpers throw, and the outermost function turns that into the answer.
 */
#include "gcode/laser_summary.hpp"

#include "base/parse_decimal.hpp"
#include "base/stop_point.hpp"
#include "base/trim_space.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace palvorin::driver {

using nlohmann::json;

namespace laser_json {

// The result refers either into `object` or to one shared static null, so `object` must outlive it
// and must not be a temporary. Calls can be chained without a check, as a null value gives null
// again.
const json& field(const json& object, const char* name) {
    static const json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

// The fallback is returned as it is, even when it is NaN; that is how parameter() tells a bad
// value from a good one.
double number(const json& value, double fallback) {
    try {
        double result = fallback;
        if (value.is_number()) {
            result = value.get<double>();
        } else if (value.is_string()) {
            const std::string_view digits = trim_space(value.get_ref<const std::string&>());
            const char* last = digits.data() + digits.size();
            double parsed = 0;
            const auto read = parse_signed_decimal(digits.data(), last, parsed);
            // The whole trimmed string has to be consumed: " 1e3 " gives 1000, while "12mm" leaves
            // characters over and gives the fallback.
            if (read.ec != std::errc{} || read.ptr != last) return fallback;
            result = parsed;
        }
        return std::isfinite(result) ? result : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

std::string text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number() || value.is_boolean()) return value.dump();
    return {};
}

}  // namespace laser_json

namespace {

using laser_json::field;
using laser_json::number;

// The largest 32-bit int, because xmlReaderForMemory takes the size as an int; summarize() checks
// it before the cast.
constexpr std::size_t kMaxSvgBytes = 2'147'483'647;
constexpr double kMaxFeedRate = 2'147'483'647;
constexpr double kMaxPasses = 2'147'483'647;
constexpr const char* kUnknownParameter = "Unknown laser parameter";
constexpr const char* kInvalidMetadata = "Invalid shape metadata";

double kNaN() { return std::numeric_limits<double>::quiet_NaN(); }

json unknown() { return json{{"parameter_mode", "unknown"}}; }

// The summary cannot be made; carries no reason, the answer is "unknown".
struct Unknown {};

// "<width>,<height>" before the drawing: both halves non-empty and made of
// sign, digit, point and exponent characters only.
bool valid_size_header(std::string_view line) {
    line = trim_space(line);
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) return false;
    // Only the first comma splits, so "120,80,5" fails on the comma left in the second half, while
    // "120.5, 80" passes. The numbers themselves are not used; the line is merely skipped.
    for (std::string_view half : {line.substr(0, comma), line.substr(comma + 1)}) {
        half = trim_space(half);
        if (half.empty() || half.find_first_not_of("+-0123456789.eE") != std::string_view::npos) return false;
    }
    return true;
}

// One distinct laser operation. Compared like the JSON objects it becomes:
// same kind, same values (so 0.0 equals -0.0).
struct Operation {
    bool fill = false;
    std::int64_t feed_rate = 0;
    double laser_power = 0;
    std::int64_t passes = 0;
    // Set for fill only. In a trace both this and the angle stay 0, so traces that differ just in
    // a stray interval compare equal.
    double interval = 0;
    double fill_angle = 0;

    bool operator==(const Operation&) const = default;

    json to_json() const {
        json op{{"process_type", fill ? "fill" : "trace"},
                {"feed_rate", feed_rate},
                {"laser_power_percent", laser_power},
                {"passes", passes}};
        if (fill) {
            op["interval"] = interval;
            op["fill_angle"] = fill_angle;
        }
        return op;
    }
};

struct OperationHash {
    std::size_t operator()(const Operation& op) const {
        // + 0.0 turns -0.0 into 0.0 so that equal values hash alike.
        const auto bits = [](double v) { return std::hash<double>{}(v + 0.0); };
        std::size_t h = std::hash<std::int64_t>{}(op.feed_rate);
        // A field that operator== compares may be left out here at the cost of more collisions,
        // but a field hashed and not compared would break the set.
        for (const std::size_t part : {bits(op.laser_power), std::hash<std::int64_t>{}(op.passes), bits(op.interval),
                                       bits(op.fill_angle), std::size_t{op.fill}}) {
            h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        }
        return h;
    }
};

// A shape parameter: the member's number when the shape has the member, else
// the fallback; not finite is an unknown parameter.
double parameter(const json& shape, const char* key, double fallback) {
    // The fallback stands in for a missing member only. One that is present but unreadable, or
    // null, becomes NaN and throws, so "passes":"two" is refused and does not turn into 1.
    const double value = shape.is_object() && shape.contains(key) ? number(shape[key], kNaN()) : fallback;
    if (!std::isfinite(value)) throw std::runtime_error(kUnknownParameter);
    return value;
}

// Turns the merged metadata of one shape into an Operation, or throws when a required value is
// missing or out of range. Example:
// {"cutType":"Fill","feedRate":1500.9,"laserPower":"40","interval":0.1} gives a fill with feed
// 1500, power 40, 1 pass, interval 0.1 and angle 0.
Operation operation_of(const json& shape) {
    if (field(shape, "cutType").is_null()) throw Unknown{};
    const double feed_rate = parameter(shape, "feedRate", kNaN());
    const double laser_power = parameter(shape, "laserPower", kNaN());
    const double passes = parameter(shape, "passes", 1);
    // Has to come before the casts below: a feed rate under 1 would be truncated to 0, and 2.5
    // passes is no whole count.
    if (feed_rate < 1 || feed_rate > kMaxFeedRate || laser_power < 0 || laser_power > 100 || passes < 1 ||
        passes > kMaxPasses || passes != std::floor(passes)) {
        throw Unknown{};
    }
    // A cutType that is not a string still counts, as null alone was refused above: 5 becomes "5".
    // Whatever does not contain "fill" is a trace.
    std::string cut_type = laser_json::text(field(shape, "cutType"));
    for (char& c : cut_type) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    Operation op;
    op.fill = cut_type.find("fill") != std::string::npos;
    op.feed_rate = static_cast<std::int64_t>(feed_rate);
    op.laser_power = laser_power;
    op.passes = static_cast<std::int64_t>(passes);
    if (op.fill) {
        op.interval = parameter(shape, "interval", kNaN());
        op.fill_angle = parameter(shape, "fillAngle", 0);
        if (!(op.interval > 0)) throw Unknown{};
    }
    return op;
}

// Shape metadata: a JSON object; members nested in 24 or more containers are
// dropped rather than refused.
json parse_metadata(const std::string& text) {
    const json::parser_callback_t keep_shallow = [](int depth, json::parse_event_t, json&) {
        return depth < kLaserSvgMaxMetadataNesting;
    };
    // With exceptions off, malformed or empty text gives a discarded value, which is no object and
    // so ends in the throw below.
    json parsed = json::parse(text, keep_shallow, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (!parsed.is_object()) throw std::runtime_error(kInvalidMetadata);
    return parsed;
}

bool is_shape(std::string_view name) {
    return name == "path" || name == "rect" || name == "line" || name == "circle" || name == "ellipse" ||
           name == "polygon" || name == "polyline";
}

bool is_unsupported(std::string_view name) {
    return name == "use" || name == "defs" || name == "mask" || name == "image" || name == "symbol" ||
           name == "clipPath";
}

void ignore_xml_error(void*, xmlErrorPtr) {}

struct ReaderDeleter {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

// Walks the drawing node by node. stack_ holds one entry for each open element, indexed by depth,
// so the parent of a node at depth d is stack_[d - 1]. Good for one read(), which moves the
// results out.
class DrawingReader {
public:
    explicit DrawingReader(std::string_view text) {
        static std::once_flag initialized;
        std::call_once(initialized, [] { xmlInitParser(); });
        reader_.reset(xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
        if (!reader_) throw Unknown{};
        xmlTextReaderSetStructuredErrorHandler(reader_.get(), ignore_xml_error, nullptr);
        // Must be set before the first read. With substitution off, a reference to a custom entity
        // arrives as a node of its own, which node() refuses.
        if (xmlTextReaderSetParserProp(reader_.get(), XML_PARSER_LOADDTD, 0) != 0 ||
            xmlTextReaderSetParserProp(reader_.get(), XML_PARSER_SUBST_ENTITIES, 0) != 0) {
            throw Unknown{};
        }
    }

    // Operations of every shape in document order.
    std::vector<Operation> read() {
        int status = 0;
        std::size_t nodes = 0;
        while ((status = xmlTextReaderRead(reader_.get())) == 1) {
            if ((++nodes & kStopPointMask) == 0) stop_point();
            node();
        }
        // 0 is the regular end and a negative value a parse error. A drawing that breaks off
        // half-way is refused even if shapes were already read.
        if (status != 0) throw Unknown{};
        return std::move(operations_);
    }

private:
    struct Entry {
        std::size_t shape = 0;
        bool is_shape = false;
    };

    void node() {
        xmlTextReader* r = reader_.get();
        const int depth = xmlTextReaderDepth(r);
        const int type = xmlTextReaderNodeType(r);
        if (depth < 0 || depth > kLaserSvgMaxDepth || type == XML_READER_TYPE_DOCUMENT_TYPE ||
            type == XML_READER_TYPE_ENTITY_REFERENCE) {
            throw Unknown{};
        }
        const auto level = static_cast<std::size_t>(depth);
        switch (type) {
        case XML_READER_TYPE_ELEMENT:
            element(level);
            break;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
            if (capture_) {
                // Text may come in several nodes, and text of elements nested in the "desc" is
                // added too. The limit applies to the sum: 65536 bytes pass, 65537 do not.
                const xmlChar* value = xmlTextReaderConstValue(r);
                if (value != nullptr) capture_->text.append(reinterpret_cast<const char*>(value));
                if (capture_->text.size() > kLaserSvgMaxMetadataBytes) throw Unknown{};
            }
            break;
        case XML_READER_TYPE_END_ELEMENT:
            if (capture_ && capture_->depth == level) end_capture();
            if (stack_.size() > level) {
                for (std::size_t i = stack_.size(); i-- > level;) {
                    if (stack_[i].is_shape) close_shape(stack_[i].shape);
                }
                stack_.resize(level);
            }
            break;
        default:
            break;
        }
    }

    void element(std::size_t level) {
        xmlTextReader* r = reader_.get();
        const xmlChar* raw_name = xmlTextReaderConstLocalName(r);
        const std::string_view name = raw_name ? reinterpret_cast<const char*>(raw_name) : "";
        if (is_unsupported(name)) throw Unknown{};
        Entry entry;
        if (is_shape(name)) {
            // The slot is reserved at the start tag, which keeps document order although a shape
            // is filled in only when it closes, after shapes nested in it.
            entry = {operations_.size(), true};
            operations_.emplace_back();
            metadata_.emplace(entry.shape, json::object());
        } else if (name == "desc" && level > 0 && stack_.size() == level && stack_.back().is_shape) {
            // Only a direct child counts: stack_.size() == level means that the top entry is the
            // parent.
            capture_ = Capture{stack_.back().shape, level, {}};
        }
        // An empty element gets no end event, so the work of the end tag is done here and nothing
        // is pushed. An empty "desc" has no text to parse and makes the drawing unknown.
        if (xmlTextReaderIsEmptyElement(r) == 1) {
            if (capture_ && capture_->depth == level && name == "desc") end_capture();
            // A self-closed shape can have no "desc": its summary is unknown.
            if (entry.is_shape) close_shape(entry.shape);
            return;
        }
        if (stack_.size() > level) {
            for (std::size_t i = stack_.size(); i-- > level;) {
                if (stack_[i].is_shape) close_shape(stack_[i].shape);
            }
            stack_.resize(level);
        }
        stack_.push_back(entry);
    }

    void end_capture() {
        json parsed = parse_metadata(capture_->text);
        json& shape = metadata_.at(capture_->shape);
        // Several "desc" children of a shape are merged key by key and the later one wins:
        // {"passes":1} followed by {"passes":3} leaves 3.
        for (auto& [key, value] : parsed.items()) shape[key] = std::move(value);
        capture_.reset();
    }

    // A shape's metadata is final once its element has ended.
    void close_shape(std::size_t shape) {
        const auto it = metadata_.find(shape);
        if (it == metadata_.end()) return;
        operations_[shape] = operation_of(it->second);
        metadata_.erase(it);
    }

    struct Capture {
        std::size_t shape;
        std::size_t depth;
        std::string text;
    };

    std::unique_ptr<xmlTextReader, ReaderDeleter> reader_;
    std::vector<Entry> stack_;
    std::optional<Capture> capture_;
    std::vector<Operation> operations_;                 // by shape index
    std::unordered_map<std::size_t, json> metadata_;  // shapes still open
};

json summarize(std::string_view svg) {
    std::string_view text = trim_space(svg);
    if (text.empty()) return unknown();
    if (text.front() != '<') {
        const auto line_end = text.find('\n');
        if (line_end == std::string_view::npos || !valid_size_header(text.substr(0, line_end))) return unknown();
        text = trim_space(text.substr(line_end + 1));
    }
    if (text.size() > kMaxSvgBytes) return unknown();
    // A plain text search ahead of the parser, so these words inside a comment or CDATA section
    // are refused as well.
    if (text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos) {
        return unknown();
    }
    const std::vector<Operation> shapes = DrawingReader(text).read();
    if (shapes.empty()) return unknown();

    json operations = json::array();
    std::unordered_set<Operation, OperationHash> seen;
    for (const Operation& op : shapes) {
        if (seen.insert(op).second) operations.push_back(op.to_json());
    }
    json result{{"parameter_source", "svg"}};
    if (operations.size() == 1) {
        result["parameter_mode"] = "uniform";
        const json& only = operations.front();
        // `only` points into `operations`, so these copies must be made before the move below.
        result["feed_rate"] = only["feed_rate"];
        result["laser_power_percent"] = only["laser_power_percent"];
        result["passes"] = only["passes"];
    } else {
        result["parameter_mode"] = "mixed";
    }
    result["operations"] = std::move(operations);
    return result;
}

}  // namespace

json summarize_laser_svg(std::string_view svg) {
    try {
        return summarize(svg);
    } catch (const Unknown&) {
    } catch (const WorkStopped&) {
        // Stands before the general handler so that a stop request is passed on and not answered
        // as unknown.
        throw;
    } catch (const std::exception&) {
    }
    try {
        // Building the object allocates and can fail itself; the null value below needs no
        // allocation.
        return unknown();
    } catch (...) {
        return json();
    }
}

}  // namespace palvorin::driver
