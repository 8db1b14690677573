// The virtual printer's port side: what a port driver sees through the
// device backend (open, read, write, control codes, the serial line), and the
// decoding and faults on the way of every byte written.
#include "printer/virtual_printer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/system.h"

namespace vprinter {

namespace {

// Logs of writes and RTS changes stop growing here.
constexpr size_t kMaxLogEntries = size_t{1} << 20;

// Port status of the printer-class port: the parallel status lines (08 no
// fault, 10 selected, 20 paper empty). The driver only asks whether the
// request succeeds; the bits are for people reading a trace.
DWORD PortStatusBits(State s) {
  switch (s) {
    case State::Ready:
    case State::Silent:
      return 0x18;
    case State::NotReady:
      return 0x08;
    case State::PaperOut:
    case State::PaperError:
      return 0x30;
    case State::Error:
      return 0x10;
  }
  return 0x18;
}

}  // namespace

VirtualPrinter::VirtualPrinter(PrinterOptions options) : options_(std::move(options)), decoder_(options_.decoder) {
  decoder_.SetObserver([this](const Event& e) { return OnEvent(e); });
  // A line as the driver configures it: 8 data bits, RTS raised.
  dcb_.DCBlength = sizeof(DCB);
  dcb_.BaudRate = 115200;
  dcb_.fBinary = 1;
  dcb_.fDtrControl = DTR_CONTROL_ENABLE;
  dcb_.fRtsControl = RTS_CONTROL_ENABLE;
  dcb_.ByteSize = 8;
  dcb_.Parity = NOPARITY;
  dcb_.StopBits = ONESTOPBIT;
  dcb_.XonChar = 0x11;
  dcb_.XoffChar = 0x13;
  // Timeouts as the driver sets them, so that a port nobody configured
  // neither blocks for ever nor returns at once.
  timeouts_.ReadIntervalTimeout = 10;
  timeouts_.ReadTotalTimeoutConstant = 20;
  timeouts_.WriteTotalTimeoutConstant = 500;
}

VirtualPrinter::~VirtualPrinter() = default;

// ---- helpers, called with mu_ held ----

uint64_t VirtualPrinter::CountLocked(Command c, int param) const {
  const size_t ci = static_cast<size_t>(c);
  if (ci >= kCommands) return 0;
  if (param < 0) return commandCounts_[ci][0];
  if (param > 255) return 0;
  return commandCounts_[ci][1 + param];
}

bool VirtualPrinter::TriggerDueLocked(const Trigger& t) const {
  switch (t.when) {
    case Trigger::When::AfterBytes:
      return received_ >= t.count;
    case Trigger::When::AfterLines:
      return CountLocked(Command::Line, -1) >= t.count;
    case Trigger::When::AfterCommand:
      return CountLocked(t.command, t.param) >= t.count;
  }
  return false;
}

void VirtualPrinter::FireTriggersLocked() {
  for (auto& pt : triggers_) {
    if (pt.fired || !TriggerDueLocked(pt.trigger)) continue;
    pt.fired = true;
    const Trigger& t = pt.trigger;
    if (t.state) {
      const bool announced = options_.reportStateChanges && *t.state != options_.state;
      SetStateLocked(*t.state);
      if (t.report && !announced) {
        if (auto b = StatusByte(options_.state)) QueueLocked(&*b, 1);
      }
    } else if (t.report) {
      if (auto b = StatusByte(options_.state)) QueueLocked(&*b, 1);
    }
    if (t.unplug) unplugged_ = true;
  }
  stopFeed_ = false;
  cv_.notify_all();
}

void VirtualPrinter::SetStateLocked(State s) {
  if (s == options_.state) return;
  options_.state = s;
  if (options_.reportStateChanges) {
    if (auto b = StatusByte(s)) QueueLocked(&*b, 1);
  }
  cv_.notify_all();  // a busy printer may take bytes again
}

void VirtualPrinter::QueueLocked(const uint8_t* bytes, size_t n) {
  if (unplugged_) return;
  for (size_t i = 0; i < n && replies_.size() < options_.maxPendingReplies; ++i) replies_.push_back(bytes[i]);
  repliesQueued_ = true;
  cv_.notify_all();
}

bool VirtualPrinter::BusyLocked() const {
  if (stallWrites_) return true;
  if (!options_.busyWhenNotReady) return false;
  return options_.state != State::Ready && options_.state != State::Silent;
}

DWORD VirtualPrinter::GoneError() const {
  return options_.attachment == Attachment::PrinterClass ? ERROR_DEVICE_NOT_CONNECTED : ERROR_SERIAL_NO_DEVICE;
}

bool VirtualPrinter::OnEvent(const Event& e) {
  const size_t ci = static_cast<size_t>(e.command);
  if (ci < kCommands) {
    ++commandCounts_[ci][0];
    ++commandCounts_[ci][1 + e.param];
  }
  if (e.command == Command::StatusRequest) {
    if (auto b = StatusByte(options_.state)) {
      QueueLocked(&*b, 1);
      ++statusAnswers_;
    }
  }
  for (const auto& pt : triggers_) {
    if (!pt.fired && pt.trigger.when != Trigger::When::AfterBytes && TriggerDueLocked(pt.trigger)) stopFeed_ = true;
  }
  return !stopFeed_;
}

size_t VirtualPrinter::FeedLocked(const uint8_t* data, size_t n) {
  const size_t taken = decoder_.Feed(data, n);
  if (!options_.keepPrinted) decoder_.ForgetPrinted();
  const size_t room = options_.maxCaptureBytes > capture_.size() ? options_.maxCaptureBytes - capture_.size() : 0;
  const size_t keep = std::min(taken, room);
  capture_.insert(capture_.end(), data, data + keep);
  if (keep < taken) captureTruncated_ = true;
  received_ += taken;
  return taken;
}

std::string VirtualPrinter::DeviceIdLocked() const {
  if (options_.deviceIdReply) return *options_.deviceIdReply;
  std::string body =
      "MFG:" + options_.manufacturer + ";MDL:" + options_.model + ";DESCRIPTION:" + options_.description + ";";
  // IEEE 1284: a big-endian length that counts its own two bytes.
  const size_t len = std::min<size_t>(body.size() + 2, 0xFFFF);
  std::string out;
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len & 0xFF));
  out += body;
  return out;
}

