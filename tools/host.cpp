/*
 * Prepares the platform registry and device map the programs run on, and turns printer codes into
 * words. SetupHost loads each settings file in turn, warning once per text about values of the
 * wrong type and about device-map targets that CheckDeviceMapping refuses. It then applies the
 * mappings from the options, and only after that writes defaults where nothing is set: the port
 * driver library found by DriverLibraryPath, Prefix, Index and a virtual LPT1:. It also sets the
 * flag DebugLine reads, so debug lines appear only after it has run.
 */
#include "tools/host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "platform/devices.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace tools {

namespace {
// Both keys are opened under HKEY_LOCAL_MACHINE: the driver's settings and the default-port
// setting.
constexpr char16_t kNvpKey[] = u"Drivers\\BuiltIn\\NVP";
constexpr char16_t kPortsKey[] = u"Printers\\Ports";

// Set only by SetupHost from options.verbose; until then DebugLine prints nothing.
bool g_debug = false;

std::string ExeDir() {
  char buf[PATH_MAX];
  // readlink does not end the path with a zero, so one byte is kept free and set after a
  // successful read; a failed read gives ".".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string path(buf);
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The folder the stand-in library was loaded from: an installed tree keeps
// the driver libraries beside it, wherever the tree was moved to.
std::string StandInDir() {
  Dl_info info{};
  // dladdr on the address of GetTickCount names the shared object that holds it; any failure gives
  // an empty string, which DriverLibraryPath skips.
  if (dladdr(reinterpret_cast<void*>(&GetTickCount), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path(info.dli_fname);
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

const char* TypeWords(DWORD type) {
  switch (type) {
    case REG_SZ:
      return "a string";
    case REG_DWORD:
      return "a number";
    case REG_BINARY:
      return "binary data";
    default:
      return "of another type";
  }
}

// Settings the driver reads as numbers, and the ones it reads as strings.
constexpr const char16_t* kNumberSettings[] = {
    u"PrintTimeout", u"numWakeUpBytes", u"EnableResetStatusviaRTS", u"NumFlushRetries", u"FlushRetryWait",
    u"EnablePageFilter", u"CntOfDel-0-Bytes", u"RTSOnOff", u"RTSOn", u"RTSOff", u"ResetTime", u"ResetWaitTime",
    u"RTSMaxRetries", u"RTSRetryWait", u"XonXoff", u"StopBits", u"Parity", u"Index"};
constexpr const char16_t* kStringSettings[] = {u"Dll", u"Prefix"};

// Asks only for the type, with no data buffer; false when the key cannot be opened or the value is
// absent, so absent settings raise no warning.
bool ValueType(const std::u16string& keyPath, const std::u16string& name, DWORD* type) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  const bool found = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

// What a loaded .reg file set that the driver or the stand-in will not read
// as meant. Each problem is told once per process (`told`).
std::vector<std::string> SettingProblems(std::set<std::string>* told) {
  std::vector<std::string> out;
  // The registry accumulates across files and every file rechecks everything, so a text already in
  // told is not returned again.
  auto tell = [&](const std::string& text) {
    if (told->insert(text).second) out.push_back(text);
  };
  DWORD type = 0;
  for (const char16_t* name : kNumberSettings) {
    if (ValueType(kNvpKey, name, &type) && type != REG_DWORD) {
      tell("Drivers\\BuiltIn\\NVP " + plat::ToUtf8(name) + " is " + TypeWords(type) +
           " where the driver expects a number (dword:XXXXXXXX); it is ignored or misread");
    }
  }
  for (const char16_t* name : kStringSettings) {
    if (ValueType(kNvpKey, name, &type) && type != REG_SZ) {
      tell("Drivers\\BuiltIn\\NVP " + plat::ToUtf8(name) + " is " + TypeWords(type) + " where a string is expected");
    }
  }
  if (ValueType(kPortsKey, u"DefaultPrintPort", &type) && type != REG_SZ) {
    tell(std::string("Printers\\Ports DefaultPrintPort is ") + TypeWords(type) +
         " where a port name (a string) is expected; it is ignored and LPT1: is used");
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, plat::kDeviceMapKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      // chars goes in and comes back: 256 on entry, the name's length on return; enumeration stops
      // at the first failing index, including the end of the values.
      DWORD chars = 256;
      if (RegEnumValueW(key, i, name, &chars, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
      const std::string device = plat::ToUtf8(std::u16string(name, chars));
      std::u16string target;
      std::string why;
      // A non-string target is reported by its type; a string one is passed to CheckDeviceMapping,
      // and its reason is quoted.
      if (type != REG_SZ) {
        tell("the device map's " + device + " is " + TypeWords(type) + " where a target (a string) is expected");
      } else if (plat::RegistryGetString(plat::kDeviceMapKey, name, &target) &&
                 !CheckDeviceMapping(device, plat::ToUtf8(target), &why)) {
        tell("the device map's " + device + "=" + plat::ToUtf8(target) + ": " + why);
      }
    }
    RegCloseKey(key);
  }
  return out;
}
}  // namespace

std::string DriverLibraryPath(int dpi) {
  const std::string name = "libkestarm-" + std::to_string(dpi) + ".so";
  if (const char* dir = std::getenv("KESTARM_LIBDIR"); dir != nullptr && *dir) return std::string(dir) + "/" + name;
  const std::string exeDir = ExeDir();
  std::vector<std::string> candidates{exeDir + "/../" + name, exeDir + "/" + name};
  if (const std::string dir = StandInDir(); !dir.empty()) candidates.push_back(dir + "/" + name);
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), R_OK) == 0) {
      char real[PATH_MAX];
      if (realpath(candidate.c_str(), real) != nullptr) return real;
      return candidate;
    }
  }
  return name;  // left to the dynamic loader's search path
}

// Splits at the first '=': "COM1:=tty:/dev/ttyUSB0" gives COM1: and tty:/dev/ttyUSB0, and "a=b=c"
// gives a and b=c; a missing '=', an empty name or an empty target is refused.
bool ParseDeviceMapping(const std::string& text, std::pair<std::string, std::string>* out) {
  auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 >= text.size()) return false;
  out->first = text.substr(0, eq);
  out->second = text.substr(eq + 1);
  return true;
}

