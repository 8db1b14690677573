/*
 * Builds a zeroed DEVMODEW for a label job: the device name, spec version and size, paper code and
 * orientation flagged in dmFields, paper width and length added only for DMPAPER_USER, then one
 * copy, quality, colour and 24 bits per pel.
 */
#include "tools/devmode.h"

#include <cstring>

namespace tools {

DEVMODEW LabelDevMode(const LabelSettings& s) {
  DEVMODEW dm{};
  const char16_t name[] = u"Norv Kest";
  // sizeof name counts the terminating zero, so that zero is copied too.
  std::memcpy(dm.dmDeviceName, name, sizeof name);
  dm.dmSpecVersion = 0x0400;
  dm.dmSize = sizeof(DEVMODEW);
  dm.dmFields = DM_ORIENTATION | DM_PAPERSIZE;
  dm.dmOrientation = s.landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  dm.dmPaperSize = static_cast<SHORT>(s.paperCode);
  if (s.paperCode == DMPAPER_USER) {
    dm.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
    dm.dmPaperWidth = static_cast<SHORT>(s.widthMm);
    dm.dmPaperLength = static_cast<SHORT>(s.lengthMm);
  }
  dm.dmCopies = 1;
  dm.dmPrintQuality = static_cast<SHORT>(s.quality);
  dm.dmColor = s.colour ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
  dm.dmBitsPerPel = 24;
  return dm;
}

}  // namespace tools
