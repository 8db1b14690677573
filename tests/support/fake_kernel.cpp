/*
 * Imitates, behind the KernelCalls interface, the one device file of a USB printer or a serial
 * line. Tests script it through the setters, and the backend's calls consult it, all under the
 * mutex mu_. A write is delivered at once, held as queued output when the line never drains, or,
 * on a USB printer with a transfer time, kept in inFlight_ until a deadline. SettleLocked moves a
 * finished transfer into delivered_ only when Delivered, Close, Write or a poll check asks, so no
 * timer thread is needed. Poll waits with ppoll on the real descriptors, with the timeout cut
 * short to the transfer's end.
 */
#include "tests/support/fake_kernel.h"

// The kernel's termios2; glibc's <termios.h> stays out of this file.
#include <asm/termbits.h>
#include <errno.h>
#include <linux/lp.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/devices.h"
#include "platform/system.h"

namespace kest_test {

// The starting line settings are 8 data bits, receiver on, modem lines ignored and 9600 baud, kept
// as raw bytes so that the header needs no termios2.
FakeKernel::FakeKernel(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {
  termios2 t{};
  t.c_cflag = CS8 | CREAD | CLOCAL | B9600;
  termios_.resize(sizeof t);
  std::memcpy(termios_.data(), &t, sizeof t);
}

void FakeKernel::QueueWriteResult(ssize_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  writeResults_.push_back(result);
}
void FakeKernel::QueueRead(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  reads_.push_back(std::move(bytes));
}
void FakeKernel::SetTransferMs(uint64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  transferMs_ = ms;
}
void FakeKernel::SetStatusError(int err) {
  std::lock_guard<std::mutex> lock(mu_);
  statusError_ = err;
}
void FakeKernel::SetDeviceId(std::vector<uint8_t> raw) {
  std::lock_guard<std::mutex> lock(mu_);
  deviceId_ = std::move(raw);
}
void FakeKernel::Unplug() {
  std::lock_guard<std::mutex> lock(mu_);
  unplugged_ = true;
}
void FakeKernel::Replug() {
  std::lock_guard<std::mutex> lock(mu_);
  unplugged_ = false;
  fileRemoved_ = false;
  // A new inode makes Stat of the path differ from Fstat of a descriptor opened before the unplug.
  ++inode_;
}
void FakeKernel::RemoveDeviceFile() {
  std::lock_guard<std::mutex> lock(mu_);
  fileRemoved_ = true;
}
void FakeKernel::SetOutputNeverDrains(bool never) {
  std::lock_guard<std::mutex> lock(mu_);
  neverDrains_ = never;
}
void FakeKernel::SetChipHandshake(bool chip) {
  std::lock_guard<std::mutex> lock(mu_);
  chipHandshake_ = chip;
}

std::vector<uint8_t> FakeKernel::Delivered() {
  std::lock_guard<std::mutex> lock(mu_);
  // Settling first means a transfer whose time has passed counts as delivered even if nobody
  // polled.
  SettleLocked();
  return delivered_;
}
size_t FakeKernel::PendingAtClose() {
  std::lock_guard<std::mutex> lock(mu_);
  return pendingAtClose_;
}
std::vector<bool> FakeKernel::RtsLine() {
  std::lock_guard<std::mutex> lock(mu_);
  return rtsLine_;
}
bool FakeKernel::HardwareHandshake() {
  std::lock_guard<std::mutex> lock(mu_);
  termios2 t;
  std::memcpy(&t, termios_.data(), sizeof t);
  // Reads the flags last stored by TCSETS2, or the constructor's defaults, which leave CRTSCTS
  // clear.
  return (t.c_cflag & CRTSCTS) != 0;
}
int FakeKernel::Opens() {
  std::lock_guard<std::mutex> lock(mu_);
  return opens_;
}
int FakeKernel::StatusRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  return statusRequests_;
}
int FakeKernel::Closes() {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}
bool FakeKernel::IsOpen() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

void FakeKernel::SettleLocked() {
  // A transfer completes whole or not at all; with neverCompletes_ set it stays in flight until a
  // close cancels it.
  if (!inFlight_.empty() && !neverCompletes_ && Clock::now() >= completesAt_) {
    delivered_.insert(delivered_.end(), inFlight_.begin(), inFlight_.end());
    inFlight_.clear();
  }
}

int FakeKernel::FailLocked(int err) {
  // Behaves like a failing system call: errno is set and -1 returned, with no state changed.
  errno = err;
  return -1;
}

int FakeKernel::Open(const char* path, int) {
  std::lock_guard<std::mutex> lock(mu_);
  if (path_ != path || unplugged_ || fileRemoved_) return FailLocked(ENOENT);
  // Only one descriptor can be open at a time, so a second open fails with EBUSY.
  if (open_) return FailLocked(EBUSY);
  open_ = true;
  ++opens_;
  // Records the inode at open time; Fstat reports this one even after a Replug.
  openedInode_ = inode_;
  return kFd;
}

int FakeKernel::Close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd != kFd || !open_) return FailLocked(EBADF);
  // Settling before counting keeps a transfer that has already finished out of pendingAtClose_.
  SettleLocked();
  // The USB printer driver cancels a transfer still in flight; a serial
  // line's queued output is what the kernel's close would wait for.
  pendingAtClose_ += inFlight_.size() + queuedOutput_;
  inFlight_.clear();
  queuedOutput_ = 0;
  open_ = false;
  ++closes_;
  return 0;
}

