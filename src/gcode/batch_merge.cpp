/*
 * Turns a merge request and the analysed files into a list of placements, checks it and, when no
 * error came up, has write_merged_program produce the text. Placements come from the request or,
 * failing that, from the batch; they are sorted by order, given offsets by a row layout in
 * APPLY_CLIENT_OFFSET mode, and then resolved to files in one checking loop. That loop reads the
 * offsets back out of the placements, so the layout has to run before it. Problems go through two
 * IssueList objects straight into the Result, which lets checking continue after an error.
 */
#include "gcode/batch_merge.hpp"

#include "gcode/batch_program.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace palvorin::driver::batch {

using nlohmann::json;

namespace {

constexpr const char* kKeepMode = "KEEP_ORIGINAL_COORDS";
constexpr const char* kApplyMode = "APPLY_CLIENT_OFFSET";
constexpr const char* kInvalidMode = "Invalid batch merge mode";
constexpr double kDefaultSafeZ = 5.0;
// The range of a 32-bit integer, exact at both ends as doubles. merge compares against it before
// casting, because casting an out-of-range double to an integer is undefined.
constexpr double kMinOrder = -2147483648.0;
constexpr double kMaxOrder = 2147483647.0;

constexpr const char* kTooManyItems = "TOO_MANY_ITEMS";
constexpr const char* kTooManyItemsMessage = "Batch merge accepts at most 10000 items.";
constexpr const char* kTooManyIssues = "TOO_MANY_ISSUES";
constexpr const char* kTooManyErrorsMessage = "Too many batch merge errors; only the first 10000 are listed.";
constexpr const char* kTooManyWarningsMessage = "Too many batch merge warnings; only the first 10000 are listed.";

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// Issues of one kind, bounded: past the limit one last issue says so.
class IssueList {
public:
    IssueList(std::vector<json>& target, const char* overflow_message)
        : target_(target), overflow_message_(overflow_message) {}

    // The 10000th issue is still stored normally, the next one is replaced by the TOO_MANY_ISSUES
    // notice, and later ones are dropped, so a list ends at 10001 entries.
    void add(json item) {
        if (target_.size() < kMaxMergeIssues) {
            target_.push_back(std::move(item));
        } else if (!overflowed_) {
            target_.push_back(issue(nullptr, kTooManyIssues, overflow_message_));
            overflowed_ = true;
        }
    }
    void add(const json& fileId, const std::string& code, const std::string& message) {
        add(issue(fileId, code, message));
    }
    bool full() const { return overflowed_; }

private:
    // Refers to a vector inside the Result being built, which must outlive this object.
    std::vector<json>& target_;
    const char* overflow_message_;
    bool overflowed_ = false;
};

struct Placed {
    std::string id;
    Bounds rect;
};

}  // namespace

Result::Result() = default;
Result::~Result() = default;
Result::Result(const Result&) = default;
Result& Result::operator=(const Result&) = default;
Result::Result(Result&&) noexcept = default;
Result& Result::operator=(Result&&) noexcept = default;

double num(const json& obj, const char* name, double fallback) {
    if (!obj.is_object()) return fallback;
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_number()) return fallback;
    const double value = it->get<double>();
    return std::isfinite(value) ? value : fallback;
}

Result merge(const Project& project, const std::string& batchId, const json& request) {
    std::vector<const File*> files;
    files.reserve(project.files.size());
    for (const File& file : project.files) files.push_back(&file);
    return merge(files, batchId, request);
}

