// 24-bit pixels to 13-bit darkness levels: a luminance sum and the grey tone
// curve in monochrome; in colour an integer HSV model with a lightened value
// and warped blue and green hues, then full grey-component replacement.
// Integer arithmetic only; every division truncates toward zero.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "raster/printer_context.h"

namespace {

// Exact quotient n / d for 0 <= n <= 65025 and 1 <= d <= 255 by one
// multiplication: the error of the rounded-up reciprocal stays below 1/d.
struct Reciprocals {
  uint64_t m[256];
  constexpr Reciprocals() : m() {
    for (uint64_t d = 1; d < 256; ++d) m[d] = (uint64_t{1} << 32) / d + 1;
  }
};
constexpr Reciprocals kReciprocals;

inline int Quotient(int n, int d) {
  return static_cast<int>((static_cast<uint64_t>(static_cast<uint32_t>(n)) * kReciprocals.m[d]) >> 32);
}

// What the colour conversion reads: the curves indexed by intensity rather
// than darkness, and the hue table.
struct ColourTables {
  const int16_t* tone;      // toneTableColour by intensity
  const uint8_t* value;     // 255 - valueCurve by intensity
  const uint16_t* hues;     // see PrinterContext::hueTable
};

struct LevelRows {
  int16_t* k;
  int16_t* c;
  int16_t* m;
  int16_t* y;
  // By sector, the rows of the components that get the value, q or t, and
  // p: (r, g, b) is 0 (v, t, p), 1 (q, v, p), 2 (p, v, t), 3 (p, q, v),
  // 4 (t, p, v), 5 (v, p, q), and red, green, blue are read by C, M, Y.
  int16_t* bySector[6][3];
};

// The hue warp of one leading component: piecewise linear, keeping the ends
// of its region.
int WarpHue(int hue, int centre, int gain) {
  return hue >= centre ? (512 - gain) * (hue - (centre + 256)) / 255 + (centre + 256)
                       : (hue - (centre - 256)) * gain / 255 + (centre - 256);
}

// The conversion of one non-neutral pixel into entry x of the level rows;
// the fast twin of RgbToHsv and HsvToRgb with the hue warp between them.
inline void ColourPixel(const ColourTables& c, int r, int g, int b, const LevelRows& out, int x) {
  // The leading component: red is tested before green, green before blue,
  // so ties go to the earlier one. The hue turns forward by the excess of
  // `ahead` over `behind`.
  int mx, ahead, behind, base;
  if (r >= g && r >= b) {
    mx = r, ahead = g, behind = b, base = 0;
  } else if (g >= b) {
    mx = g, ahead = b, behind = r, base = 512;
  } else {
    mx = b, ahead = r, behind = g, base = 1024;
  }
  const int d = mx - std::min(ahead, behind);  // > 0: neutral pixels never get here
  const int sat = Quotient(d * 255, mx);
  // (ahead - behind) x 255 / d truncated toward zero.
  const int turn = ahead - behind;
  const int q = Quotient((turn < 0 ? -turn : turn) * 255, d);
  // The hue before it is taken into 0..1535 lies in -255..255 (red leads),
  // 257..767 (green) or 769..1279 (blue); the table does the rest.
  const int hue = base + (turn < 0 ? -q : q);
  const int sectorAndShare = c.hues[hue + 256];

  const uint32_t val = c.value[mx];

  // HsvToRgb for hues the conversion gives (0..1535) and sat > 0. All terms
  // are non-negative, so the two successive divisions by 255 are one by 65025.
  // A sector needs only one of q (odd sectors) and t (even ones), t being q
  // of 255 - f.
  const int sector = sectorAndShare >> 8;
  const uint32_t share = static_cast<uint32_t>(sectorAndShare & 255);  // f or 255 - f
  const uint32_t s = static_cast<uint32_t>(sat);
  const uint32_t p = (255 - s) * val / 255;
  const uint32_t qt = (65025 - s * share) * val / 65025;
  const int tv = c.tone[val];
  const int tq = c.tone[qt];
  const int tp = c.tone[p];
  const int kk = std::min(tv, std::min(tq, tp));
  out.k[x] = static_cast<int16_t>(kk);
  int16_t* const* rows = out.bySector[sector];
  rows[0][x] = static_cast<int16_t>(tv - kk);
  rows[1][x] = static_cast<int16_t>(tq - kk);
  rows[2][x] = static_cast<int16_t>(tp - kk);
}

}  // namespace

