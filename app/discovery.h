// What is connected, as device URIs for kestapp: USB printers and serial
// lines found by the port discovery, and the built-in virtual printer.
#pragma once

#include <string>
#include <vector>

namespace kestapp {

struct FoundDevice {
  std::string uri;
  std::string info;      // what the user reads
  std::string deviceId;  // IEEE 1284 device ID, empty when none
};

// kind: "usb", "serial" or "virtual".
std::vector<FoundDevice> FindDevices(const std::string& kind);

// The device ID of a USB printer by its device-map target ("usblp:/dev/usb/lp0").
std::string DeviceIdOf(const std::string& mapTarget);

}  // namespace kestapp
