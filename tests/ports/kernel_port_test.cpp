// The port layer on the serial and USB printer backends over a stand-in
// kernel: what a port read makes of a busy or unplugged USB printer, the
// model read from the device ID, and RTS pulses on a line whose adapter
// runs the RTS/CTS handshake in the chip.
#include <errno.h>

#include "tests/ports/port_fixture.h"
#include "tests/support/fake_kernel.h"

namespace {

using kest_test::FakeKernel;

class KernelPort : public PortTest {
 protected:
  void TearDown() override {
    for (const std::string& s : schemes_) plat::UnregisterBackendScheme(s);
    PortTest::TearDown();
  }
  std::shared_ptr<FakeKernel> Attach(FakeKernel::Kind kind, const std::u16string& name) {
    const bool usb = kind == FakeKernel::Kind::kUsbPrinter;
    auto kernel = std::make_shared<FakeKernel>(kind, usb ? "/dev/usb/lp0" : "/dev/ttyUSB0");
    schemes_.push_back(kest_test::MapFakeKernelDevice(name, kernel));
    return kernel;
  }
  std::vector<std::string> schemes_;
};

// The monitor polls with PortRead; ERROR_GRACEFUL_DISCONNECT makes it close
// the port in the middle of a job. Only an unplugged printer may give it.
TEST_F(KernelPort, ReadOfABusyUsbPrinterIsNoDisconnect) {
  struct Case {
    const char* what;
    int statusError;
    bool unplugged;
    bool gone;
  } cases[] = {
      {"idle", 0, false, false},
      {"busy: the status request stalls", EIO, false, false},
      {"unplugged", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto kernel = Attach(FakeKernel::Kind::kUsbPrinter, u"LPT1:");
    uint8_t type = 0;
    HANDLE h = PrinterOpen(u"LPT1:", &type);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    kernel->SetStatusError(c.statusError);
    if (c.unplugged) kernel->Unplug();
    BYTE buffer[64];
    DWORD n = 9;
    SetLastError(0);
    const BOOL ok = PortRead(h, type, buffer, sizeof buffer, &n);
    EXPECT_EQ(n, 0u);
    if (c.gone) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), ERROR_GRACEFUL_DISCONNECT);
    } else {
      EXPECT_NE(GetLastError(), ERROR_GRACEFUL_DISCONNECT);
    }
    EXPECT_TRUE(PortClose(h, type));
  }
}

TEST_F(KernelPort, ModelFromTheDeviceIdBehindItsLengthField) {
  // A device ID of exactly 256 bytes: the low byte of its length is 0.
  std::string text = "MFG:Norv;MDL:Kest;DESCRIPTION:USB Printer S91 300DPI;CMD:";
  text += std::string(254 - text.size() - 1, 'x') + ";";
  ASSERT_EQ(text.size(), 254u);
  std::vector<uint8_t> raw = {0x01, 0x00};
  for (char ch : text) raw.push_back(static_cast<uint8_t>(ch));
  auto kernel = Attach(FakeKernel::Kind::kUsbPrinter, u"LPT1:");
  kernel->SetDeviceId(raw);
  uint8_t type = 0;
  HANDLE h = PrinterOpen(u"LPT1:", &type);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PortDetectModel(h, type), MODEL_S91_300DPI);
  EXPECT_TRUE(PortClose(h, type));
}

// With XonXoff 0 the line runs RTS/CTS. An adapter that does the handshake
// in the chip ignores RTS set by hand, so a pulse would report success with
// no pulse on the wire: the handshake is off while the pulse lasts.
TEST_F(KernelPort, RtsPulseOnALineWithHardwareHandshake) {
  SetNvp(u"XonXoff", 0);
  auto kernel = Attach(FakeKernel::Kind::kSerialLine, u"COM1:");
  kernel->SetChipHandshake(true);
  uint8_t type = 0;
  HANDLE h = PrinterOpen(u"COM1:", &type);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(kernel->HardwareHandshake());
  EXPECT_TRUE(PortSetRts(h, TRUE));
  EXPECT_EQ(kernel->RtsLine(), std::vector<bool>{false}) << "RTS dropped on the wire";
  EXPECT_FALSE(kernel->HardwareHandshake());
  EXPECT_TRUE(PortSetRts(h, FALSE));
  EXPECT_EQ(kernel->RtsLine(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(kernel->HardwareHandshake()) << "the handshake is back after the pulse";
  EXPECT_TRUE(PortClose(h, type));
}

}  // namespace
