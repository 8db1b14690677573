// Device URIs: the port each one gives the driver, and a clear refusal of
// anything kestapp cannot print to.
#include "app/device_uri.h"
#include "app/virtual_setup.h"

#include <gtest/gtest.h>

namespace {

struct Good {
  const char* uri;
  const char* mapTarget;
  const char* portName;
};

TEST(DeviceUri, EachSchemeGivesItsDeviceAndPort) {
  const Good cases[] = {
      {"usblp:///dev/usb/lp0", "usblp:/dev/usb/lp0", "LPT1:"},
      {"tty:///dev/ttyUSB0", "tty:/dev/ttyUSB0", "COM1:"},
      // The speed travels in the port name, after the device part.
      {"tty:///dev/ttyUSB0?baud=9600", "tty:/dev/ttyUSB0", "COM1:,9600"},
      {"tty:///dev/serial/by-id/usb-Norv_Kest-if00?baud=115200", "tty:/dev/serial/by-id/usb-Norv_Kest-if00",
       "COM1:,115200"},
      {"kestfile:///var/tmp/a%20b.prn", "file:/var/tmp/a b.prn", "OUT1:"},
      {"virtual://", "virtual:default", "LPT1:"},
      {"virtual://lab?state=paper-out", "virtual:lab", "LPT1:"},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.uri);
    kestapp::DeviceTarget t;
    std::string error;
    ASSERT_TRUE(kestapp::ParseDeviceUri(c.uri, &t, &error)) << error;
    EXPECT_EQ(t.mapTarget, c.mapTarget);
    EXPECT_EQ(t.portName, c.portName);
  }
}

TEST(DeviceUri, VirtualPrinterOptions) {
  kestapp::DeviceTarget t;
  std::string error;
  ASSERT_TRUE(kestapp::ParseDeviceUri(
      "virtual://s91?usb&colour&description=USB%20Printer%20S91&state=silent&fault=stall-writes"
      "&fault=max-write=64&fault=crash-after-bytes=100&capture=/tmp/c.prn&preview=/tmp/p.png",
      &t, &error))
      << error;
  EXPECT_TRUE(t.usb);
  EXPECT_TRUE(t.colour);
  EXPECT_EQ(t.description, "USB Printer S91");
  EXPECT_EQ(t.state, "silent");
  EXPECT_EQ(t.faults, (std::vector<std::string>{"stall-writes", "max-write=64"}));
  EXPECT_EQ(t.crashAfterBytes, 100u);
  EXPECT_EQ(t.capture, "/tmp/c.prn");
  EXPECT_EQ(t.preview, "/tmp/p.png");
  EXPECT_EQ(kestapp::VirtualDeviceId(t), "MFG:Norv;MDL:Kest;DESCRIPTION:USB Printer S91;");
}

TEST(DeviceUri, RefusesWhatCannotBePrintedTo) {
  const char* cases[] = {
      "/dev/usb/lp0",                      // not a URI
      "usb://Norv/Kest",                   // PAPPL's libusb scheme is not used
      "usblp://dev/usb/lp0",               // a host instead of an absolute path
      "usblp:///dev/usb/lp0?baud=9600",    // options where there are none
      "tty:///dev/ttyS0?baud=12345",       // not a serial speed
      "tty:///dev/ttyS0?baud=9600x",       //
      "tty:///dev/ttyS0?parity=odd",       // unknown option
      "kestfile://",                       // no path
      "virtual://a/b",                     // a name with a slash
      "virtual://x?speed=fast",            // unknown option
      "virtual://x?fault=crash-after-bytes=0",
      "virtual://x?fault=crash-after-bytes=",
  };
  for (const char* uri : cases) {
    SCOPED_TRACE(uri);
    kestapp::DeviceTarget t;
    std::string error;
    EXPECT_FALSE(kestapp::ParseDeviceUri(uri, &t, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace

namespace {

TEST(DeviceUri, VirtualStatesAndFaultsAreCheckedWhenThePrinterIsAdded) {
  struct Case {
    const char* uri;
    bool known;
  };
  const Case cases[] = {
      {"virtual://x?state=paper-out&fault=unplug-after-lines=10&fault=ready-after-status=3", true},
      {"virtual://x?fault=max-write=1&fault=refuse-open", true},
      {"virtual://x?state=on-fire", false},
      {"virtual://x?state=paper-error", false},  // a state a printer is put in only by a fault
      {"virtual://x?fault=jam", false},
      {"virtual://x?fault=max-write=0", false},
      {"virtual://x?fault=silent-after-status=2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    kestapp::DeviceTarget t;
    std::string error;
    ASSERT_TRUE(kestapp::ParseDeviceUri(c.uri, &t, &error)) << error;
    EXPECT_EQ(kestapp::CheckVirtualOptions(t, &error), c.known) << error;
  }
}

}  // namespace
