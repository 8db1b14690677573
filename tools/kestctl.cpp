// kestctl: the application side of "NVP1:" — status, watching, reset, stop
// and raw sends, through DeviceIoControl as any application would.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "portdriver/control_codes.h"
#include "portdriver/port_table.h"
#include "printer/backend.h"
#include "tools/host.h"
#include "tools/port_discovery.h"

namespace {

// Writes the help text to the given stream: --help sends it to standard output and exits 0, while
// usage errors point to it through UsageError.
void Usage(FILE* out) {
  std::fputs(
      "usage: kestctl [--port NAME] [--device NAME=TARGET]... [--registry FILE.reg]... [--dpi 300|203] [-v]\n"
      "               COMMAND\n"
      "commands:\n"
      "  status [--via-rts] [--timeout MS]  ask the printer for its status and print the records\n"
      "                                     (MS 0 to 65535, default 1000)\n"
      "  watch [--seconds N]                ask the printer for its status every second for N seconds\n"
      "                                     (0 to 86400, default 10) and print the records and each\n"
      "                                     missing answer as they arrive\n"
      "  reset [--via-rts]                  reset the printer\n"
      "  stop                               end the status monitoring of this process (30 s from now)\n"
      "  send FILE                          send raw bytes (FILE, or - for standard input) while no\n"
      "                                     print job is active\n"
      "  list [--dev DIR] [--sys DIR]       the printer ports of this machine and the device-map\n"
      "                                     line for each (opens no port)\n"
      "The port driver and its status monitor live in the process that uses them: each kestctl\n"
      "run opens the port anew and its monitor ends with it; it cannot see or stop another\n"
      "program's monitor.\n"
      "  -v, --verbose   show the driver's and kestctl's debug output\n"
      "  -h, --help, --version\n"
      "exit status: 0 done; 1 usage or input error; 2 refused or no answer;\n"
      "             3 the port or the port driver could not be opened\n",
      out);
}

// Never returns. Every usage error ends the process with status 1, which the help text calls a
// usage or input error, so the argument loops can call it without an else branch.
[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "kestctl: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'kestctl --help'.\n");
  std::exit(1);
}

// Carries the open handle of the port driver device and the chosen port name in UTF-16. Every
// request names the port through this string, so `port` must be set before Request, TakeRecords or
// the raw Io calls that pass it.
struct Ctl {
  HANDLE nvp = INVALID_HANDLE_VALUE;
  std::u16string port;

  // A synchronous DeviceIoControl on the driver handle, with no overlapped structure; it returns
  // the driver's success or refusal unchanged.
  BOOL Io(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned) {
    return DeviceIoControl(nvp, code, in, inLen, out, outLen, returned, nullptr);
  }

  // The port name in the caller's space, as PortRequest points to it.
  PortRequest Request(uint32_t viaRts, uint32_t timeoutMs, uint32_t* address) {
    // The count includes the terminating zero: "LPT1:" is 5 characters, so (5 + 1) * 2 = 12 bytes.
    const DWORD bytes = static_cast<DWORD>((port.size() + 1) * sizeof(char16_t));
    *address = plat::RegisterCallerBuffer(port.data(), bytes);
    // The caller must hand `*address` to plat::UnregisterCallerBuffer once the request is
    // finished. Each command below does so after its last use of the request.
    return PortRequest{*address, bytes, viaRts, timeoutMs};
  }

  // Copies out every record waiting for the port; false on a refusal.
  bool TakeRecords(std::vector<StatusRecord>* records) {
    // Asks twice: first with no output buffer, to learn how many bytes are waiting, then with a
    // vector of that size.
    DWORD size = 0;
    DWORD nameBytes = static_cast<DWORD>((port.size() + 1) * sizeof(char16_t));
    if (!Io(NVP_GET_PRINTERSTATUS, port.data(), nameBytes, nullptr, 0, &size)) return false;
    // Only whole records count; a zero size returns an empty vector without the second call.
    records->assign(size / sizeof(StatusRecord), StatusRecord{});
    if (size == 0) return true;
    DWORD got = 0;
    if (!Io(NVP_GET_PRINTERSTATUS, port.data(), nameBytes, records->data(), size, &got)) return false;
    // Trimmed to what the second call actually returned.
    records->resize(got / sizeof(StatusRecord));
    return true;
  }
};

