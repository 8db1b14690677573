// A stand-in for the kernel under the "tty:" and "usblp:" backends: one
// device file, a USB printer or a serial line, that does what the kernel's
// drivers do at the edges a printer reaches. Writes that take part of the
// data or must wait (EAGAIN); on a USB printer a write that only submits its
// transfer, which a close cancels while it is in flight; a status request
// that fails with EIO while the printer is busy; an unplugged printer
// (ENODEV, and its device file gone); the IEEE 1284 device ID as the kernel
// hands it over; a serial line whose output never drains; an adapter that
// runs RTS/CTS in the chip and ignores RTS set by hand meanwhile.
//
// Header free of <termios.h>: the serial side uses the kernel's termios2.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel_calls.h"

namespace kest_test {

class FakeKernel : public plat::KernelCalls {
 public:
  enum class Kind { kUsbPrinter, kSerialLine };
  static constexpr uint64_t kNever = ~uint64_t{0};

  FakeKernel(Kind kind, std::string path);
  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

  // Script. A write result > 0 takes at most that many bytes; < 0 fails with
  // that errno negated. Results are used in order, then every write takes all.
  void QueueWriteResult(ssize_t result);
  void QueueRead(std::vector<uint8_t> bytes);
  // USB printer: how long (stand-in ms) each transfer is in flight; kNever
  // for a printer that takes nothing more.
  void SetTransferMs(uint64_t ms);
  // USB printer: the status request fails with this errno (0: it answers).
  void SetStatusError(int err);
  // USB printer: the device ID buffer the kernel keeps, length field first.
  void SetDeviceId(std::vector<uint8_t> raw);
  // Unplugged: every call on the descriptor fails with ENODEV and the device
  // file is gone. Plugged in again, the file is a new one.
  void Unplug();
  void Replug();
  // The device file vanishes while the descriptor still answers.
  void RemoveDeviceFile();
  // Serial line: output stays queued for ever (a printer holding CTS low).
  void SetOutputNeverDrains(bool never);
  // Serial line: the adapter runs RTS/CTS itself and ignores RTS set by hand
  // while the handshake is on.
  void SetChipHandshake(bool chip);

  // Inspection.
  std::vector<uint8_t> Delivered();  // bytes the printer or line took
  // Bytes still pending at a close: a USB transfer in flight, which the
  // close cancels, or a serial line's queued output, which the close waits for.
  size_t PendingAtClose();
  std::vector<bool> RtsLine();       // each change of the RTS line
  bool HardwareHandshake();          // CRTSCTS set now
  int Opens();
  int Closes();
  int StatusRequests();
  bool IsOpen();

  // KernelCalls.
  int Open(const char* path, int flags) override;
  int Close(int fd) override;
  ssize_t Read(int fd, void* buffer, size_t size) override;
  ssize_t Write(int fd, const void* data, size_t size) override;
  int Ioctl(int fd, unsigned long request, void* argument) override;
  int Poll(pollfd* fds, nfds_t count, const timespec* timeout) override;
  int Stat(const char* path, struct stat* st) override;
  int Fstat(int fd, struct stat* st) override;

  static constexpr int kFd = 9000;

 private:
  using Clock = std::chrono::steady_clock;
  void SettleLocked();  // completes a transfer whose time has come
  short ReadyLocked(short events);
  int FailLocked(int err);
  int SerialIoctlLocked(unsigned long request, void* argument);

  const Kind kind_;
  const std::string path_;
  std::mutex mu_;
  std::deque<ssize_t> writeResults_;
  std::deque<std::vector<uint8_t>> reads_;
  uint64_t transferMs_ = 0;
  std::vector<uint8_t> inFlight_;
  Clock::time_point completesAt_{};
  bool neverCompletes_ = false;
  int statusError_ = 0;
  std::vector<uint8_t> deviceId_;
  bool unplugged_ = false;
  bool fileRemoved_ = false;
  uint64_t inode_ = 1;
  uint64_t openedInode_ = 0;
  bool neverDrains_ = false;
  size_t queuedOutput_ = 0;
  bool chipHandshake_ = false;
  std::vector<uint8_t> delivered_;
  size_t pendingAtClose_ = 0;
  std::vector<bool> rtsLine_;
  bool rts_ = true;
  std::vector<uint8_t> termios_;  // the line's termios2, kept as bytes
  int statusRequests_ = 0;
  int opens_ = 0;
  int closes_ = 0;
  bool open_ = false;
};

// Maps `deviceName` ("LPT1:", "COM1:") to the kernel's device through a
// scheme of the test's own; returns the scheme, to unregister afterwards.
std::string MapFakeKernelDevice(const std::u16string& deviceName, std::shared_ptr<FakeKernel> kernel);

}  // namespace kest_test
