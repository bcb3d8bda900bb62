#pragma once

#include "relay/gcode_artifact.hpp"

#include <cstddef>
#include <string>

namespace palvorin::driver {

// Largest answer accepted from the upload endpoint.
inline constexpr std::size_t kMaxOssUploadAnswerBytes = 65536;
inline constexpr long kOssConnectTimeoutSeconds = 10;
// The transfer is abandoned when it stays below 1 byte/s this long.
inline constexpr long kOssLowSpeedSeconds = 30;

// The libcurl upload adapter for the upload endpoint `uploadUrl` (checked
// with parse_endpoint: HTTPS, or HTTP on loopback; std::invalid_argument
// otherwise). Each call POSTs the snapshot as multipart/form-data (field
// "file" with the file name, streamed from disk) with
// "Authorization: Bearer <token>", follows no redirect, uses no proxy, and
// expects a 2xx JSON answer of at most 64 KiB with a string "url". Failures
// are ArtifactErrors with fixed texts ("OSS upload rejected (HTTP 403)"),
// never the server's body; the cancellation predicate is consulted during
// the transfer.
GcodeUploadAdapter production_adapter(const std::string& uploadUrl);

}  // namespace palvorin::driver
