#include "tools/port_discovery.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

namespace tools {

namespace fs = std::filesystem;

namespace {

// The driver's model table in the order it is searched, with the code of
// each entry.
constexpr std::array<std::pair<int, const char*>, 7> kModelSearchOrder = {{
    {1, "USB Printer R5"},
    {3, "USB Printer S91"},
    {2, "USB Printer L46"},
    {4, "USB Printer R5 300DPI"},
    {6, "USB Printer S91 300DPI"},
    {5, "USB Printer L46 300DPI"},
    {7, "USB Printer Generic"},
}};

// The driver reads the device ID's text (the USB printer backend hands it
// over without the length field) into 256 bytes: a key further on is not
// seen by it, and a description cut there is matched as far as it goes.
constexpr size_t kDriverIdText = 256;

bool ReadText(const fs::path& path, std::string* out, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (why != nullptr) *why = std::strerror(errno);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r' || out->back() == '\0')) out->pop_back();
  return true;
}

// Device files under `dir` whose names start with `prefix` and go on with a
// number, ordered by that number.
std::vector<std::pair<int, std::string>> NumberedDevices(const fs::path& dir, const std::string& prefix) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    found.emplace_back(std::stoi(digits), name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

DiscoveredPort UsbPrinter(const DiscoveryRoots& roots, const std::string& name) {
  DiscoveredPort port;
  port.kind = "usb";
  port.device = (fs::path(roots.dev) / "usb" / name).string();
  port.mapTarget = "usblp:" + port.device;
  // The USB printer class publishes the ID it read when the printer was
  // plugged in beside the interface.
  std::string why;
  const fs::path idFile = fs::path(roots.sys) / "class" / "usbmisc" / name / "device" / "ieee1284_id";
  if (!ReadText(idFile, &port.deviceId, &why)) {
    port.note = "no device ID published by the kernel (" + why + ")";
    return port;
  }
  if (port.deviceId.empty()) {
    port.note = "the printer reported an empty device ID";
    return port;
  }
  port.manufacturer = DeviceIdField(port.deviceId, "MFG");
  if (port.manufacturer.empty()) port.manufacturer = DeviceIdField(port.deviceId, "MANUFACTURER");
  port.model = DeviceIdField(port.deviceId, "MDL");
  if (port.model.empty()) port.model = DeviceIdField(port.deviceId, "MODEL");
  port.description = DeviceIdField(port.deviceId, "DESCRIPTION");
  if (port.description.empty()) port.description = DeviceIdField(port.deviceId, "DES");
  port.modelCode = ModelCodeFromDeviceId(port.deviceId);
  if (port.modelCode == 0) port.note = "not a model the driver knows; it prints as a generic printer";
  return port;
}

// An on-board UART exists as a device file whether or not there is hardware
// behind it; the kernel's serial core tells which ones have a chip (type 0 is
// "unknown", no port).
bool UartPresent(const DiscoveryRoots& roots, const std::string& name) {
  std::string type;
  if (!ReadText(fs::path(roots.sys) / "class" / "tty" / name / "type", &type, nullptr)) return false;
  return !type.empty() && type != "0";
}

// /dev/serial/by-id names, keyed by the device file they lead to.
std::vector<std::pair<std::string, std::string>> StableSerialNames(const DiscoveryRoots& roots) {
  std::vector<std::pair<std::string, std::string>> names;
  const fs::path byId = fs::path(roots.dev) / "serial" / "by-id";
  std::error_code ec;
  for (fs::directory_iterator it(byId, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    const fs::path target = fs::read_symlink(it->path(), linkEc);
    if (linkEc) continue;
    const fs::path resolved = target.is_absolute() ? target : (byId / target).lexically_normal();
    names.emplace_back(resolved.filename().string(), it->path().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string DeviceIdField(const std::string& deviceId, const std::string& key) {
  // Entries are KEY:value; and keys start the text or follow a ";" (spaces
  // before a key are tolerated, as some printers send them).
  size_t pos = 0;
  while (pos < deviceId.size()) {
    size_t end = deviceId.find(';', pos);
    if (end == std::string::npos) end = deviceId.size();
    std::string entry = deviceId.substr(pos, end - pos);
    const size_t first = entry.find_first_not_of(" \t\r\n");
    entry = first == std::string::npos ? std::string() : entry.substr(first);
    const size_t colon = entry.find(':');
    if (colon != std::string::npos && entry.compare(0, colon, key) == 0) return entry.substr(colon + 1);
    pos = end + 1;
  }
  return {};
}

int ModelCodeFromDeviceId(const std::string& deviceId) {
  std::string text = deviceId.substr(0, std::min(deviceId.size(), kDriverIdText));
  text = text.substr(0, text.find('\0'));
  static const std::string kKey = "DESCRIPTION:";
  const size_t at = text.find(kKey);
  if (at == std::string::npos) return 0;
  std::string description = text.substr(at + kKey.size());
  description = description.substr(0, description.find(';'));
  for (const auto& [code, entry] : kModelSearchOrder) {
    if (std::string_view(entry).substr(0, description.size()) == description &&
        description.size() <= std::strlen(entry))
      return code;
  }
  return 0;
}

std::vector<DiscoveredPort> DiscoverPorts(const DiscoveryRoots& roots) {
  std::vector<DiscoveredPort> ports;
  for (const auto& [number, name] : NumberedDevices(fs::path(roots.dev) / "usb", "lp")) {
    (void)number;
    ports.push_back(UsbPrinter(roots, name));
  }

  const auto stable = StableSerialNames(roots);
  for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
    for (const auto& [number, name] : NumberedDevices(roots.dev, prefix)) {
      (void)number;
      if (std::string(prefix) == "ttyS" && !UartPresent(roots, name)) continue;
      DiscoveredPort port;
      port.kind = "serial";
      port.device = (fs::path(roots.dev) / name).string();
      for (const auto& [target, link] : stable) {
        if (target == name) {
          port.stableName = link;
          break;
        }
      }
      // The by-id name survives replugging and renumbering; the plain name
      // does not.
      port.mapTarget = "tty:" + (port.stableName.empty() ? port.device : port.stableName);
      ports.push_back(std::move(port));
    }
  }
  return ports;
}

}  // namespace tools
