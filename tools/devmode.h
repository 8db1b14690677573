// The device mode of a label job, as kestprint and kestapp hand it to the driver.
#pragma once

#include "platform/gdi.h"

namespace tools {

// The device mode a job hands the driver: the device name "Norv Kest", a paper
// code (DMPAPER_USER with a size of its own in millimetres), orientation,
// quality (DMRES_*) and colour; one copy, 24-bit pages.
struct LabelSettings {
  int paperCode = 0;
  int widthMm = 0;   // DMPAPER_USER only
  int lengthMm = 0;  // DMPAPER_USER only
  bool landscape = false;
  int quality = DMRES_HIGH;
  bool colour = false;
};
DEVMODEW LabelDevMode(const LabelSettings& settings);

}  // namespace tools
