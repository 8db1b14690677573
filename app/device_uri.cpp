/*
 * Turns a device URI into a DeviceTarget. The text after "://" is split at '?' into a
 * percent-decoded path and a list of decoded key/value options. The scheme then decides which
 * options it accepts and how the path becomes the device-map target and the port name the driver
 * opens. On failure *out is left untouched and *error says why. VirtualDeviceId builds the virtual
 * printer's device ID from its description.
 */
#include "app/device_uri.h"

#include <cctype>
#include <cstdlib>

namespace kestapp {

namespace {

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' turns into a byte only when two hex digits follow it, so a trailing "%4" is copied
    // through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool AllDigits(const std::string& s) {
  // Nine digits at most, so any accepted count is below one billion.
  return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool ParseDeviceUri(const std::string& uri, DeviceTarget* out, std::string* error) {
  DeviceTarget t;
  const size_t colon = uri.find("://");
  if (colon == std::string::npos) {
    *error = "not a device URI: " + uri;
    return false;
  }
  t.scheme = uri.substr(0, colon);
  std::string rest = uri.substr(colon + 3);
  std::string query;
  if (const size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::vector<std::pair<std::string, std::string>> params;
  // Items are split on '&' and empty ones (from "&&" or a trailing '&') are skipped. An item
  // without '=' gets an empty value, which is how flags such as usb and colour arrive.
  for (size_t pos = 0; pos < query.size();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(pos, amp - pos);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      params.emplace_back(PercentDecode(item.substr(0, eq)),
                          eq == std::string::npos ? std::string() : PercentDecode(item.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  // The path is decoded only after the query is cut off, so an encoded "%3F" stays part of the
  // path.
  const std::string path = PercentDecode(rest);
  auto noParams = [&]() {
    if (params.empty()) return true;
    *error = t.scheme + " devices take no options: " + params.front().first;
    return false;
  };

  if (t.scheme == "usblp" || t.scheme == "kestfile") {
    // usblp:///dev/usb/lp0: empty host, absolute path.
    if (path.size() < 2 || path[0] != '/') {
      *error = t.scheme + " needs an absolute path: " + uri;
      return false;
    }
    if (!noParams()) return false;
    t.mapTarget = (t.scheme == "usblp" ? "usblp:" : "file:") + path;
    t.portName = t.scheme == "usblp" ? "LPT1:" : "OUT1:";
  } else if (t.scheme == "tty") {
    if (path.size() < 2 || path[0] != '/') {
      *error = "tty needs an absolute path: " + uri;
      return false;
    }
    std::string baud;
    for (const auto& [k, v] : params) {
      static const char* const kRates[] = {"110",   "300",   "600",    "1200",   "2400",   "4800",
                                           "9600",  "14400", "19200",  "38400",  "56000",  "57600",
                                           "115200", "128000", "256000", "460800", "921600"};
      bool known = false;
      // Only exact table entries count, so "9600" passes and "9601" or "09600" fails.
      for (const char* r : kRates) known = known || v == r;
      if (k != "baud" || !AllDigits(v) || !known) {
        *error = "tty takes baud=N, a serial speed from 110 to 921600: " + k + "=" + v;
        return false;
      }
      // When baud is given more than once, the last one wins.
      baud = v;
    }
    t.mapTarget = "tty:" + path;
    // The port driver reads the speed from the name, after the device part.
    t.portName = baud.empty() ? "COM1:" : "COM1:," + baud;
  } else if (t.scheme == "virtual") {
    t.virtualName = path.empty() ? "default" : path;
    if (t.virtualName.find_first_of("/:") != std::string::npos) {
      *error = "a virtual printer's name has no '/' or ':': " + t.virtualName;
      return false;
    }
    for (const auto& [k, v] : params) {
      if (k == "description") {
        t.description = v;
      } else if (k == "usb" && v.empty()) {
        t.usb = true;
      } else if (k == "colour" && v.empty()) {
        t.colour = true;
      } else if (k == "state") {
        t.state = v;
      } else if (k == "fault" && v.rfind("crash-after-bytes=", 0) == 0) {
        // The offset 18 is the length of "crash-after-bytes=", so "crash-after-bytes=4096" leaves
        // "4096". A zero is refused because 0 in crashAfterBytes means never.
        const std::string n = v.substr(18);
        if (!AllDigits(n) || n == "0") {
          *error = "crash-after-bytes=N takes a byte count of at least 1";
          return false;
        }
        t.crashAfterBytes = std::strtoull(n.c_str(), nullptr, 10);
      } else if (k == "fault") {
        // Every other fault value is stored as given, in order, and may repeat.
        t.faults.push_back(v);
      } else if (k == "capture" && !v.empty()) {
        t.capture = v;
      } else if (k == "preview" && !v.empty()) {
        t.preview = v;
      } else if (k == "control" && !v.empty()) {
        t.control = v;
      } else {
        *error = "unknown virtual printer option: " + k;
        return false;
      }
    }
    t.mapTarget = "virtual:" + t.virtualName;
    t.portName = "LPT1:";
  } else {
    *error = "unknown device scheme: " + t.scheme;
    return false;
  }
  *out = std::move(t);
  return true;
}

std::string VirtualDeviceId(const DeviceTarget& t) {
  // With the default description this ends with "DESCRIPTION:USB Printer Generic;".
  return "MFG:Norv;MDL:Kest;DESCRIPTION:" + t.description + ";";
}

}  // namespace kestapp