void DebugLine(const std::string& program, const std::string& text) {
  if (g_debug) std::fprintf(stderr, "%s: debug: %s\n", program.c_str(), text.c_str());
}

bool SetupHost(const HostOptions& options, std::string* error) {
  g_debug = options.verbose;
  plat::SetDebugOutputEnabled(options.verbose);
  std::set<std::string> told;
  for (const std::string& file : options.registryFiles) {
    std::vector<uint8_t> bytes;
    std::string why;
    // "-" is refused before any read, so settings never consume standard input.
    if (file == "-" || !ReadWholeFile(file, &bytes, &why)) {
      *error = file + ": " + (file == "-" ? "settings are read from a file, not standard input" : why);
      return false;
    }
    // On a load failure error already holds the loader's message, so it is returned as it is.
    if (!plat::RegistryLoadText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), file,
                                error)) {
      return false;
    }
    DebugLine(options.program, "settings loaded from " + file);
    for (const std::string& problem : SettingProblems(&told)) {
      std::fprintf(stderr, "%s: warning: %s: %s\n", options.program.c_str(), file.c_str(), problem.c_str());
    }
  }
  // Applied after every file has loaded, so a name given here is mapped after any file mapped it.
  for (const auto& [name, target] : options.devices) {
    if (!plat::MapDevice(plat::FromUtf8(name), target)) {
      *error = "cannot map device " + name + " to " + target;
      return false;
    }
  }
  // Defaults fill only what the files and mappings left unset: Dll from DriverLibraryPath for
  // options.dpi, Prefix NVP and Index 1.
  std::u16string dll;
  if (!plat::RegistryGetString(kNvpKey, u"Dll", &dll)) {
    plat::RegistrySetString(kNvpKey, u"Dll", plat::FromUtf8(DriverLibraryPath(options.dpi)));
  }
  std::u16string prefix;
  if (!plat::RegistryGetString(kNvpKey, u"Prefix", &prefix)) plat::RegistrySetString(kNvpKey, u"Prefix", u"NVP");
  DWORD index = 0;
  if (!plat::RegistryGetDword(kNvpKey, u"Index", &index)) plat::RegistrySetDword(kNvpKey, u"Index", 1);
  std::u16string lpt1;
  // With no LPT1: entry, LPT1: goes to the "virtual" target, so a run with no settings at all
  // still has a port.
  if (!plat::RegistryGetString(plat::kDeviceMapKey, u"LPT1:", &lpt1)) plat::MapDevice(u"LPT1:", "virtual");
  if (g_debug) {
    // Read again, because the default above may have just been written.
    plat::RegistryGetString(kNvpKey, u"Dll", &dll);
    DebugLine(options.program, "port driver library " + plat::ToUtf8(dll));
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, plat::kDeviceMapKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
      for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD chars = 256;
        if (RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::u16string target;
        plat::RegistryGetString(plat::kDeviceMapKey, name, &target);
        DebugLine(options.program,
                  "device map: " + plat::ToUtf8(std::u16string(name, chars)) + " = " + plat::ToUtf8(target));
      }
      RegCloseKey(key);
    }
    DWORD timeout = 0;
    if (plat::RegistryGetDword(kNvpKey, u"PrintTimeout", &timeout)) {
      DebugLine(options.program, "PrintTimeout " + std::to_string(timeout) + " ms");
    }
  }
  return true;
}

// A DefaultPrintPort that is absent, unreadable as a string or empty falls back to LPT1:.
std::string DefaultPortName() {
  std::u16string port;
  if (plat::RegistryGetString(kPortsKey, u"DefaultPrintPort", &port) && !port.empty()) {
    return plat::ToUtf8(port);
  }
  return "LPT1:";
}

// Codes without words of their own come back as "error" and the number; for example, 5 gives
// "error 5".
std::string PrinterStateWords(unsigned long error) {
  switch (error) {
    case 0:
      return "ready";
    case 21:
      return "not ready";
    case 28:
      return "out of paper";
    case 16000:
      return "printer error";
    case 16001:
      return "printer error, out of paper";
    default:
      return "error " + std::to_string(error);
  }
}

std::string StatusByteWords(unsigned char b) {
  // The marker is told apart first; other bytes that pass IsStatusByte become an error code
  // through StatusByteError and then the words of PrinterStateWords.
  if (b == cmd::kStatusWalkStop) return "marker 03";
  if (!cmd::IsStatusByte(b)) return "not a status byte";
  return PrinterStateWords(cmd::StatusByteError(b));
}

}  // namespace tools
