#include "app/discovery.h"

#include <glob.h>

namespace kestapp {

namespace {
std::vector<std::string> Glob(const char* pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (glob(pattern, 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}
}  // namespace

std::vector<FoundDevice> FindDevices(const std::string& kind) {
  std::vector<FoundDevice> out;
  if (kind == "usb") {
    for (const std::string& p : Glob("/dev/usb/lp*")) out.push_back({"usblp://" + p, "USB printer " + p, ""});
  } else if (kind == "serial") {
    for (const char* pattern : {"/dev/ttyUSB*", "/dev/ttyACM*"}) {
      for (const std::string& p : Glob(pattern)) out.push_back({"tty://" + p + "?baud=9600", "Serial line " + p, ""});
    }
  } else if (kind == "virtual") {
    out.push_back({"virtual://default", "Built-in virtual printer", ""});
  }
  return out;
}

std::string DeviceIdOf(const std::string&) { return ""; }

}  // namespace kestapp
