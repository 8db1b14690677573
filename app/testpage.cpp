/*
 * Draws a fixed 960 x 1300 RGB test page in memory and hands PAPPL the path of a PNG made from it.
 * MakeTestPage paints on a white canvas through Fill, which clips every rectangle to the image,
 * and through Text, which stamps glyphs of the built-in dot font as squares drawn by Fill. All ink
 * is black except the grey ramp. TestPageCallback looks up the printer's resolution through the
 * WorkerHost kept as its driver extension. It writes the page under the directory last set by
 * SetTestPageDirectory and returns the path in the caller's buffer.
 */
#include "app/testpage.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "app/worker_host.h"

namespace kestapp {

namespace {

// Default directory until SetTestPageDirectory replaces it; it is read on each callback, so a
// change applies to the next test page.
std::string g_dir = "/tmp";

// A 5 x 7 dot font: seven rows per glyph, the leftmost dot in bit 4.
struct Glyph {
  char c;
  uint8_t rows[7];
};
// Searched in order by GlyphFor; any character not listed here, after upper-casing, gets kUnknown.
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}}, {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
};
constexpr uint8_t kUnknown[7] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F};

// Lower-case letters take their upper-case glyph; the cast to unsigned char keeps bytes above 127
// from reaching toupper as negative values. The search is linear over the table.
const uint8_t* GlyphFor(char c) {
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Glyph& g : kFont) {
    if (g.c == c) return g.rows;
  }
  return kUnknown;
}

// Paints a w x h rectangle at (x0, y0) in one grey level on all three channels, clipping both
// ranges to the image, so a rectangle running off an edge is drawn only where it overlaps; a w or
// h of zero or less draws nothing. Pixels are three bytes each, row-major: (y * width + x) * 3.
void Fill(tools::Image& img, int x0, int y0, int w, int h, uint8_t grey) {
  for (int y = std::max(0, y0); y < std::min(img.height, y0 + h); ++y) {
    for (int x = std::max(0, x0); x < std::min(img.width, x0 + w); ++x) {
      uint8_t* p = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
      p[0] = p[1] = p[2] = grey;
    }
  }
}

// Text in dots of `scale` pixels, clipped to the image.
void Text(tools::Image& img, int x, int y, int scale, const std::string& text) {
  for (char c : text) {
    const uint8_t* rows = GlyphFor(c);
    for (int r = 0; r < 7; ++r) {
      for (int b = 0; b < 5; ++b) {
        if (rows[r] & (0x10 >> b)) Fill(img, x + b * scale, y + r * scale, scale, scale, 0);
      }
    }
    // Each glyph is five dots wide but advances six, leaving one blank dot column; at scale 10 a
    // character takes 60 pixels. Nothing wraps, so text past the right edge is clipped away by
    // Fill.
    x += 6 * scale;
  }
}

}  // namespace

void SetTestPageDirectory(const std::string& dir) { g_dir = dir; }

// All sizes are fixed in pixels whatever dpi is; dpi only appears as printed text.
tools::Image MakeTestPage(const std::string& name, int dpi) {
  tools::Image img;
  img.width = 960;
  img.height = 1300;
  // Every byte starts at 0xFF, so the page is white and only black or grey is drawn on it.
  img.rgb.assign(static_cast<size_t>(img.width) * img.height * 3, 0xFF);
  const int margin = 24;
  Fill(img, 0, 0, img.width, 6, 0);  // a frame shows the label's edges
  Fill(img, 0, img.height - 6, img.width, 6, 0);
  Fill(img, 0, 0, 6, img.height, 0);
  Fill(img, img.width - 6, 0, 6, img.height, 0);
  // The name, cut to what fits in one line at the chosen size.
  const int scale = name.size() <= 14 ? 10 : 6;
  // Characters per line at this scale: (960 - 48) / (6 * scale), so 15 at scale 10 and 25 at scale
  // 6; a name of 14 characters or fewer uses the big size, and a longer one is cut to 25.
  const size_t fits = static_cast<size_t>((img.width - 2 * margin) / (6 * scale));
  Text(img, margin, margin + 10, scale, name.substr(0, fits));
  Text(img, margin, 140, 8, std::to_string(dpi) + " DPI");
  Text(img, margin, 220, 4, "NORV KEST TEST PAGE");
  // Bars: pairs of black and white of 1 to 12 pixels.
  int x = margin;
  // Width w runs 1 to 12, three black bars each followed by a white gap of w (x moves 2w), then 12
  // pixels between groups; all twelve groups take 6 * 78 + 12 * 12 = 612 pixels, inside the 912
  // between the margins.
  for (int w = 1; w <= 12 && x < img.width - margin; ++w) {
    for (int k = 0; k < 3; ++k) {
      Fill(img, x, 300, w, 400, 0);
      x += 2 * w;
    }
    x += 12;
  }
  // A solid block and a checkerboard beside the bars.
  Fill(img, margin, 720, 200, 120, 0);
  // Single pixels where cx + y is even give a one-pixel checkerboard 200 x 120 in size, starting
  // 20 pixels right of the solid block.
  for (int y = 720; y < 840; ++y) {
    for (int cx = margin + 220; cx < margin + 420; ++cx) {
      if (((cx + y) & 1) == 0) Fill(img, cx, y, 1, 1, 0);
    }
  }
  // The grey ramp, in 16 steps from black to white.
  const int steps = 16;
  // 912 / 16 = 57 pixels per step; level i * 255 / 15 gives 0, 17, 34 ... 255, so the first step
  // is black and the last white.
  const int stepW = (img.width - 2 * margin) / steps;
  for (int i = 0; i < steps; ++i) {
    Fill(img, margin + i * stepW, 880, stepW, 200, static_cast<uint8_t>(i * 255 / (steps - 1)));
  }
  Text(img, margin, 1100, 4, "0");
  // Right-aligns "255": three glyphs at scale 4 advance 3 * 6 * 4 = 72 pixels, written here as 3 *
  // 24.
  Text(img, img.width - margin - 3 * 24, 1100, 4, "255");
  return img;
}

const char* TestPageCallback(pappl_printer_t* printer, char* buffer, size_t size) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  const auto* host = static_cast<const WorkerHost*>(data.extension);
  // Without a WorkerHost as driver extension the page says 300 DPI.
  const int dpi = host ? host->dpi() : 300;
  // Named by the printer's ID, so printers sharing one directory do not overwrite each other's
  // page.
  const std::string path = g_dir + "/testpage-" + std::to_string(papplPrinterGetID(printer)) + ".png";
  std::string why;
  if (!tools::WritePng(path, MakeTestPage(papplPrinterGetName(printer), dpi), &why)) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Cannot write the test page %s: %s", path.c_str(), why.c_str());
    // Null in place of a path, with the reason only in the printer's log.
    return nullptr;
  }
  // snprintf cuts the path to size - 1 bytes and terminates it whenever size is nonzero.
  std::snprintf(buffer, size, "%s", path.c_str());
  return buffer;
}

}  // namespace kestapp
