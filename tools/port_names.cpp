// Port names and their targets as the programs check and explain them, and
// the count of bytes the ports took.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/dev_backends.h"
#include "platform/devices.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "printer/backend.h"
#include "tools/host.h"

namespace tools {
namespace {

// The rates a serial name may carry; anything else opens at 115200 baud.
constexpr const char* kBaudRates[] = {"110",   "300",   "600",    "1200",   "2400",   "4800",
                                      "9600",  "14400", "19200",  "38400",  "56000",  "57600",
                                      "115200", "128000", "256000", "460800", "921600"};

// Joins every rate of kBaudRates with ", " for the unknown-rate message, as in "110, 300, 600,
// ...". No separator goes before the first entry.
std::string RateList() {
  std::string out;
  for (const char* r : kBaudRates) out += (out.empty() ? "" : ", ") + std::string(r);
  return out;
}

// Upper-cases each character of `s` and compares it with `prefix` as given, so `prefix` must be
// written in upper case. "com1" starts with "COM". A string shorter than the prefix never matches.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Any name whose first three letters are COM or LPT, in any case, counts: "lpt2", "COM10" and
// "COMX" all do.
bool IsSerialOrParallel(const std::string& name) { return StartsWithNoCase(name, "COM") || StartsWithNoCase(name, "LPT"); }

// The scheme is everything before the first colon, and later colons stay in the argument.
// "tty:/dev/ttyS0" gives "tty" and "/dev/ttyS0". A target without a colon, such as "virtual",
// becomes the whole scheme with an empty argument.
void SplitTarget(const std::string& target, std::string* scheme, std::string* argument) {
  const size_t colon = target.find(':');
  *scheme = target.substr(0, colon);
  *argument = colon == std::string::npos ? std::string() : target.substr(colon + 1);
}

// Bytes reported written by every counting backend made after CountPortBytes, added from any
// thread without a lock.
std::atomic<uint64_t> g_taken{0};

// A port of the device map whose writes are counted as they are taken.
class CountingBackend : public plat::DeviceBackend {
 public:
  explicit CountingBackend(std::shared_ptr<plat::DeviceBackend> inner) : inner_(std::move(inner)) {}
  DWORD Open(DWORD access, DWORD disposition) override { return inner_->Open(access, disposition); }
  BOOL Read(void* buffer, DWORD size, DWORD* read) override { return inner_->Read(buffer, size, read); }
  // Adds whatever count the inner backend reports, even when the write fails. Nothing is counted
  // when `written` is null.
  BOOL Write(const void* data, DWORD size, DWORD* written) override {
    const BOOL ok = inner_->Write(data, size, written);
    if (written != nullptr) g_taken.fetch_add(*written);
    return ok;
  }
  BOOL IoControl(DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned) override {
    return inner_->IoControl(code, in, inLen, out, outLen, returned);
  }
  BOOL GetCommState(DCB* dcb) override { return inner_->GetCommState(dcb); }
  BOOL SetCommState(const DCB* dcb) override { return inner_->SetCommState(dcb); }
  BOOL GetCommTimeouts(COMMTIMEOUTS* t) override { return inner_->GetCommTimeouts(t); }
  BOOL SetCommTimeouts(const COMMTIMEOUTS* t) override { return inner_->SetCommTimeouts(t); }
  BOOL Purge(DWORD flags) override { return inner_->Purge(flags); }
  void Cancel() override { inner_->Cancel(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<plat::DeviceBackend> inner_;
};

// Wraps a factory so that each backend it makes is counted. A factory that returns null still
// yields null, so a failed open stays a failed open.
template <class Make>
plat::BackendFactory Counted(Make make) {
  return [make](const std::string& argument) -> std::shared_ptr<plat::DeviceBackend> {
    std::shared_ptr<plat::DeviceBackend> inner = make(argument);
    if (!inner) return nullptr;
    return std::make_shared<CountingBackend>(std::move(inner));
  };
}

}  // namespace

// "virtual" is accepted with any argument. The other three schemes need a nonempty path. A file:
// target is refused only for COM or LPT names: "LPT1:" with "file:/tmp/out" fails, while "OUT1:"
// with the same target passes.
bool CheckDeviceMapping(const std::string& name, const std::string& target, std::string* why) {
  std::string scheme;
  std::string argument;
  SplitTarget(target, &scheme, &argument);
  if (scheme == "virtual") return true;
  if (scheme != "tty" && scheme != "usblp" && scheme != "file") {
    *why = "unknown target " + target + " (tty:PATH, usblp:PATH, file:PATH or virtual)";
    return false;
  }
  if (argument.empty()) {
    *why = scheme + ": needs a path, as in " + scheme + ":/dev/...";
    return false;
  }
  if (scheme == "file" && IsSerialOrParallel(name)) {
    *why = "an LPT or COM port is opened for reading and writing, and a file: target only takes data; give the file "
           "another name (--device OUT1:=" + target + " --port OUT1:)";
    return false;
  }
  return true;
}

// Keeps the first four characters of a COM or LPT name in their own case and adds ':'. "COM10"
// becomes "COM1:" and "lpt2" becomes "lpt2:". A shorter name is padded with NULs, and the cut at
// the first NUL then drops both the padding and the colon. Any other name comes back unchanged.
std::string PortDevice(const std::string& port) {
  if (!IsSerialOrParallel(port)) return port;
  std::string device = port.substr(0, std::min<size_t>(port.size(), 4));
  device.resize(4, '\0');
  device += ':';
  return device.substr(0, device.find('\0'));  // "COM" alone stays "COM", as the driver cuts it
}

// Looks the device name up under the device-map registry key. When there is no entry, this returns
// false and leaves `*target` as it was.
bool PortTarget(const std::string& port, std::string* target) {
  std::u16string value;
  if (!plat::RegistryGetString(plat::kDeviceMapKey, plat::FromUtf8(PortDevice(port)), &value)) return false;
  *target = plat::ToUtf8(value);
  return true;
}

// An unmapped port, or one mapped to any other scheme, is false. The argument must name the
// "default" virtual printer.
bool PortIsDefaultVirtualPrinter(const std::string& port) {
  std::string target;
  if (!PortTarget(port, &target)) return false;
  std::string scheme;
  std::string argument;
  SplitTarget(target, &scheme, &argument);
  return scheme == vprinter::kScheme && vprinter::PrinterNameFor(argument) == "default";
}

// Only COM names longer than five characters are checked, so "COM1:" and "LPT1:9600" pass as they
// are. "COM1:,9600" passes. "COM1:9600" fails because port[5] is a digit, and the message suggests
// "COM1:,9600". The missing-separator case is reported before an unknown rate. The rate must equal
// a table entry exactly.
bool CheckPortName(const std::string& port, std::string* why) {
  if (!StartsWithNoCase(port, "COM") || port.size() <= 5) return true;
  // The rate starts at the seventh character: one separating character
  // follows the colon. A digit there means the separator was left out, and
  // the port would open at whatever rate the rest happens to name.
  const bool digitSeparator = std::isdigit(static_cast<unsigned char>(port[5])) != 0;
  // A name of exactly six characters, such as "COM1:,", leaves an empty rate, which no entry
  // matches.
  const std::string rate = port.size() > 6 ? port.substr(6) : std::string();
  bool known = false;
  for (const char* r : kBaudRates) known = known || rate == r;
  if (digitSeparator) {
    *why = "the port name " + port + " has no separator before its baud rate; write it as " + port.substr(0, 5) +
           "," + port.substr(5);
    return false;
  }
  if (!known) {
    *why = "unknown baud rate \"" + rate + "\" in " + port + " (rates: " + RateList() + ")";
    return false;
  }
  return true;
}

// Walks from the device map through the target's own checks to a real open, and returns the first
// problem found. Each reason ends with the mapping it came from.
std::string PortOpenReason(const std::string& port) {
  const std::string device = PortDevice(port);
  std::string target;
  if (!PortTarget(port, &target)) {
    return device + " is not in the device map (map it with --device " + device + "=TARGET)";
  }
  const std::string mapped = " (" + device + " is mapped to " + target + ")";
  std::string scheme;
  std::string argument;
  SplitTarget(target, &scheme, &argument);
  std::string why;
  if (!CheckDeviceMapping(device, target, &why)) return why + mapped;
  if (scheme == "tty" || scheme == "usblp") {
    struct stat st;
    if (stat(argument.c_str(), &st) != 0) return std::strerror(errno) + mapped;
    if (!S_ISCHR(st.st_mode)) return "not a character device" + mapped;
    if (access(argument.c_str(), R_OK | W_OK) != 0) return std::strerror(errno) + mapped;
  } else if (scheme == "file") {
    if (!CheckOutputPath(argument, &why)) return argument + ": " + why + mapped;
  }
  // Tried again from here, where the device namespace's own error shows.
  HANDLE h = CreateFileW(plat::FromUtf8(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // A handle that opens here is closed at once, and the message puts the refusal on the port
  // driver.
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return "the port driver refused it" + mapped;
  }
  // Three kinds of error get short words. Any other code is shown as its number.
  const DWORD e = GetLastError();
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
      return "no such device" + mapped;
    case ERROR_ACCESS_DENIED:
      return "access denied" + mapped;
    case ERROR_SHARING_VIOLATION:
      return "the port is in use" + mapped;
    default:
      return "system error " + std::to_string(e) + mapped;
  }
}

// Returns why the mapped port has no RTS line, or "" when it may have one or this cannot tell.
// That is the case when the port is unmapped, mapped to another scheme, or the device fails to
// open.
std::string PortWithoutRtsLine(const std::string& port) {
  std::string target;
  if (!PortTarget(port, &target)) return {};
  std::string scheme;
  std::string argument;
  SplitTarget(target, &scheme, &argument);
  if (scheme == "usblp") return target + " is a USB printer port";
  if (scheme == "file") return target + " is a file";
  if (scheme != "tty") return {};
  // O_NONBLOCK keeps the open from waiting for a carrier. O_NOCTTY keeps the line from becoming
  // this process's controlling terminal.
  const int fd = ::open(argument.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  int lines = 0;
  // A failing TIOCMGET means the terminal reports no modem lines.
  const bool none = ioctl(fd, TIOCMGET, &lines) != 0;
  ::close(fd);
  return none ? target + " is a terminal without modem lines, such as a pseudo-terminal" : std::string();
}

// Registers a counting wrapper over each of the four schemes' factories. Only backends created
// after this call add to PortBytesTaken.
void CountPortBytes() {
  plat::RegisterBackendScheme("tty", Counted(plat::detail::MakeTtyBackend));
  plat::RegisterBackendScheme("usblp", Counted(plat::detail::MakeUsbLpBackend));
  plat::RegisterBackendScheme("file", Counted(plat::detail::MakeFileBackend));
  plat::RegisterBackendScheme(vprinter::kScheme, Counted([](const std::string& argument) {
                                return std::make_shared<vprinter::Backend>(
                                    vprinter::GetOrCreate(vprinter::PrinterNameFor(argument)));
                              }));
}

// The running total since the process started. Nothing here resets it.
uint64_t PortBytesTaken() { return g_taken.load(); }

}  // namespace tools