// One line per record: the record's date and time, the status byte as two hex digits, and the
// words for that byte.
void PrintRecords(const std::vector<StatusRecord>& records) {
  for (const StatusRecord& r : records) {
    std::printf("%04u-%02u-%02u %02u:%02u:%02u  %02X  %s\n", r.year, r.month, r.day, r.hour, r.minute, r.second,
                r.byte, tools::StatusByteWords(r.byte).c_str());
  }
}

// Words for a model code, as the driver treats the printer.
const char* ModelWords(int code) {
  // Code 0 is generic, codes 3 and 6 are S91 models, and any other code is a known model. For
  // example, a discovered code 6 prints "6 (an S91 model)".
  switch (code) {
    case 0: return "none: printed as a generic printer";
    case 3:
    case 6: return "an S91 model";
    default: return "a known model";
  }
}

// `kestctl list`: every port a printer may sit on, with the device-map line
// that makes it a port name of the driver. Reads only what the kernel
// published, so a port a job holds is not disturbed.
int ListPorts(const tools::DiscoveryRoots& roots) {
  // The order DiscoverPorts returns sets the names.
  const std::vector<tools::DiscoveredPort> ports = tools::DiscoverPorts(roots);
  int usb = 0;
  int serial = 0;
  for (const tools::DiscoveredPort& p : ports) {
    const bool isUsb = p.kind == "usb";
    // USB and serial ports are numbered separately. A list of usb, serial, usb gives LPT1:, COM1:,
    // LPT2:.
    const std::string name = (isUsb ? "LPT" : "COM") + std::to_string(isUsb ? ++usb : ++serial) + ":";
    if (isUsb) {
      std::printf("USB printer %s\n", p.device.c_str());
      // Manufacturer, model and description appear only when a device ID was read; an empty field
      // within it prints "(none)".
      if (!p.deviceId.empty()) {
        std::printf("  MFG:          %s\n", p.manufacturer.empty() ? "(none)" : p.manufacturer.c_str());
        std::printf("  MDL:          %s\n", p.model.empty() ? "(none)" : p.model.c_str());
        std::printf("  DESCRIPTION:  %s\n", p.description.empty() ? "(none)" : p.description.c_str());
      }
      std::printf("  model code:   %d (%s)\n", p.modelCode, ModelWords(p.modelCode));
    } else {
      std::printf("serial line %s\n", p.device.c_str());
      if (!p.stableName.empty()) std::printf("  stable name:  %s\n", p.stableName.c_str());
      std::printf("  model code:   0 (a serial line tells no model)\n");
    }
    if (!p.note.empty()) std::printf("  note:         %s\n", p.note.c_str());
    // The mapping is shown twice: in the quoted form of a .reg file and as the matching --device
    // option.
    std::printf("  device map:   \"%s\"=\"%s\"  (or --device %s=%s)\n", name.c_str(), p.mapTarget.c_str(),
                name.c_str(), p.mapTarget.c_str());
  }
  // Finding no port of a kind is reported but is not an error: list always returns 0.
  if (usb == 0) {
    std::printf("No USB printer is attached (no %s/usb/lp*).\n", roots.dev.c_str());
  }
  if (serial == 0) {
    std::printf("No serial line found (no %s/ttyUSB*, ttyACM* or ttyS* with a UART behind it).\n", roots.dev.c_str());
  }
  return 0;
}

}  // namespace

