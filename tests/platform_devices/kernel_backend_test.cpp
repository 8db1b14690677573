// The serial and USB printer backends on a stand-in kernel that does what
// the kernel's drivers do: writes that must wait or take part of the data,
// transfers still in flight at a close, status requests that fail while the
// printer is busy, an unplugged printer, the device ID with its length
// field, a line whose output never drains.
#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "tests/support/fake_kernel.h"

namespace {

using kest_test::FakeKernel;
using Bytes = std::vector<uint8_t>;

class KernelBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::RegistryClear();
    plat::SetClock(0, 20.0);
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    if (!scheme_.empty()) plat::UnregisterBackendScheme(scheme_);
    plat::RegistryClear();
    plat::SetClock(0, 1.0);
  }
  std::shared_ptr<FakeKernel> Attach(FakeKernel::Kind kind, const std::u16string& name) {
    const bool usb = kind == FakeKernel::Kind::kUsbPrinter;
    auto kernel = std::make_shared<FakeKernel>(kind, usb ? "/dev/usb/lp0" : "/dev/ttyUSB0");
    scheme_ = kest_test::MapFakeKernelDevice(name, kernel);
    return kernel;
  }
  // Opens as the port driver does, with its timeouts (500 ms writes).
  void OpenPort(const std::u16string& name) {
    h_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS t{10, 0, 20, 0, 500};
    ASSERT_TRUE(SetCommTimeouts(h_, &t));
  }
  void ClosePort() {
    EXPECT_TRUE(CloseHandle(h_));
    h_ = INVALID_HANDLE_VALUE;
  }

  HANDLE h_ = INVALID_HANDLE_VALUE;
  std::string scheme_;
};

TEST_F(KernelBackend, UsbWritesWaitOutEagainAndShortWrites) {
  auto kernel = Attach(FakeKernel::Kind::kUsbPrinter, u"LPT1:");
  kernel->SetTransferMs(5);  // each write waits for the transfer before it
  for (ssize_t r : {ssize_t{3}, ssize_t{-EAGAIN}, ssize_t{1}, ssize_t{-EINTR}, ssize_t{4}}) kernel->QueueWriteResult(r);
  OpenPort(u"LPT1:");
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  EXPECT_EQ(n, data.size());
  ClosePort();
  EXPECT_EQ(kernel->Delivered(), data) << "every byte once, in order";
}

// A write returns once its transfer is submitted; closing the descriptor
// would cancel the transfer. The close waits for it, at most the write
// timeout.
TEST_F(KernelBackend, UsbCloseLetsTheLastTransferFinish) {
  const Bytes reset = {0x1B, 0x40};
  struct Case {
    uint64_t transferMs;
    bool delivered;
  } cases[] = {{200, true}, {FakeKernel::kNever, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transferMs);
    auto kernel = Attach(FakeKernel::Kind::kUsbPrinter, u"LPT1:");
    kernel->SetTransferMs(c.transferMs);
    OpenPort(u"LPT1:");
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h_, reset.data(), 2, &n, nullptr));
    ASSERT_EQ(n, 2u);
    ClosePort();  // returns also when the printer takes nothing more
    EXPECT_EQ(kernel->Delivered(), c.delivered ? reset : Bytes{});
    EXPECT_EQ(kernel->PendingAtClose(), c.delivered ? 0u : 2u);
    EXPECT_FALSE(kernel->IsOpen());
    plat::UnregisterBackendScheme(scheme_);
    scheme_.clear();
  }
}