ssize_t FakeKernel::Read(int fd, void* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd != kFd || !open_) return FailLocked(EBADF);
  if (unplugged_) return FailLocked(kind_ == Kind::kUsbPrinter ? ENODEV : EIO);
  // An empty script behaves like a non-blocking read with no data.
  if (reads_.empty()) return FailLocked(EAGAIN);
  std::vector<uint8_t>& chunk = reads_.front();
  // A read takes from the front chunk only: with a 10-byte chunk and size 4 it returns 4 bytes and
  // leaves 6 for the next read.
  const size_t n = std::min(size, chunk.size());
  std::memcpy(buffer, chunk.data(), n);
  chunk.erase(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
  if (chunk.empty()) reads_.pop_front();
  return static_cast<ssize_t>(n);
}

ssize_t FakeKernel::Write(int fd, const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd != kFd || !open_) return FailLocked(EBADF);
  if (unplugged_) return FailLocked(kind_ == Kind::kUsbPrinter ? ENODEV : EIO);
  SettleLocked();
  // One transfer at a time: a non-blocking write waits for the last.
  if (!inFlight_.empty()) return FailLocked(EAGAIN);
  size_t n = size;
  // Scripted results apply in order. For a 100-byte write, a result of 30 takes 30 bytes, a result
  // of 500 still takes 100, and a result of -EIO fails with errno EIO.
  if (!writeResults_.empty()) {
    const ssize_t result = writeResults_.front();
    writeResults_.pop_front();
    if (result < 0) return FailLocked(static_cast<int>(-result));
    n = std::min(n, static_cast<size_t>(result));
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // With a transfer time of 0, a USB write takes the later branches, so it is delivered at once
  // unless output never drains.
  if (kind_ == Kind::kUsbPrinter && transferMs_ != 0) {
    inFlight_.assign(bytes, bytes + n);
    // With kNever no deadline is set, so every later write gets EAGAIN and Close counts these
    // bytes as pending.
    neverCompletes_ = transferMs_ == kNever;
    if (!neverCompletes_) {
      completesAt_ = Clock::now() + std::chrono::nanoseconds(plat::StandInMsToRealNs(transferMs_));
    }
  } else if (neverDrains_) {
    queuedOutput_ += n;
  } else {
    delivered_.insert(delivered_.end(), bytes, bytes + n);
  }
  return static_cast<ssize_t>(n);
}

