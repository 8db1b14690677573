// The status monitor thread. It watches one open port at a time, records
// every byte the printer sends back into both status queues, and serves the
// monitor messages. It holds one reference to the port it watches and gives
// it back through NVP_CLOSE.
#include "ports/status_monitor.h"

#include <cstring>
#include <memory>

#include "commands/commands.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "portdriver/control_codes.h"
#include "portdriver/port_lock.h"
#include "portdriver/port_table.h"
#include "portdriver/stream_driver.h"
#include "ports/ports.h"

namespace {

constexpr DWORD kReadBufferBytes = 64;
constexpr DWORD kIdleSleepMs = 200;      // watching nothing
constexpr DWORD kParallelSleepMs = 100;  // parallel port with nothing to read
constexpr DWORD kMinPassMs = 20;         // other ports with nothing to read
constexpr DWORD kReplyGraceMs = 100;
constexpr DWORD kRtsDropMs = 20;
constexpr DWORD kRtsSettleMs = 50;

struct Monitor {
  uint8_t index = 0;  // 0 = watching nothing
  HANDLE handle = INVALID_HANDLE_VALUE;
  uint8_t portType = 0;
  bool stopPending = false;
  uint64_t stopDeadline = 0;
  bool replyWatch = false;
  DWORD replyDeadline = 0;

  // The tick count extended to 64 bits, so that a stop deadline past the
  // 32-bit wrap falls due however late the pass that sees it comes.
  DWORD lastTick = 0;
  uint64_t tickHigh = 0;

  uint64_t Now64() {
    const DWORD t = GetTickCount();
    if (t < lastTick) tickHigh += uint64_t{1} << 32;
    lastTick = t;
    return tickHigh | t;
  }
};

void RecordByte(uint8_t index, uint8_t byte) {
  auto* rec = static_cast<StatusRecord*>(LocalAlloc(LPTR, sizeof(StatusRecord)));
  if (rec == nullptr) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  rec->second = static_cast<uint8_t>(now.wSecond);
  rec->minute = static_cast<uint8_t>(now.wMinute);
  rec->hour = static_cast<uint8_t>(now.wHour);
  rec->day = static_cast<uint8_t>(now.wDay);
  rec->month = static_cast<uint8_t>(now.wMonth);
  rec->reserved1 = 0;
  rec->year = now.wYear;
  rec->byte = byte;
  rec->reserved2 = 0;

  PortsLock lock;
  g_byRecordsPort = index;
  try {
    AppendStatusRecord(g_dequeStatusRecords, rec);
  } catch (...) {
    LocalFree(rec);
    return;
  }
  auto* copy = static_cast<StatusRecord*>(LocalAlloc(LPTR, sizeof(StatusRecord)));
  if (copy == nullptr) return;
  std::memcpy(copy, rec, sizeof(StatusRecord));
  try {
    AppendStatusRecord(g_dequeStatusHistory, copy);
  } catch (...) {
    LocalFree(copy);
  }
}

// Gives the monitor's port back and clears the thread globals. Called with
// g_csPorts held, after the caller saw no message waiting in that same hold:
// every post to the monitor is made under the lock, so a sender either got
// its message in before that look, or finds no monitor and starts a new one.
void Retire(Monitor& m) {
  RetireStatusThread();
  g_byMonitoredPort = 0;
  if (m.index != 0 && m.handle != INVALID_HANDLE_VALUE) ReleasePortReference(m.index);
  m.index = 0;
  m.handle = INVALID_HANDLE_VALUE;
}

// The port was lost: forced to its last reference and given back, so that it
// is closed and leaves the table whatever other users it had. Its index
// stays taken while clients hold it (their requests fail as for a lost
// device); references still on their way to the monitor are written off.
void DropLostPort(Monitor& m) {
  if (m.index == 0) return;
  PortsLock lock;
  if (PortRecord* rec = FindPort(m.index)) {
    RememberLostPort(m.index, int{rec->refCount} - 1 - int{rec->refsInTransit});
    rec->refCount = 1;
  }
  g_byMonitoredPort = 0;
  const uint8_t lostIndex = m.index;
  m.index = 0;
  m.handle = INVALID_HANDLE_VALUE;
  m.portType = 0;
  m.replyWatch = false;
  ReleasePortReference(lostIndex);
}

// Ends the thread unless a message waits; a waiting message is served first
// (it may start a new watch, cancel the stop, or hand over a reference).
bool TryEnd(Monitor& m) {
  PortsLock lock;
  MSG msg;
  if (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) return false;
  Retire(m);
  return true;
}

// The open number a status query carries with its reference; 0 for none.
uint32_t CarriedOpenNumber(WPARAM wParam) {
  if ((wParam & kQueryCarriesReference) == 0) return 0;
  return static_cast<uint32_t>(wParam >> kCarriedOpenShift);
}

// Takes the reference a status query carried for the port at `index`, when
// that port is still the opening it was taken on. Called with g_csPorts held.
PortRecord* AdoptCarried(uint8_t index, uint32_t openNumber) {
  PortRecord* rec = FindPort(index);
  if (rec == nullptr || rec->openNumber != openNumber) return nullptr;
  if (rec->refsInTransit > 0) --rec->refsInTransit;
  return rec;
}

// A reference posted with a status query for a port already watched: one is
// enough. Taken off the references in transit and given back in one hold of
// the lock, so that a client's close never counts it as a user left. A
// reference taken on a port since lost was written off with it.
void GiveBackCarried(uint8_t index, uint32_t openNumber) {
  PortsLock lock;
  if (AdoptCarried(index, openNumber) != nullptr) ReleasePortReference(index);
}

void ResetPrinter(WPARAM wParam, uint32_t lParam) {
  HANDLE h = reinterpret_cast<HANDLE>(wParam);
  const auto portType = static_cast<uint8_t>(lParam & 0xFF);
  if (!PortWrite(h, portType, cmd::kReset.data(), static_cast<DWORD>(cmd::kReset.size()))) {
    SignalStatusEvent(&g_hStatusTimeoutEvent);
  }
  if ((lParam >> 16) != 0) PortClose(h, portType);
}

// MONITOR_STOP with 0 ends the thread now, as does a lost port. Messages
// still queued are not served one pass each; only what they hand over is
// settled: a reset is sent and its port closed, a reference is given back.
bool EndNow(Monitor& m) {
  for (;;) {
    MSG msg;
    {
      PortsLock lock;
      if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        Retire(m);
        return true;
      }
    }
    if (msg.message == MONITOR_RESET_PRINTER) {
      ResetPrinter(msg.wParam, static_cast<uint32_t>(msg.lParam));
    } else if (msg.message == MONITOR_QUERY_STATUS && CarriedOpenNumber(msg.wParam) != 0) {
      GiveBackCarried(static_cast<uint8_t>(msg.wParam & 0xFF), CarriedOpenNumber(msg.wParam));
    }
  }
}

