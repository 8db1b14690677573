#include "platform/library_search.h"

#include <dlfcn.h>
#include <unistd.h>

namespace plat {

std::string DriverLibraryFile(const std::string& dll) {
  if (dll.find('/') != std::string::npos) return dll;
  // The folder of this library itself. The dynamic loader's own search would
  // use the run path of dlopen's caller, which is not this library when a
  // sanitizer intercepts dlopen.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DriverLibraryFile), &info) == 0 || info.dli_fname == nullptr) return dll;
  const std::string self(info.dli_fname);
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return dll;
  const std::string beside = self.substr(0, slash + 1) + dll;
  return access(beside.c_str(), R_OK) == 0 ? beside : dll;
}

}  // namespace plat
