#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "screen/screen_download_port.hpp"

namespace palvorin::driver {

inline constexpr int kScreenCommandBaud = 115200;
inline constexpr int kScreenDownloadBaud = 1500000;

inline constexpr const char* kInvalidScreenFilenameMessage = "Invalid screen filename";
// Files of 4 GiB or more cannot be announced.
inline constexpr std::uint64_t kMaxScreenFileBytes = 4294967296ULL - 1;
inline constexpr const char* kScreenFileTooLargeMessage = "File too large";

inline constexpr const char* kScreenCompressionInitMessage =
    "Cannot initialize screen download compression";
inline constexpr const char* kScreenCompressionFailedMessage = "Screen compression failed";
inline constexpr std::size_t kScreenDeflateChunkBytes = 32768;

inline constexpr std::chrono::seconds kScreenReadyTimeout{5};
inline constexpr const char* kScreenReadyMessage = "Missing compatible screen READY (V=3)";

inline constexpr std::chrono::milliseconds kScreenBaudSettle{50};
inline constexpr std::chrono::milliseconds kScreenSyncTimeout{200};
inline constexpr int kScreenSyncAttempts = 5;
inline constexpr const char* kScreenSyncMessage = "Screen baud synchronization failed";

inline constexpr std::chrono::seconds kScreenNameTimeout{3};
inline constexpr const char* kScreenNameMessage = "Screen did not accept filename";

// Escaped frames awaiting acknowledgement never exceed this many bytes.
inline constexpr std::size_t kScreenWindowBytes = 8192;
inline constexpr std::chrono::seconds kScreenAckTimeout{2};
inline constexpr std::chrono::milliseconds kScreenLastAckTimeout{300};
// Rewinds to one block allowed in one download.
inline constexpr int kScreenMaxBlockRetries = 5;
inline constexpr const char* kScreenRetryMessage = "Invalid screen retry or retry limit exceeded";

inline constexpr std::chrono::seconds kScreenDoneTimeout{15};
inline constexpr const char* kScreenNoDoneMessage = "No DONE; screen save outcome unknown";
inline constexpr const char* kScreenDoneMismatchMessage =
    "Screen DONE size, block count or filename mismatch";

// Throws std::invalid_argument when `name` cannot name a file on the screen
// (empty, or holding a line feed, carriage return, '#' or NUL) or `size`
// exceeds kMaxScreenFileBytes. Lets callers refuse input before they open
// a port.
void check_screen_download(std::string_view name, std::uint64_t size);

// Sends `content` to the touch screen's storage under `name` through `port`,
// which must be open at 115200 baud: announce, switch to 1,500,000 baud,
// synchronize, name, stream 2048-byte blocks with CRC-32 under an 8192-byte
// go-back-N window, finish, and verify the screen's DONE reply. With
// `compress` the blocks carry the content's raw deflate stream. `progress`
// (may be empty) gets 0..100 whenever an acknowledgement moves the window.
// Returns the name the screen saved the file under (the requested one).
// Failures throw (invalid_argument for bad input, runtime_error otherwise);
// after the switch the port is set back to 115200 baud first. `stop` is
// checked before every wait for a reply and every block written: once it is
// requested the download ends with kScreenTransferStoppedMessage within one
// read wait or one port write.
std::string download_screen_file(ScreenDownloadPort port, const std::string& name,
                                 std::string_view content, bool compress,
                                 const std::function<void(int)>& progress,
                                 ScreenDownloadClock clock = {}, std::stop_token stop = {});

}  // namespace palvorin::driver
