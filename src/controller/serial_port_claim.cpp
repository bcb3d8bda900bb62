/*
 * Opens a serial port for one process alone and turns each way that can fail into a typed error
 * with a sentence for the user. `Open` works in two stages: a probe descriptor first proves that
 * the port is a free terminal, then the library opens it and the probe's open file takes over the
 * library's descriptor number. Comparing this process's descriptors before and after the library's
 * open finds that number, so the stage runs under one process-wide mutex. Failures travel as a
 * `SerialOpenProblem` inside the exception, and the text functions work from that alone.
 */
#include "controller/serial_port_claim.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <serial.h>

#include "controller/file_lock_table.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// The tails follow "Serial port <path>" directly, hence the leading space; the hints are appended
// after "; ".
constexpr const char* kInUseTail = " is in use by another program";
constexpr const char* kInUseHint = "only one program at a time may drive the machine";
constexpr const char* kMarkedExclusiveTail =
    " is marked for exclusive use, but no program holds the driver's lock on it";
constexpr const char* kMarkedExclusiveHint =
    "another program may have it open in exclusive mode, or one that was killed left the mark behind; closing "
    "that program, unplugging and replugging the device, or restarting the program that provides a virtual port "
    "(or having it clear the mark) frees it";
constexpr const char* kPermissionHint = "the user must be in the group that owns the device";
constexpr const char* kUsualGroup = "usually dialout";
constexpr const char* kBaudHint = "GRBL boards run at 115200 unless configured otherwise";
constexpr const char* kNotSerialDevice = "not a serial device";
constexpr const char* kDidNotOpen = "the serial library did not open it";
constexpr std::size_t kGroupBufferBytes = 4096;

// Every claim of this process goes through here one at a time, so the
// descriptor the library adds while one of them opens its port is that
// port's.
std::mutex& OpenMutex() {
    // Built on the first call, which the language makes safe when several threads arrive together.
    static std::mutex mutex;
    return mutex;
}

std::string SystemText(int error) { return std::strerror(error); }

// "IO Exception (25): Inappropriate ioctl for device, file ..., line 322."
// gives "Inappropriate ioctl for device"; other texts stay whole.
std::string LibraryReason(std::string_view text) {
    const std::size_t open = text.find(" (");
    const std::size_t colon = text.find("): ");
    // Both marks must be there, in this order, or the text is returned unchanged.
    if (open == std::string_view::npos || colon == std::string_view::npos || colon < open) return std::string(text);
    std::string_view reason = text.substr(colon + 3);
    const std::size_t file = reason.find(", file ");
    if (file != std::string_view::npos) reason = reason.substr(0, file);
    return std::string(reason);
}

// Empty when the node cannot be examined, its group id has no entry, or the entry does not fit the
// buffer; the hint then names the usual group instead.
std::string OwnerGroup(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    struct group entry {};
    struct group* found = nullptr;
    std::array<char, kGroupBufferBytes> buffer{};
    if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->gr_name;
}

// Being [[noreturn]], it lets the cases of `FailOpen` end without a break. It leaves `baud` at 0,
// so `Open` fills in the problem itself where the rate matters.
[[noreturn]] void Fail(SerialOpenFailure failure, const std::string& port, std::string reason = {},
                       std::string group = {}) {
    SerialOpenProblem problem;
    problem.failure = failure;
    problem.port = port;
    problem.system_reason = std::move(reason);
    problem.owner_group = std::move(group);
    throw SerialOpenError(std::move(problem));
}

// The error comes in as a value because the lookups made here for the group and the lock may
// overwrite errno.
[[noreturn]] void FailOpen(int error, const std::string& port) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        Fail(SerialOpenFailure::Missing, port, SystemText(error));
    case EACCES:
    case EPERM:
        Fail(SerialOpenFailure::PermissionDenied, port, SystemText(error), OwnerGroup(port));
    case EBUSY:
        // A terminal marked exclusive (TIOCEXCL) turns every opener but root
        // away. A program that holds the port holds the driver's lock too;
        // without any lock on the device, the mark is all that is left.
        Fail(FileLockHeld(port).value_or(true) ? SerialOpenFailure::InUse : SerialOpenFailure::MarkedExclusive, port);
    default:
        Fail(SerialOpenFailure::Other, port, SystemText(error));
    }
}

