// Reads and writes on a non-blocking descriptor with the COMMTIMEOUTS rules:
// a total budget of multiplier * bytes + constant (none when both are 0), an
// interval limit between bytes once the first has arrived, and the two
// special forms with ReadIntervalTimeout = MAXDWORD (return at once, or wait
// only for the first byte). Timeouts run on the stand-in clock.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/dev_backends.h"
#include "platform/system.h"

namespace plat::detail {

namespace {
// The all-ones DWORD, which marks the special forms of ReadIntervalTimeout and
// ReadTotalTimeoutMultiplier.
constexpr DWORD kMax = 0xFFFFFFFFu;
}

std::chrono::steady_clock::time_point DeadlineAfter(uint64_t standInMs) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(StandInMsToRealNs(standInMs));
}

PolledDevice::PolledDevice(std::shared_ptr<KernelCalls> kernel) : kernel_(std::move(kernel)) {
  // If eventfd fails, wake_ stays negative: Cancel then does nothing, and poll ignores the
  // negative slot, so waits can no longer be cut short.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PolledDevice::~PolledDevice() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

DWORD PolledDevice::OpenError(int err) {
  // EBUSY covers a line held exclusively by someone else; any errno not listed becomes
  // ERROR_FILE_NOT_FOUND.
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    default:
      return ERROR_FILE_NOT_FOUND;
  }
}

bool PolledDevice::IsGoneErrno(int err) const {
  return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE || err == ESHUTDOWN;
}

COMMTIMEOUTS PolledDevice::Timeouts() {
  // Read and Write take one copy under the lock, so a concurrent SetCommTimeouts cannot mix two
  // settings into one transfer.
  std::lock_guard<std::mutex> lock(mu_);
  return timeouts_;
}

BOOL PolledDevice::GetCommTimeouts(COMMTIMEOUTS* t) {
  std::lock_guard<std::mutex> lock(mu_);
  *t = timeouts_;
  return TRUE;
}

BOOL PolledDevice::SetCommTimeouts(const COMMTIMEOUTS* t) {
  std::lock_guard<std::mutex> lock(mu_);
  timeouts_ = *t;
  return TRUE;
}

void PolledDevice::Cancel() {
  // The counter is never read back, so once cancelled it stays readable and every later WaitFor
  // returns kCancelled; a failed write to a full counter leaves it readable too.
  if (wake_ >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }
}

void PolledDevice::Close() {
  if (fd_ >= 0) {
    // The drain must run while the descriptor is still open. Its budget is
    // WriteTotalTimeoutConstant, or 500 ms when that is 0.
    DrainBeforeClose(WriteBudgetMs());
    kernel_->Close(fd_);
  }
  fd_ = -1;
}

DWORD PolledDevice::WriteBudgetMs() {
  const COMMTIMEOUTS t = Timeouts();
  // Only the constant counts: at close there is no byte count for the multiplier to apply to.
  return t.WriteTotalTimeoutConstant != 0 ? t.WriteTotalTimeoutConstant : kCloseDrainDefaultMs;
}

bool PolledDevice::WaitWritable(const Deadline& deadline) {
  for (;;) {
    // Only the device is polled, not wake_, so a Cancel already made does not end the drain.
    pollfd fds[1] = {{fd_, POLLOUT, 0}};
    timespec ts{};
    if (deadline) {
      // A deadline already passed becomes a zero timeout, so poll checks once instead of getting a
      // negative time.
      auto left = std::max(std::chrono::nanoseconds(0), *deadline - std::chrono::steady_clock::now());
      ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    }
    int r = kernel_->Poll(fds, 1, deadline ? &ts : nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Writable counts only without hang-up or error bits; a timeout or a failed poll also returns
    // false.
    return (fds[0].revents & POLLOUT) != 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
  }
}

PolledDevice::Wait PolledDevice::WaitFor(short events, const Deadline& deadline) {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline) {
      auto left = std::max(std::chrono::nanoseconds(0), *deadline - std::chrono::steady_clock::now());
      ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
      tsp = &ts;
    }
    int r = kernel_->Poll(fds, 2, tsp);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::kGone;
    }
    // Cancellation is checked before the timeout and readiness, so it wins even when data is also
    // waiting.
    if (fds[1].revents != 0) return Wait::kCancelled;
    if (r == 0) return Wait::kTimeout;
    if (fds[0].revents & events) return Wait::kReady;
    // With neither the wanted events nor error bits set, the loop polls again.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Wait::kGone;
  }
}

