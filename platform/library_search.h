// Where the device manager loads a driver library from.
#pragma once

#include <string>

namespace plat {

// The file to load for a driver key's Dll value. A bare file name is looked
// for beside the stand-in library first (an installed tree keeps the driver
// libraries there, wherever it was moved), else left to the dynamic loader's
// search; a path is used as it is.
std::string DriverLibraryFile(const std::string& dll);

}  // namespace plat
