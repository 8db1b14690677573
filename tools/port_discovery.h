// The ports a user can print to on this machine: printers on the Linux USB
// printer class and serial lines, each with the device-map target to use.
// Nothing here opens a port: a USB printer's IEEE 1284 device ID is read from
// what the kernel published when the printer was plugged in, so a port that a
// job holds is never disturbed.
#pragma once

#include <string>
#include <vector>

namespace tools {

struct DiscoveredPort {
  std::string kind;          // "usb" or "serial"
  std::string device;        // /dev/usb/lp0, /dev/ttyUSB0
  std::string stableName;    // /dev/serial/by-id/... of a serial line, when there is one
  std::string deviceId;      // the printer's IEEE 1284 device ID (USB), "" when unknown
  std::string manufacturer;  // MFG (or MANUFACTURER)
  std::string model;         // MDL (or MODEL)
  std::string description;   // DESCRIPTION (or DES)
  int modelCode = 0;         // what the driver picks from the device ID, 0 none
  std::string note;          // why something is unknown, or "" when nothing is
  std::string mapTarget;     // the device-map target: usblp:/dev/usb/lp0, tty:/dev/serial/by-id/...
};

// Where the device files and the kernel's sysfs live; tests point both at a
// tree of their own.
struct DiscoveryRoots {
  std::string dev = "/dev";
  std::string sys = "/sys";
};

// USB printers first (by number), then serial lines (USB adapters, ACM
// devices, then on-board UARTs that have hardware behind them).
std::vector<DiscoveredPort> DiscoverPorts(const DiscoveryRoots& roots = {});

// The model code the driver picks for a printer with this device ID: the text
// after "DESCRIPTION:" up to the next ";" (or the end) looked up in the
// driver's model table, a leading part matching the first entry that begins
// with it. 0 when there is no such key or no entry matches.
int ModelCodeFromDeviceId(const std::string& deviceId);

// The value of one key of a device ID ("MFG", "MDL", ...), "" when absent.
// Keys are matched exactly, as the printer sends them.
std::string DeviceIdField(const std::string& deviceId, const std::string& key);

}  // namespace tools