// The kernel answers every failed status request with EIO, a busy printer
// that stalls it included. Only ENODEV, or a device file that vanished,
// means the printer is gone.
TEST_F(KernelBackend, UsbStatusRequestTellsABusyPrinterFromAGoneOne) {
  struct Case {
    const char* what;
    int statusError;
    bool unplugged;
    bool fileRemoved;
    BOOL answers;
    DWORD error;
  } cases[] = {
      {"ready", 0, false, false, TRUE, 0},
      {"busy, the request stalled", EIO, false, false, TRUE, 0},
      {"timed out", ETIMEDOUT, false, false, TRUE, 0},
      {"unplugged", 0, true, false, FALSE, ERROR_DEVICE_NOT_CONNECTED},
      {"EIO, device file gone", EIO, false, true, FALSE, ERROR_DEVICE_NOT_CONNECTED},
      {"not a printer", ENOTTY, false, false, FALSE, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto kernel = Attach(FakeKernel::Kind::kUsbPrinter, u"LPT1:");
    OpenPort(u"LPT1:");
    kernel->SetStatusError(c.statusError);
    if (c.unplugged) kernel->Unplug();
    if (c.fileRemoved) kernel->RemoveDeviceFile();
    BYTE status[4] = {};
    DWORD n = 0;
    SetLastError(0);
    EXPECT_EQ(DeviceIoControl(h_, IOCTL_PRINTER_GET_STATUS, nullptr, 0, status, 4, &n, nullptr), c.answers);
    if (c.answers) {
      EXPECT_EQ(n, 4u);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
    ClosePort();
    plat::UnregisterBackendScheme(scheme_);
    scheme_.clear();
  }
}

TEST_F(KernelBackend, UnpluggedUsbPrinterFailsReadsAndWritesAsGone) {
  auto kernel = Attach(FakeKernel::Kind::kUsbPrinter, u"LPT1:");
  OpenPort(u"LPT1:");
  BYTE buffer[64];
  DWORD n = 7;
  EXPECT_TRUE(ReadFile(h_, buffer, sizeof buffer, &n, nullptr)) << "nothing to read yet";
  EXPECT_EQ(n, 0u);
  kernel->QueueWriteResult(-EIO);  // a transfer that failed: the printer is still there
  EXPECT_FALSE(WriteFile(h_, "ab", 2, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
  kernel->Unplug();
  EXPECT_FALSE(ReadFile(h_, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(WriteFile(h_, "ab", 2, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

// The device ID comes with its length in front, high byte first, counting
// its own two bytes. The reply is the text without it.
TEST_F(KernelBackend, UsbDeviceIdTextAfterItsLengthField) {
  const std::string text = "MFG:Norv;MDL:Kest S91;DESCRIPTION:USB Printer S91;";
  const std::string longText = "MFG:Norv;CMD:" + std::string(240, 'x') + ";";  // 256 bytes with the field
  ASSERT_EQ(longText.size(), 254u);
  auto withLength = [](const std::string& t, size_t total, bool bigEndian) {
    Bytes raw(t.size() + 2);
    raw[bigEndian ? 0 : 1] = static_cast<uint8_t>(total >> 8);
    raw[bigEndian ? 1 : 0] = static_cast<uint8_t>(total & 0xFF);
    for (size_t i = 0; i < t.size(); ++i) raw[i + 2] = static_cast<uint8_t>(t[i]);
    return raw;
  };
  struct Case {
    const char* what;
    Bytes raw;
    std::string expected;
  } cases[] = {
      {"high byte first, counting itself", withLength(text, text.size() + 2, true), text},
      {"a length of 256: its low byte is 0", withLength(longText, 256, true), longText},
      {"low byte first", withLength(text, text.size() + 2, false), text},
      {"a length past the data", withLength(text, 900, true), text},
      {"a length that stops short", withLength(text, 20, true), text.substr(0, 18)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto kernel = Attach(FakeKernel::Kind::kUsbPrinter, u"LPT1:");
    kernel->SetDeviceId(c.raw);
    OpenPort(u"LPT1:");
    char id[257] = {};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_PRINTER_GET_DEVICE_ID, nullptr, 0, id, 256, &n, nullptr));
    EXPECT_EQ(std::string(id, n), c.expected);
    ClosePort();
    plat::UnregisterBackendScheme(scheme_);
    scheme_.clear();
  }
}

// The kernel's close waits up to 30 s for a serial line's unsent output
// (printer offline, CTS low). The output gets the write timeout to drain;
// then it is dropped and the close does not wait.
TEST_F(KernelBackend, SerialCloseDoesNotWaitForOutputThatNeverDrains) {
  auto kernel = Attach(FakeKernel::Kind::kSerialLine, u"COM1:");
  kernel->SetOutputNeverDrains(true);
  OpenPort(u"COM1:");
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h_, "tail of a job", 13, &n, nullptr));
  const uint64_t before = plat::NowMs64();
  ClosePort();
  EXPECT_GE(plat::NowMs64() - before, 500u) << "the output had its write timeout to drain";
  EXPECT_EQ(kernel->PendingAtClose(), 0u) << "nothing left for the kernel's close to wait for";
  EXPECT_FALSE(kernel->HardwareHandshake());
}

TEST_F(KernelBackend, SerialCloseAfterOutputDrainedKeepsTheLine) {
  auto kernel = Attach(FakeKernel::Kind::kSerialLine, u"COM1:");
  OpenPort(u"COM1:");
  DCB dcb{};
  ASSERT_TRUE(GetCommState(h_, &dcb));
  dcb.fOutxCtsFlow = 1;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetCommState(h_, &dcb));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h_, "abc", 3, &n, nullptr));
  ClosePort();
  EXPECT_EQ(kernel->Delivered(), (Bytes{'a', 'b', 'c'}));
  EXPECT_TRUE(kernel->HardwareHandshake()) << "settings untouched when nothing was left";
}

}  // namespace
