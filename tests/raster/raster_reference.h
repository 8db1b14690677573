// The raster path's rules step by step, written for reading rather than
// speed: the yardstick the driver's faster arithmetic is held against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/system.h"
#include "raster/printer_context.h"

namespace raster_test {

// Monochrome: the luminance sum and the grey curve.
inline int ReferenceGreyLevel(const PrinterContext& ctx, int r, int g, int b) {
  const int grey = (76 * r + 151 * g + 28 * b) >> 8;
  return ctx.toneTableGrey[255 - grey];
}

// Colour: K, C, M, Y levels of one pixel through the two HSV routines.
inline void ReferencePixel(const PrinterContext& ctx, int r, int g, int b, int out[4]) {
  if (r == g && g == b) {
    out[0] = ctx.toneTableGrey[255 - b];
    out[1] = out[2] = out[3] = 0;
    return;
  }
  int hue = 0, sat = 0, val = 0;
  RgbToHsv(r, g, b, &hue, &sat, &val);
  const int val2 = 255 - ctx.valueCurve[255 - val];
  int hue2 = hue;
  if (b > r && b > g) {
    hue2 =
        hue >= 1024 ? (512 - ctx.hueGainBlue) * (hue - 1280) / 255 + 1280 : (hue - 768) * ctx.hueGainBlue / 255 + 768;
  } else if (g > r && g > b) {
    hue2 = hue >= 512 ? (512 - ctx.hueGainGreen) * (hue - 768) / 255 + 768 : (hue - 256) * ctx.hueGainGreen / 255 + 256;
  }
  int r2, g2, b2;
  HsvToRgb(hue2, sat, val2, &r2, &g2, &b2);
  const int c = ctx.toneTableColour[255 - r2];
  const int m = ctx.toneTableColour[255 - g2];
  const int y = ctx.toneTableColour[255 - b2];
  const int k = std::min({c, m, y});
  out[0] = k;
  out[1] = c - k;
  out[2] = m - k;
  out[3] = y - k;
}

// One plane's row of error diffusion: a scratch row with guard entries,
// 16-bit entries, one call of the runtime's rand per pixel that reaches the
// threshold step. Returns the number of those calls.
inline int ReferencePlane(int width, int rowIndex, const int16_t* levels, int16_t* errorRow, uint8_t* dots,
                          const uint8_t* mask, int dotWeight) {
  const int bytes = (width + 7) / 8;
  std::vector<int16_t> scratch(width + 2, 0);
  int16_t* n = scratch.data() + 1;
  std::fill(dots, dots + bytes, 0);
  const int step = rowIndex % 2 == 0 ? 1 : -1;
  int carry = 0, lastNoise = 0, calls = 0;
  for (int i = 0; i < width; ++i) {
    const int x = step > 0 ? i : width - 1 - i;
    const int level = levels[x];
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
    int e;
    if (level == 0 || (mask != nullptr && (mask[x / 8] & bit))) {
      e = level + errorRow[x] + carry;
    } else if (level == 8192) {
      dots[x / 8] |= bit;
      e = errorRow[x] + carry;
    } else {
      int noise = crt::rand() * (level - 4096) / 32767;
      ++calls;
      if ((lastNoise > 0 && noise > 0) || (lastNoise < 0 && noise < 0)) noise = -noise;
      lastNoise = noise;
      const int v = static_cast<int16_t>(level + errorRow[x] + carry);
      if (noise + v > 4096) {
        dots[x / 8] |= bit;
        e = v - dotWeight;
      } else {
        e = v;
      }
    }
    if (e == 0) {
      carry = 0;
    } else {
      const int q1 = e / 16, q3 = (3 * e) / 16, q5 = (5 * e) / 16;
      n[x + step] = static_cast<int16_t>(n[x + step] + q1);
      n[x] = static_cast<int16_t>(n[x] + q5);
      n[x - step] = static_cast<int16_t>(n[x - step] + q3);
      carry = e - q5 - q3 - q1;
    }
  }
  std::copy(n, n + width, errorRow);
  return calls;
}

// The state of the runtime's generator after `calls` values drawn from
// `state` (its constants: s = s x 214013 + 2531011, value (s >> 16) & 0x7FFF).
inline uint32_t GeneratorAfter(uint32_t state, int calls) {
  for (int i = 0; i < calls; ++i) state = state * 214013u + 2531011u;
  return state;
}

}  // namespace raster_test
