#pragma once

#include "gateway/browser_connections.hpp"
#include "gateway/checkpoint_bridge.hpp"
#include "gateway/gateway_host.hpp"
#include "gateway/gateway_rooms.hpp"
#include "gateway/scope_files.hpp"
#include "link/websocket_event.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace palvorin::driver {

// The task files of every login and the program the machine has loaded:
// binary frames are routed by kind (toolpath inputs and batch files to their
// parts; G-code of kinds 1, 7 and 8 checked, normalized and written off the
// loop, then stored as the login's "gcode", "roughing" or "finishing" file),
// and a carve or frame picks its file and loads it.
class TaskUploads {
public:
    TaskUploads(GatewayHost& host, BrowserConnections& connections, VeskMachineControls& controls,
                ToolpathRecords& records, ToolpathUploads& toolpath_uploads, GcodeBatches& batches);

    // A binary frame of a logged-in connection; `event`'s payload is consumed.
    void binary(std::uint64_t connection, WebSocketEvent& event, std::chrono::steady_clock::time_point now);

    // GatewayHost's view of the task files.
    std::map<std::string, ScopeFiles>& scopes() { return scopes_; }
    void require_scope_capacity(const std::string& scope);
    void clear_files(const std::string& scope);

    // A carve runs only a finished generation's files.
    void generation_gate(const std::string& scope) const;
    // The task file a carve of `file_type` runs; nullptr when none.
    const TaskFile* resolve(const std::string& scope_key, std::string file_type) const;
    // The task file a frame outlines: the request's "fileType", else the
    // login's default one; nullptr when none.
    const TaskFile* frame_file(const std::string& scope_key, const nlohmann::json& request) const;
    // `file` is the machine's loaded program and can start as it is (a job
    // an alarm halted cannot: it is loaded again).
    bool program_ready(const TaskFile& file);
    // Loads `file` into the machine unless it is loaded and can start. A
    // load reads the file on the caller's thread (seconds for 100 MiB): the
    // loop selects only a program that is ready, or one the machine session
    // refuses at once (transport mode loads no files); any other is read on
    // the worker (CncController::PrepareGCode) and installed here.
    bool select_program(const TaskFile& file);
    // Installs `file`'s program as the worker read it; refused as
    // select_program's load is.
    bool install_program(const TaskFile& file, PreparedGCode& program);

    std::optional<std::filesystem::path> loaded_program() const { return loaded_program_; }
    void set_loaded_program(const std::filesystem::path& path) { loaded_program_ = path; }
    void forget_loaded_program() { loaded_program_.reset(); }

    // What the checkpoint bridge asks of the task files.
    std::optional<CheckpointBridge::TaskFile> task_file(const std::string& scope, const std::string& file_type) const;
    std::string default_file_type(const std::string& scope) const;
    void set_default_file_type(const std::string& scope, const std::string& file_type);
    void store_recovered_file(const std::string& scope, const std::string& file_type,
                              const std::filesystem::path& path, std::uint64_t bytes);

private:
    struct PreparedUpload;

    void upload(std::uint64_t connection, std::string& frame);
    static void prepare_upload(const std::string& frame, const std::filesystem::path& directory,
                               PreparedUpload& prepared);
    void store_upload(std::uint64_t connection, const char* file_type, PreparedUpload& prepared);
    void upload_unlocked(const BrowserSession& session) const;
    void task_upload_stored(const std::string& scope);
    bool holds_state(const std::string& scope) const;

    GatewayHost& host_;
    BrowserConnections& connections_;
    VeskMachineControls& controls_;
    ToolpathRecords& records_;
    ToolpathUploads& toolpath_uploads_;
    GcodeBatches& batches_;
    std::map<std::string, ScopeFiles> scopes_;
    std::optional<std::filesystem::path> loaded_program_;
};

}  // namespace palvorin::driver
