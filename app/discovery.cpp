#include "app/discovery.h"

#include "tools/port_discovery.h"

namespace kestapp {

std::vector<FoundDevice> FindDevices(const std::string& kind) {
  std::vector<FoundDevice> out;
  if (kind == "virtual") {
    out.push_back({"virtual://default", "Built-in virtual printer", ""});
    return out;
  }
  for (const tools::DiscoveredPort& p : tools::DiscoverPorts()) {
    if (p.kind != kind) continue;
    const std::string scheme = p.mapTarget.substr(0, p.mapTarget.find(':'));
    const std::string path = p.mapTarget.substr(p.mapTarget.find(':') + 1);
    FoundDevice d;
    if (kind == "usb" && scheme == "usblp") {
      d.uri = "usblp://" + path;
      d.info = "USB printer " + p.device;
      if (!p.description.empty()) d.info += " (" + p.description + ")";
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
  for (const tools::DiscoveredPort& p : tools::DiscoverPorts()) {
    if (p.mapTarget == mapTarget) return p.deviceId;
  }
  return "";
}

}  // namespace kestapp