// Arguments are parsed in two passes. Global options come first, up to the first word that does
// not start with '-', which is taken as the command; the command's own options follow. list
// returns before any host setup. The other commands read their input, set up the host, open the
// driver, run, and then clean up.
int main(int argc, char** argv) {
  tools::HostOptions host;
  host.program = "kestctl";
  std::string port;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as this option's value; an option given last, such as a trailing
    // "--port", is a usage error.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--port") {
      port = value();
      if (port.empty()) UsageError("--port needs a name");
    } else if (a == "--device") {
      const std::string v = value();
      std::pair<std::string, std::string> m;
      if (!tools::ParseDeviceMapping(v, &m)) UsageError("--device takes NAME=TARGET");
      std::string why;
      // Mappings are checked while parsing, so a bad --device exits with 1 before any registry
      // file is loaded.
      if (!tools::CheckDeviceMapping(m.first, m.second, &why)) UsageError("--device " + v + ": " + why);
      host.devices.push_back(m);
    } else if (a == "--registry") {
      host.registryFiles.push_back(value());
    } else if (a == "--dpi") {
      const std::string v = value();
      if (v != "300" && v != "203") UsageError("--dpi is 300 or 203");
      // Only "300" and "203" reach this line, so atoi cannot fail here.
      host.dpi = std::atoi(v.c_str());
    } else if (a == "-v" || a == "--verbose") {
      host.verbose = true;
    } else if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("kestctl %s\n", tools::kVersion);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      UsageError("unknown option " + a);
    } else {
      // The first word without a leading '-' ends the global options; `i` is left on the command.
      break;
    }
  }
  if (i >= argc) UsageError("no command (status, watch, reset, stop, send or list)");
  const std::string command = argv[i++];
  if (command != "status" && command != "watch" && command != "reset" && command != "stop" && command != "send" &&
      command != "list") {
    UsageError("unknown command " + command);
  }
  bool viaRts = false;
  long timeoutMs = 1000;
  long seconds = 10;
  std::string file;
  tools::DiscoveryRoots roots;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    // Reads the next argument as a strict decimal within [lo, hi] and advances past it. A failure
    // names the range and the text given, e.g. "--timeout takes milliseconds, 0 to 65535, not
    // 70000".
    auto number = [&](long lo, long hi, const char* unit) {
      long v = 0;
      if (i + 1 >= argc || !tools::ParseNumber(argv[i + 1], lo, hi, &v)) {
        UsageError(a + " takes " + unit + ", " + std::to_string(lo) + " to " + std::to_string(hi) +
                   (i + 1 < argc ? std::string(", not ") + argv[i + 1] : std::string()));
      }
      ++i;
      return v;
    };
    // --dev and --sys apply only to list and only when a value follows; otherwise they fall
    // through to "unexpected argument".
    if ((a == "--dev" || a == "--sys") && command == "list" && i + 1 < argc) {
      (a == "--dev" ? roots.dev : roots.sys) = argv[++i];
    } else if (a == "--via-rts" && (command == "status" || command == "reset")) {
      viaRts = true;
    } else if (a == "--timeout" && command == "status") {
      timeoutMs = number(0, 65535, "milliseconds");
    } else if (a == "--seconds" && command == "watch") {
      seconds = number(0, 86400, "seconds");
    } else if (command == "send" && file.empty() && (a == "-" || a.empty() || a[0] != '-')) {
      file = a;
    } else {
      UsageError("unexpected argument " + a + " for " + command);
    }
  }
  // list runs before SetupHost, so it needs neither .reg files nor the driver library.
  if (command == "list") return ListPorts(roots);
  if (command == "send" && file.empty()) UsageError("send needs a FILE");
  std::vector<uint8_t> bytes;
  // The file is read before the driver is touched, so unreadable input exits with 1 and no port is
  // opened.
  if (command == "send") {
    std::string why;
    if (!tools::ReadWholeFile(file, &bytes, &why)) {
      std::fprintf(stderr, "kestctl: %s: %s\n", file.c_str(), why.c_str());
      return 1;
    }
  }

  std::string error;
  vprinter::RegisterScheme();  // "virtual" in the device map: the built-in printer
  if (!tools::SetupHost(host, &error)) {
    std::fprintf(stderr, "kestctl: %s\n", error.c_str());
    return 1;
  }
  // Decided after SetupHost has loaded the .reg files, so their DefaultPrintPort counts; LPT1:
  // otherwise.
  if (port.empty()) port = tools::DefaultPortName();
  std::string why;
  // A malformed port name, such as a COM name with a rate the port would not use, is treated as a
  // usage error (exit 1).
  if (!tools::CheckPortName(port, &why)) UsageError(why);
  // Checked only with --via-rts. A port without an RTS line is refused with exit 2 before the
  // driver is opened.
  if (const std::string noRts = viaRts ? tools::PortWithoutRtsLine(port) : std::string(); !noRts.empty()) {
    std::fprintf(stderr, "kestctl: the port %s has no RTS line (%s): --via-rts cannot reach the printer\n",
                 port.c_str(), noRts.c_str());
    return 2;
  }
  // Used where the driver refuses the port. It explains the failure through the port's device-map
  // target, or reports that the port is not mapped.
  auto cannotOpen = [&] {
    std::fprintf(stderr, "kestctl: the port %s cannot be opened: %s\n", port.c_str(),
                 tools::PortOpenReason(port).c_str());
  };

  Ctl ctl;
  ctl.port = plat::FromUtf8(port);
  // Tries the already loaded driver first. If that fails, it activates the driver from its
  // registry key and tries once more; a second failure exits with 3 and names the library expected
  // for this dpi.
  ctl.nvp = CreateFileW(kPortDriverDevice, 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ctl.nvp == INVALID_HANDLE_VALUE) {
    ActivateDevice(kPortDriverKey, 0);
    ctl.nvp = CreateFileW(kPortDriverDevice, 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (ctl.nvp == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "kestctl: the port driver NVP1: cannot be loaded (%s)\n",
                 tools::DriverLibraryPath(host.dpi).c_str());
    return 3;
  }

  int rc = 0;
  if (command == "status") {
    // Named auto-reset events signalled by the driver: each successful wait consumes one signal,
    // so an old signal is not seen twice.
    HANDLE data = CreateEventW(nullptr, FALSE, FALSE, kStatusDataEventName);
    HANDLE timeout = CreateEventW(nullptr, FALSE, FALSE, kStatusTimeoutEventName);
    uint32_t address = 0;
    PortRequest req = ctl.Request(viaRts ? 1 : 0, static_cast<uint32_t>(timeoutMs), &address);
    if (!ctl.Io(NVP_UPDATE_PRINTERSTATUS, &req, sizeof req, nullptr, 0, nullptr)) {
      cannotOpen();
      rc = 3;
    } else {
      // The answer, the timeout event, or our own limit, whichever first.
      const DWORD deadline = GetTickCount() + static_cast<DWORD>(timeoutMs) + 500;
      bool answered = false;
      bool timedOut = false;
      // Polls the data event in 50 ms waits and checks the timeout event without waiting. With the
      // default 1000 ms timeout it gives up after about 1500 ms. The signed difference keeps the
      // test right when GetTickCount wraps.
      while (!answered && !timedOut && static_cast<int32_t>(deadline - GetTickCount()) > 0) {
        answered = WaitForSingleObject(data, 50) == WAIT_OBJECT_0;
        timedOut = !answered && WaitForSingleObject(timeout, 0) == WAIT_OBJECT_0;
      }
      std::vector<StatusRecord> records;
      // Records are taken however the loop ended. A refusal leaves the vector empty, which is
      // reported as no answer (exit 2).
      ctl.TakeRecords(&records);
      PrintRecords(records);
      if (records.empty()) {
        std::fprintf(stderr, "kestctl: no answer from the printer on %s\n", port.c_str());
        rc = 2;
      }
    }
    // The registered name buffer is released only once the request and the wait are finished.
    plat::UnregisterCallerBuffer(address);
    CloseHandle(data);
    CloseHandle(timeout);
  } else if (command == "watch") {
    // The monitor reports a missing answer only to a status request: ask
    // once a second and print what comes back, and each answer missed.
    constexpr DWORD kAskEveryMs = 1000;
    // Half the asking period, so each request's answer or timeout can arrive before the next
    // request is sent.
    constexpr uint32_t kAnswerMs = 500;
    HANDLE data = CreateEventW(nullptr, FALSE, FALSE, kStatusDataEventName);
    HANDLE timeout = CreateEventW(nullptr, FALSE, FALSE, kStatusTimeoutEventName);
    uint32_t address = 0;
    PortRequest req = ctl.Request(0, kAnswerMs, &address);
    std::vector<StatusRecord> records;
    // At most 86 400 000 ms, which fits a DWORD. With --seconds 0 the loop never runs and the exit
    // status is 0.
    const DWORD end = GetTickCount() + static_cast<DWORD>(seconds * 1000);
    DWORD nextAsk = GetTickCount();
    bool asked = false;
    bool answered = false;
    bool missed = false;
    while (static_cast<int32_t>(end - GetTickCount()) > 0) {
      // The first request goes out at once. nextAsk then advances by a fixed 1000 ms from the
      // start, so a late pass does not shift later requests.
      if (static_cast<int32_t>(nextAsk - GetTickCount()) <= 0) {
        if (!ctl.Io(NVP_UPDATE_PRINTERSTATUS, &req, sizeof req, nullptr, 0, nullptr)) {
          // A refusal on the first request means the port could not be opened (3); a refusal after
          // one had succeeded means the port was lost (2).
          if (asked) {
            std::fprintf(stderr, "kestctl: the port %s was lost (error %u)\n", port.c_str(), GetLastError());
            rc = 2;
          } else {
            cannotOpen();
            rc = 3;
          }
          break;
        }
        asked = true;
        nextAsk += kAskEveryMs;
      }
      // Records are printed only when the data event fired and the driver handed them over.
      if (WaitForSingleObject(data, 50) == WAIT_OBJECT_0 && ctl.TakeRecords(&records)) {
        PrintRecords(records);
        answered = answered || !records.empty();
      }
      if (WaitForSingleObject(timeout, 0) == WAIT_OBJECT_0) {
        std::printf("event: no answer in time\n");
        missed = true;
      }
      std::fflush(stdout);
    }
    // Missed answers mixed with real ones still exit 0; only a run with misses and no record at
    // all exits 2.
    if (rc == 0 && missed && !answered) rc = 2;  // the printer never answered
    plat::UnregisterCallerBuffer(address);
    CloseHandle(data);
    CloseHandle(timeout);
  } else if (command == "reset") {
    uint32_t address = 0;
    // A reset asks for no answer, so its timeout is 0.
    PortRequest req = ctl.Request(viaRts ? 1 : 0, 0, &address);
    if (!ctl.Io(NVP_RESET_PRINTER, &req, 12, nullptr, 0, nullptr)) {
      std::fprintf(stderr, "kestctl: the printer on %s was not reset (a job is active or the port failed)\n",
                   port.c_str());
      rc = 2;
    }
    // The monitor sends the reset command on its own thread; give it the time.
    Sleep(viaRts ? 0 : 300);
    plat::UnregisterCallerBuffer(address);
  } else if (command == "stop") {
    // stop sends only the port name. The driver refuses when this process has not opened or is not
    // watching the port.
    DWORD nameBytes = static_cast<DWORD>((ctl.port.size() + 1) * sizeof(char16_t));
    if (!ctl.Io(NVP_STOP_PORTMONITOR, ctl.port.data(), nameBytes, nullptr, 0, nullptr)) {
      std::fprintf(stderr,
                   "kestctl: %s is not open or not watched in this process (a monitor of another program "
                   "ends with that program)\n",
                   port.c_str());
      rc = 2;
    }
  } else if (command == "send") {
    // NVP_OPEN_NOMONITOR returns one byte: an index that selects this port's write and close
    // codes. For index 2 the codes are NVP_WRITE_IDLE + 2 and NVP_CLOSE + 2.
    uint8_t index = 0;
    DWORD nameBytes = static_cast<DWORD>((ctl.port.size() + 1) * sizeof(char16_t));
    if (!ctl.Io(NVP_OPEN_NOMONITOR, ctl.port.data(), nameBytes, &index, 1, nullptr)) {
      cannotOpen();
      rc = 3;
    } else {
      if (!ctl.Io(NVP_WRITE_IDLE + index, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, 0, nullptr)) {
        std::fprintf(stderr, "kestctl: not sent: a print job is active or the write failed (error %u)\n",
                     GetLastError());
        rc = 2;
      } else {
        std::printf("sent %zu bytes to %s\n", bytes.size(), port.c_str());
      }
      // The port is closed whether or not the write succeeded.
      ctl.Io(NVP_CLOSE + index, nullptr, 0, nullptr, 0, nullptr);
    }
  }
  // Reached on every path after the driver opened, so the handle and the stream drivers are
  // released before the status is returned.
  CloseHandle(ctl.nvp);
  plat::UnregisterAllStreamDrivers();
  return rc;
}
