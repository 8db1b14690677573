// Serpentine Floyd-Steinberg error diffusion with a random threshold
// perturbation and a dot weight per plane above the solid level.
#include <cstdint>
#include <cstring>

#include "platform/system.h"
#include "raster/printer_context.h"

namespace {

constexpr int kThreshold = 4096;
constexpr int kSolid = 8192;

// The platform runtime's generator (the same constants, so the same
// sequence), stepped here in a register instead of by a call per pixel.
inline int NextRandom(uint32_t* state) {
  *state = *state * 214013u + 2531011u;
  return static_cast<int>((*state >> 16) & 0x7FFF);
}

// One plane's row in scan direction kStep. The errors for the row below are
// kept in a window of three running sums instead of a scratch row: the entry
// behind the current pixel is complete once the current pixel has added its
// share, so it is stored straight into errorRow, whose entry there has
// already been read. Sums wrap to 16 bits on the store, which gives the same
// value as wrapping after every addition.
template <int kStep, bool kMasked>
class RowDiffuser {
 public:
  // `guard` takes the first pixel's share behind it (N[-1] or N[count]); it
  // lies outside the diffuser, so that nothing takes the diffuser's own
  // address and its running values stay in registers.
  RowDiffuser(const int16_t* levels, int16_t* errorRow, int dotWeight, uint32_t state, int16_t* guard)
      : levels_(levels), errorRow_(errorRow), dotWeight_(dotWeight), state_(state), behindSlot_(guard) {}

  // Pixel x under `bit` of its byte; its dot as `bit`, or 0.
  inline int Pixel(int x, int bit, int maskByte) {
    const int level = levels_[x];
    int dot = 0;
    int e;
    if (level == 0 || (kMasked && (maskByte & bit) != 0)) {
      e = level + errorRow_[x] + carry_;
    } else if (level == kSolid) {
      dot = bit;
      e = errorRow_[x] + carry_;
    } else {
      int noise = NextRandom(&state_) * (level - kThreshold) / 32767;
      // Consecutive perturbations alternate in sign; a zero breaks the chain.
      // Both are below 2^16 in size, so their product does not overflow.
      noise = lastNoise_ * noise > 0 ? -noise : noise;
      lastNoise_ = noise;
      // The carry runs from pixel to pixel and sets the pace: everything
      // else is summed before it arrives, and the dot is taken by a mask and
      // its error by a conditional move, not by a branch (it is as good as
      // random).
      const int limit = kThreshold - noise;  // a dot when v + noise > threshold
      const int sum = level + errorRow_[x];
      const int v = static_cast<int16_t>(sum + carry_);
      const int printed = v - dotWeight_;
      const int set = (limit - v) >> 31;  // all ones for a dot; both far inside 32 bits
      dot = bit & set;
      e = v > limit ? printed : v;
    }
    // e / 16, 3e / 16, 5e / 16 truncated toward zero: the three share one
    // rounding bias, as they share the sign of e. The carry to the next
    // pixel is summed as two independent halves, to keep its path short.
    const int bias = (e >> 31) & 15;
    const int q1 = (e + bias) >> 4;
    const int q3 = (3 * e + bias) >> 4;
    const int q5 = (5 * e + bias) >> 4;
    *behindSlot_ = static_cast<int16_t>(behind_ + q3);
    behindSlot_ = errorRow_ + x;
    behind_ = current_ + q5;
    current_ = q1;
    carry_ = (e - q1) - (q3 + q5);
    return dot;
  }

  // The last pixel's entry gets no share from a pixel beyond it; the entry
  // past the end is the guard and the final carry is dropped.
  uint32_t Finish() {
    *behindSlot_ = static_cast<int16_t>(behind_);
    return state_;
  }

 private:
  const int16_t* levels_;
  int16_t* errorRow_;
  int dotWeight_;
  uint32_t state_;
  int carry_ = 0;
  int lastNoise_ = 0;
  int behind_ = 0;   // N[x - step]: holds the share of x - 2 step and of x - step
  int current_ = 0;  // N[x]: holds the share of x - step
  int16_t* behindSlot_;
};

// Dots are collected a byte at a time; whole bytes run unrolled, with the
// partial byte at the end of the row (where the scan ends or starts) apart.
template <int kStep, bool kMasked>
void DiffuseRow(const int16_t* levels, int16_t* errorRow, uint8_t* dots, const uint8_t* mask, int dotWeight,
                int count, uint32_t* randomState) {
  int16_t guard = 0;
  RowDiffuser<kStep, kMasked> d(levels, errorRow, dotWeight, *randomState, &guard);
  const int whole = count / 8;
  const int rest = count % 8;
  auto wholeByte = [&](int j) {
    const int maskByte = kMasked ? mask[j] : 0;
    const int x = 8 * j;
    int dotByte = 0;
    if constexpr (kStep > 0) {
#pragma GCC unroll 8
      for (int b = 0; b < 8; ++b) dotByte |= d.Pixel(x + b, 0x80 >> b, maskByte);
    } else {
#pragma GCC unroll 8
      for (int b = 7; b >= 0; --b) dotByte |= d.Pixel(x + b, 0x80 >> b, maskByte);
    }
    dots[j] = static_cast<uint8_t>(dotByte);
  };
  auto partialByte = [&]() {
    const int maskByte = kMasked ? mask[whole] : 0;
    const int x = 8 * whole;
    int dotByte = 0;
    for (int i = 0; i < rest; ++i) {
      const int b = kStep > 0 ? i : rest - 1 - i;
      dotByte |= d.Pixel(x + b, 0x80 >> b, maskByte);
    }
    dots[whole] = static_cast<uint8_t>(dotByte);
  };
  if constexpr (kStep > 0) {
    for (int j = 0; j < whole; ++j) wholeByte(j);
    if (rest > 0) partialByte();
  } else {
    if (rest > 0) partialByte();
    for (int j = whole - 1; j >= 0; --j) wholeByte(j);
  }
  *randomState = d.Finish();
}

bool AllZero(const int16_t* a, int count) {
  uint64_t acc = 0;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    uint64_t v;
    std::memcpy(&v, a + i, sizeof v);
    acc |= v;
  }
  for (; i < count; ++i) acc |= static_cast<uint16_t>(a[i]);
  return acc == 0;
}

}  // namespace

BOOL PrinterContext::HalftonePlane(const int16_t* levels, int16_t* errorRow, uint8_t* dots, const uint8_t* mask,
                                   int32_t dotWeight, uint8_t* seed) {
  const int n = pixelsPerLine;
  // White with nothing carried in: no dots, nothing to carry on.
  if (AllZero(levels, n) && AllZero(errorRow, n)) {
    std::memset(dots, 0, static_cast<size_t>(bytesPerLine));
  } else {
    const bool forward = (rowIndex & 1) == 0;
    if (mask != nullptr) {
      forward ? DiffuseRow<1, true>(levels, errorRow, dots, mask, dotWeight, n, &randomState)
              : DiffuseRow<-1, true>(levels, errorRow, dots, mask, dotWeight, n, &randomState);
    } else {
      forward ? DiffuseRow<1, false>(levels, errorRow, dots, mask, dotWeight, n, &randomState)
              : DiffuseRow<-1, false>(levels, errorRow, dots, mask, dotWeight, n, &randomState);
    }
  }
  // The runtime's generator stands where per-pixel calls would have left it.
  crt::srand(randomState);
  return SendLine(dots, seed);
}