int FakeKernel::SerialIoctlLocked(unsigned long request, void* argument) {
  termios2 t;
  // Works on a copy of the stored settings; only TCSETS2 writes the stored bytes back.
  std::memcpy(&t, termios_.data(), sizeof t);
  switch (request) {
    case TCGETS2:
      std::memcpy(argument, &t, sizeof t);
      return 0;
    case TCSETS2:
      std::memcpy(termios_.data(), argument, sizeof t);
      return 0;
    case TIOCEXCL:
    case TCXONC:
      return 0;
    case TIOCMGET:
      *static_cast<int*>(argument) = TIOCM_DTR | (rts_ ? TIOCM_RTS : 0);
      return 0;
    case TIOCMSET: {
      const bool wanted = (*static_cast<int*>(argument) & TIOCM_RTS) != 0;
      // A chip that runs the handshake keeps RTS to itself meanwhile.
      if (chipHandshake_ && (t.c_cflag & CRTSCTS) != 0) return 0;
      // Only changes are recorded, so setting the same level twice adds nothing to rtsLine_.
      if (wanted != rts_) {
        rts_ = wanted;
        rtsLine_.push_back(wanted);
      }
      return 0;
    }
    case TIOCOUTQ:
      *static_cast<int*>(argument) = static_cast<int>(queuedOutput_);
      return 0;
    case TCFLSH: {
      // The queue selector travels as the argument's integer value, not through a pointer.
      const auto queue = static_cast<int>(reinterpret_cast<intptr_t>(argument));
      if (queue == TCOFLUSH || queue == TCIOFLUSH) queuedOutput_ = 0;
      if (queue == TCIFLUSH || queue == TCIOFLUSH) reads_.clear();
      return 0;
    }
    default:
      return FailLocked(ENOTTY);
  }
}

int FakeKernel::Ioctl(int fd, unsigned long request, void* argument) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd != kFd || !open_) return FailLocked(EBADF);
  if (unplugged_) return FailLocked(kind_ == Kind::kUsbPrinter ? ENODEV : EIO);
  // The serial line answers every request it knows; a USB printer answers only the status and
  // device ID requests.
  if (kind_ == Kind::kSerialLine) return SerialIoctlLocked(request, argument);
  if (request == LPGETSTATUS) {
    ++statusRequests_;
    if (statusError_ != 0) return FailLocked(statusError_);
    *static_cast<int*>(argument) = LP_PBUSY | LP_PSELECD | LP_PERRORP;  // ready, selected, no error
    return 0;
  }
  // Matched by type, number and direction but not size, because the buffer size is encoded in the
  // request itself.
  if (_IOC_TYPE(request) == 'P' && _IOC_NR(request) == 1 && _IOC_DIR(request) == _IOC_READ) {
    // The kernel copies the length the device ID gives (at least 2, at most
    // what it keeps), bounded by the size asked for.
    const size_t size = _IOC_SIZE(request);
    // With stored bytes {0x00, 0x10, ...} the length is 16. With fewer than 2 stored bytes it is
    // 2. It is then clamped to 2..1023 and cut to the request size, so an 8-byte buffer gets 8.
    // Bytes past the stored data stay zeroed.
    size_t length = deviceId_.size() >= 2 ? ((size_t{deviceId_[0]} << 8) | deviceId_[1]) : 2;
    length = std::clamp<size_t>(length, 2, 1023);
    length = std::min(length, size);
    std::memset(argument, 0, size);
    if (!deviceId_.empty()) std::memcpy(argument, deviceId_.data(), std::min(length, deviceId_.size()));
    return 0;
  }
  return FailLocked(ENOTTY);
}

