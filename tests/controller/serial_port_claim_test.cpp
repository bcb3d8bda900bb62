// Exclusive use of a serial port: a second opener is turned away before it
// configures the port, the lock rides on the descriptor the serial library
// uses, and a port that cannot be opened says why.

#include "controller/serial_port_claim.hpp"

#include "controller/file_lock_table.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <serial.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/pty_peer.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::test {
namespace {

std::unique_ptr<serial::Serial> port_at(const std::string& path, std::uint32_t baud) {
    auto port = std::make_unique<serial::Serial>("", baud, serial::Timeout::simpleTimeout(50), serial::eightbits,
                                                 serial::parity_none, serial::stopbits_one, serial::flowcontrol_none);
    port->setPort(path);
    return port;
}

// The open that failed, or nothing when it succeeded.
std::optional<SerialOpenProblem> open_problem(serial::Serial& port, SerialPortClaim& claim) {
    try {
        claim = SerialPortClaim::Open(port);
        return std::nullopt;
    } catch (const SerialOpenError& error) {
        EXPECT_EQ(error.what(), SerialOpenReason(error.problem()));
        return error.problem();
    }
}

// How many descriptors of this process are open on `path`.
int descriptors_on(const std::string& path) {
    struct stat device {};
    if (::stat(path.c_str(), &device) != 0) return -1;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device.st_rdev) {
            ++count;
        }
    }
    return count;
}

// A descriptor of another program on the port: root may open a port in
// exclusive mode, so it can look at (and set) the mode and the lock.
struct OtherOpener {
    explicit OtherOpener(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~OtherOpener() {
        if (fd >= 0) ::close(fd);
    }
    bool exclusive_mode() const {
        int exclusive = 0;
        return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    }
    speed_t speed() const {
        termios settings{};
        ::tcgetattr(fd, &settings);
        return ::cfgetospeed(&settings);
    }
    int fd;
};

// Opens `path` on a thread of its own that lacks CAP_SYS_ADMIN, as every
// user but root does: a port marked exclusive then refuses the open itself
// (EBUSY). Capabilities belong to a thread, so the rest of the test keeps
// root's.
std::optional<SerialOpenProblem> open_problem_as_a_user(const std::string& path) {
    std::optional<SerialOpenProblem> problem;
    bool dropped = false;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) return;
        data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
        if (::syscall(SYS_capset, &header, data) != 0) return;
        dropped = true;
        const auto port = port_at(path, 115200);
        SerialPortClaim claim;
        problem = open_problem(*port, claim);
        EXPECT_FALSE(port->isOpen());
    }).join();
    EXPECT_TRUE(dropped) << "could not drop CAP_SYS_ADMIN";
    return problem;
}

TEST(SerialPortClaim, ASecondOpenerIsRefusedBeforeItConfiguresThePort) {
    PtyPeer peer;
    const auto first = port_at(peer.path(), 115200);
    SerialPortClaim held = SerialPortClaim::Open(*first);
    ASSERT_TRUE(first->isOpen());
    const int open_before = descriptors_on(peer.path());

    const auto second = port_at(peer.path(), 9600);
    SerialPortClaim refused;
    const std::optional<SerialOpenProblem> problem = open_problem(*second, refused);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->failure, SerialOpenFailure::InUse);
    EXPECT_EQ(SerialOpenReason(*problem), "Serial port " + peer.path() + " is in use by another program");
    EXPECT_FALSE(second->isOpen());
    EXPECT_FALSE(refused.Held());
    // The refused opener neither changed the rate nor kept a descriptor.
    OtherOpener look(peer.path());
    EXPECT_EQ(look.speed(), static_cast<speed_t>(B115200));
    EXPECT_EQ(descriptors_on(peer.path()), open_before + 1);  // `look` itself
    // It wrote nothing.
    peer.collect(std::chrono::milliseconds(20));
    EXPECT_EQ(peer.received(), "");
}

