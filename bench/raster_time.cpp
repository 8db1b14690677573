// The raster path on one whole page, timed, for side-by-side runs against
// other dithering programs (bench/compare.sh).
//
//   kest_raster_time image FILE.ppm       writes the photo-like test page (P6)
//   kest_raster_time mono|colour FILE.ppm [--digest]
//                                         converts the page to printer lines
//
// A run reads the page, sends every row through the driver's raster path in
// the given mode to a stand-in port driver that only counts the bytes, and
// prints the milliseconds of the raster path alone (wall clock and processor
// time) and the bytes made. With --digest the stand-in keeps the bytes and a
// hash of them is printed too, to hold two builds' output against each other.
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/registry.h"
#include "portdriver/control_codes.h"
#include "raster/printer_context.h"
#include "tests/support/fake_port_driver.h"

namespace {

// Processor time of this thread: unlike the wall clock, it does not count
// the time other programs on a busy machine held the processor.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

constexpr int kWidth = 1248;  // 104 mm at 12 dots per millimetre
constexpr int kHeight = 1764;

// Smooth shapes in every channel with some grain, as a scanned photo has.
std::vector<uint8_t> PhotoPage() {
  std::mt19937 gen(1);
  std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  uint8_t* p = rgb.data();
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x, p += 3) {
      const double fx = x / 97.0, fy = y / 83.0;
      const int grain = static_cast<int>(gen() % 25) - 12;
      auto ch = [&](double phase) {
        const int v = static_cast<int>(128 + 110 * std::sin(fx + phase) * std::cos(fy + 0.7 * phase)) + grain;
        return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      };
      p[0] = ch(0.0);  // R
      p[1] = ch(1.3);  // G
      p[2] = ch(2.6);  // B
    }
  }
  return rgb;
}

bool WritePpm(const char* path, const std::vector<uint8_t>& rgb) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return static_cast<bool>(out);
}

// A binary 8-bit PPM without comments, as written above.
bool ReadPpm(const char* path, int* width, int* height, std::vector<uint8_t>* rgb) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> *width >> *height >> maxval;
  if (!in || magic != "P6" || maxval != 255 || *width < 1 || *width > PrinterContext::kMaxLineDots || *height < 1 ||
      *height > 100000) {
    return false;
  }
  in.get();  // the one white-space byte before the pixels
  rgb->resize(static_cast<size_t>(*width) * *height * 3);
  in.read(reinterpret_cast<char*>(rgb->data()), static_cast<std::streamsize>(rgb->size()));
  return static_cast<bool>(in);
}

// FNV-1a, 64 bits.
uint64_t Digest(const std::vector<uint8_t>& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

int Run(bool colour, const char* path, bool digest) {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  if (!ReadPpm(path, &width, &height, &rgb)) {
    std::fprintf(stderr, "kest_raster_time: cannot read %s (binary 8-bit PPM expected)\n", path);
    return 1;
  }
  // Rows as the driver takes them: blue, green, red.
  for (size_t i = 0; i < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);

  kest_test::FakePortDriver sink;
  sink.KeepRecords(digest);
  PrinterContext ctx;
  GDIINFO gi{};
  gi.ulHorzRes = static_cast<ULONG>(width);
  gi.ulVertRes = static_cast<ULONG>(height);
  DEVMODEW dm{};
  dm.dmOrientation = DMORIENT_PORTRAIT;
  dm.dmColor = colour ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
  if (!ctx.SetupRaster(&gi, &dm)) {
    std::fprintf(stderr, "kest_raster_time: raster setup failed\n");
    return 1;
  }
  ctx.hDevice = CreateFileW(kPortDriverDevice, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (ctx.hDevice == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "kest_raster_time: no port driver\n");
    return 1;
  }
  const double cpuStart = ThreadCpuMs();
  const auto start = std::chrono::steady_clock::now();
  ctx.BeginPageRaster();
  bool ok = true;
  for (int y = 0; y < height && ok; ++y) {
    ok = ctx.SendRasterLine(rgb.data() + static_cast<size_t>(y) * width * 3) != FALSE;
  }
  ok = ok && ctx.FlushPage() != FALSE;
  const auto end = std::chrono::steady_clock::now();
  const double cpuMs = ThreadCpuMs() - cpuStart;
  CloseHandle(ctx.hDevice);
  ctx.hDevice = INVALID_HANDLE_VALUE;
  if (!ok) {
    std::fprintf(stderr, "kest_raster_time: sending the page failed\n");
    return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(end - start).count();
  std::printf("raster_ms %.3f cpu_ms %.3f bytes %llu mpx_per_s %.1f\n", ms, cpuMs,
              static_cast<unsigned long long>(sink.WrittenByteCount()), width * static_cast<double>(height) / ms / 1e3);
  if (digest) std::printf("digest %016llx\n", static_cast<unsigned long long>(Digest(sink.Written())));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "image") == 0) return WritePpm(argv[2], PhotoPage()) ? 0 : 1;
  const bool digest = argc == 4 && std::strcmp(argv[3], "--digest") == 0;
  if ((argc == 3 || digest) && (std::strcmp(argv[1], "mono") == 0 || std::strcmp(argv[1], "colour") == 0)) {
    return Run(std::strcmp(argv[1], "colour") == 0, argv[2], digest);
  }
  std::fprintf(stderr, "usage: kest_raster_time image FILE.ppm | mono|colour FILE.ppm [--digest]\n");
  return 2;
}
