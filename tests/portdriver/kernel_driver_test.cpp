// The port driver on a USB printer behind the stand-in kernel: what reaches
// the printer around a close, and a busy printer told from an unplugged one.
#include <errno.h>
#include <gtest/gtest.h>

#include "platform/devices.h"
#include "tests/portdriver/monitor_fixture.h"
#include "tests/support/fake_kernel.h"

namespace pdtest {
namespace {

using kest_test::FakeKernel;

class KernelDriverTest : public MonitorTest {
 protected:
  void Settings() override { SetDword(u"RTSOnOff", 1); }
  void SetUp() override {
    MonitorTest::SetUp();
    usb_ = std::make_shared<FakeKernel>(FakeKernel::Kind::kUsbPrinter, "/dev/usb/lp0");
    scheme_ = kest_test::MapFakeKernelDevice(u"LPT7:", usb_);
  }
  void TearDown() override {
    MonitorTest::TearDown();
    plat::UnregisterBackendScheme(scheme_);
  }
  std::shared_ptr<FakeKernel> usb_;
  std::string scheme_;
};

// Each transfer is still in flight when the write returns; the close right
// after must not cancel it.
TEST_F(KernelDriverTest, LastWritesBeforeACloseReachThePrinter) {
  usb_->SetTransferMs(100);
  const Bytes rtsOn = {0x1B, 0x51, 0x0F, 0x0D};
  const Bytes rtsOff = {0x1B, 0x51, 0x0F, 0x01};
  const Bytes tail = {0x1B, 0x4A, 0x20, 0x0C};

  // A job's tail written right before its last close, then the RTS-off command.
  const uint8_t index = OpenPort(u"LPT7:");
  ASSERT_NE(index, 0);
  ASSERT_TRUE(Io(NVP_WRITE | index, tail.data(), static_cast<DWORD>(tail.size()), nullptr, 0, nullptr));
  ASSERT_TRUE(ClosePort(index));
  Bytes expected = rtsOn;
  expected.insert(expected.end(), tail.begin(), tail.end());
  expected.insert(expected.end(), rtsOff.begin(), rtsOff.end());
  EXPECT_EQ(usb_->Delivered(), expected);
  EXPECT_EQ(usb_->PendingAtClose(), 0u);

  // ESC @ for a port opened only for the reset: the monitor closes it right
  // after sending.
  CallerRequest request(u"LPT7:");
  ASSERT_TRUE(Reset(request));
  ASSERT_TRUE(Eventually([&] { return usb_->Closes() == 2; }));
  expected.insert(expected.end(), kResetBytes.begin(), kResetBytes.end());
  EXPECT_EQ(usb_->Delivered(), expected);
  EXPECT_EQ(usb_->PendingAtClose(), 0u);
}

// A busy printer stalls the status request, which the kernel reports as
// EIO: the monitor keeps watching it. Unplugged, it is closed and the job
// learns that its printer is gone.
TEST_F(KernelDriverTest, BusyPrinterStaysWatchedUnpluggedOneIsClosed) {
  const uint8_t index = OpenWatched(u"LPT7:");
  usb_->SetStatusError(EIO);
  const int before = usb_->StatusRequests();
  ASSERT_TRUE(Eventually([&] { return usb_->StatusRequests() > before + 5; }));
  EXPECT_EQ(MonitoredPort(), index);
  EXPECT_EQ(RefCount(index), 2);
  EXPECT_TRUE(Io(NVP_CHECK_STATUS | index, nullptr, 0, nullptr, 0, nullptr));

  usb_->Unplug();
  WaitMonitorEnded();
  EXPECT_FALSE(usb_->IsOpen());
  EXPECT_FALSE(Io(NVP_CHECK_STATUS | index, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GRACEFUL_DISCONNECT);
  EXPECT_TRUE(ClosePort(index));
}

}  // namespace
}  // namespace pdtest
