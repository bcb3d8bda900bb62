#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "screen/screen_download_port.hpp"

namespace serial {
class Serial;
}

namespace palvorin::driver {

inline constexpr const char* kCannotReadTaskFileMessage = "Cannot read selected G-code";
inline constexpr const char* kIncompleteTaskFileMessage = "Incomplete G-code task file";
inline constexpr const char* kIncompleteScreenWriteMessage = "Incomplete screen serial write";
// Read and write time-out of the port while the transfer owns it.
inline constexpr unsigned kScreenSerialTimeoutMs = 100;
// Most bytes one read of the port hands to the download.
inline constexpr std::size_t kScreenReadChunkBytes = 4096;

// Binds the download's callbacks to an open port: write fails with
// kIncompleteScreenWriteMessage when the port takes fewer bytes than given;
// read returns at most kScreenReadChunkBytes of what is waiting, and only
// when nothing is waiting sleeps for the given time and returns nothing;
// set_baud changes the port's rate.
ScreenDownloadPort bind_screen_download_port(serial::Serial& port);

// Sends one task file to the machine's touch screen over its serial port and
// returns the name the screen saved it under. The bytes are `content` when
// given, else the file at `path` (which must be a non-empty regular file);
// the screen file name is the last component of `path`. Every input (file,
// screen file name and size, port name) is checked before the port is
// opened; the port is opened here at 115200 baud, for this process alone
// (SerialPortClaim: a port anything else holds fails with SerialOpenError
// before a byte is sent), and closed again before the function returns or
// throws.
// A requested `stop` ends the download within one serial time-out
// (kScreenSerialTimeoutMs) with kScreenTransferStoppedMessage.
std::string transfer_screen_task(const std::string& port_name, const std::filesystem::path& path,
                                 std::shared_ptr<const std::string> content, bool compress,
                                 std::function<void(int)> progress, std::stop_token stop = {});

}  // namespace palvorin::driver