// A descriptor closed when it goes, unless handed on.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor closes nothing and the caller owns the number.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Compares `st_rdev`, the device a node stands for, so two paths to the same port match. A closed
// number fails fstat and gives false.
bool IsDevice(int fd, dev_t device) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device;
}

// The descriptors of this process open on `device`, in ascending order.
std::vector<int> DescriptorsOf(dev_t device) {
    std::vector<int> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return found;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        int fd = -1;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
        // Skips "." and "..", which are no numbers, and the descriptor that reads this very
        // folder, which is gone once the listing ends.
        if (error != std::errc() || end != name.data() + name.size() || fd == ::dirfd(folder)) continue;
        if (IsDevice(fd, device)) found.push_back(fd);
    }
    ::closedir(folder);
    // `Added` relies on this order: std::set_difference needs both ranges sorted, and readdir
    // promises none.
    std::sort(found.begin(), found.end());
    return found;
}

// With {5} before and {5, 8} after, the result is {8}.
std::vector<int> Added(const std::vector<int>& before, const std::vector<int>& after) {
    std::vector<int> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

}  // namespace

// The base class is initialised before `problem_`, so the sentence is built while `problem` is
// still whole; only then is it moved.
SerialOpenError::SerialOpenError(SerialOpenProblem problem)
    : std::runtime_error(SerialOpenReason(problem)), problem_(std::move(problem)) {}

std::string SerialOpenReason(const SerialOpenProblem& problem) {
    const std::string port = "Serial port " + problem.port;
    switch (problem.failure) {
    case SerialOpenFailure::Missing:
        return port + " does not exist (" + problem.system_reason + ")";
    case SerialOpenFailure::InUse:
        return port + kInUseTail;
    case SerialOpenFailure::MarkedExclusive:
        return port + kMarkedExclusiveTail;
    case SerialOpenFailure::BaudRate:
        return port + " does not support the baud rate " + std::to_string(problem.baud) + " (" +
               problem.system_reason + ")";
    case SerialOpenFailure::PermissionDenied:
    case SerialOpenFailure::Other:
        break;
    }
    return port + " cannot be opened: " + problem.system_reason;
}

std::string DescribeSerialOpenProblem(const SerialOpenProblem& problem, std::string_view missing_hint) {
    std::string hint;
    switch (problem.failure) {
    case SerialOpenFailure::Missing:
        hint = missing_hint;
        break;
    case SerialOpenFailure::PermissionDenied:
        // With the group "uucp" the hint ends in "(uucp)"; with none known it ends in ", usually
        // dialout".
        hint = std::string(kPermissionHint) +
               (problem.owner_group.empty() ? std::string(", ") + kUsualGroup : " (" + problem.owner_group + ")");
        break;
    case SerialOpenFailure::InUse:
        hint = kInUseHint;
        break;
    case SerialOpenFailure::MarkedExclusive:
        hint = kMarkedExclusiveHint;
        break;
    case SerialOpenFailure::BaudRate:
        hint = kBaudHint;
        break;
    case SerialOpenFailure::Other:
        break;
    }
    const std::string reason = SerialOpenReason(problem);
    // An empty `missing_hint` also ends here as the bare reason, without a dangling "; ".
    return hint.empty() ? reason : reason + "; " + hint;
}

