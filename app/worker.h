// The worker process of one printer: it loads that printer's driver build,
// owns its port (and through the driver its status monitor), and runs the
// requests the server sends over the socket, one job at a time.
#pragma once

#include <string>

namespace kestapp {

// Runs until the server closes the socket `fd`; the exit status.
int RunWorker(int fd, int dpi, const std::string& deviceUri, bool verbose);

}  // namespace kestapp
