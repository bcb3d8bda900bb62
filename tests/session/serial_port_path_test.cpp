/*
 * Pins down which device paths normalize_serial_port accepts: it returns an accepted name
 * unchanged and throws std::invalid_argument with one fixed message for a refused one. Two lists
 * hold the accepted and refused names, with lengths on both sides of the 128-byte limit, and a
 * last test checks that the message lists the accepted forms.
 */
#include "session/serial_port_path.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace palvorin::driver {
namespace {

// Pads the prefix with 'a' to exactly total bytes. total must not be smaller than the prefix, or
// the unsigned subtraction wraps round.
std::string of_length(const std::string& prefix, std::size_t total) {
    return prefix + std::string(total - prefix.size(), 'a');
}

TEST(SerialPortPath, AcceptsMacAndLinuxDeviceNamesUnchanged) {
    const std::string accepted[] = {
        "/dev/cu.usbserial-1410",
        "/dev/tty.wchusbserial14230",
        "/dev/cu.a",
        "/dev/tty.Bluetooth_Incoming.Port-1",
        "/dev/ttyUSB0",
        "/dev/ttyUSB12",
        "/dev/ttyACM0",
        "/dev/ttyS3",
        "/dev/ttyAMA0",
        "/dev/ttyUSB007",
        "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0",
        "/dev/serial/by-id/usb-Arduino__www.arduino.cc_-if00",
        of_length("/dev/cu.", 128),
        of_length("/dev/serial/by-id/", 128),
    };
    for (const std::string& name : accepted) {
        EXPECT_EQ(normalize_serial_port(name), name) << name;
    }
}

TEST(SerialPortPath, RefusesEverythingElseWithOneMessage) {
    // The entry with \0 passes its length of 18 explicitly (11 + 1 + 6 bytes), since a plain
    // literal would end at the NUL and become a different name.
    const std::string refused[] = {
        "",
        "/dev/cu.",
        "/dev/tty.",
        "/dev/tty",
        "/dev/ttyUSB",
        "/dev/ttyUSBx",
        "/dev/ttyUSB0a",
        "/dev/ttyACM-1",
        "/dev/ttyS",
        "/dev/ttyAMA",
        "/dev/ttyAMA0/..",
        "/dev/tty0",        // a virtual console, not a serial port
        "/dev/ttyusb0",
        "/dev/DEV/cu.usb",
        "/DEV/cu.usbserial",
        "/dev/CU.usbserial",
        "COM3",
        "ttyUSB0",
        " /dev/cu.usbserial",
        "/dev/cu.usb serial",
        "/dev/cu.usb/serial",
        "/dev/tty.usb\\serial",
        "/dev/cu.usbserial\n",
        std::string("/dev/cu.usb\0serial", 18),
        "/dev/cu.usb\xC3\xA9",
        "/dev/cu.\x80",
        "/dev/serial/by-id/",
        "/dev/serial/by-id/.",
        "/dev/serial/by-id/..",
        "/dev/serial/by-id/../../sda",
        "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",
        "/dev/sda",
        "/etc/passwd",
        "../dev/cu.usbserial",
        of_length("/dev/cu.", 129),
        of_length("/dev/serial/by-id/", 129),
        "/dev/ttyUSB" + std::string(118, '1'),  // 129 bytes
    };
    for (const std::string& name : refused) {
        try {
            normalize_serial_port(name);
            // Records the failure and goes on with the next name. An exception of another type is
            // not caught and fails the test.
            ADD_FAILURE() << "accepted " << name;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), kSerialPortRefusedMessage) << name;
        }
    }
}

TEST(SerialPortPath, MessageNamesTheAcceptedForms) {
    const std::string message = kSerialPortRefusedMessage;
    for (const char* form : {"/dev/cu.", "/dev/tty.", "/dev/ttyUSB", "/dev/ttyACM", "/dev/ttyS", "/dev/ttyAMA",
                             "/dev/serial/by-id/"}) {
        EXPECT_NE(message.find(form), std::string::npos) << form;
    }
}

}  // namespace
}  // namespace palvorin::driver
