/*
 * Scripted devices for the port-driver tests: each FakeDevice keeps its script and its record of
 * reads, writes, serial state, opens and closes under one mutex, so test threads and driver
 * threads can use it at once. FakePorts registers a "pdfake" backend factory that looks up a
 * device by the UTF-8 form of its name and wraps it in a FakeBackend, which forwards the
 * platform's device calls to that shared FakeDevice. FakePorts must therefore exist before any
 * Add, and its destructor unregisters the scheme.
 */
#include "tests/portdriver/fake_port.h"

#include <algorithm>
#include <cstring>

#include "platform/system.h"

namespace pdtest {

void FakeDevice::QueueRead(std::vector<uint8_t> chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  reads_.push_back(std::move(chunk));
}
void FakeDevice::SetGone(bool gone) {
  std::lock_guard<std::mutex> lock(mu_);
  gone_ = gone;
}
void FakeDevice::SetOpenError(DWORD error) {
  std::lock_guard<std::mutex> lock(mu_);
  openError_ = error;
}
void FakeDevice::SetAcceptWrites(bool accept) {
  std::lock_guard<std::mutex> lock(mu_);
  acceptWrites_ = accept;
}
// The notify comes after the lock is dropped; writers blocked in Write wake, recheck holdWrites_
// and carry on only once it is false.
void FakeDevice::HoldWrites(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    holdWrites_ = hold;
  }
  released_.notify_all();
}
void FakeDevice::SetDeviceId(std::string id) {
  std::lock_guard<std::mutex> lock(mu_);
  deviceId_ = std::move(id);
}
void FakeDevice::SetAutoReply(std::vector<uint8_t> request, std::vector<uint8_t> reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replyTo_ = std::move(request);
  reply_ = std::move(reply);
}
// A copy of every accepted write's bytes joined end to end, with no boundaries between writes.
std::vector<uint8_t> FakeDevice::Written() {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}
// All three are cleared together so writes_ and writeTicks_ stay index-aligned, which
// FirstWriteTick depends on.
void FakeDevice::ClearWritten() {
  std::lock_guard<std::mutex> lock(mu_);
  written_.clear();
  writes_.clear();
  writeTicks_.clear();
}
std::vector<RtsChange> FakeDevice::RtsChanges() {
  std::lock_guard<std::mutex> lock(mu_);
  return rts_;
}
int FakeDevice::Opens() {
  std::lock_guard<std::mutex> lock(mu_);
  return opens_;
}
int FakeDevice::Closes() {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}
// Only successful opens are counted while every Close counts, so this is 0 once each open has been
// matched; SyncMonitor in the fixture waits for this on LPT5.
int FakeDevice::OpenNow() {
  std::lock_guard<std::mutex> lock(mu_);
  return opens_ - closes_;
}
int FakeDevice::Purges() {
  std::lock_guard<std::mutex> lock(mu_);
  return purges_;
}
int FakeDevice::WriteAttempts() {
  std::lock_guard<std::mutex> lock(mu_);
  return writeAttempts_;
}
// writes_ and writeTicks_ are parallel, so the tick sits at the index of the first matching write.
DWORD FakeDevice::FirstWriteTick(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < writes_.size(); ++i) {
    if (writes_[i] == bytes) return writeTicks_[i];
  }
  return 0;
}
int FakeDevice::CountWrites(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(std::count(writes_.begin(), writes_.end(), bytes));
}

DWORD FakeDevice::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  // A failed open is not counted and returns the scripted error unchanged.
  if (openError_ != 0) return openError_;
  ++opens_;
  return ERROR_SUCCESS;
}

BOOL FakeDevice::Read(void* buffer, DWORD size, DWORD* read) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A gone device reads nothing but keeps its queued chunks for later.
    if (!reads_.empty() && !gone_) {
      std::vector<uint8_t>& chunk = reads_.front();
      // A chunk larger than the buffer is served across several reads: 10 bytes read with size 4
      // gives 4, 4, then 2.
      const DWORD n = std::min<DWORD>(size, static_cast<DWORD>(chunk.size()));
      std::memcpy(buffer, chunk.data(), n);
      chunk.erase(chunk.begin(), chunk.begin() + n);
      if (chunk.empty()) reads_.pop_front();
      *read = n;
      return TRUE;
    }
  }
  // Nothing waiting: the port's read timeout runs out.
  Sleep(20);
  *read = 0;
  return TRUE;
}

BOOL FakeDevice::Write(const void* data, DWORD size, DWORD* written) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counted before the hold wait, so a test can see that a writer is blocked.
  ++writeAttempts_;
  // The wait releases mu_ while writes are held.
  released_.wait(lock, [this] { return !holdWrites_; });
  // Refused writes still report success, move 0 bytes and are not recorded.
  if (!acceptWrites_ || gone_) {
    *written = 0;
    return TRUE;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  written_.insert(written_.end(), p, p + size);
  writes_.emplace_back(p, p + size);
  writeTicks_.push_back(GetTickCount());
  // Only a single write equal to the whole request triggers the reply, which is queued behind any
  // reads already waiting.
  if (!replyTo_.empty() && writes_.back() == replyTo_) reads_.push_back(reply_);
  *written = size;
  return TRUE;
}