TEST(SerialPortClaim, TheLockLivesOnTheDescriptorTheLibraryUses) {
    PtyPeer peer;
    const int before = descriptors_on(peer.path());
    const auto first = port_at(peer.path(), 115200);
    SerialPortClaim held = SerialPortClaim::Open(*first);
    // No descriptor of its own beside the library's.
    EXPECT_EQ(descriptors_on(peer.path()), before + 1);
    EXPECT_TRUE(held.Held());

    // Without the exclusive mode the lock still turns a second opener away...
    held.Release();
    {
        OtherOpener look(peer.path());
        EXPECT_FALSE(look.exclusive_mode());
    }
    const auto second = port_at(peer.path(), 115200);
    SerialPortClaim again;
    ASSERT_TRUE(open_problem(*second, again));
    // ...until the library closes its descriptor, which takes the lock along.
    first->close();
    EXPECT_FALSE(open_problem(*second, again)) << "the lock outlived the port";
    EXPECT_TRUE(second->isOpen());
    again.Release();
    second->close();
    EXPECT_EQ(descriptors_on(peer.path()), before);
}

TEST(SerialPortClaim, ExclusiveModeWhileHeldAndNoneAfterwards) {
    PtyPeer peer;
    const auto port = port_at(peer.path(), 115200);
    {
        SerialPortClaim held = SerialPortClaim::Open(*port);
        OtherOpener look(peer.path());
        EXPECT_TRUE(look.exclusive_mode());
    }
    port->close();
    // A pseudo-terminal keeps the mode past the last close unless it is
    // ended: the next user of the device would be refused.
    OtherOpener look(peer.path());
    EXPECT_FALSE(look.exclusive_mode());
}

TEST(SerialPortClaim, AnotherProgramsLockOrExclusiveModeRefuses) {
    struct Case {
        const char* name;
        bool lock;
        bool exclusive;
        SerialOpenFailure failure;
    };
    for (const Case c : {Case{"flock only", true, false, SerialOpenFailure::InUse},
                         Case{"flock and TIOCEXCL", true, true, SerialOpenFailure::InUse},
                         // Root opens it anyway; a program that holds the port
                         // in exclusive mode without the lock is told apart.
                         Case{"TIOCEXCL only", false, true, SerialOpenFailure::MarkedExclusive}}) {
        PtyPeer peer;
        OtherOpener other(peer.path());
        ASSERT_GE(other.fd, 0) << c.name;
        if (c.lock) {
            ASSERT_EQ(::flock(other.fd, LOCK_EX | LOCK_NB), 0) << c.name;
        }
        if (c.exclusive) {
            ASSERT_EQ(::ioctl(other.fd, TIOCEXCL), 0) << c.name;
        }
        const auto port = port_at(peer.path(), 115200);
        SerialPortClaim claim;
        const std::optional<SerialOpenProblem> problem = open_problem(*port, claim);
        ASSERT_TRUE(problem) << c.name;
        EXPECT_EQ(problem->failure, c.failure) << c.name;
        EXPECT_FALSE(port->isOpen()) << c.name;
        // A user without root's privilege is refused by the mark itself, and
        // the lock table tells the two cases apart the same way.
        if (c.exclusive) {
            const std::optional<SerialOpenProblem> as_user = open_problem_as_a_user(peer.path());
            ASSERT_TRUE(as_user) << c.name;
            EXPECT_EQ(as_user->failure, c.failure) << c.name;
        }
        if (c.exclusive) ::ioctl(other.fd, TIOCNXCL);
    }
}

// A virtual port whose last user was killed keeps the exclusive mark with no
// program left on it: the driver says so, and what clears it, instead of
// calling the port in use for ever.
TEST(SerialPortClaim, AMarkLeftBehindIsToldApartFromAPortInUse) {
    PtyPeer peer;
    {
        OtherOpener killed(peer.path());
        ASSERT_GE(killed.fd, 0);
        ASSERT_EQ(::flock(killed.fd, LOCK_EX | LOCK_NB), 0);
        ASSERT_EQ(::ioctl(killed.fd, TIOCEXCL), 0);
    }
    {
        OtherOpener look(peer.path());
        ASSERT_TRUE(look.exclusive_mode()) << "the pseudo-terminal dropped the mark at its last close";
    }
    const std::string expected = "Serial port " + peer.path() +
                                 " is marked for exclusive use, but no program holds the driver's lock on it";
    const auto port = port_at(peer.path(), 115200);
    SerialPortClaim claim;
    const std::optional<SerialOpenProblem> as_root = open_problem(*port, claim);
    ASSERT_TRUE(as_root);
    EXPECT_EQ(as_root->failure, SerialOpenFailure::MarkedExclusive);
    EXPECT_EQ(SerialOpenReason(*as_root), expected);
    EXPECT_FALSE(port->isOpen());
    const std::optional<SerialOpenProblem> as_user = open_problem_as_a_user(peer.path());
    ASSERT_TRUE(as_user);
    EXPECT_EQ(as_user->failure, SerialOpenFailure::MarkedExclusive);
    EXPECT_EQ(SerialOpenReason(*as_user), expected);
    // Once the mark is cleared the port opens.
    {
        OtherOpener owner(peer.path());
        ASSERT_EQ(::ioctl(owner.fd, TIOCNXCL), 0);
    }
    EXPECT_FALSE(open_problem(*port, claim));
}

