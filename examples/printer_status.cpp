// Asks the printer on a port for its status through the port driver "NVP1:".
// usage: printer_status PORT [TARGET]   e.g. printer_status COM1: tty:/dev/ttyUSB0
#include <cstdio>
#include <string>

#include "commands/commands.h"
#include "platform/devices.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "portdriver/control_codes.h"
#include "portdriver/status_record.h"

int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: %s PORT [TARGET]\n", argv[0]), 1;
  std::u16string port = plat::FromUtf8(argv[1]);
  if (argc > 2) plat::MapDevice(port, argv[2]);  // else the port must be in the device map
  // The port driver, loaded from the stand-in's own folder.
  plat::RegistrySetString(kPortDriverKey, u"Dll", u"libkestarm-300.so");
  plat::RegistrySetString(kPortDriverKey, u"Prefix", u"NVP");
  if (!ActivateDevice(kPortDriverKey, 0)) return std::fprintf(stderr, "NVP1: cannot be loaded\n"), 3;
  HANDLE nvp = CreateFileW(kPortDriverDevice, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE answered = CreateEventW(nullptr, FALSE, FALSE, kStatusDataEventName);

  // The request names the port by an address in the caller's space.
  DWORD nameBytes = static_cast<DWORD>((port.size() + 1) * sizeof(char16_t));
  PortRequest request{plat::RegisterCallerBuffer(port.data(), nameBytes), nameBytes, 0, 1000};
  if (!DeviceIoControl(nvp, NVP_UPDATE_PRINTERSTATUS, &request, sizeof request, nullptr, 0, nullptr, nullptr))
    return std::fprintf(stderr, "%s cannot be opened (error %u)\n", argv[1], GetLastError()), 3;
  WaitForSingleObject(answered, 1500);

  StatusRecord records[64];
  DWORD bytes = 0;
  DeviceIoControl(nvp, NVP_GET_PRINTERSTATUS, port.data(), nameBytes, records, sizeof records, &bytes, nullptr);
  for (DWORD i = 0; i < bytes / sizeof(StatusRecord); ++i) {
    const StatusRecord& r = records[i];
    const uint32_t state = cmd::StatusByteError(r.byte);  // 0 ready, 21 not ready, 28 out of paper, 16000+ error
    std::printf("%02u:%02u:%02u  %02X  %s\n", r.hour, r.minute, r.second, r.byte,
                !cmd::IsStatusByte(r.byte) ? "?" : state == 0 ? "ready" : state == 21 ? "not ready"
                                                 : state == 28 ? "out of paper" : "printer error");
  }
  CloseHandle(answered);
  CloseHandle(nvp);
  plat::UnregisterAllStreamDrivers();  // ends the driver and its monitor thread
  return bytes > 0 ? 0 : 2;
}
