#pragma once

#include "gcode/batch_gcode.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace palvorin::driver::batch {

// The outcome of one merge. `text` and `rows` are set only when `errors` is empty.
struct Result {
    std::string text;  // the merged program
    Bounds bounds;     // union of the placed items' rectangles
    std::int32_t rows = 0;
    std::vector<nlohmann::json> placements;  // {"fileId","offsetX","offsetY","order"} in merge order
    std::vector<nlohmann::json> errors;
    std::vector<nlohmann::json> warnings;

    Result();
    ~Result();
    Result(const Result&);
    Result& operator=(const Result&);
    Result(Result&&) noexcept;
    Result& operator=(Result&&) noexcept;
};

// Most placements one merge takes; a larger request is refused with TOO_MANY_ITEMS.
inline constexpr std::size_t kMaxMergeItems = 10'000;
// Most errors and most warnings one result lists; the last one then says so (TOO_MANY_ISSUES).
inline constexpr std::size_t kMaxMergeIssues = 10'000;

// Lays the batch's files out (request "mode" KEEP_ORIGINAL_COORDS or
// APPLY_CLIENT_OFFSET, "safeZ", "board"/"boardWidth"/"boardHeight",
// "layout"/"offsetX"/"offsetY", "items" [{"fileId","order","offsetX","offsetY"}]),
// checks everything and lists every problem as an issue, warns about
// overlapping items and items off the board, and writes the merged program
// when no error was found. Throws std::invalid_argument("Invalid batch merge
// mode") for a mode it does not know; a request of the wrong shape falls back
// to the defaults member by member.
Result merge(const Project& project, const std::string& batchId, const nlohmann::json& request);
// The same over the batch's files given by address, in upload order.
Result merge(const std::vector<const File*>& files, const std::string& batchId, const nlohmann::json& request);

// The member `name` of `obj` when it is a finite number, else `fallback`.
double num(const nlohmann::json& obj, const char* name, double fallback);

}  // namespace palvorin::driver::batch
