// kestapp's device schemes in PAPPL: usblp, tty, kestfile and virtual. The
// driver does all port I/O in the printer's worker process, so PAPPL's side
// of a device only lists what is connected and reports device IDs.
#pragma once

namespace kestapp {

void AddDeviceSchemes();

}  // namespace kestapp
