/*
 * Settles which toolpath endpoint and which kind of authentication the driver uses, then builds
 * the service from the two results. The endpoint comes from the first source present: environment,
 * configuration file, built-in default; a source that is present but malformed throws rather than
 * letting the next one take over. The banner functions describe the same resolved values for the
 * console.
 */
#include "service/toolpath_service_config.hpp"

#include "base/regular_file.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace palvorin::driver {

namespace {

using nlohmann::json;

// A variable set to the empty text counts as unset.
std::optional<std::string> setting(const char* name) {
    const char* value = std::getenv(name);
    if (!value || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string read_config_file(const std::filesystem::path& path) {
    // Opening and reading sit in separate try blocks so that each failure gets its own message;
    // the optional lets the file outlive the first block.
    std::optional<RegularFile> file;
    try {
        file.emplace(path);
    } catch (const FileReadError&) {
        throw std::runtime_error("Unable to open toolpath-service.json");
    }
    try {
        return file->read_all(kMaxToolpathConfigBytes);
    } catch (const FileReadError&) {
        throw std::runtime_error("Unable to read toolpath-service.json (maximum 64 KiB)");
    }
}

}  // namespace

ToolpathEndpoint resolve_toolpath_endpoint(const std::filesystem::path& executable_directory) {
    ToolpathEndpoint endpoint;
    if (const auto url = setting("DRIVER_TOOLPATH_URL")) {
        endpoint.url = *url;
        endpoint.caFile = setting("DRIVER_TOOLPATH_CA_FILE").value_or("");
        endpoint.source = "environment";
        // Returning here means the configuration file is not even looked at, so a broken one
        // cannot stop a driver that has its URL from the environment.
        return endpoint;
    }
    const std::filesystem::path file = executable_directory / kToolpathConfigFileName;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present and fails
    // on opening instead of silently selecting the default endpoint.
    const auto status = std::filesystem::symlink_status(file, error);
    if (!error && std::filesystem::exists(status)) {
        const json config = json::parse(read_config_file(file), nullptr, false);
        const auto url = config.is_object() ? config.find("url") : config.end();
        const auto ca = config.is_object() ? config.find("caFile") : config.end();
        // Malformed JSON was parsed without exceptions and fails the is_object() test, which comes
        // first because the iterators mean something only for an object.
        if (!config.is_object() || url == config.end() || !url->is_string() ||
            url->get_ref<const std::string&>().empty() || (ca != config.end() && !ca->is_string()))
            throw std::runtime_error("toolpath-service.json requires a URL string and optional caFile string");
        endpoint.url = url->get<std::string>();
        endpoint.source = std::string(kToolpathConfigFileName);
        if (ca != config.end() && !ca->get_ref<const std::string&>().empty()) {
            std::filesystem::path path = ca->get<std::string>();
            // With the executable in /opt/driver, "certs/../ca.pem" becomes /opt/driver/ca.pem;
            // the normalising works on the text alone and does not need the file to exist.
            if (!path.has_root_directory()) path = executable_directory / path;
            endpoint.caFile = path.lexically_normal().string();
        }
    } else {
        endpoint.url = std::string(kDefaultToolpathEndpoint);
        endpoint.source = "default";
    }
    // Reached for both the file and the default endpoint. The variable's path is taken as written,
    // not joined to the executable's directory.
    if (const auto ca = setting("DRIVER_TOOLPATH_CA_FILE")) endpoint.caFile = *ca;
    return endpoint;
}

ToolpathAuthentication resolve_toolpath_authentication() {
    ToolpathAuthentication authentication;
    const auto mode = setting("DRIVER_TOOLPATH_AUTH_MODE");
    // The key variable is not read in this mode, so apiKey stays empty and that is what the
    // service is constructed with.
    if (!mode || *mode == "user-token") return authentication;
    if (*mode != "api-key") throw std::invalid_argument("Invalid toolpath authentication mode");
    const char* key = std::getenv("DRIVER_TOOLPATH_API_KEY");
    if (!key || *key == '\0') throw std::invalid_argument("Toolpath api-key mode requires DRIVER_TOOLPATH_API_KEY");
    authentication.apiKeyMode = true;
    authentication.apiKey = key;
    return authentication;
}

std::unique_ptr<ToolpathService> make_configured_toolpath_service(const ToolpathEndpoint& endpoint,
                                                                  const ToolpathAuthentication& authentication,
                                                                  std::function<void(std::string)> log_line) {
    auto service = std::make_unique<ToolpathService>(endpoint.url, authentication.apiKey, endpoint.caFile);
    // An empty function would throw std::bad_function_call when invoked, so no observer is set
    // without a log_line.
    if (log_line) {
        service->set_trace_observer(
            [log_line = std::move(log_line)](const std::string& trace) { log_line("toolpath_trace " + trace); });
    }
    return service;
}

std::string toolpath_service_banner(const ToolpathEndpoint& endpoint) {
    return "Toolpath service: " + endpoint.url + " (" + endpoint.source + ")";
}

std::string toolpath_authentication_banner(const ToolpathAuthentication& authentication) {
    return std::string("Toolpath authentication: ") +
           (authentication.apiKeyMode ? "legacy service key" : "account login token");
}

}  // namespace palvorin::driver