// Starts watching port i. The old port is given back first. `referenced`
// says whether the monitor holds a reference to port i already (taken for
// MONITOR_PORT_OPENED, or carried by the query); without one it takes its
// own here, in the same hold of the lock as the look-up, so that it never
// watches a port it holds no reference to. False when port i is not open
// (then watching nothing).
bool TakeOver(Monitor& m, uint8_t i, bool referenced, uint32_t carriedOpenNumber) {
  if (m.index != 0 && m.handle != INVALID_HANDLE_VALUE) ReleasePortReference(m.index);
  m.index = i;
  m.handle = INVALID_HANDLE_VALUE;
  PortsLock lock;
  if (g_byRecordsPort != i) ClearStatusQueue(g_dequeStatusRecords);
  PortRecord* rec = nullptr;
  if (carriedOpenNumber != 0) {
    rec = AdoptCarried(i, carriedOpenNumber);
  } else {
    rec = FindPort(i);
    if (rec != nullptr && !referenced) {
      if (rec->refCount == 0xFF) {
        rec = nullptr;  // no reference left to take: watch nothing
      } else {
        ++rec->refCount;
      }
    }
  }
  if (rec == nullptr) {
    m.index = 0;
    m.portType = 0;
    m.replyWatch = false;
    g_byMonitoredPort = 0;
    return false;
  }
  m.handle = rec->handle;
  m.portType = rec->portType;
  g_byMonitoredPort = i;
  return true;
}

void RequestStatus(Monitor& m, WPARAM wParam, uint32_t lParam) {
  const DWORD timeout = static_cast<DWORD>((wParam >> 16) & 0xFFFF);
  if ((lParam >> 16) != 0) {
    if (!PortSetRts(m.handle, TRUE)) {
      SignalStatusEvent(&g_hStatusTimeoutEvent);
      return;
    }
    Sleep(kRtsDropMs);
    const BOOL raised = PortSetRts(m.handle, FALSE);
    Sleep(kRtsSettleMs);
    if (!raised) {
      SignalStatusEvent(&g_hStatusTimeoutEvent);
      return;
    }
  } else if (!PortWrite(m.handle, m.portType, cmd::kStatusRequest.data(),
                        static_cast<DWORD>(cmd::kStatusRequest.size()))) {
    SignalStatusEvent(&g_hStatusTimeoutEvent);
    return;
  }
  if (timeout > 0) {
    m.replyWatch = true;
    m.replyDeadline = GetTickCount() + timeout + kReplyGraceMs;
  }
}