bool IsStandardBaudRate(std::uint32_t baud) {
    static constexpr std::uint32_t kRates[] = {50,      75,      110,     134,     150,     200,     300,    600,
                                               1200,    1800,    2400,    4800,    9600,    19200,   38400,  57600,
                                               115200,  230400,  460800,  500000,  576000,  921600,  1000000,
                                               1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

SerialPortClaim::~SerialPortClaim() { Release(); }

// The source is left at -1, so its destructor neither clears the exclusive mode nor closes the
// descriptor now held here.
SerialPortClaim::SerialPortClaim(SerialPortClaim&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      own_descriptor_(std::exchange(other.own_descriptor_, false)),
      device_(other.device_) {}

SerialPortClaim& SerialPortClaim::operator=(SerialPortClaim&& other) noexcept {
    if (this != &other) {
        // The claim held so far ends first; overwriting its descriptor would leave that port
        // marked, and leak a descriptor of our own.
        Release();
        descriptor_ = std::exchange(other.descriptor_, -1);
        own_descriptor_ = std::exchange(other.own_descriptor_, false);
        device_ = other.device_;
    }
    return *this;
}

SerialPortClaim SerialPortClaim::Open(serial::Serial& serial) {
    const std::string port = serial.getPort();
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal. O_CLOEXEC matters for the lock: a program started from
    // here would otherwise inherit the open file and keep the lock alive.
    Descriptor probe(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (probe.get() < 0) FailOpen(errno, port);
    struct stat info {};
    // A regular file fails the S_ISCHR test; /dev/null passes it and fails isatty. `info` also
    // supplies the device number used below.
    if (::fstat(probe.get(), &info) != 0 || !S_ISCHR(info.st_mode) || !::isatty(probe.get())) {
        Fail(SerialOpenFailure::Other, port, kNotSerialDevice);
    }
    // flock belongs to the open file, not the process, so a second claim made within this process
    // is refused as well.
    if (::flock(probe.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) Fail(SerialOpenFailure::InUse, port);
        Fail(SerialOpenFailure::Other, port, SystemText(errno));
    }
    // Root opens a marked port, and the lock it just took says that no
    // other program holds the driver's lock.
    int exclusive = 0;
    // A driver that cannot answer this query counts as not marked.
    if (::ioctl(probe.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        Fail(SerialOpenFailure::MarkedExclusive, port);
    }

    std::lock_guard<std::mutex> one_at_a_time(OpenMutex());
    // Taken with the probe already open, so the probe is in both lists and never counts as added.
    const std::vector<int> before = DescriptorsOf(info.st_rdev);
    try {
        serial.open();
    } catch (const std::exception& error) {
        // The library keeps its descriptor when configuring the port fails.
        for (const int leaked : Added(before, DescriptorsOf(info.st_rdev))) ::close(leaked);
        const std::uint32_t baud = serial.getBaudrate();
        SerialOpenProblem problem;
        // The library's error does not say which setting failed, so the rate decides: 250000 is
        // not in the table and is reported as BaudRate, 115200 as Other.
        problem.failure = IsStandardBaudRate(baud) ? SerialOpenFailure::Other : SerialOpenFailure::BaudRate;
        problem.port = port;
        problem.system_reason = LibraryReason(error.what());
        problem.baud = baud;
        throw SerialOpenError(std::move(problem));
    }
    if (!serial.isOpen()) Fail(SerialOpenFailure::Other, port, kDidNotOpen);

    SerialPortClaim claim;
    claim.device_ = info.st_rdev;
    const std::vector<int> added = Added(before, DescriptorsOf(info.st_rdev));
    // Exactly one new descriptor must be the library's. With none or several it cannot be told
    // apart, and the probe is kept beside it instead.
    if (added.size() == 1) {
        const int used = added.front();
        const int flags = ::fcntl(used, F_GETFL);
        // The status flags belong to the open file, so the library's are copied to the probe
        // before the swap; otherwise its number would take on the probe's O_NONBLOCK.
        if (flags >= 0) ::fcntl(probe.get(), F_SETFL, flags);
        // Say the probe is 7 and the library's number 8: 8 now refers to the locked open file, and
        // the library's own open file is closed. The probe's destructor later closes 7, but the
        // lock stays, since 8 still holds that file.
        if (::dup3(probe.get(), used, O_CLOEXEC) == used) claim.descriptor_ = used;
    }
    if (claim.descriptor_ < 0) {
        // Released from the probe, or its destructor would close the descriptor and drop the lock
        // on return.
        claim.descriptor_ = probe.release();
        claim.own_descriptor_ = true;
    }
    ::ioctl(claim.descriptor_, TIOCEXCL);
    return claim;
}

void SerialPortClaim::Release() noexcept {
    if (descriptor_ < 0) return;
    // The port may have been closed already and its number reused for something else, so the
    // device is checked before the mode is cleared. This comes before the close, as the ioctl
    // needs an open descriptor.
    if (IsDevice(descriptor_, device_)) ::ioctl(descriptor_, TIOCNXCL);
    // Closing our own descriptor drops the lock here; the library's number is left for the library
    // to close.
    if (own_descriptor_) ::close(descriptor_);
    // Makes a second call, such as the destructor's after an explicit `Release`, do nothing.
    descriptor_ = -1;
    own_descriptor_ = false;
}