BOOL FakeDevice::IoControl(DWORD code, void* out, DWORD outLen, DWORD* returned) {
  std::lock_guard<std::mutex> lock(mu_);
  // Gone is reported ahead of the serial case, so a gone serial device gives
  // ERROR_DEVICE_NOT_CONNECTED.
  if (serial_ || gone_) {
    SetLastError(gone_ ? ERROR_DEVICE_NOT_CONNECTED : ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (code == IOCTL_PRINTER_GET_STATUS) {
    if (out != nullptr && outLen >= 4) std::memset(out, 0, 4);
    // Four is reported even when the buffer was too small to be filled.
    if (returned != nullptr) *returned = 4;
    return TRUE;
  }
  if (code == IOCTL_PRINTER_GET_DEVICE_ID) {
    // The ID is cut to outLen, and the call fails when no ID was set.
    const DWORD n = std::min<DWORD>(outLen, static_cast<DWORD>(deviceId_.size()));
    if (out != nullptr) std::memcpy(out, deviceId_.data(), n);
    if (returned != nullptr) *returned = n;
    return deviceId_.empty() ? FALSE : TRUE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL FakeDevice::GetCommState(DCB* dcb) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!serial_) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *dcb = dcb_;
  dcb->DCBlength = sizeof(DCB);
  return TRUE;
}

BOOL FakeDevice::SetCommState(const DCB* dcb) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!serial_) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Only the switch between disabled and any other mode is recorded, so ENABLE to HANDSHAKE leaves
  // no entry.
  const bool wasOn = dcb_.fRtsControl != RTS_CONTROL_DISABLE;
  const bool on = dcb->fRtsControl != RTS_CONTROL_DISABLE;
  if (wasOn != on) rts_.push_back({on, plat::NowMs64()});
  dcb_ = *dcb;
  return TRUE;
}

BOOL FakeDevice::Purge(DWORD) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!serial_) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  ++purges_;
  return TRUE;
}

void FakeDevice::Close() {
  std::function<void()> onClose;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++closes_;
    // The callback is copied under the lock and run after it, so it may call back into this device
    // without deadlocking on the non-recursive mutex.
    onClose = onClose_;
  }
  if (onClose) onClose();
}

void FakeDevice::OnClose(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  onClose_ = std::move(f);
}

namespace {

class FakeBackend : public plat::DeviceBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}
  // Access and share arguments are ignored, and input buffers are not passed to IoControl.
  DWORD Open(DWORD, DWORD) override { return device_->Open(); }
  BOOL Read(void* buffer, DWORD size, DWORD* read) override { return device_->Read(buffer, size, read); }
  BOOL Write(const void* data, DWORD size, DWORD* written) override { return device_->Write(data, size, written); }
  BOOL IoControl(DWORD code, const void*, DWORD, void* out, DWORD outLen, DWORD* returned) override {
    return device_->IoControl(code, out, outLen, returned);
  }
  BOOL GetCommState(DCB* dcb) override { return device_->GetCommState(dcb); }
  BOOL SetCommState(const DCB* dcb) override { return device_->SetCommState(dcb); }
  // Timeouts are not modelled: reads return all zeros and sets are accepted and dropped.
  BOOL GetCommTimeouts(COMMTIMEOUTS* t) override {
    *t = COMMTIMEOUTS{};
    return TRUE;
  }
  BOOL SetCommTimeouts(const COMMTIMEOUTS*) override { return TRUE; }
  BOOL Purge(DWORD flags) override { return device_->Purge(flags); }
  void Close() override { device_->Close(); }

 private:
  std::shared_ptr<FakeDevice> device_;
};

}  // namespace

FakePorts::FakePorts() {
  // Each open builds a new backend over the same device, so counts add up across opens; an unknown
  // name yields nullptr.
  plat::RegisterBackendScheme("pdfake", [this](const std::string& argument) -> std::shared_ptr<plat::DeviceBackend> {
    std::shared_ptr<FakeDevice> device;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = devices_.find(argument);
      if (it == devices_.end()) return nullptr;
      device = it->second;
    }
    return std::make_shared<FakeBackend>(device);
  });
}

FakePorts::~FakePorts() { plat::UnregisterBackendScheme("pdfake"); }

std::shared_ptr<FakeDevice> FakePorts::Add(const std::u16string& deviceName, bool serial) {
  auto device = std::make_shared<FakeDevice>(serial);
  const std::string key = plat::ToUtf8(deviceName);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Adding a name again replaces the earlier device.
    devices_[key] = device;
  }
  // The map target keeps the colon: "COM1:" maps to "pdfake:COM1:".
  plat::MapDevice(deviceName, "pdfake:" + key);
  return device;
}

std::shared_ptr<FakeDevice> FakePorts::Get(const std::u16string& deviceName) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(plat::ToUtf8(deviceName));
  return it == devices_.end() ? nullptr : it->second;
}

}  // namespace pdtest
