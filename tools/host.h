// What every program here does before it talks to the driver: settings from
// .reg files, the device map, the port driver's key, the virtual printer;
// and the checks and words the programs share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tools {

// The programs' version, printed by --version.
constexpr char kVersion[] = "0.1.0";

struct HostOptions {
  int dpi = 300;
  std::vector<std::string> registryFiles;                      // applied in order
  std::vector<std::pair<std::string, std::string>> devices;  // NAME=TARGET
  bool verbose = false;
  std::string program = "kest";  // the name warnings and debug lines start with
};

// The driver library of a build: from $KESTARM_LIBDIR when set, else beside
// the program or one folder up (the build tree), else beside the stand-in
// library (an installed tree).
std::string DriverLibraryPath(int dpi);

// Loads the .reg files, maps the devices, points Drivers\BuiltIn\NVP at the
// driver library unless a file named one, and maps "LPT1:" to the virtual
// printer unless the device map already says otherwise. Settings of the
// wrong type in a file are warned about on stderr; with `verbose` the
// library, the files and the device map are shown.
bool SetupHost(const HostOptions& options, std::string* error);

// Parses "NAME=TARGET".
bool ParseDeviceMapping(const std::string& text, std::pair<std::string, std::string>* out);
// A mapping the stand-in can open: a known scheme with what it needs, and no
// file: target behind an LPT or COM name (those ports are opened for reading
// too, which a file: target refuses). False with the reason otherwise.
bool CheckDeviceMapping(const std::string& name, const std::string& target, std::string* why);

// The port named by the registry's DefaultPrintPort, else "LPT1:".
std::string DefaultPortName();
// The device a port name opens: an LPT or COM name is cut to its device part
// ("COM1:,9600" opens "COM1:"); any other name is opened whole.
std::string PortDevice(const std::string& port);
// The device map's target for the device a port name opens; false when the
// name is not in the map.
bool PortTarget(const std::string& port, std::string* target);
// True when the port opens the built-in virtual printer this process makes
// ("virtual" or "virtual:default").
bool PortIsDefaultVirtualPrinter(const std::string& port);
// A COM name's baud rate: the text after one separating character behind the
// colon ("COM1:,57600"), one of the rates serial ports take. False with the
// reason for a rate the port would not use as written.
bool CheckPortName(const std::string& port, std::string* why);
// Why a port could not be opened, in the system's words: the target it is
// mapped to and what the system says about that, or that it is not mapped.
std::string PortOpenReason(const std::string& port);
// Why the port has no RTS line to pulse (a terminal without modem lines such
// as a pseudo-terminal, a USB printer port, a file); empty when it may have one.
std::string PortWithoutRtsLine(const std::string& port);

// Counts the bytes every port of this process takes from here on, for the
// devices of the map (tty, usblp, file and the virtual printer).
void CountPortBytes();
uint64_t PortBytesTaken();

// Reads a whole file; "-" is standard input, read once and kept for later
// reads of "-". A directory and read errors are refused with the reason.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* why);
// Whether a file can be written where the path says, before any work is
// done: its directory exists, it is not a directory, it may be written.
bool CheckOutputPath(const std::string& path, std::string* why);
// Writes a whole file; every write error, also at the close, is reported.
bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t size, std::string* why);

// Strict decimal numbers of the command lines: digits only, within [lo, hi].
bool ParseNumber(const std::string& text, long lo, long hi, long* value);

// Prints "PROGRAM: debug: TEXT" when debug output is on.
void DebugLine(const std::string& program, const std::string& text);

// Words for a printer error code (21, 28, 16000, 16001) or a status byte.
std::string PrinterStateWords(unsigned long error);
std::string StatusByteWords(unsigned char b);

}  // namespace tools
