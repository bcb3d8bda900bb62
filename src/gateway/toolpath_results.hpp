#pragma once

#include "gateway/gateway_host.hpp"
#include "gateway/toolpath_records.hpp"
#include "gateway/toolpath_result_files.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace palvorin::driver {

// Texts of the generation's end.
inline constexpr const char* kGenerationTimedOut = "刀路生成及排队超过 30 分钟，请稍后重新生成";
inline constexpr const char* kResultAfterBrowsersLeft = "网页断开后已停止接收刀路结果";
inline constexpr const char* kAbandonCancelling = "网页断开超过 15 秒，正在取消刀路任务";
inline constexpr const char* kAbandonCancelled = "网页断开超过 15 秒，刀路任务已取消";
inline constexpr const char* kServiceFailedSilently = "Toolpath service failed without an error description";
inline constexpr const char* kChunkTimedOut = "Chunked toolpath upload timed out after 60 seconds";
inline constexpr const char* kGenerationCancelled = "Toolpath generation cancelled";
inline constexpr const char* kNothingToCancel = "No toolpath generation to cancel";
inline constexpr const char* kMachineBecameActive =
    "Machine became active before generation completed; generate again after machining stops";
inline constexpr const char* kCannotCreateGenerated = "Cannot create generated task file";
inline constexpr const char* kCannotSaveGenerated = "Cannot save generated task file";

// Follows every login's generation at the toolpath service on the gateway's
// tick: re-offers requests, enforces the time limits, relays progress, and
// turns results into task files and binary messages for the login's browsers.
class ToolpathResults {
public:
    ToolpathResults(GatewayHost& host, ToolpathRecords& records, ToolpathService* service);

    // The generation step of the gateway's tick.
    void tick(GatewayTime now);
    // Ends a record with `message` and tells the login's browsers.
    void generation_failed(const std::string& scope, Generation& record, const std::string& message);
    nlohmann::json stage(const Generation& record) const;
    nlohmann::json error_message(const Generation& record) const;
    // Serialized once, sent to every browser of the login.
    void publish(const std::string& scope, const nlohmann::json& message);
    // Stores a result: the outputs are checked, composed and written off
    // the service loop, and the login's task files are replaced on the loop
    // afterwards, when the record is still the login's active generation.
    // A refusal ends the record with its text and leaves the login's task
    // files as they were.
    void generation_result(const std::string& scope, Generation& record, std::vector<ToolpathOutput>& outputs);
    // The login's stored generation state for one connection: the stage
    // message at once, the stored programs once they are read back (off the
    // loop).
    void replay(std::uint64_t connection, const std::string& scope);
    // The browser's cancel: throws kNothingToCancel when the login has
    // neither a chunked upload nor an active generation.
    void cancel(const std::string& scope);
    // The last browser of a login left (at `now`) or one came back.
    void browsers_left(const std::string& scope, GatewayTime now);
    void browser_back(const std::string& scope) { records_.abandoned.erase(scope); }
    // Cancels every active job at the service.
    void shutdown();

private:
    struct Prepared;

    // The stage message of a replay, with the outputs of a paired inlay.
    nlohmann::json replay_stage(const Generation& record, const std::map<std::string, TaskFile>* files) const;
    // A result prepared off the loop, applied to the login's state.
    void stored(const std::string& scope, std::uint64_t id, Prepared& prepared,
                std::chrono::steady_clock::time_point started);
    void cancel_abandoned(GatewayTime now);
    void handle_event(ToolpathEvent& event);
    void chunk_timeouts(GatewayTime now);

    GatewayHost& host_;
    ToolpathRecords& records_;
    ToolpathService* service_;
};

}  // namespace palvorin::driver
