// The raster job callbacks: PAPPL's lines go to the printer's worker in
// bands as they are produced; the printer's state comes back with each reply.
#pragma once

#include <pappl/pappl.h>

namespace kestapp {

void SetJobCallbacks(pappl_pr_driver_data_t* data);

}  // namespace kestapp
