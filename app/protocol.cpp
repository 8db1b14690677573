/*
 * Maps driver error codes to the printer states the server shows, and names those states for logs
 * and job messages. It also moves whole records over the worker socket, and retries a call that a
 * signal interrupts.
 */
#include "app/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/types.h"

namespace kestapp {

PrinterState StateFromError(uint32_t error) {
  switch (error) {
    case 0:
      return PrinterState::Ready;
    case ERROR_OUT_OF_PAPER:
    case ERROR_PRINTER_STATE_ERROR_PAPER:
      return PrinterState::MediaEmpty;
    case ERROR_NOT_READY:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GRACEFUL_DISCONNECT:
    case ERROR_SERIAL_NO_DEVICE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
      return PrinterState::Offline;
    case ERROR_PRINTER_STATE_ERROR:
      return PrinterState::Other;
    // An error that names no printer state counts as Ready. The job code takes a failed reply with
    // Ready as an error to report, not as a state to wait out.
    default:
      return PrinterState::Ready;
  }
}

const char* StateName(PrinterState s) {
  switch (s) {
    case PrinterState::Ready:
      return "ready";
    case PrinterState::MediaEmpty:
      return "media-empty";
    case PrinterState::Offline:
      return "offline";
    case PrinterState::Other:
      return "other";
  }
  return "?";
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // No SIGPIPE when the peer is gone: that is an answer, not a crash.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the peer closed the socket, and the bytes already read are dropped. A
    // 20-byte reply that arrives as 12 bytes and then 8 takes two passes.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kestapp
