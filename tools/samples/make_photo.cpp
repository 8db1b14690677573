// Makes tools/samples/photo.png, the photo-like sample of the README: a
// landscape with smooth gradients, soft edges, fine texture and every hue,
// the kind of image that tests halftoning and colour mode.
//   kest_make_photo FILE.png           writes the sample
//   kest_make_photo --check FILE.png   exit 0 when FILE.png holds what it makes
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/image.h"

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 320;

struct Rgb {
  double r, g, b;
};

Rgb Mix(Rgb a, Rgb b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Smooth value noise in [0, 1] from an integer hash: the same on every host.
double Lattice(int x, int y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return ((h ^ (h >> 16)) & 0xFFFF) / 65535.0;
}

double Noise(double x, double y, uint32_t seed) {
  const int xi = static_cast<int>(std::floor(x));
  const int yi = static_cast<int>(std::floor(y));
  const double fx = x - xi, fy = y - yi;
  const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const double top = Lattice(xi, yi, seed) + (Lattice(xi + 1, yi, seed) - Lattice(xi, yi, seed)) * sx;
  const double bottom = Lattice(xi, yi + 1, seed) + (Lattice(xi + 1, yi + 1, seed) - Lattice(xi, yi + 1, seed)) * sx;
  return top + (bottom - top) * sy;
}

// Several octaves: clouds, ridges, grass.
double Fractal(double x, double y, uint32_t seed) {
  double sum = 0, amplitude = 0.5;
  for (int octave = 0; octave < 4; ++octave) {
    sum += amplitude * Noise(x, y, seed + octave);
    x *= 2;
    y *= 2;
    amplitude /= 2;
  }
  return sum / 0.9375;
}

Rgb Pixel(int px, int py) {
  const double x = px / static_cast<double>(kWidth);
  const double y = py / static_cast<double>(kHeight);
  const double horizon = 0.58;

  // Sky: deep blue above, pale at the horizon, a sun with its glow, clouds.
  Rgb c = Mix({0.16, 0.35, 0.72}, {0.86, 0.90, 0.95}, y / horizon);
  const double sunDistance = std::hypot((x - 0.76) * 1.5, y - 0.2);
  c = Mix(c, {1.0, 0.93, 0.70}, std::exp(-sunDistance * sunDistance * 40));
  if (sunDistance < 0.055) c = {1.0, 0.98, 0.88};
  const double cloud = Fractal(x * 6, y * 14, 11) - 0.45 - y * 0.35;
  c = Mix(c, {0.97, 0.97, 0.98}, cloud * 3);

  // Far mountains, bluish, and a nearer ridge, shaded by its slope.
  const double far = horizon - 0.16 - 0.10 * Fractal(x * 3, 0.5, 21);
  if (y > far) c = Mix({0.42, 0.48, 0.62}, {0.58, 0.62, 0.72}, (y - far) * 6);
  const double near = horizon - 0.06 - 0.08 * Fractal(x * 5 + 7, 1.5, 31);
  if (y > near) {
    const double slope = Fractal(x * 5 + 7.01, 1.5, 31) - Fractal(x * 5 + 6.99, 1.5, 31);
    c = Mix({0.24, 0.33, 0.22}, {0.45, 0.52, 0.33}, 0.5 + slope * 40 - (y - near) * 4);
  }

  // Below the horizon: a lake that mirrors the sky, in a meadow of grass.
  if (y > horizon) {
    const double depth = (y - horizon) / (1 - horizon);
    const double shore = 1 + 0.25 * (Fractal(x * 8, y * 8, 41) - 0.5);
    const bool lake = std::hypot((x - 0.52) / 0.34, (y - horizon - 0.1) / 0.085) < shore;
    if (lake) {
      const double ripple = 0.06 * std::sin(py * 0.9 + 4 * Fractal(x * 20, y * 40, 51));
      c = Mix({0.55, 0.68, 0.82}, {0.12, 0.28, 0.45}, depth * 2.5 + ripple);
    } else {
      const double grass = Fractal(x * 40, y * 12, 61);
      c = Mix({0.52, 0.66, 0.24}, {0.16, 0.34, 0.10}, depth * 0.9 + (grass - 0.5) * 0.7);
      // Red and yellow flowers in the foreground.
      const double flower = Noise(x * 120, y * 90, 71);
      if (depth > 0.45 && flower > 0.93) c = Mix(c, flower > 0.965 ? Rgb{0.9, 0.15, 0.2} : Rgb{0.98, 0.85, 0.2}, 0.9);
    }
  }

  // A tree on the left: trunk and a round crown with light from the sun.
  if (std::abs(x - 0.14) < 0.012 && y > 0.42 && y < 0.78) c = {0.33, 0.22, 0.13};
  const double crown = std::hypot((x - 0.14) * 1.5, y - 0.36);
  if (crown < 0.17 + 0.03 * (Fractal(x * 25, y * 25, 81) - 0.5)) {
    const double light = 0.5 + ((x - 0.14) * 1.5 - (y - 0.36)) * 2.5;
    c = Mix({0.07, 0.20, 0.07}, {0.30, 0.55, 0.18}, light + (Fractal(x * 50, y * 50, 91) - 0.5));
  }

  // Fine grain, as a camera gives.
  const double grain = (Lattice(px, py, 101) - 0.5) * 0.016;
  return {c.r + grain, c.g + grain, c.b + grain};
}

tools::Image MakePhoto() {
  tools::Image image;
  image.width = kWidth;
  image.height = kHeight;
  image.rgb.resize(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = Pixel(x, y);
      uint8_t* p = &image.rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
      p[0] = static_cast<uint8_t>(std::lround(std::clamp(c.r, 0.0, 1.0) * 255));
      p[1] = static_cast<uint8_t>(std::lround(std::clamp(c.g, 0.0, 1.0) * 255));
      p[2] = static_cast<uint8_t>(std::lround(std::clamp(c.b, 0.0, 1.0) * 255));
    }
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: kest_make_photo [--check] FILE.png\n");
    return 1;
  }
  const std::string path = argv[argc - 1];
  const tools::Image photo = MakePhoto();
  std::string error;
  if (!check) {
    if (!tools::WritePng(path, photo, &error)) {
      std::fprintf(stderr, "kest_make_photo: %s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
    return 0;
  }
  tools::Image stored;
  if (!tools::LoadImageFile(path, &stored, &error)) {
    std::fprintf(stderr, "kest_make_photo: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  if (stored.width != photo.width || stored.height != photo.height) {
    std::fprintf(stderr, "kest_make_photo: %s is %dx%d, the sample is %dx%d\n", path.c_str(), stored.width,
                 stored.height, photo.width, photo.height);
    return 1;
  }
  // A level of difference is allowed: another C library may round exp and
  // sin a last bit differently.
  for (size_t i = 0; i < photo.rgb.size(); ++i) {
    if (std::abs(stored.rgb[i] - photo.rgb[i]) > 1) {
      const size_t pixel = i / 3;
      std::fprintf(stderr, "kest_make_photo: %s differs from the sample at (%zu, %zu)\n", path.c_str(),
                   pixel % photo.width, pixel / photo.width);
      return 1;
    }
  }
  std::printf("%s is the sample this program makes\n", path.c_str());
  return 0;
}
