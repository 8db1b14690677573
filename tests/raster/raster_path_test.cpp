// Whole pages through SendRasterLine held against the step-by-step rules, in
// monochrome and colour: levels, every plane's dots and error row, and the
// random generator's state after every row.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/raster/new_counter.h"
#include "tests/raster/raster_fixture.h"
#include "tests/raster/raster_reference.h"

namespace {

using raster_test::GeneratorAfter;
using raster_test::MakeContext;
using raster_test::Pixel;
using raster_test::ReferenceGreyLevel;
using raster_test::ReferencePixel;
using raster_test::ReferencePlane;
using raster_test::RowOf;

// A row mixing what pages hold: smooth photo-like stretches (neighbours
// repeat or differ by a little), greys, white and black runs, saturated
// colours, and pixels at random.
std::vector<Pixel> MixedRow(std::mt19937& gen, int width, int y) {
  std::vector<Pixel> row(width);
  int x = 0;
  while (x < width) {
    const int run = 1 + static_cast<int>(gen() % 200);
    const int kind = static_cast<int>(gen() % 6);
    const uint8_t a = static_cast<uint8_t>(gen()), b = static_cast<uint8_t>(gen()), c = static_cast<uint8_t>(gen());
    for (int i = 0; i < run && x < width; ++i, ++x) {
      Pixel& p = row[x];
      switch (kind) {
        case 0: {  // photo: smooth channels with grain
          const int grain = static_cast<int>(gen() % 9) - 4;
          auto ch = [&](double phase) {
            const int v = static_cast<int>(128 + 120 * std::sin(x / 37.0 + phase) * std::cos(y / 5.0 + phase)) + grain;
            return static_cast<uint8_t>(std::clamp(v, 0, 255));
          };
          p = {ch(0.0), ch(1.3), ch(2.6)};
          break;
        }
        case 1:  // grey
          p = {a, a, a};
          break;
        case 2:  // white or black
          p = (a & 1) ? Pixel{255, 255, 255} : Pixel{0, 0, 0};
          break;
        case 3:  // one colour repeated, often saturated
          p = {static_cast<uint8_t>(a & 0x80 ? 255 : a), static_cast<uint8_t>(b & 0x80 ? 0 : b), c};
          break;
        default: {
          const uint32_t v = gen();
          p = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
          break;
        }
      }
    }
  }
  return row;
}

TEST(RasterPath, PagesMatchTheStepByStepRules) {
  std::mt19937 gen(20);
  int page = 0;
  for (bool colour : {false, true}) {
    for (int width : {1, 7, 9, 64, 577, 1248, 1808}) {
      SCOPED_TRACE(testing::Message() << (colour ? "colour" : "mono") << " width " << width);
      auto ctx = MakeContext(width, colour);
      ASSERT_NE(ctx, nullptr);
      const int planes = colour ? 4 : 1;
      int16_t* const levels[4] = {ctx->levelsK, ctx->levelsC, ctx->levelsM, ctx->levelsY};
      int16_t* const errorRows[4] = {ctx->errorRowK, ctx->errorRowC, ctx->errorRowM, ctx->errorRowY};
      uint8_t* const dotRows[4] = {ctx->seedRowK, ctx->seedRowC, ctx->seedRowM, ctx->seedRowY};
      const int weights[4] = {ctx->dotWeightK, ctx->dotWeightC, ctx->dotWeightM, ctx->dotWeightY};
      // The page start seeds 119; later pages also start from any state.
      for (uint32_t start : {119u, static_cast<uint32_t>(gen())}) {
        ctx->BeginPageRaster();
        ctx->rowIndex = 0;
        ctx->randomState = start;
        uint32_t state = start;
        std::vector<std::vector<int16_t>> refLevels(4, std::vector<int16_t>(width));
        std::vector<std::vector<int16_t>> refErrors(4, std::vector<int16_t>(width, 0));
        std::vector<std::vector<uint8_t>> refDots(4, std::vector<uint8_t>(ctx->bytesPerLine));
        for (int y = 0; y < 9; ++y) {
          SCOPED_TRACE(testing::Message() << "page " << page << " row " << y);
          const std::vector<Pixel> pixels = MixedRow(gen, width, y);
          for (int x = 0; x < width; ++x) {
            const Pixel& p = pixels[x];
            if (colour) {
              int out[4];
              ReferencePixel(*ctx, p.r, p.g, p.b, out);
              for (int k = 0; k < 4; ++k) refLevels[k][x] = static_cast<int16_t>(out[k]);
            } else {
              refLevels[0][x] = static_cast<int16_t>(ReferenceGreyLevel(*ctx, p.r, p.g, p.b));
            }
          }
          crt::srand(state);
          int calls = 0;
          for (int k = 0; k < planes; ++k) {
            calls += ReferencePlane(width, y, refLevels[k].data(), refErrors[k].data(), refDots[k].data(),
                                    k == 0 ? nullptr : refDots[0].data(), weights[k]);
          }
          state = GeneratorAfter(state, calls);
          ASSERT_EQ(crt::rand(), static_cast<int>((GeneratorAfter(state, 1) >> 16) & 0x7FFF));  // the model holds

          const auto row = RowOf(pixels);
          ASSERT_TRUE(ctx->SendRasterLine(row.data()));
          ctx->outputCount = 0;  // the line bytes are checked elsewhere
          for (int k = 0; k < planes; ++k) {
            SCOPED_TRACE(testing::Message() << "plane " << "KCMY"[k]);
            ASSERT_EQ(std::vector<int16_t>(levels[k], levels[k] + width), refLevels[k]);
            ASSERT_EQ(std::vector<uint8_t>(dotRows[k], dotRows[k] + ctx->bytesPerLine), refDots[k]);
            ASSERT_EQ(std::vector<int16_t>(errorRows[k], errorRows[k] + width), refErrors[k]);
          }
          ASSERT_EQ(ctx->randomState, state);
          // The runtime's generator stands where the per-pixel calls left it.
          ASSERT_EQ(crt::rand(), static_cast<int>((GeneratorAfter(state, 1) >> 16) & 0x7FFF));
        }
        ++page;
      }
    }
  }
}

// Rows allocate nothing, neither from the platform's heap nor through new:
// all working memory comes with the raster setup.
TEST(RasterPath, RowsAllocateNothing) {
  for (bool colour : {false, true}) {
    auto ctx = MakeContext(1248, colour);
    ASSERT_NE(ctx, nullptr);
    std::mt19937 gen(21);
    std::vector<std::vector<uint8_t>> rows;
    for (int y = 0; y < 8; ++y) rows.push_back(RowOf(MixedRow(gen, 1248, y)));
    const uint64_t platformBefore = plat::AllocationCount();
    const uint64_t newBefore = raster_test::NewCount();
    for (const auto& row : rows) {
      ASSERT_TRUE(ctx->SendRasterLine(row.data()));
      ctx->outputCount = 0;
    }
    EXPECT_EQ(plat::AllocationCount(), platformBefore) << (colour ? "colour" : "mono");
    EXPECT_EQ(raster_test::NewCount(), newBefore) << (colour ? "colour" : "mono");
  }
}

}  // namespace