BOOL PolledDevice::Read(void* buffer, DWORD size, DWORD* read) {
  *read = 0;
  if (size == 0) return TRUE;
  const COMMTIMEOUTS t = Timeouts();
  // In the immediate form the deadline is now, so only bytes already buffered are returned.
  const bool immediate =
      t.ReadIntervalTimeout == kMax && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
  // In the first-byte form the read waits up to the constant, then stops after the first read that
  // gets any bytes.
  const bool firstByteOnly = t.ReadIntervalTimeout == kMax && t.ReadTotalTimeoutMultiplier == kMax &&
                             t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != kMax;
  Deadline total;
  if (immediate) {
    total = std::chrono::steady_clock::now();
  } else if (firstByteOnly) {
    total = DeadlineAfter(t.ReadTotalTimeoutConstant);
  } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
    total = DeadlineAfter(static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * size + t.ReadTotalTimeoutConstant);
  }
  BYTE* p = static_cast<BYTE*>(buffer);
  while (*read < size) {
    ssize_t n = kernel_->Read(fd_, p + *read, size - *read);
    if (n > 0) {
      *read += static_cast<DWORD>(n);
      if (firstByteOnly) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Where a zero read is not a hang-up, the read ends with TRUE and the bytes so far.
    if (n == 0 && !ZeroReadIsGone()) break;
    if (n == 0 || IsGoneErrno(errno)) {
      SetLastError(GoneError());
      return FALSE;
    }
    if (errno != EAGAIN && !ReadRefusalIsEmpty(errno)) {
      SetLastError(ERROR_READ_FAULT);
      return FALSE;
    }
    Deadline limit = total;
    // The interval limit starts only after the first byte and counts from each wait. The earlier
    // of the two limits wins: interval 50 with 600 ms left means waiting at most 50 ms.
    if (*read > 0 && t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != kMax) {
      auto gap = DeadlineAfter(t.ReadIntervalTimeout);
      if (!limit || gap < *limit) limit = gap;
    }
    Wait w = WaitFor(POLLIN, limit);
    // A timeout is success, with *read bytes, possibly 0.
    if (w == Wait::kTimeout) break;
    if (w == Wait::kCancelled) {
      SetLastError(ERROR_INVALID_HANDLE);  // the handle is being closed
      return FALSE;
    }
    if (w == Wait::kGone) {
      SetLastError(GoneError());
      return FALSE;
    }
  }
  return TRUE;
}

BOOL PolledDevice::Write(const void* data, DWORD size, DWORD* written) {
  *written = 0;
  if (size == 0) return TRUE;
  const COMMTIMEOUTS t = Timeouts();
  Deadline total;
  if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
    // Example: multiplier 2, constant 0 and 1000 bytes give a 2000 ms limit for the whole write.
    total = DeadlineAfter(static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * size + t.WriteTotalTimeoutConstant);
  }
  const BYTE* p = static_cast<const BYTE*>(data);
  while (*written < size) {
    ssize_t n = kernel_->Write(fd_, p + *written, size - *written);
    if (n > 0) {
      *written += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      SetLastError(IsGoneErrno(errno) ? GoneError() : ERROR_WRITE_FAULT);
      return FALSE;
    }
    // Writes have no interval limit. With no total limit, the write waits until it is writable,
    // cancelled or gone.
    Wait w = WaitFor(POLLOUT, total);
    if (w == Wait::kTimeout) break;  // a timed-out write succeeds with what it moved
    if (w == Wait::kCancelled) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (w == Wait::kGone) {
      SetLastError(GoneError());
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace plat::detail
