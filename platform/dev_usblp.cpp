// "usblp:/dev/usb/lpN": a printer on the Linux USB printer class. The two
// printer-class control codes come from the kernel's ioctls: the IEEE 1284
// device ID (LPIOC_GET_DEVICE_ID) and the port status (LPGETSTATUS).
//
// What the kernel's printer driver does, and what follows from it here:
// - The descriptor is non-blocking, so a write returns once its transfer is
//   submitted; the next write waits for it. Closing the descriptor cancels a
//   transfer still in flight, so a close first waits (at most the write
//   timeout) until the descriptor is writable again, that is until the
//   printer took the last transfer.
// - Every failed transfer or status request comes back as EIO (a busy
//   printer that stalls the status request, for example). Only ENODEV says
//   the printer was unplugged; its device file then vanishes too. A printer
//   whose status request fails while its device file is still there is
//   attached and answers "busy".
// - The device ID starts with its length, two bytes high byte first, which
//   count themselves. Printers that get it wrong exist (low byte first, or
//   a length past the data); their text is then taken up to its end.

#include <fcntl.h>
#include <linux/lp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/dev_backends.h"
#include "platform/system.h"

namespace plat::detail {
namespace {

// The kernel keeps at most this much of a device ID (length field included).
constexpr unsigned kDeviceIdMax = 1024;
// The shortest sensible device ID text, "MFG:x;MDL:y;".
constexpr DWORD kDeviceIdMinText = 12;
// The status byte of a printer that did not answer: busy, not selected.
constexpr DWORD kBusyStatus = 0;

// The kernel's device-ID request: _IOC(_IOC_READ, 'P', 1, len).
constexpr unsigned long DeviceIdRequest(unsigned len) { return _IOC(_IOC_READ, 'P', 1, len); }

// The text of a device ID as the kernel returns it in `raw` (`size` bytes
// filled at most): after the length field, up to the length it gives or
// the first NUL.
std::string DeviceIdText(const BYTE* raw, size_t size) {
  if (size < 2) return {};
  const size_t textEnd = std::find(raw + 2, raw + size, BYTE{0}) - raw;
  const size_t available = textEnd - 2;
  const size_t bigEndian = ((size_t{raw[0]} << 8) | raw[1]);
  const size_t littleEndian = ((size_t{raw[1]} << 8) | raw[0]);
  size_t textLength = available;
  for (size_t total : {bigEndian, littleEndian}) {
    if (total >= 2 + kDeviceIdMinText && total - 2 <= available) {
      textLength = total - 2;
      break;
    }
  }
  return std::string(reinterpret_cast<const char*>(raw + 2), textLength);
}

class UsbLpBackend : public PolledDevice {
 public:
  UsbLpBackend(std::string path, std::shared_ptr<KernelCalls> kernel)
      : PolledDevice(std::move(kernel)), path_(std::move(path)) {}

  DWORD Open(DWORD access, DWORD) override {
    int mode = (access & GENERIC_READ) ? O_RDWR : O_WRONLY;
    fd_ = kernel_->Open(path_.c_str(), mode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return OpenError(errno);
    return ERROR_SUCCESS;
  }

  BOOL IoControl(DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned) override {
    if (code == IOCTL_PRINTER_GET_DEVICE_ID) {
      if (out == nullptr || outLen == 0) return Refuse(ERROR_INSUFFICIENT_BUFFER);
      std::vector<BYTE> raw(kDeviceIdMax, 0);
      if (kernel_->Ioctl(fd_, DeviceIdRequest(kDeviceIdMax), raw.data()) < 0) return Fail(errno);
      // The reply is the text alone: a length field in front of it would end
      // the text at once (its high byte is 0) or hide a key.
      const std::string text = DeviceIdText(raw.data(), raw.size());
      const DWORD n = static_cast<DWORD>(std::min<size_t>(text.size(), outLen));
      std::memcpy(out, text.data(), n);
      if (n < outLen) static_cast<BYTE*>(out)[n] = 0;
      *returned = n;
      return TRUE;
    }
    if (code == IOCTL_PRINTER_GET_STATUS) {
      if (out == nullptr || outLen < 4) return Refuse(ERROR_INSUFFICIENT_BUFFER);
      int status = 0;
      DWORD value;
      if (kernel_->Ioctl(fd_, LPGETSTATUS, &status) == 0) {
        value = static_cast<DWORD>(status);
      } else if (IsGoneErrno(errno) || !IsTransferError(errno)) {
        return Fail(errno);
      } else if (!DeviceFileStillThere()) {
        return Refuse(GoneError());
      } else {
        value = kBusyStatus;  // attached, but the request went unanswered
      }
      std::memcpy(out, &value, 4);
      *returned = 4;
      return TRUE;
    }
    return DeviceBackend::IoControl(code, in, inLen, out, outLen, returned);
  }

 protected:
  DWORD GoneError() const override { return ERROR_DEVICE_NOT_CONNECTED; }
  bool IsGoneErrno(int err) const override { return err == ENODEV || err == ENXIO || err == ESHUTDOWN; }
  // A printer without a back channel refuses reads: nothing to read.
  bool ReadRefusalIsEmpty(int err) const override { return err == EINVAL; }
  bool ZeroReadIsGone() const override { return false; }

  // A write returned when its transfer was submitted; closing now would
  // cancel it. The descriptor turns writable once the printer took it.
  void DrainBeforeClose(DWORD budgetMs) override { WaitWritable(DeadlineAfter(budgetMs)); }

 private:
  static BOOL Refuse(DWORD err) {
    SetLastError(err);
    return FALSE;
  }
  BOOL Fail(int err) { return Refuse(IsGoneErrno(err) ? GoneError() : ERROR_NOT_SUPPORTED); }

  // Errors of a request the printer did not answer in time or refused.
  static bool IsTransferError(int err) {
    return err == EIO || err == EPIPE || err == ETIMEDOUT || err == EAGAIN || err == EBUSY || err == EPROTO;
  }

  // The open descriptor still names the device file at our path: an
  // unplugged printer's file is gone (or, plugged in again, is another).
  bool DeviceFileStillThere() {
    struct stat mine {};
    struct stat now {};
    if (kernel_->Fstat(fd_, &mine) != 0) return false;
    if (kernel_->Stat(path_.c_str(), &now) != 0) return false;
    return mine.st_rdev == now.st_rdev && mine.st_ino == now.st_ino && mine.st_dev == now.st_dev;
  }

  std::string path_;
};

}  // namespace

std::shared_ptr<DeviceBackend> MakeUsbLpBackend(const std::string& path) { return MakeUsbLpDevice(path, RealKernel()); }

}  // namespace plat::detail

std::shared_ptr<plat::DeviceBackend> plat::MakeUsbLpDevice(const std::string& path,
                                                           std::shared_ptr<KernelCalls> kernel) {
  if (path.empty() || !kernel) return nullptr;
  return std::make_shared<detail::UsbLpBackend>(path, std::move(kernel));
}
