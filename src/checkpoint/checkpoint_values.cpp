#include "checkpoint/checkpoint_values.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gcode/parse_decimal.hpp"

namespace palvorin::driver::checkpoint_detail {
namespace {

// Bytes asked of the system per read call.
constexpr std::size_t kReadChunkBytes = 1 << 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::filesystem::path& file)
        // Non-blocking: a FIFO planted at the path must not hang the service loop.
        : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string read(const std::filesystem::path& file) { return read(file, kResumeFileMaxBytes, kResumeFileTooLarge); }

std::string read(const std::filesystem::path& file, std::uint64_t max_bytes, const char* too_large) {
    const ReadOnlyFile input(file);
    struct stat info {};
    if (input.fd() < 0 || ::fstat(input.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error(kCheckpointFileNotFound);
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) throw std::runtime_error(too_large);

    // Read to the end rather than trusting the size: the file may change
    // while it is read, and it must never grow past the limit in memory.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    // One byte beyond the limit is asked for, so that growth is noticed.
    std::size_t got = 0;
    for (;;) {
        const std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkBytes, max_bytes + 1 - got));
        bytes.resize(got + room);
        const ssize_t n = ::read(input.fd(), bytes.data() + got, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(kCheckpointFileNotFound);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > max_bytes) throw std::runtime_error(too_large);
    }
    bytes.resize(got);
    return bytes;
}

std::array<double, 3> xyz(const nlohmann::json& value) {
    if (!value.is_array() || value.size() < 3) throw std::runtime_error(kMissingCheckpointXyz);
    std::array<double, 3> result{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        result[axis] = value[axis].get<double>();
        if (!std::isfinite(result[axis])) throw std::runtime_error(kInvalidCheckpointXyz);
    }
    return result;
}

std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

std::size_t decimal_end(std::string_view text, std::size_t at, bool exponent) {
    std::size_t i = at;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i < text.size() && is_digit(text[i])) {
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && is_digit(text[i])) ++i;
        }
    } else if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
        i += 2;
        while (i < text.size() && is_digit(text[i])) ++i;
    } else {
        return std::string_view::npos;
    }
    if (exponent && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && is_digit(text[j])) {
            while (j < text.size() && is_digit(text[j])) ++j;
            i = j;
        }
    }
    return i;
}

double decimal_value(std::string_view number, const char* out_of_range) {
    const char* first = number.data();
    const char* last = first + number.size();
    if (first < last && *first == '+') ++first;
    double value = 0.0;
    const DecimalParseResult parsed = parse_decimal(first, last, value);
    if (parsed.ec != std::errc{} || parsed.ptr != last) throw std::out_of_range(out_of_range + std::string(number));
    return value;
}

}  // namespace palvorin::driver::checkpoint_detail
