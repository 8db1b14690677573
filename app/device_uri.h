// Device URIs of kestapp's printers and the port the driver is given for
// each:
//   usblp:///dev/usb/lp0                 a USB printer-class device
//   tty:///dev/ttyUSB0?baud=9600         a serial line at a speed (default: the driver's, 115200)
//   kestfile:///var/tmp/out.prn          a file or character device
//   virtual://NAME?OPTIONS               the built-in virtual printer
// Options of the virtual printer (repeatable where it makes sense):
//   description=TEXT   DESCRIPTION of its device ID (default "USB Printer Generic")
//   usb                attached as a USB printer (device ID, no serial line)
//   colour             its preview and capture are decoded as colour
//   state=STATE        ready, not-ready, paper-out, error, silent
//   fault=FAULT        stall-writes, max-write=N, refuse-open,
//                      EVENT-after-lines=N, EVENT-after-bytes=N,
//                      STATE-after-status=N (the state taken after the N-th
//                      status request, ready included), crash-after-bytes=N
//                      (the worker process dies once a job has sent N bytes:
//                      a crash inside the driver, for tests of the server)
//   capture=PATH       each job's bytes, written when the job ends
//   preview=PATH.png   what each job printed, written when the job ends
//   control=PATH       for tests: a file whose first word, whenever it
//                      changes, is what happens to the printer next: a
//                      state (ready, not-ready, paper-out, error; ready puts
//                      paper back and plugs it in again), or unplug
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestapp {

struct DeviceTarget {
  std::string scheme;  // usblp, tty, kestfile, virtual
  std::string mapTarget;  // the device map's target ("usblp:/dev/usb/lp0", "virtual:NAME")
  std::string portName;   // what the driver opens ("LPT1:", "COM1:9600", ...)
  // Virtual printer only.
  std::string virtualName;
  std::string description = "USB Printer Generic";
  bool usb = false;
  bool colour = false;
  std::string state = "ready";
  std::vector<std::string> faults;
  uint64_t crashAfterBytes = 0;  // 0: never
  std::string capture;
  std::string preview;
  std::string control;
};

// False and *error for a URI kestapp cannot print to.
bool ParseDeviceUri(const std::string& uri, DeviceTarget* out, std::string* error);

// The IEEE 1284 device ID the virtual printer of a URI reports.
std::string VirtualDeviceId(const DeviceTarget& t);

}  // namespace kestapp