void RgbToHsv(int r, int g, int b, int* hue, int* sat, int* val) {
  const int mx = std::max(r, std::max(g, b));
  const int mn = std::min(r, std::min(g, b));
  const int d = mx - mn;
  *val = mx;
  *sat = mx == 0 ? 0 : d * 255 / mx;
  if (d == 0) return;  // no hue: the caller's stays
  int h;
  if (r == mx) {
    h = (g - b) * 255 / d;
  } else if (g == mx) {
    h = (b - r) * 255 / d + 512;
  } else {
    h = (r - g) * 255 / d + 1024;
  }
  if (h < 0) h += 1536;
  *hue = h;
}

void HsvToRgb(int hue, int s, int v, int* r, int* g, int* b) {
  if (s == 0) {
    *r = *g = *b = v;
    return;
  }
  // Conversion hues lie in 0..1535; others are taken round the circle.
  hue %= 1536;
  if (hue < 0) hue += 1536;
  const int sector = hue / 256;
  const int f = hue - 256 * sector;
  const int p = (255 - s) * v / 255;
  const int q = (65025 - s * f) * v / 255 / 255;
  const int t = (65025 - s * (255 - f)) * v / 255 / 255;
  switch (sector) {
    case 0:
      *r = v, *g = t, *b = p;
      break;
    case 1:
      *r = q, *g = v, *b = p;
      break;
    case 2:
      *r = p, *g = v, *b = t;
      break;
    case 3:
      *r = p, *g = q, *b = v;
      break;
    case 4:
      *r = t, *g = p, *b = v;
      break;
    default:
      *r = v, *g = p, *b = q;
      break;
  }
}

void PrinterContext::ConvertRow(const uint8_t* row) {
  const int n = pixelsPerLine;
  const int16_t* grey = toneTableGrey;
  if (!colourMode) {
    int16_t* const out = levelsK;
#pragma GCC unroll 4
    for (int x = 0; x < n; ++x, row += 3) {
      // 255 - ((76 R + 151 G + 28 B) >> 8), the sum being at most 65025.
      const uint32_t darkness = (65535u - (76u * row[2] + 151u * row[1] + 28u * row[0])) >> 8;
      out[x] = grey[darkness];
    }
    return;
  }
  if (hueTableGains[0] != hueGainBlue || hueTableGains[1] != hueGainGreen) {
    for (int i = 0; i < kHues; ++i) {
      const int raw = i - 256;
      int hue;
      if (raw < 256) {
        hue = raw < 0 ? raw + 1536 : raw;  // red leads: round the circle, no warp
      } else if (raw < 767) {
        hue = WarpHue(raw, 512, hueGainGreen);  // green strictly greatest
      } else if (raw == 767) {
        hue = raw;  // only green tied with blue gives 767: not warped
      } else {
        hue = WarpHue(raw, 1024, hueGainBlue);  // blue strictly greatest
      }
      const int sector = hue >> 8, f = hue & 255;
      hueTable[i] = static_cast<uint16_t>(sector << 8 | (sector & 1 ? f : 255 - f));
    }
    hueTableGains[0] = hueGainBlue;
    hueTableGains[1] = hueGainGreen;
  }
  const int16_t* const greyOf = greyByIntensity;
  const ColourTables tables{toneByIntensity, valueByIntensity, hueTable};
  int16_t* const c = levelsC;
  int16_t* const m = levelsM;
  int16_t* const y = levelsY;
  const LevelRows out{levelsK, c, m, y, {{c, m, y}, {m, c, y}, {m, y, c}, {y, m, c}, {y, c, m}, {c, y, m}}};
  // Photos and drawings repeat colours from pixel to pixel: a pixel like its
  // left neighbour takes its levels. The neighbour is held as its blue and
  // green as they lie in memory, and its red (none before the first pixel):
  // in a photo the first comparison mostly settles it.
  uint32_t lastBlueGreen = 0xFFFFFFFF;
  int lastR = -1;
  for (int x = 0; x < n; ++x, row += 3) {
    const int b = row[0], g = row[1], r = row[2];
    uint16_t blueGreen;
    std::memcpy(&blueGreen, row, sizeof blueGreen);
    if (blueGreen == lastBlueGreen && r == lastR) {
      out.k[x] = out.k[x - 1];
      out.c[x] = out.c[x - 1];
      out.m[x] = out.m[x - 1];
      out.y[x] = out.y[x - 1];
    } else if (r == g && g == b) {
      out.k[x] = greyOf[b];
      out.c[x] = out.m[x] = out.y[x] = 0;
    } else {
      ColourPixel(tables, r, g, b, out, x);
    }
    lastBlueGreen = blueGreen, lastR = r;
  }
}
