// Internal to the stand-in: the built-in backends of the device map and the
// descriptor plumbing they share.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/devices.h"
#include "platform/kernel_calls.h"

namespace plat::detail {

// "tty:/dev/ttyUSB0": a serial line on termios.
std::shared_ptr<DeviceBackend> MakeTtyBackend(const std::string& path);
// "usblp:/dev/usb/lp0": a Linux USB printer-class device.
std::shared_ptr<DeviceBackend> MakeUsbLpBackend(const std::string& path);
// The printer's write timeout when none is set: a close waits this long at
// most for data still on its way.
constexpr DWORD kCloseDrainDefaultMs = 500;
// "file:/tmp/out.prn": a plain file or character device, written only.
std::shared_ptr<DeviceBackend> MakeFileBackend(const std::string& path);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;  // empty: no limit
// The real time at which `standInMs` of stand-in time from now will have passed.
std::chrono::steady_clock::time_point DeadlineAfter(uint64_t standInMs);

// A non-blocking descriptor whose reads and writes honour COMMTIMEOUTS with
// poll(), and that Cancel wakes at once. Subclasses open the descriptor and
// say which error means the device went away. Every call on the descriptor
// goes through `kernel_`.
class PolledDevice : public DeviceBackend {
 public:
  explicit PolledDevice(std::shared_ptr<KernelCalls> kernel);
  ~PolledDevice() override;
  BOOL Read(void* buffer, DWORD size, DWORD* read) override;
  BOOL Write(const void* data, DWORD size, DWORD* written) override;
  BOOL GetCommTimeouts(COMMTIMEOUTS* t) override;
  BOOL SetCommTimeouts(const COMMTIMEOUTS* t) override;
  void Cancel() override;
  void Close() override;

 protected:
  // The last-error value for a device that is no longer there.
  virtual DWORD GoneError() const = 0;
  // True when errno of a failed read means "nothing to read" rather than a
  // fault (a unidirectional printer refuses reads).
  virtual bool ReadRefusalIsEmpty(int) const { return false; }
  // True when a read that returns 0 bytes means a hang-up (a terminal);
  // otherwise it is an empty transfer and the read ends with what it has.
  virtual bool ZeroReadIsGone() const { return true; }
  // True when errno of a failed call means the device is no longer there.
  virtual bool IsGoneErrno(int err) const;
  // Called by Close while the descriptor is still open: lets data still on
  // its way reach the device, for at most `budgetMs` of stand-in time.
  virtual void DrainBeforeClose(DWORD) {}
  // Maps the errno of a failed open.
  static DWORD OpenError(int err);
  // The write timeout now set, or the default when none is: the most a close
  // waits for output to drain.
  DWORD WriteBudgetMs();
  // Waits until the descriptor is writable (the kernel took the last
  // transfer); false on timeout or when the device is gone. Not cut short by
  // Cancel: the close that drains comes after the cancel.
  bool WaitWritable(const Deadline& deadline);

  std::shared_ptr<KernelCalls> kernel_;
  int fd_ = -1;

 private:
  enum class Wait { kReady, kTimeout, kCancelled, kGone };
  Wait WaitFor(short events, const Deadline& deadline);
  COMMTIMEOUTS Timeouts();

  int wake_ = -1;  // eventfd; readable once cancelled
  std::mutex mu_;
  COMMTIMEOUTS timeouts_{};
};

}  // namespace plat::detail
