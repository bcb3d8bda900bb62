#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace serial {
class Serial;
}

// Why a serial port could not be opened.
enum class SerialOpenFailure {
    Missing,           // no such device
    PermissionDenied,  // the user may not open the device
    InUse,             // another program (or another part of this one) holds the port
    // The port is marked for exclusive use (TIOCEXCL) while no program holds
    // the driver's lock on it: another program has it open in exclusive
    // mode, or the last one ended without clearing the mark (a pseudo-
    // terminal keeps it until its far end closes).
    MarkedExclusive,
    BaudRate,          // the port cannot run at the requested rate
    Other,
};

// One failed open: the kind, the port as given and the reason as the system
// gave it.
struct SerialOpenProblem {
    SerialOpenFailure failure = SerialOpenFailure::Other;
    std::string port;
    // The system's own words ("No such file or directory"); empty for InUse
    // and MarkedExclusive.
    std::string system_reason;
    // The group that owns the device node, for PermissionDenied; empty when unknown.
    std::string owner_group;
    std::uint32_t baud = 0;
};

// "Serial port <path> is in use by another program", and the other kinds'
// sentences (`SerialOpenReason`): the exception's what().
class SerialOpenError : public std::runtime_error {
public:
    explicit SerialOpenError(SerialOpenProblem problem);
    const SerialOpenProblem& problem() const { return problem_; }

private:
    SerialOpenProblem problem_;
};

// The sentence that names the port and says what went wrong.
std::string SerialOpenReason(const SerialOpenProblem& problem);
// The reason followed by what the user can do about it. A missing device
// gets `missing_hint` (how to find the serial ports where the caller is).
std::string DescribeSerialOpenProblem(const SerialOpenProblem& problem, std::string_view missing_hint);

// True for the rates termios names (B50 ... B4000000); any other rate needs a
// custom divisor that few drivers offer.
bool IsStandardBaudRate(std::uint32_t baud);

// Exclusive use of one open serial port by this process.
//
// Open() refuses a port that is busy before the port is configured or a byte
// is written: it opens the device itself, takes flock(LOCK_EX | LOCK_NB) on
// that descriptor and checks the terminal's exclusive mode (TIOCGEXCL; root
// could open a TIOCEXCL port anyway). A port held with the lock is "in use by
// another program"; one that is only marked exclusive (the open fails with
// EBUSY while the system's lock table lists no lock on the device, or root
// gets the lock on a marked port) is told apart, with what clears the mark. Then the `serial` library opens the
// port, and the locked open file is put in place of the library's own
// descriptor (dup3 onto the same number), so that the lock lives exactly as
// long as the descriptor the library reads and writes: closing the port
// releases it, whatever path closes it. Finally the terminal is set to
// exclusive mode (TIOCEXCL), which turns away any other opener but root.
//
// Release() ends the exclusive mode again; call it before the port is
// closed (a pseudo-terminal keeps the mode after the last close). The
// destructor releases too.
class SerialPortClaim {
public:
    SerialPortClaim() = default;
    ~SerialPortClaim();
    SerialPortClaim(SerialPortClaim&& other) noexcept;
    SerialPortClaim& operator=(SerialPortClaim&& other) noexcept;
    SerialPortClaim(const SerialPortClaim&) = delete;
    SerialPortClaim& operator=(const SerialPortClaim&) = delete;

    // Opens `serial`, whose port, baud rate and time-outs are set and which is
    // not open, for this process alone. Throws SerialOpenError; the port is
    // left closed then.
    static SerialPortClaim Open(serial::Serial& serial);

    // Gives up the exclusive mode; the lock goes with the port's descriptor.
    void Release() noexcept;
    bool Held() const { return descriptor_ >= 0; }

private:
    // The descriptor that carries the lock: the library's own number, or
    // (when that could not be told apart) a descriptor of our own beside it.
    int descriptor_ = -1;
    bool own_descriptor_ = false;
    dev_t device_ = 0;
};
