// kestapp's printer drivers: one per driver library build, monochrome and
// colour, their media, and the job callbacks that stream PAPPL's raster
// lines to the printer's worker process.
#pragma once

#include <pappl/pappl.h>

#include <string>

namespace kestapp {

// The driver table handed to PAPPL.
pappl_pr_driver_t* Drivers(int* count);

// The driver a device ID names (the library build its model needs), or null.
const char* DriverForDeviceId(const char* deviceId);

// pappl_pr_autoadd_cb_t and pappl_pr_driver_cb_t.
const char* AutoAddCallback(const char* deviceInfo, const char* deviceUri, const char* deviceId, void* data);
bool DriverCallback(pappl_system_t* system, const char* driverName, const char* deviceUri, const char* deviceId,
                    pappl_pr_driver_data_t* data, ipp_t** attrs, void* cbdata);

// The paper code of a media size for a build: the named size within 1 mm,
// else 256 (a size of its own). Sizes in hundredths of millimetres.
int PaperCodeFor(int dpi, int widthHmm, int lengthHmm);

}  // namespace kestapp