// MONITOR_PORT_OPENED takes the monitor's reference to the new port before
// the take-over; MONITOR_QUERY_STATUS may carry one from its sender.
void QueryStatus(Monitor& m, WPARAM wParam, uint32_t lParam, bool portOpened) {
  const auto i = static_cast<uint8_t>(wParam & 0xFF);
  const uint32_t carried = portOpened ? 0 : CarriedOpenNumber(wParam);
  if (i != m.index) {
    bool referenced = false;
    if (portOpened) {
      PortsLock lock;
      PortRecord* rec = FindPort(i);
      if (rec != nullptr && rec->refCount != 0xFF) {
        ++rec->refCount;
        referenced = true;
      }
    }
    if (!TakeOver(m, i, referenced, carried)) return;
  } else if (carried != 0 && i != 0) {
    GiveBackCarried(i, carried);
  }
  if ((lParam & 0xFFFF) != 0) RequestStatus(m, wParam, lParam);
}

// Serves one message; true when the thread has ended.
bool Dispatch(Monitor& m, const MSG& msg) {
  const auto lParam = static_cast<uint32_t>(msg.lParam);
  switch (msg.message) {
    case MONITOR_STOP:
      if (msg.wParam != 0) {
        m.stopPending = true;
        m.stopDeadline = m.Now64() + msg.wParam;
        return false;
      }
      return EndNow(m);
    case MONITOR_KEEP_RUNNING:
      m.stopPending = false;
      return false;
    case MONITOR_RESET_PRINTER:
      ResetPrinter(msg.wParam, lParam);
      return false;
    case MONITOR_PORT_OPENED:
      QueryStatus(m, msg.wParam, lParam, true);
      return false;
    case MONITOR_QUERY_STATUS:
      QueryStatus(m, msg.wParam, lParam, false);
      return false;
    default:
      return false;
  }
}

}  // namespace

DWORD StatusThreadProc(LPVOID readyEvent) {
  // The read buffer comes from the heap like every buffer of the driver; a
  // thread that cannot have it ends at once, never ready.
  std::unique_ptr<BYTE, void* (*)(void*)> readBuffer(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, kReadBufferBytes)),
                                                     &LocalFree);
  if (readBuffer == nullptr) return 0;
  // The first look at the queue creates it; only then may anyone post.
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  if (readyEvent != nullptr) EventModify(static_cast<HANDLE>(readyEvent), EVENT_SET);

  Monitor m;
  m.lastTick = GetTickCount();
  for (;;) {
    bool nothingRead = false;
    bool lostThisPass = false;
    const DWORD now = GetTickCount();
    m.Now64();

    if (m.index != 0) {
      BYTE* buffer = readBuffer.get();
      DWORD count = 0;
      BOOL ok;
      DWORD error;
      {
        PortsLock lock;
        ok = PortRead(m.handle, m.portType, buffer, kReadBufferBytes, &count);
        error = GetLastError();
      }
      if (!ok) {
        if (error == ERROR_GRACEFUL_DISCONNECT || error == ERROR_SERIAL_NO_DEVICE) {
          lostThisPass = true;
        } else {
          nothingRead = true;  // timeouts and other errors: poll again
        }
      } else if (count == 0) {
        nothingRead = true;
      } else {
        if (count > kReadBufferBytes) count = kReadBufferBytes;
        for (DWORD k = 0; k < count; ++k) RecordByte(m.index, buffer[k]);
        m.replyWatch = false;
        SignalStatusEvent(&g_hStatusDataEvent);
      }
    }

    // Signed difference: a deadline just past the 32-bit wrap is still ahead.
    if (m.replyWatch && static_cast<int32_t>(now - m.replyDeadline) > 0) {
      SignalStatusEvent(&g_hStatusTimeoutEvent);
      m.replyWatch = false;
    }

    if (lostThisPass) {
      // A lost port ends the monitor as a stop without delay would.
      DropLostPort(m);
      EndNow(m);
      return 1;
    }
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      if (GetMessageW(&msg, nullptr, 0, 0) > 0 && Dispatch(m, msg)) return 1;
      continue;
    }
    if (m.stopPending && m.Now64() >= m.stopDeadline) {
      if (TryEnd(m)) return 1;
      continue;
    }

    if (m.index == 0) {
      Sleep(kIdleSleepMs);
    } else if (nothingRead && m.portType == PORTTYPE_PARALLEL) {
      Sleep(kParallelSleepMs);
    } else if (nothingRead) {
      // A read with nothing to fetch normally waits about 20 ms itself; a
      // port that answers at once must not turn the loop into a spin.
      const DWORD spent = GetTickCount() - now;
      Sleep(spent < kMinPassMs ? kMinPassMs - spent : 0);
    } else {
      Sleep(0);
    }
  }
}
