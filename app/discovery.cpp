#include "app/discovery.h"

#include <cstdlib>

#include "tools/port_discovery.h"

namespace kestapp {

namespace {

// KESTAPP_DEV_ROOT and KESTAPP_SYS_ROOT put the discovery on another tree
// than /dev and /sys: a test's made-up printers, or a chroot's devices.
tools::DiscoveryRoots Roots() {
  tools::DiscoveryRoots roots;
  if (const char* dev = std::getenv("KESTAPP_DEV_ROOT"); dev != nullptr && *dev != '\0') roots.dev = dev;
  if (const char* sys = std::getenv("KESTAPP_SYS_ROOT"); sys != nullptr && *sys != '\0') roots.sys = sys;
  return roots;
}

}  // namespace

std::vector<FoundDevice> FindDevices(const std::string& kind) {
  std::vector<FoundDevice> out;
  if (kind == "virtual") {
    out.push_back({"virtual://default", "Built-in virtual printer", ""});
    return out;
  }
  for (const tools::DiscoveredPort& p : tools::DiscoverPorts(Roots())) {
    if (p.kind != kind) continue;
    const std::string scheme = p.mapTarget.substr(0, p.mapTarget.find(':'));
    const std::string path = p.mapTarget.substr(p.mapTarget.find(':') + 1);
    FoundDevice d;
    if (kind == "usb" && scheme == "usblp") {
      d.uri = "usblp://" + path;
      // The info is also the name `kestapp autoadd` gives the printer: the
      // model's description, made unique by the device node.
      const std::string node = path.substr(path.rfind('/') + 1);
      d.info = (p.description.empty() ? std::string("USB printer") : p.description) + " (" + node + ")";
    } else if (kind == "serial" && scheme == "tty") {
      // The speed is the printer's setting: the user adds ?baud=N when it
      // is not the driver's default.
      d.uri = "tty://" + path;
      d.info = "Serial line " + p.device;
    } else {
      continue;
    }
    if (!p.note.empty()) d.info += ": " + p.note;
    d.deviceId = p.deviceId;
    out.push_back(std::move(d));
  }
  return out;
}

std::string DeviceIdOf(const std::string& mapTarget) {
  for (const tools::DiscoveredPort& p : tools::DiscoverPorts(Roots())) {
    if (p.mapTarget == mapTarget) return p.deviceId;
  }
  return "";
}

}  // namespace kestapp
