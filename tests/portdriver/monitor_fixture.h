// The port driver with its monitor thread, on a sped-up stand-in clock.
#pragma once

#include "platform/devices.h"
#include "tests/portdriver/driver_fixture.h"

namespace pdtest {

inline const Bytes kStatusRequestBytes = {0x1B, 0x6B, 0xFF};
inline const Bytes kResetBytes = {0x1B, 0x40};

// A PortRequest as an application builds it: the name lives in its own
// memory, registered so that the driver can map it.
class CallerRequest {
 public:
  explicit CallerRequest(const std::u16string& name, uint32_t viaRts = 0, uint32_t timeout = 0) : name_(name) {
    address_ = plat::RegisterCallerBuffer(name_.data(), NameBytes(name_));
    req = {address_, NameBytes(name_), viaRts, timeout};
  }
  ~CallerRequest() { plat::UnregisterCallerBuffer(address_); }
  CallerRequest(const CallerRequest&) = delete;
  CallerRequest& operator=(const CallerRequest&) = delete;

  PortRequest req;

 private:
  std::u16string name_;
  uint32_t address_ = 0;
};

inline BOOL Reset(const CallerRequest& r, DWORD length = 12) {
  return Io(NVP_RESET_PRINTER, &r.req, length, nullptr, 0, nullptr);
}
inline BOOL Update(const CallerRequest& r, DWORD length = 16) {
  return Io(NVP_UPDATE_PRINTERSTATUS, &r.req, length, nullptr, 0, nullptr);
}
inline BOOL GetStatus(const std::u16string& name, void* out, DWORD outLen, DWORD* returned) {
  return Io(NVP_GET_PRINTERSTATUS, name.c_str(), NameBytes(name), out, outLen, returned);
}
inline BOOL StopMonitor(const std::u16string& name) {
  return Io(NVP_STOP_PORTMONITOR, name.c_str(), NameBytes(name), nullptr, 0, nullptr);
}

class MonitorTest : public PortDriverTest {
 protected:
  // 30 s of stand-in time pass in 1.5 s.
  double Speed() override { return 20.0; }

  void SetUp() override {
    PortDriverTest::SetUp();
    dataEvent_ = CreateEventW(nullptr, FALSE, FALSE, kStatusDataEventName);
    timeoutEvent_ = CreateEventW(nullptr, FALSE, FALSE, kStatusTimeoutEventName);
  }
  void TearDown() override {
    CloseHandle(dataEvent_);
    CloseHandle(timeoutEvent_);
    PortDriverTest::TearDown();
  }

  // Opens with NVP_OPEN and waits until the monitor watches the port.
  uint8_t OpenWatched(const std::u16string& name) {
    const uint8_t index = OpenPort(name, NVP_OPEN);
    EXPECT_NE(index, 0);
    EXPECT_TRUE(Eventually([&] { return MonitoredPort() == index; }));
    return index;
  }

  // Waits for the monitor thread to end; the stand-in time it was seen ended.
  uint64_t WaitMonitorEnded() {
    EXPECT_TRUE(Eventually([] { return MonitorThread() == nullptr; }));
    return plat::NowMs64();
  }

  bool Signalled(HANDLE event, DWORD standInMs) { return WaitForSingleObject(event, standInMs) == WAIT_OBJECT_0; }

  // Hands the monitor a reset for the port `name` (on `device`), whose writes
  // wait until the device's writes are released: the monitor is busy until
  // then, and what is posted meanwhile waits in its queue.
  void PostStall(const std::u16string& name, FakeDevice& device) {
    device.HoldWrites(true);
    uint8_t type = 0;
    HANDLE h = PrinterOpen(name.c_str(), &type);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(PostToMonitor(MONITOR_RESET_PRINTER, reinterpret_cast<WPARAM>(h), type | 0x10000, true));
  }
  // The same, returning once the monitor is in the stalled write.
  void Stall(const std::u16string& name, FakeDevice& device) {
    const int attempts = device.WriteAttempts();
    PostStall(name, device);
    ASSERT_TRUE(Eventually([&] { return device.WriteAttempts() > attempts; }));
  }

  HANDLE dataEvent_ = nullptr;
  HANDLE timeoutEvent_ = nullptr;
};

}  // namespace pdtest