bool VirtualPrinter::WaitLocked(std::unique_lock<std::mutex>& lock, uint64_t timeoutMs,
                                const std::function<bool()>& done) const {
  if (timeoutMs == INFINITE) {
    cv_.wait(lock, done);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(plat::StandInMsToRealNs(timeoutMs));
  return cv_.wait_until(lock, deadline, done);
}

void VirtualPrinter::NotifyReplies() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!repliesQueued_) return;
    repliesQueued_ = false;
    listener = replyListener_;
  }
  if (listener) listener();
}

// ---- port side ----

DWORD VirtualPrinter::Open(DWORD access, DWORD disposition) {
  std::lock_guard<std::mutex> lock(mu_);
  if (unplugged_) return ERROR_FILE_NOT_FOUND;  // the device is not there to open
  if (openError_ != 0) return openError_;
  ++openCount_;
  ++openNow_;
  lastAccess_ = access;
  lastDisposition_ = disposition;
  return ERROR_SUCCESS;
}

BOOL VirtualPrinter::Read(void* buffer, DWORD size, DWORD* read, const std::atomic<bool>* cancelled) {
  if (read) *read = 0;
  std::unique_lock<std::mutex> lock(mu_);
  auto gone = [&]() -> BOOL {
    // A printer-class port that lost its device reads nothing; the driver
    // tells it is gone from the failing port-status request. A serial line
    // reports the missing device itself.
    if (options_.attachment == Attachment::PrinterClass) return TRUE;
    SetLastError(GoneError());
    return FALSE;
  };
  if (unplugged_) return gone();
  if (size == 0) return TRUE;
  if (buffer == nullptr || read == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (replies_.empty()) {
    const COMMTIMEOUTS t = timeouts_;
    // A line that was opened and closed again has nobody left to answer: a
    // read that starts after the close must not wait for it.
    const bool closed = openCount_ > 0 && openNow_ == 0;
    const bool immediate = closed || (t.ReadIntervalTimeout == 0xFFFFFFFFu && t.ReadTotalTimeoutMultiplier == 0 &&
                                      t.ReadTotalTimeoutConstant == 0);
    if (!immediate) {
      uint64_t total = uint64_t{t.ReadTotalTimeoutMultiplier} * size + t.ReadTotalTimeoutConstant;
      if (total >= INFINITE) total = INFINITE - 1;
      // Both totals zero: the read waits until something arrives.
      if (total == 0) total = INFINITE;
      const uint64_t gen = closeGeneration_;
      WaitLocked(lock, total, [&] {
        return !replies_.empty() || unplugged_ || closeGeneration_ != gen || (cancelled && cancelled->load());
      });
    }
    if (unplugged_) return gone();
  }
  const size_t n = std::min<size_t>(size, replies_.size());
  auto* out = static_cast<uint8_t*>(buffer);
  std::copy(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(n), out);
  replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(n));
  *read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL VirtualPrinter::Write(const void* data, DWORD size, DWORD* written, const std::atomic<bool>* cancelled) {
  if (written) *written = 0;
  std::unique_lock<std::mutex> lock(mu_);
  if (unplugged_) {
    SetLastError(GoneError());
    return FALSE;
  }
  if (data == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  const uint64_t start = received_;
  DWORD limit = size;
  if (maxBytesPerWrite_ != 0 && limit > maxBytesPerWrite_) limit = maxBytesPerWrite_;
  const COMMTIMEOUTS t = timeouts_;
  uint64_t timeout = uint64_t{t.WriteTotalTimeoutMultiplier} * size + t.WriteTotalTimeoutConstant;
  if (timeout >= INFINITE) timeout = INFINITE - 1;
  if (timeout == 0) timeout = INFINITE;  // no total timeout: wait until the printer takes bytes again
  const auto deadline = timeout == INFINITE ? std::chrono::steady_clock::time_point::max()
                                            : std::chrono::steady_clock::now() +
                                                  std::chrono::nanoseconds(plat::StandInMsToRealNs(timeout));
  const uint64_t gen = closeGeneration_;
  DWORD done = 0;
  bool gone = false;
  while (done < limit) {
    if (unplugged_) {
      gone = true;
      break;
    }
    if ((cancelled && cancelled->load()) || closeGeneration_ != gen) break;
    if (BusyLocked()) {
      auto ready = [&] {
        return !BusyLocked() || unplugged_ || closeGeneration_ != gen || (cancelled && cancelled->load());
      };
      if (timeout == INFINITE) {
        cv_.wait(lock, ready);
      } else if (!cv_.wait_until(lock, deadline, ready)) {
        break;  // the write timeout: a short (or zero) count
      }
      continue;
    }
    size_t chunk = limit - done;
    for (const auto& pt : triggers_) {
      if (!pt.fired && pt.trigger.when == Trigger::When::AfterBytes && pt.trigger.count > received_) {
        chunk = std::min<uint64_t>(chunk, pt.trigger.count - received_);
      }
    }
    done += static_cast<DWORD>(FeedLocked(p + done, chunk));
    FireTriggersLocked();
  }
  if (writes_.size() < kMaxLogEntries) writes_.push_back(WriteRecord{start, size, done});
  if (written) *written = done;
  cv_.notify_all();  // for WaitForCommand
  lock.unlock();
  NotifyReplies();
  if (gone) {
    SetLastError(GoneError());
    return FALSE;
  }
  return TRUE;
}

BOOL VirtualPrinter::IoControl(DWORD code, const void*, DWORD, void* out, DWORD outLen, DWORD* returned) {
  if (returned) *returned = 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (options_.attachment == Attachment::Serial ||
      (code != IOCTL_PRINTER_GET_DEVICE_ID && code != IOCTL_PRINTER_GET_STATUS)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (unplugged_) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return FALSE;
  }
  if (code == IOCTL_PRINTER_GET_DEVICE_ID) {
    if (deviceIdFails_) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    if (out == nullptr || outLen == 0) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // Longer replies are cut to the caller's buffer, as the printer-class
    // drivers do.
    const std::string id = DeviceIdLocked();
    const size_t n = std::min<size_t>(id.size(), outLen);
    std::memcpy(out, id.data(), n);
    if (returned) *returned = static_cast<DWORD>(n);
    return TRUE;
  }
  if (portStatusFails_) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (out == nullptr || outLen < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const DWORD bits = PortStatusBits(options_.state);
  std::memcpy(out, &bits, sizeof bits);
  if (returned) *returned = sizeof bits;
  return TRUE;
}

// The serial line's operations exist only on a serial attachment that is
// still plugged in; sets the error and returns false otherwise.
bool VirtualPrinter::SerialLineUsableLocked() const {
  if (options_.attachment == Attachment::PrinterClass) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  if (unplugged_) {
    SetLastError(GoneError());
    return false;
  }
  return true;
}

BOOL VirtualPrinter::GetCommState(DCB* dcb) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!SerialLineUsableLocked()) return FALSE;
  if (dcb == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *dcb = dcb_;
  return TRUE;
}

BOOL VirtualPrinter::SetCommState(const DCB* dcb) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!SerialLineUsableLocked()) return FALSE;
    if (dcb == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const DWORD before = dcb_.fRtsControl;
    dcb_ = *dcb;
    dcb_.DCBlength = sizeof(DCB);
    const DWORD after = dcb_.fRtsControl;
    if (before != after) {
      if (rts_.size() < kMaxLogEntries) rts_.push_back(RtsRecord{plat::NowMs64(), after});
      // RTS raised again after being dropped: the pulse asks for the status.
      if (before == RTS_CONTROL_DISABLE && options_.answerRtsPulse) {
        if (auto b = StatusByte(options_.state)) {
          QueueLocked(&*b, 1);
          ++statusAnswers_;
        }
      }
    }
  }
  NotifyReplies();
  return TRUE;
}

BOOL VirtualPrinter::GetCommTimeouts(COMMTIMEOUTS* t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *t = timeouts_;
  return TRUE;
}

BOOL VirtualPrinter::SetCommTimeouts(const COMMTIMEOUTS* t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  timeouts_ = *t;
  return TRUE;
}

BOOL VirtualPrinter::Purge(DWORD flags) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!SerialLineUsableLocked()) return FALSE;
  // Bytes are taken as they are written, so there is nothing to discard on
  // the transmit side.
  if (flags & (PURGE_RXCLEAR | PURGE_RXABORT)) replies_.clear();
  return TRUE;
}

void VirtualPrinter::WakeWaiters() {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void VirtualPrinter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (openNow_ > 0) --openNow_;
  ++closeGeneration_;
  cv_.notify_all();
}

}  // namespace vprinter
