/*
 * Registers the usblp, tty, kestfile and virtual URI schemes with PAPPL as devices that carry no
 * print data. Opening one only parses its URI and keeps the parsed target on the device until
 * close deletes it. The target also supplies the device ID that a driver is picked by. The list
 * callbacks feed the printers that were found to PAPPL's device search.
 */
#include "app/schemes.h"

#include <pappl/pappl.h>

#include <cstring>
#include <string>

#include "app/device_uri.h"
#include "app/discovery.h"

namespace kestapp {

namespace {

// The port belongs to the worker: PAPPL's open only checks the URI.
bool OpenDevice(pappl_device_t* device, const char* uri, const char*) {
  DeviceTarget t;
  std::string error;
  if (!ParseDeviceUri(uri, &t, &error)) {
    papplDeviceError(device, "%s", error.c_str());
    return false;
  }
  // The device owns this from here; CloseDevice frees it.
  papplDeviceSetData(device, new DeviceTarget(std::move(t)));
  return true;
}

void CloseDevice(pappl_device_t* device) { delete static_cast<DeviceTarget*>(papplDeviceGetData(device)); }

// Always 0 bytes: nothing is read back through PAPPL.
ssize_t ReadDevice(pappl_device_t*, void*, size_t) { return 0; }

// Nothing reaches the printer except through the driver.
ssize_t WriteDevice(pappl_device_t* device, const void*, size_t bytes) {
  papplDeviceError(device, "Raw data is not sent to this printer.");
  (void)bytes;
  return -1;
}

// The printer's state reaches PAPPL through the worker's replies instead, so the device itself
// reports none.
pappl_preason_t DeviceStatus(pappl_device_t*) { return PAPPL_PREASON_NONE; }

char* DeviceId(pappl_device_t* device, char* buffer, size_t size) {
  const auto* t = static_cast<const DeviceTarget*>(papplDeviceGetData(device));
  if (t == nullptr || size == 0) return nullptr;
  std::string id;
  if (t->scheme == "virtual") {
    // Only a printer attached as a USB printer reports a device ID.
    if (!t->usb) return nullptr;
    id = VirtualDeviceId(*t);
  } else if (t->scheme == "usblp") {
    id = DeviceIdOf(t->mapTarget);
  }
  if (id.empty()) return nullptr;
  // snprintf cuts an ID that is longer than size minus one bytes and always terminates it.
  std::snprintf(buffer, size, "%s", id.c_str());
  return buffer;
}

bool ListOf(const char* kind, pappl_device_cb_t cb, void* data) {
  for (const FoundDevice& d : FindDevices(kind)) {
    // A printer without a device ID has none to show or to pick a driver by.
    if ((cb)(d.info.c_str(), d.uri.c_str(), d.deviceId.empty() ? nullptr : d.deviceId.c_str(), data)) return true;
  }
  return false;
}

bool ListUsb(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) { return ListOf("usb", cb, data); }
bool ListSerial(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) { return ListOf("serial", cb, data); }
bool ListVirtual(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) {
  return ListOf("virtual", cb, data);
}

}  // namespace

void AddDeviceSchemes() {
  papplDeviceAddScheme("usblp", PAPPL_DEVTYPE_USB, ListUsb, OpenDevice, CloseDevice, ReadDevice, WriteDevice,
                       DeviceStatus, DeviceId);
  papplDeviceAddScheme("tty", PAPPL_DEVTYPE_CUSTOM_LOCAL, ListSerial, OpenDevice, CloseDevice, ReadDevice,
                       WriteDevice, DeviceStatus, DeviceId);
  // No list callback: a kestfile URI is only ever typed in, never found by a search.
  papplDeviceAddScheme("kestfile", PAPPL_DEVTYPE_FILE, nullptr, OpenDevice, CloseDevice, ReadDevice, WriteDevice,
                       DeviceStatus, DeviceId);
  papplDeviceAddScheme("virtual", PAPPL_DEVTYPE_CUSTOM_LOCAL, ListVirtual, OpenDevice, CloseDevice, ReadDevice,
                       WriteDevice, DeviceStatus, DeviceId);
}

}  // namespace kestapp
