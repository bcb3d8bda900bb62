// The transfer task end to end: a real serial port (a pseudo-terminal under
// an accepted device name) with the simulated touch screen behind it.
#include "screen/screen_transfer.hpp"

#include <gtest/gtest.h>
#include <serial.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "controller/serial_port_claim.hpp"
#include "screen/screen_download.hpp"
#include "session/serial_port_path.hpp"
#include "support/screen_content.hpp"
#include "support/screen_peer_pty.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::driver {
namespace {

using palvorin::test::screen_gcode;
using palvorin::test::screen_random_bytes;
using palvorin::test::ScreenPeerOptions;
using palvorin::test::ScreenPeerPty;
using palvorin::test::ScreenPhase;
using palvorin::test::TempDir;
using palvorin::test::write_file;
using Clock = std::chrono::steady_clock;

// Braces matter here: they give a list of two rates, where parentheses would give 115200 entries
// of 1500000. The return to 115200 adds no third entry, so the test that uses this list checks the
// final rate separately through line_baud().
const std::vector<int> kRates{115200, 1500000};

// Runs all four pairings of plain or deflate with given or read content, each against a fresh
// screen. The same file stays on disk throughout, so every run must deliver identical bytes
// whichever way they were obtained.
TEST(ScreenTransfer, SendsTaskFilesOverTheSerialPort) {
    TempDir dir;
    const std::string content = screen_gcode(30000);
    write_file(dir / "part 1.nc", content);
    for (const bool compress : {false, true}) {
        for (const bool given : {false, true}) {
            const std::string label = std::string(compress ? "deflate" : "plain") + (given ? " given" : " read");
            ScreenPeerPty screen;
            std::vector<int> progress;
            // A null pointer makes the transfer read the file at the path; a non-null one supplies
            // the bytes, and the path then serves for the file name.
            const auto bytes = given ? std::make_shared<const std::string>(content) : nullptr;
            EXPECT_EQ(transfer_screen_task(screen.device(), dir / "part 1.nc", bytes, compress,
                                           [&progress](int percent) { progress.push_back(percent); }),
                      "part 1.nc")
                << label;
            screen.stop();
            EXPECT_TRUE(screen.peer().saved()) << label;
            EXPECT_EQ(screen.peer().saved_name(), "part 1.nc") << label;
            // Compared inside EXPECT_TRUE so that a mismatch prints the label and not two texts of
            // 30000 bytes.
            EXPECT_TRUE(screen.peer().content() == content) << label;
            EXPECT_EQ(screen.peer().compressed(), compress) << label;
            EXPECT_EQ(screen.peer().stats().garbled_bytes, 0u) << label;
            // The terminal took the switch to 1,500,000 baud and back.
            EXPECT_EQ(screen.rates_seen(), kRates) << label;
            EXPECT_EQ(screen.line_baud(), 115200) << label;
            // Counts handles on the terminal other than the fixture's own, so zero means the
            // transfer closed its port.
            EXPECT_EQ(screen.foreign_handles(), 0) << label;
            // ASSERT and not EXPECT, because back() on an empty vector is undefined. A failure
            // here leaves the test and skips the remaining pairings.
            ASSERT_FALSE(progress.empty()) << label;
            EXPECT_EQ(progress.back(), 100) << label;
        }
    }
}

// Tells an empty string from a null pointer. The file on disk holds "G0 X1", so reading it by
// mistake would show up as content, while the given empty string must be saved without a single
// data frame. An empty file that the transfer reads itself is refused instead, as the next test
// shows.
TEST(ScreenTransfer, GivenEmptyContentIsSentAsAnEmptyFile) {
    TempDir dir;
    write_file(dir / "blank.nc", "G0 X1\n");  // not read when content is given
    ScreenPeerPty screen;
    EXPECT_EQ(transfer_screen_task(screen.device(), dir / "blank.nc", std::make_shared<const std::string>(), false,
                                   {}),
              "blank.nc");
    screen.stop();
    EXPECT_TRUE(screen.peer().saved());
    EXPECT_EQ(screen.peer().content(), "");
    EXPECT_EQ(screen.peer().stats().frames_accepted, 0u);
    EXPECT_EQ(screen.foreign_handles(), 0);
}

// Each refusal must leave no trace on the line: the rate stays at 9600, no byte arrives and no
// handle remains open.
TEST(ScreenTransfer, RefusesBadInputBeforeOpeningThePort) {
    TempDir dir;
    write_file(dir / "empty.nc", "");
    write_file(dir / "a#b.nc", "G0 X1\n");
    std::filesystem::create_directory(dir / "folder.nc");
    write_file(dir / "huge.nc", "");
    // 4294967296 is 2^32, one more than the largest 32-bit unsigned value. resize_file needs an
    // existing file, hence the empty one written just before.
    std::filesystem::resize_file(dir / "huge.nc", 4294967296ULL);  // sparse: nothing is written
    const auto some = std::make_shared<const std::string>("G0 X1\n");
    const struct {
        const char* label;
        // With content given, the path need not exist: "x#.nc" and "a.nc" are never created.
        // Appending "" to the folder leaves a path whose filename() is empty, which makes the "no
        // file name" case.
        std::filesystem::path path;
        std::shared_ptr<const std::string> content;
        bool own_port;  // else an unacceptable port name
        std::string message;
    } cases[] = {
        {"empty file", dir / "empty.nc", nullptr, true, kCannotReadTaskFileMessage},
        {"missing file", dir / "missing.nc", nullptr, true, kCannotReadTaskFileMessage},
        {"folder", dir / "folder.nc", nullptr, true, kCannotReadTaskFileMessage},
        {"4 GiB file", dir / "huge.nc", nullptr, true, kScreenFileTooLargeMessage},
        {"# in file name", dir / "a#b.nc", nullptr, true, kInvalidScreenFilenameMessage},
        {"# in given file's name", dir / "x#.nc", some, true, kInvalidScreenFilenameMessage},
        {"no file name", dir.path() / "", some, true, kInvalidScreenFilenameMessage},
        {"Linux console", dir / "a.nc", some, false, kSerialPortRefusedMessage},
    };
    for (const auto& c : cases) {
        ScreenPeerPty screen;
        screen.set_line_baud(9600);  // opening the port would set 115200
        const std::string port = c.own_port ? screen.device() : "/dev/tty0";
        try {
            transfer_screen_task(port, c.path, c.content, false, {});
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const std::exception& error) {
            // The handler takes any std::exception, so only the text is pinned down here, not the
            // exception type.
            EXPECT_EQ(error.what(), c.message) << c.label;
        }
        screen.stop();
        EXPECT_EQ(screen.line_baud(), 9600) << c.label;
        EXPECT_EQ(screen.received(), "") << c.label;
        EXPECT_EQ(screen.foreign_handles(), 0) << c.label;
    }
}

TEST(ScreenTransfer, PortThatCannotBeOpenedSaysWhy) {
    // The process id keeps the name from matching a real device. The name must still have an
    // acceptable form, or the transfer would refuse it before trying to open it, which the first
    // handler below reports as a failure.
    const std::string absent = "/dev/tty.palvorin-absent-" + std::to_string(::getpid());
    try {
        transfer_screen_task(absent, "job.nc", std::make_shared<const std::string>("G0\n"), false, {});
        ADD_FAILURE() << "opened " << absent;
    } catch (const std::invalid_argument& error) {
        ADD_FAILURE() << "name refused: " << error.what();
    } catch (const SerialOpenError& error) {
        EXPECT_EQ(error.problem().failure, SerialOpenFailure::Missing);
        EXPECT_EQ(std::string(error.what()), "Serial port " + absent + " does not exist (No such file or directory)");
    }
}

// Another program holds the port: the transfer is refused before it sets
// the rate or sends a byte, and the holder keeps the port.
TEST(ScreenTransfer, APortAnotherProgramHoldsIsLeftAlone) {
    ScreenPeerPty screen;
    screen.set_line_baud(9600);
    // An empty port name keeps the constructor from opening anything; the claim opens the port
    // below. The holder uses 9600 as well, so a line found at another rate afterwards was changed
    // by the transfer.
    serial::Serial holder("", 9600, serial::Timeout::simpleTimeout(100), serial::eightbits, serial::parity_none,
                          serial::stopbits_one, serial::flowcontrol_none);
    holder.setPort(screen.device());
    // The holder lives in this same process, so the claim must also keep out a second open from
    // within one program.
    SerialPortClaim held = SerialPortClaim::Open(holder);
    try {
        transfer_screen_task(screen.device(), "job.nc", std::make_shared<const std::string>("G0\n"), false, {});
        ADD_FAILURE() << "a held port was used";
    } catch (const SerialOpenError& error) {
        EXPECT_EQ(error.problem().failure, SerialOpenFailure::InUse);
        EXPECT_EQ(std::string(error.what()), "Serial port " + screen.device() + " is in use by another program");
    }
    EXPECT_TRUE(holder.isOpen());
    EXPECT_EQ(screen.line_baud(), 9600);
    EXPECT_EQ(screen.foreign_handles(), 1);  // the holder's
    // The claim is given up while its port is still open, and only then is the port closed.
    held.Release();
    holder.close();
    screen.stop();
    EXPECT_EQ(screen.received(), "");
}

TEST(ScreenTransfer, ScreenFailureClosesThePortAtItsOldRate) {
    // The conditional picks which of the two members receives the phase, and the other keeps its
    // default. For example, failing(ScreenPhase::Blocks, false) sets error_at to Blocks and leaves
    // silent_from alone.
    auto failing = [](ScreenPhase phase, bool silent) {
        ScreenPeerOptions options;
        (silent ? options.silent_from : options.error_at) = phase;
        options.error_block = 3;
        return options;
    };
    const struct {
        ScreenPeerOptions options;
        std::string message;
    } cases[] = {
        {failing(ScreenPhase::Sync, true), kScreenSyncMessage},  // about a second of real time
        {failing(ScreenPhase::Name, false), "#DL ERR cannot create file"},
        {failing(ScreenPhase::Blocks, false), "#DL ERR storage full"},
        {failing(ScreenPhase::Finish, false), "#DL ERR write failed"},
    };
    for (const auto& c : cases) {
        const ScreenPeerOptions& options = c.options;
        ScreenPeerPty screen(options);
        try {
            transfer_screen_task(screen.device(), "job.nc", std::make_shared<const std::string>(screen_gcode(20000)),
                                 false, {});
            ADD_FAILURE() << c.message << ": no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        screen.stop();
        EXPECT_EQ(screen.line_baud(), 115200) << c.message;
        EXPECT_EQ(screen.foreign_handles(), 0) << c.message;
        EXPECT_FALSE(screen.peer().saved()) << c.message;
    }
}

// Exercises the bound port directly, without a transfer around it: chunked reads first, then an
// idle read, then a write followed by a rate change.
TEST(ScreenTransfer, BoundPortReadsInChunksAndWaitsOnlyWhenIdle) {
    ScreenPeerPty screen;
    serial::Serial serial(screen.device(), 115200, serial::Timeout::simpleTimeout(100));
    const ScreenDownloadPort port = bind_screen_download_port(serial);

    // A terminal holds at most 4096 unread bytes, so a burst arrives in
    // several reads; none may exceed the 4096-byte chunk.
    const std::string burst = screen_random_bytes(10000, 9);
    screen.send(burst);
    std::string got;
    // Bounds the loop, so a lost byte ends as a mismatch after two seconds and not as a hang. With
    // chunks of at most 4096 bytes, the 10000 bytes need at least three reads.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (got.size() < burst.size() && Clock::now() < deadline) {
        const std::string chunk = port.read(1);
        EXPECT_LE(chunk.size(), kScreenReadChunkBytes);
        got += chunk;
    }
    EXPECT_EQ(got, burst);

    // Relies on the loop above having drained the burst, since a leftover byte would end the wait
    // early. Silence must yield an empty string after the full 20 ms, not an exception.
    const auto idle = Clock::now();
    EXPECT_EQ(port.read(20), "");
    EXPECT_GE(Clock::now() - idle, std::chrono::milliseconds(20));

    port.write("$DOWNLOAD_SYNC\n");
    // The rate changes straight after the write, so the check below also shows that text written
    // before the switch still arrives whole.
    port.set_baud(1500000);
    EXPECT_EQ(screen.line_baud(), 1500000);
    const auto sent_by = Clock::now() + std::chrono::seconds(2);
    // Polls because the text may reach the screen a little later. The comparison after the loop
    // decides the result, also when time runs out.
    while (screen.received() != "$DOWNLOAD_SYNC\n" && Clock::now() < sent_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(screen.received(), "$DOWNLOAD_SYNC\n");
}

}  // namespace
}  // namespace palvorin::driver