Result merge(const std::vector<const File*>& batch_files, const std::string& batchId, const json& request) {
    const std::string mode = str(request, "mode", kKeepMode);
    const bool apply = mode == kApplyMode;
    if (!apply && mode != kKeepMode) throw std::invalid_argument(kInvalidMode);

    const double safeZ = num(request, "safeZ", kDefaultSafeZ);
    // NaN stands for a size that was not given. num returns only finite members, so the request
    // itself cannot supply a NaN.
    double width = num(request, "boardWidth", nan());
    double height = num(request, "boardHeight", nan());
    // A "board" object replaces the flat members completely: with only a width in it, the height
    // is NaN even if boardHeight was sent. "layout" below differs and keeps the flat gap for a
    // member it lacks.
    if (request.is_object() && request.contains("board") && request["board"].is_object()) {
        width = num(request["board"], "width", nan());
        height = num(request["board"], "height", nan());
    }
    double gapX = num(request, "offsetX", 0);
    double gapY = num(request, "offsetY", 0);
    if (request.is_object() && request.contains("layout") && request["layout"].is_object()) {
        gapX = num(request["layout"], "offsetX", gapX);
        gapY = num(request["layout"], "offsetY", gapY);
    }
    const bool board_given = !std::isnan(width) && !std::isnan(height);

    Result result;
    IssueList errors(result.errors, kTooManyErrorsMessage);
    IssueList warnings(result.warnings, kTooManyWarningsMessage);
    auto& placements = result.placements;

    const auto finite_or_null = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
    if (request.is_object() && request.contains("items") && request["items"].is_array()) {
        for (const json& element : request["items"]) {
            const std::string id = str(element, "fileId", "");
            // An entry without a usable fileId is skipped without an issue and takes no number, so
            // the default order counts kept entries only.
            if (id.empty()) continue;
            const auto position = static_cast<double>(placements.size() + 1);
            const double wanted = num(element, "order", position);
            // The fraction is cut off, so 2.7 becomes 2 and then clashes with another item of
            // order 2. A value outside the range falls back to the position.
            const double order = wanted >= kMinOrder && wanted <= kMaxOrder ? std::trunc(wanted) : position;
            placements.push_back(json{{"fileId", id},
                                      {"order", static_cast<std::int64_t>(order)},
                                      {"offsetX", finite_or_null(num(element, "offsetX", nan()))},
                                      {"offsetY", finite_or_null(num(element, "offsetY", nan()))}});
        }
    }
    // With no usable entry the whole batch is merged in upload order.
    if (placements.empty()) {
        for (std::size_t i = 0; i < batch_files.size(); ++i) {
            placements.push_back(json{{"fileId", batch_files[i]->fileId},
                                      {"order", static_cast<std::int64_t>(i + 1)},
                                      {"offsetX", nullptr},
                                      {"offsetY", nullptr}});
        }
    }
    // Stable, so items of equal order keep their request sequence and the later one is reported as
    // DUPLICATE_ORDER.
    std::stable_sort(placements.begin(), placements.end(), [](const json& a, const json& b) {
        return a["order"].get<std::int64_t>() < b["order"].get<std::int64_t>();
    });

    // The keys are views into the files' own fileId strings, so the files must stay unchanged
    // during the merge. If two files share an id, emplace keeps the first.
    std::unordered_map<std::string_view, const File*> files;
    for (const File* file : batch_files) files.emplace(file->fileId, file);
    const auto find_file = [&files](const json& placement) -> const File* {
        const auto it = files.find(placement["fileId"].get_ref<const std::string&>());
        return it == files.end() ? nullptr : it->second;
    };

    if (apply) {
        if (!board_given) {
            errors.add(nullptr, "BOARD_REQUIRED", "board.width and board.height are required for APPLY_CLIENT_OFFSET.");
        } else if (gapX < 0 || gapY < 0) {
            errors.add(nullptr, "INVALID_LAYOUT_SPACING",
                       "APPLY_CLIENT_OFFSET offsetX and offsetY must be finite non-negative numbers.");
        } else if (width <= 0 || height <= 0) {
            errors.add(nullptr, "INVALID_LAYOUT_AREA", "APPLY_CLIENT_OFFSET board size leaves no usable area.");
        } else {
            // Fills the board row by row from (0, 0). On a board 100 wide with gaps of 5, an item
            // of 60 x 20 moves the cursor to 65; a second one 50 wide would reach 115, so it
            // starts a new row at x 0, y 0 + 5 + 20 = 25.
            double cursorX = 0, rowY = 0, rowHeight = 0;
            for (json& placement : placements) {
                const File* file = find_file(placement);
                // Such an item takes no space here and keeps the offsets from the request; the
                // checking loop reports a missing file.
                if (file == nullptr || !file->bounds.valid()) continue;
                const Bounds& b = file->bounds;
                const double w = b.maxX - b.minX;
                const double h = b.maxY - b.minY;
                if (w > width) errors.add(file->fileId, "ITEM_TOO_WIDE", "Item is wider than the usable board width.");
                if (h > height) {
                    errors.add(file->fileId, "ITEM_TOO_TALL", "Item is taller than the usable board height.");
                }
                // An item at the start of a row is never wrapped, so one wider than the board does
                // not leave an empty row behind.
                if (cursorX > 0 && cursorX + w > width) {
                    rowY = rowY + gapY + rowHeight;
                    rowHeight = 0;
                    cursorX = 0;
                }
                if (h + rowY > height) {
                    errors.add(file->fileId, "LAYOUT_NO_SPACE",
                               "Item does not fit on the board with APPLY_CLIENT_OFFSET layout.");
                }
                // Moves the item's lower corner to the cursor: with minX 10 and the cursor at 0
                // the offset is -10. Offsets sent by the client are overwritten.
                placement["offsetX"] = cursorX - b.minX;
                placement["offsetY"] = rowY - b.minY;
                cursorX = cursorX + w + gapX;
                rowHeight = std::max(rowHeight, h);
            }
        }
    }

    if (placements.empty()) errors.add(nullptr, "NO_ITEMS", "No batch G-code items to merge.");
    if (placements.size() > kMaxMergeItems) errors.add(nullptr, kTooManyItems, kTooManyItemsMessage);
    if (safeZ < 0) errors.add(nullptr, "INVALID_SAFE_Z", "safeZ must be a finite non-negative number.");
    // A size that was not given is NaN, fails this comparison and raises no error.
    if (width <= 0) errors.add(nullptr, "INVALID_BOARD_WIDTH", "boardWidth must be greater than zero.");
    if (height <= 0) errors.add(nullptr, "INVALID_BOARD_HEIGHT", "boardHeight must be greater than zero.");

    std::unordered_set<std::string> seen_files;
    std::unordered_set<std::int64_t> seen_orders;
    std::vector<Placed> placed;
    std::vector<MergedItem> items;
    for (const json& placement : placements) {
        const std::string& id = placement["fileId"].get_ref<const std::string&>();
        if (!seen_files.insert(id).second) errors.add(id, "DUPLICATE_FILE", "Duplicate fileId in merge request.");
        if (!seen_orders.insert(placement["order"].get<std::int64_t>()).second) {
            errors.add(id, "DUPLICATE_ORDER", "Duplicate order in merge request.");
        }
        const File* file = find_file(placement);
        if (file == nullptr) {
            errors.add(id, "FILE_NOT_FOUND", "Batch G-code file not found.");
            continue;
        }
        for (const json& problem : file->errors) {
            // Once the overflow notice is in, add would only drop further issues, so copying them
            // is pointless.
            if (errors.full()) break;
            errors.add(problem);
        }
        for (const json& notice : file->warnings) {
            if (warnings.full()) break;
            warnings.add(notice);
        }
        // KEEP_ORIGINAL_COORDS ignores offsets in the request, although the placements still list
        // them. A null offset reads as 0.
        const double dx = apply ? num(placement, "offsetX", 0) : 0.0;
        const double dy = apply ? num(placement, "offsetY", 0) : 0.0;
        // Only valid rectangles enter the union and the overlap search, since an empty one would
        // spoil the bounds. The file itself still joins `items`.
        if (file->bounds.valid()) {
            const Bounds& b = file->bounds;
            Placed item{id, Bounds{b.minX + dx, b.minY + dy, b.maxX + dx, b.maxY + dy}};
            result.bounds.unite(item.rect);
            placed.push_back(std::move(item));
        }
        items.push_back(MergedItem{file, dx, dy});
    }

    // Every pair once, earlier item first; a refused oversized request is not searched.
    if (placements.size() <= kMaxMergeItems) {
        for (std::size_t i = 0; i < placed.size() && !warnings.full(); ++i) {
            const Bounds& a = placed[i].rect;
            for (std::size_t j = i + 1; j < placed.size() && !warnings.full(); ++j) {
                const Bounds& b = placed[j].rect;
                // Strict comparisons, so items that merely share an edge, such as one ending at x
                // 60 and the next starting there, do not overlap.
                if (a.minX < b.maxX && a.maxX > b.minX && a.minY < b.maxY && a.maxY > b.minY) {
                    warnings.add(nullptr, "ITEMS_OVERLAP", placed[i].id + " and " + placed[j].id + " bounds overlap.");
                }
            }
        }
    }
    const Bounds& all = result.bounds;
    if (board_given && all.valid() && (all.minX < 0 || all.minY < 0 || all.maxX > width || all.maxY > height)) {
        warnings.add(nullptr, "OUT_OF_BOARD_BOUNDS", "Merged batch bounds exceed the provided board size.");
    }

    // Runs last because the writer prints result.bounds, which is complete only after the loop.
    // One error of whatever kind leaves the text empty; warnings do not hold it back.
    if (result.errors.empty()) write_merged_program(result, batchId, mode, safeZ, apply, items);
    return result;
}

}  // namespace palvorin::driver::batch