TEST(FileLockTable, ListsOnlyLocksHeldOnTheFile) {
    const dev_t device = makedev(0x0, 0x1a);  // as "00:1a"
    const struct {
        const char* name;
        std::string table;
        bool listed;
    } cases[] = {
        {"empty", "", false},
        {"flock", "1: FLOCK  ADVISORY  WRITE 15366 00:1a:3 0 EOF\n", true},
        {"shared flock", "1: FLOCK  ADVISORY  READ 15366 00:1a:3 0 EOF\n", true},
        {"POSIX lock", "7: POSIX  ADVISORY  WRITE 99 00:1a:3 0 EOF\n", true},
        {"open file description lock", "2: OFDLCK ADVISORY  WRITE -1 00:1a:3 0 EOF\n", true},
        {"among others", "1: FLOCK  ADVISORY  WRITE 1 fe:00:10953892 0 EOF\n2: FLOCK  ADVISORY  WRITE 2 00:1a:3 0 EOF\n",
         true},
        {"a waiter holds nothing", "1: -> FLOCK  ADVISORY  WRITE 15367 00:1a:3 0 EOF\n", false},
        {"other inode", "1: FLOCK  ADVISORY  WRITE 15366 00:1a:30 0 EOF\n", false},
        {"other device", "1: FLOCK  ADVISORY  WRITE 15366 00:1b:3 0 EOF\n", false},
        {"same numbers, read as decimal", "1: FLOCK  ADVISORY  WRITE 15366 00:26:3 0 EOF\n", false},
        {"no inode", "1: FLOCK  ADVISORY  WRITE 15366 <none>:0 0 EOF\n", false},
        {"cut short", "1: FLOCK  ADVISORY  WRITE\n", false},
    };
    for (const auto& c : cases) {
        std::istringstream table(c.table);
        EXPECT_EQ(LockTableListsFile(table, device, 3), c.listed) << c.name;
    }
}

TEST(FileLockTable, TheSystemsTableShowsALockWhileItIsHeld) {
    TempDir dir;
    write_file(dir / "locked", "x");
    const std::string path = (dir / "locked").string();
    EXPECT_EQ(FileLockHeld(path), std::optional<bool>(false));
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(FileLockHeld(path), std::optional<bool>(true));
        ::close(fd);
    }
    EXPECT_EQ(FileLockHeld(path), std::optional<bool>(false));
    // Without a table, or without the file, nothing can be told.
    EXPECT_EQ(FileLockHeld(path, dir / "no-such-table"), std::nullopt);
    EXPECT_EQ(FileLockHeld((dir / "missing").string()), std::nullopt);
}

TEST(SerialPortClaim, APortThatCannotBeOpenedSaysWhy) {
    TempDir dir;
    write_file(dir / "plain-file", "not a device");
    PtyPeer peer;
    const int before = descriptors_on(peer.path());
    struct Case {
        std::string path;
        std::uint32_t baud;
        SerialOpenFailure failure;
        std::string reason;
    };
    const Case cases[] = {
        {"/dev/tty.palvorin-absent-" + std::to_string(::getpid()), 115200, SerialOpenFailure::Missing,
         "Serial port /dev/tty.palvorin-absent-" + std::to_string(::getpid()) +
             " does not exist (No such file or directory)"},
        {(dir / "plain-file").string(), 115200, SerialOpenFailure::Other,
         "Serial port " + (dir / "plain-file").string() + " cannot be opened: not a serial device"},
        // A pty has no custom divisor for a rate termios does not name.
        {peer.path(), 12345, SerialOpenFailure::BaudRate,
         "Serial port " + peer.path() + " does not support the baud rate 12345 (Inappropriate ioctl for device)"},
    };
    for (const Case& c : cases) {
        const auto port = port_at(c.path, c.baud);
        SerialPortClaim claim;
        const std::optional<SerialOpenProblem> problem = open_problem(*port, claim);
        ASSERT_TRUE(problem) << c.path;
        EXPECT_EQ(problem->failure, c.failure) << c.path;
        EXPECT_EQ(SerialOpenReason(*problem), c.reason);
        EXPECT_FALSE(port->isOpen());
    }
    // The library keeps its descriptor when it fails to set the rate: gone all the same.
    EXPECT_EQ(descriptors_on(peer.path()), before);
    const auto port = port_at(peer.path(), 115200);
    SerialPortClaim claim;
    EXPECT_FALSE(open_problem(*port, claim)) << "a failed open left the port claimed";
}

