#include "screen/screen_transfer.hpp"

#include "base/regular_file.hpp"

#include <serial.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>

#include "controller/serial_port_claim.hpp"
#include "screen/screen_download.hpp"
#include "screen/screen_download_port.hpp"
#include "session/serial_port_path.hpp"

namespace palvorin::driver {
namespace {

// Reads the task file, refusing an unusable or oversized one before any of
// it is read.
std::string read_task_file(const std::filesystem::path& path, const std::string& screen_name) {
    try {
        const RegularFile file(path);
        if (file.size() < 1) throw std::runtime_error(kCannotReadTaskFileMessage);
        check_screen_download(screen_name, file.size());
        std::string bytes = file.read_all(file.size());
        if (bytes.size() != file.size()) throw std::runtime_error(kIncompleteTaskFileMessage);
        return bytes;
    } catch (const FileReadError& error) {
        if (error.failure() == FileReadFailure::Open || error.failure() == FileReadFailure::NotRegular) {
            throw std::runtime_error(kCannotReadTaskFileMessage);
        }
        throw std::runtime_error(kIncompleteTaskFileMessage);
    }
}

}  // namespace

ScreenDownloadPort bind_screen_download_port(serial::Serial& serial) {
    ScreenDownloadPort port;
    port.write = [&serial](std::string_view bytes) {
        const std::size_t written = serial.write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (written < bytes.size()) throw std::runtime_error(kIncompleteScreenWriteMessage);
    };
    port.read = [&serial](int wait_ms) -> std::string {
        const std::size_t available = serial.available();
        if (available > 0) return serial.read(std::min(available, kScreenReadChunkBytes));
        if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        return {};
    };
    port.set_baud = [&serial](int rate) { serial.setBaudrate(static_cast<std::uint32_t>(rate)); };
    return port;
}

std::string transfer_screen_task(const std::string& port_name, const std::filesystem::path& path,
                                 std::shared_ptr<const std::string> content, bool compress,
                                 std::function<void(int)> progress, std::stop_token stop) {
    const std::string screen_name = path.filename().string();
    std::string read_bytes;
    if (!content) {
        read_bytes = read_task_file(path, screen_name);
    } else {
        check_screen_download(screen_name, content->size());
    }
    const std::string& bytes = content ? *content : read_bytes;
    const std::string device = normalize_serial_port(port_name);

    // The port object closes the port when it goes out of scope, on every
    // path, after the claim (declared after it) has ended the exclusive use.
    // An empty name keeps the constructor from opening the port: the claim
    // opens it, refusing one that another program holds.
    serial::Serial serial("", kScreenCommandBaud, serial::Timeout::simpleTimeout(kScreenSerialTimeoutMs),
                          serial::eightbits, serial::parity_none, serial::stopbits_one, serial::flowcontrol_none);
    serial.setPort(device);
    const SerialPortClaim claim = SerialPortClaim::Open(serial);
    return download_screen_file(bind_screen_download_port(serial), screen_name, bytes, compress, progress, {},
                                std::move(stop));
}

}  // namespace palvorin::driver