short FakeKernel::ReadyLocked(short events) {
  // A closed descriptor reports POLLNVAL, and an unplugged one reports POLLHUP|POLLERR whatever
  // events were asked for.
  if (!open_) return POLLNVAL;
  if (unplugged_) return POLLHUP | POLLERR;
  SettleLocked();
  short ready = 0;
  if ((events & POLLIN) && !reads_.empty()) ready |= POLLIN;
  // Writable whenever no transfer is in flight, which is always true on a serial line.
  if ((events & POLLOUT) && inFlight_.empty()) ready |= POLLOUT;
  return ready;
}

int FakeKernel::Poll(pollfd* fds, nfds_t count, const timespec* timeout) {
  const auto start = Clock::now();
  const bool limited = timeout != nullptr;
  const auto deadline =
      limited ? start + std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec)
              : Clock::time_point::max();
  // Entries for the fake descriptor are set to -1 below, so that ppoll skips them.
  std::vector<pollfd> real(fds, fds + count);
  for (;;) {
    int ready = 0;
    Clock::time_point wakeAt = deadline;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd != kFd) continue;
        fds[i].revents = ReadyLocked(fds[i].events);
        if (fds[i].revents != 0) ++ready;
        real[i].fd = -1;  // the kernel's own descriptors only
      }
      // Waking at the transfer's end lets POLLOUT turn ready in the middle of a wait.
      if (!inFlight_.empty() && !neverCompletes_) wakeAt = std::min(wakeAt, completesAt_);
    }
    // Waits on the real descriptors (the backend's wake-up) until the
    // device changes or the time is up; at once when the device is ready.
    const auto now = Clock::now();
    // When the device is already ready, a zero timeout only gathers the state of the real
    // descriptors.
    const auto left = ready > 0 || wakeAt <= now ? std::chrono::nanoseconds(0)
                                                 : std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - now);
    timespec ts{};
    const bool forever = ready == 0 && wakeAt == Clock::time_point::max();
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    int r = ::ppoll(real.data(), count, forever ? nullptr : &ts, nullptr);
    if (r < 0) {
      // After an interrupt, readiness and the remaining time are worked out afresh.
      if (errno == EINTR) continue;
      return -1;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].fd != kFd) fds[i].revents = real[i].revents;
    }
    // A wake at the transfer's end with nothing ready goes round the loop again; 0 is returned
    // only once the deadline passes.
    if (r + ready > 0) return r + ready;
    if (Clock::now() >= deadline) return 0;
  }
}

int FakeKernel::Stat(const char* path, struct stat* st) {
  std::lock_guard<std::mutex> lock(mu_);
  // A removed or unplugged file is not found, even while an open descriptor still works.
  if (path_ != path || unplugged_ || fileRemoved_) return FailLocked(ENOENT);
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(180, 0);
  st->st_ino = inode_;
  return 0;
}

// Example: open at inode 1, then Unplug and Replug, and Stat reports inode 2 while Fstat still
// reports 1.
int FakeKernel::Fstat(int fd, struct stat* st) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd != kFd || !open_) return FailLocked(EBADF);
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(180, 0);
  st->st_ino = openedInode_;
  return 0;
}

std::string MapFakeKernelDevice(const std::u16string& deviceName, std::shared_ptr<FakeKernel> kernel) {
  static std::atomic<int> next{0};
  // The counter gives each call its own scheme (fakekernel0, fakekernel1, ...), so several fakes
  // can be mapped at once.
  const std::string scheme = "fakekernel" + std::to_string(next++);
  // The lambda holds the shared_ptr, keeping the kernel alive for as long as the scheme stays
  // registered.
  plat::RegisterBackendScheme(scheme, [kernel](const std::string& path) -> std::shared_ptr<plat::DeviceBackend> {
    return kernel->kind() == FakeKernel::Kind::kUsbPrinter ? plat::MakeUsbLpDevice(path, kernel)
                                                            : plat::MakeTtyDevice(path, kernel);
  });
  plat::MapDevice(deviceName, scheme + ":" + kernel->path());
  return scheme;
}

}  // namespace kest_test