// Run as a user outside the device's group, in a child process.
TEST(SerialPortClaim, PermissionDeniedNamesTheGroupThatOwnsTheDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to another user";
    PtyPeer peer;
    ASSERT_EQ(::chmod(peer.path().c_str(), 0660), 0);
    struct stat info {};
    ASSERT_EQ(::stat(peer.path().c_str(), &info), 0);
    const group* owner = ::getgrgid(info.st_gid);
    ASSERT_NE(owner, nullptr);
    const std::string group_name = owner->gr_name;

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string text = "no problem";
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            const auto port = port_at(peer.path(), 115200);
            SerialPortClaim claim;
            try {
                claim = SerialPortClaim::Open(*port);
            } catch (const SerialOpenError& error) {
                text = std::to_string(static_cast<int>(error.problem().failure)) + "|" +
                       DescribeSerialOpenProblem(error.problem(), "hint");
            }
        } else {
            text = "could not change user";
        }
        const ssize_t written = ::write(pipe_fds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(text, std::to_string(static_cast<int>(SerialOpenFailure::PermissionDenied)) + "|Serial port " +
                        peer.path() + " cannot be opened: Permission denied; the user must be in the group that owns "
                                      "the device (" +
                        group_name + ")");
}

TEST(SerialPortClaim, EveryKindOfFailureGetsItsHint) {
    const auto problem = [](SerialOpenFailure failure, std::string reason, std::string group = {}) {
        SerialOpenProblem p;
        p.failure = failure;
        p.port = "/dev/ttyUSB0";
        p.system_reason = std::move(reason);
        p.owner_group = std::move(group);
        p.baud = 14400;
        return p;
    };
    const struct {
        SerialOpenProblem problem;
        std::string described;
    } cases[] = {
        {problem(SerialOpenFailure::Missing, "No such file or directory"),
         "Serial port /dev/ttyUSB0 does not exist (No such file or directory); run --list-ports"},
        {problem(SerialOpenFailure::PermissionDenied, "Permission denied"),
         "Serial port /dev/ttyUSB0 cannot be opened: Permission denied; the user must be in the group that owns the "
         "device, usually dialout"},
        {problem(SerialOpenFailure::PermissionDenied, "Permission denied", "uucp"),
         "Serial port /dev/ttyUSB0 cannot be opened: Permission denied; the user must be in the group that owns the "
         "device (uucp)"},
        {problem(SerialOpenFailure::InUse, ""),
         "Serial port /dev/ttyUSB0 is in use by another program; only one program at a time may drive the machine"},
        {problem(SerialOpenFailure::MarkedExclusive, ""),
         "Serial port /dev/ttyUSB0 is marked for exclusive use, but no program holds the driver's lock on it; "
         "another program may have it open in exclusive mode, or one that was killed left the mark behind; "
         "closing that program, unplugging and replugging the device, or restarting the program that provides a "
         "virtual port (or having it clear the mark) frees it"},
        {problem(SerialOpenFailure::BaudRate, "Invalid argument"),
         "Serial port /dev/ttyUSB0 does not support the baud rate 14400 (Invalid argument); GRBL boards run at "
         "115200 unless configured otherwise"},
        {problem(SerialOpenFailure::Other, "Input/output error"),
         "Serial port /dev/ttyUSB0 cannot be opened: Input/output error"},
    };
    for (const auto& c : cases) EXPECT_EQ(DescribeSerialOpenProblem(c.problem, "run --list-ports"), c.described);
}

TEST(SerialPortClaim, StandardRatesAreTheOnesTermiosNames) {
    for (const std::uint32_t rate : {1200u, 9600u, 115200u, 230400u, 1000000u, 4000000u}) {
        EXPECT_TRUE(IsStandardBaudRate(rate)) << rate;
    }
    for (const std::uint32_t rate : {0u, 12345u, 14400u, 250000u, 4000001u}) EXPECT_FALSE(IsStandardBaudRate(rate)) << rate;
}

}  // namespace
}  // namespace palvorin::test
