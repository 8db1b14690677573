/*
 * Tests the image loader in tools/image.h on inputs built in memory: PNGs through libpng's
 * simplified writer, JPEGs through libjpeg, and binary PNM by hand. Each test then checks the RGB
 * pixels that LoadImageMemory returns, or the reason it gives for a refusal. Helpers patch the
 * size fields of real PNG and JPEG headers, recomputing the PNG chunk CRC, so that a small file
 * claims a huge image. Such a file must be refused with the expected reason and an empty rgb
 * buffer. The last tests cover the message from CropNote and how PlaceOnPage places an image
 * one-to-one, fitted or cropped on a white page.
 */
#include <png.h>
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstring>

#include "tools/image.h"

namespace {

// An image of `format` encoded to PNG in memory.
std::vector<uint8_t> EncodePngOfSize(png_uint_32 width, png_uint_32 height, png_uint_32 format, const void* pixels,
                                     const void* colormap = nullptr, int colormapEntries = 0) {
  // png_image must start zeroed, because libpng's simplified API needs its opaque field to be null
  // before a write, and unset fields would otherwise hold garbage.
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = width;
  png.height = height;
  png.format = format;
  png.colormap_entries = colormapEntries;
  // With a null buffer, the first write only reports the encoded size in `size`; the second write
  // fills a vector of that size. A row stride of 0 lets libpng derive the stride from width and
  // format.
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, pixels, 0, colormap));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, pixels, 0, colormap));
  // The second call stores the number of bytes it actually wrote, so the vector is trimmed to that
  // number.
  out.resize(size);
  return out;
}

// A 2x1 image, left pixel in `format` as given.
std::vector<uint8_t> EncodePng(png_uint_32 format, const void* pixels, const void* colormap = nullptr,
                               int colormapEntries = 0) {
  // The pixel buffer must hold two pixels of `format`, e.g. 6 bytes for RGB or 4 for grey plus
  // alpha.
  return EncodePngOfSize(2, 1, format, pixels, colormap, colormapEntries);
}

struct Expect {
  uint8_t r, g, b;
};

// Allows ±1 per sample, which absorbs rounding when 16-bit or alpha-composited samples are brought
// down to 8 bits. A failed load or a wrong size returns from this helper before Pixel can read out
// of range.
void ExpectPixels(const std::vector<uint8_t>& file, Expect left, Expect right) {
  tools::Image img;
  std::string err;
  ASSERT_TRUE(tools::LoadImageMemory(file.data(), file.size(), &img, &err)) << err;
  ASSERT_EQ(img.width, 2);
  ASSERT_EQ(img.height, 1);
  const uint8_t* p = img.Pixel(0, 0);
  EXPECT_NEAR(p[0], left.r, 1);
  EXPECT_NEAR(p[1], left.g, 1);
  EXPECT_NEAR(p[2], left.b, 1);
  p = img.Pixel(1, 0);
  EXPECT_NEAR(p[0], right.r, 1);
  EXPECT_NEAR(p[1], right.g, 1);
  EXPECT_NEAR(p[2], right.b, 1);
}

TEST(ImageLoad, EveryPngKindBecomesRgbOverWhite) {
  const uint8_t grey[] = {0, 200};
  ExpectPixels(EncodePng(PNG_FORMAT_GRAY, grey), {0, 0, 0}, {200, 200, 200});
  // Grey + alpha: a transparent pixel is white, an opaque one keeps its value.
  const uint8_t ga[] = {0, 0, 0, 255};
  // Left pixel: grey 0 at alpha 0 becomes white. Right pixel: grey 0 at alpha 255 stays black.
  ExpectPixels(EncodePng(PNG_FORMAT_GA, ga), {255, 255, 255}, {0, 0, 0});
  const uint8_t rgb[] = {255, 0, 0, 0, 0, 255};
  ExpectPixels(EncodePng(PNG_FORMAT_RGB, rgb), {255, 0, 0}, {0, 0, 255});
  const uint8_t rgba[] = {0, 255, 0, 0, 0, 0, 0, 255};
  // The left pixel is pure green at alpha 0 and must come out white, not green, so alpha is
  // composited over white rather than dropped.
  ExpectPixels(EncodePng(PNG_FORMAT_RGBA, rgba), {255, 255, 255}, {0, 0, 0});
  // 16 bits per sample.
  const uint16_t deep[] = {65535, 0, 0, 0, 0, 65535};
  // Full-scale 16-bit samples must come out as 255, and 0 as 0.
  ExpectPixels(EncodePng(PNG_FORMAT_LINEAR_RGB, deep), {255, 0, 0}, {0, 0, 255});
  // Palette.
  const uint8_t map[] = {0, 0, 0, 255, 255, 0};
  const uint8_t idx[] = {1, 0};
  // Colormap entry 0 is black and entry 1 is yellow, so the indices {1, 0} give yellow, then
  // black.
  ExpectPixels(EncodePng(PNG_FORMAT_RGB_COLORMAP, idx, map, 2), {255, 255, 0}, {0, 0, 0});
}

TEST(ImageLoad, BinaryPnm) {
  // P4: 1 is black, rows padded to whole bytes.
  std::string p4 = std::string("P4\n# comment\n2 1\n") + '\x80';
  // The header includes a comment line, which must be skipped. The single raster byte holds the
  // whole row: its first bit is set, so the left pixel is black; the second bit is clear, so the
  // right pixel is white, and the other six bits are padding.
  ExpectPixels(std::vector<uint8_t>(p4.begin(), p4.end()), {0, 0, 0}, {255, 255, 255});
  std::string p5 = std::string("P5 2 1 255\n") + '\x10' + '\xff';
  // The header sits on one line separated by spaces, and the sample 0x10 (16) passes through
  // unchanged at maximum value 255.
  ExpectPixels(std::vector<uint8_t>(p5.begin(), p5.end()), {16, 16, 16}, {255, 255, 255});
  std::string p6 = std::string("P6\n2 1\n15\n") + '\x0f' + '\0' + '\0' + '\0' + '\0' + '\x0f';
  // With maximum value 15, samples are scaled to 0..255: 15 becomes 15*255/15 = 255, which gives
  // pure red and pure blue.
  ExpectPixels(std::vector<uint8_t>(p6.begin(), p6.end()), {255, 0, 0}, {0, 0, 255});
}

TEST(ImageLoad, MalformedInputIsRefusedWithAReason) {
  const uint8_t rgb[] = {255, 0, 0, 0, 0, 255};
  std::vector<uint8_t> png = EncodePng(PNG_FORMAT_RGB, rgb);
  // Half of a valid PNG keeps the signature and header but loses part of the image data.
  std::vector<uint8_t> truncated(png.begin(), png.begin() + png.size() / 2);
  const std::vector<std::string> bad = {
      "",
      "GIF89a",
      "P6\n2 1\n255\n\x01",       // raster cut short
      "P5\n0 1\n255\n",           // empty image
      "P5\n2 1\n0\n\x01\x02",     // maximum value 0
      "P5\n99999999 1\n255\n",    // absurd size
      "P3\n1 1\n255\n0 0 0\n",    // ASCII PNM is not supported
  };
  // Every input must fail and leave a non-empty reason; the input itself is printed if it wrongly
  // loads.
  for (const std::string& s : bad) {
    tools::Image img;
    std::string err;
    EXPECT_FALSE(tools::LoadImageMemory(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &img, &err)) << s;
    EXPECT_FALSE(err.empty());
  }
  tools::Image img;
  std::string err;
  EXPECT_FALSE(tools::LoadImageMemory(truncated.data(), truncated.size(), &img, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(tools::LoadImageFile("/nonexistent.png", &img, &err));
}

// Computes the CRC that every PNG chunk carries, bit by bit over the given bytes, with the
// register inverted before and after. A patched header needs it to still pass libpng's check.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// Writes v in big-endian order, the byte order of PNG chunk fields: 0x01020304 becomes 01 02 03
// 04.
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A real PNG whose header then claims another size (with a right CRC), as a
// small file may claim a huge image.
std::vector<uint8_t> WithDeclaredSize(std::vector<uint8_t> png, uint32_t w, uint32_t h) {
  // Signature, then the IHDR chunk: length, type, width, height, ..., CRC.
  PutBe32(&png[16], w);
  // The 8-byte signature and the 4-byte chunk length put the chunk type at 12, the width at 16 and
  // the height at 20; the 13 bytes of IHDR data end at 29, where the CRC starts.
  PutBe32(&png[20], h);
  // The CRC covers the 4-byte type plus the 13 data bytes, i.e. 17 bytes from offset 12.
  PutBe32(&png[29], Crc32(&png[12], 17));
  return png;
}

TEST(ImageLoad, HugeDeclaredSizesAreRefusedBeforeAllocating) {
  const uint8_t rgb[] = {255, 0, 0, 0, 0, 255};
  const std::vector<uint8_t> small = EncodePng(PNG_FORMAT_RGB, rgb);
  struct Case {
    uint32_t w, h;
    const char* reason;
  };
  // 20000x20000x3 bytes is 1.2 GB, which goes past a pixel bound. 8000x8000 and 20000x1 are within
  // bounds, but the tiny file cannot hold their data. A side of 20001 is out of range.
  const Case cases[] = {
      // Within each side, but a few dozen bytes of data cannot hold 1.2 GB.
      {20000, 20000, "more than"},
      {8000, 8000, "too short"},
      {20000, 1, "too short"},
      {20001, 1, "out of range"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> file = WithDeclaredSize(small, c.w, c.h);
    tools::Image img;
    std::string err;
    EXPECT_FALSE(tools::LoadImageMemory(file.data(), file.size(), &img, &err)) << c.w << "x" << c.h;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // A refused image must never reach allocation, so rgb stays empty.
    EXPECT_TRUE(img.rgb.empty());
  }
  // Data that compress as well as data can still pass the bound: a large
  // white image in a few kilobytes.
  std::vector<uint8_t> white(4000 * 1000, 255);
  // A 4000x1000 grey image with every sample 255 encodes to a small file, yet loads as 4000*1000*3
  // = 12,000,000 bytes of RGB.
  const std::vector<uint8_t> file = EncodePngOfSize(4000, 1000, PNG_FORMAT_GRAY, white.data());
  ASSERT_FALSE(file.empty());
  tools::Image img;
  std::string err;
  ASSERT_TRUE(tools::LoadImageMemory(file.data(), file.size(), &img, &err)) << err;
  EXPECT_EQ(img.width, 4000);
  EXPECT_EQ(img.rgb.size(), 4000u * 1000u * 3u);
  // PNM: the pixel bound holds whatever the file holds.
  std::string p4 = "P4 10000 10000\n" + std::string(10000u * 1250u, '\0');
  EXPECT_FALSE(tools::LoadImageMemory(reinterpret_cast<const uint8_t*>(p4.data()), p4.size(), &img, &err));
  EXPECT_NE(err.find("more than"), std::string::npos) << err;
}

// An image encoded to JPEG in memory: `components` 1 (grey) or 3 (RGB).
std::vector<uint8_t> EncodeJpeg(int width, int height, int components, const std::vector<uint8_t>& pixels,
                                bool progressive = false, int quality = 100) {
  // The standard error handler of libjpeg exits the process on an error, so a bad encode ends the
  // whole test run instead of returning.
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows `buffer` and sets `size` when compression finishes. The buffer is
  // released with free after it is copied.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so that field is set first. Quality is set afterwards
  // so the defaults do not overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Rows are contiguous: scanline n starts at byte n*width*components, e.g. row 3 of a 16-wide
    // RGB image starts at byte 144. libjpeg's row type is non-const, hence the cast.
    JSAMPROW row = const_cast<JSAMPROW>(&pixels[static_cast<size_t>(cinfo.next_scanline) * width * components]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  free(buffer);
  return out;
}

// 16 x 8: the left half dark red, the right half light blue.
std::vector<uint8_t> TwoColours() {
  // Builds 16*8*3 = 384 bytes row by row; the colour edge lies between x = 7 and x = 8.
  std::vector<uint8_t> rgb;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool left = x < 8;
      rgb.insert(rgb.end(), {static_cast<uint8_t>(left ? 160 : 100), static_cast<uint8_t>(left ? 20 : 180),
                             static_cast<uint8_t>(left ? 30 : 240)});
    }
  }
  return rgb;
}

TEST(ImageLoad, JpegBaselineProgressiveAndGrey) {
  struct Case {
    const char* name;
    int components;
    bool progressive;
    Expect left, right;
  };
  const Case cases[] = {
      {"baseline colour", 3, false, {160, 20, 30}, {100, 180, 240}},
      {"progressive colour", 3, true, {160, 20, 30}, {100, 180, 240}},
      {"grey", 1, false, {40, 40, 40}, {220, 220, 220}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pixels = TwoColours();
    if (c.components == 1) {
      pixels.clear();
      // The grey variant has one byte per pixel: 40 in the eight left columns and 220 in the eight
      // right ones.
      for (int i = 0; i < 16 * 8; ++i) pixels.push_back((i % 16) < 8 ? 40 : 220);
    }
    const std::vector<uint8_t> file = EncodeJpeg(16, 8, c.components, pixels, c.progressive);
    tools::Image img;
    std::string err;
    ASSERT_TRUE(tools::LoadImageMemory(file.data(), file.size(), &img, &err)) << err;
    ASSERT_EQ(img.width, 16);
    ASSERT_EQ(img.height, 8);
    ASSERT_EQ(img.rgb.size(), 16u * 8u * 3u);
    // Lossy, and colour is subsampled: judged away from the edge between.
    for (int y = 0; y < 8; ++y) {
      // Columns 1 and 14 are far from the edge at x = 8, where subsampled chroma and block
      // artefacts blend the two colours; ±12 covers the remaining loss.
      for (const auto& [x, e] : {std::pair<int, Expect>{1, c.left}, {14, c.right}}) {
        const uint8_t* p = img.Pixel(x, y);
        EXPECT_NEAR(p[0], e.r, 12) << x << "," << y;
        EXPECT_NEAR(p[1], e.g, 12) << x << "," << y;
        EXPECT_NEAR(p[2], e.b, 12) << x << "," << y;
      }
    }
  }
}

// The frame header (SOF0 or SOF2) of a JPEG made to claim another size.
std::vector<uint8_t> JpegWithDeclaredSize(std::vector<uint8_t> jpeg, uint16_t w, uint16_t h) {
  // The scan starts after the 2-byte start marker and stops while i+8 still lies inside the file.
  // After the marker come a 2-byte length and a 1-byte precision, so the height sits at i+5 and
  // the width at i+7, both big-endian.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(h);
      jpeg[i + 7] = static_cast<uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(w);
      return jpeg;
    }
  }
  // If no frame header is found, the file comes back unchanged and the test is marked failed.
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

TEST(ImageLoad, BrokenAndOversizedJpegsAreRefusedWithAReason) {
  const std::vector<uint8_t> good = EncodeJpeg(16, 8, 3, TwoColours());
  const std::vector<uint8_t> progressive = EncodeJpeg(16, 8, 3, TwoColours(), true);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;
  };
  // Truncated data must be reported as a malformed JPEG. A declared 8000x8000 in a small file must
  // be caught as too short, including in a progressive file whose data arrive in several scans. A
  // width of 20001 is out of range.
  const Case cases[] = {
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + good.size() * 2 / 3), "malformed JPEG"},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 20), "malformed JPEG"},
      {"small file, large image", JpegWithDeclaredSize(good, 8000, 8000), "too short"},
      {"small progressive file, large image", JpegWithDeclaredSize(progressive, 8000, 8000), "too short"},
      {"side out of range", JpegWithDeclaredSize(good, 20001, 8), "out of range"},
  };
  for (const Case& c : cases) {
    tools::Image img;
    std::string err;
    EXPECT_FALSE(tools::LoadImageMemory(c.file.data(), c.file.size(), &img, &err)) << c.name;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
    EXPECT_TRUE(img.rgb.empty()) << c.name;
  }
  // A large image that compresses well is still taken.
  std::vector<uint8_t> white(2000u * 2000u, 255);
  // A 2000x2000 white image at quality 50 compresses to a small file yet is accepted; reading the
  // far corner pixel shows that every row was decoded.
  const std::vector<uint8_t> file = EncodeJpeg(2000, 2000, 1, white, false, 50);
  tools::Image img;
  std::string err;
  ASSERT_TRUE(tools::LoadImageMemory(file.data(), file.size(), &img, &err)) << err;
  EXPECT_EQ(img.width, 2000);
  EXPECT_EQ(img.Pixel(1999, 1999)[0], 255);
}

TEST(ImageLoad, FilesThatAreNotImages) {
  tools::Image img;
  std::string err;
  EXPECT_FALSE(tools::LoadImageFile("/", &img, &err));
  EXPECT_EQ(err, "is a directory");
  EXPECT_FALSE(tools::LoadImageFile("/nonexistent.png", &img, &err));
  // The reason carries the system's error text for a missing file.
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

TEST(ImageNotes, CroppingIsToldAndSuggestsFit) {
  tools::Image img;
  img.width = 100;
  img.height = 50;
  // An image exactly the page's size draws no note; one dot less in either direction does.
  EXPECT_EQ(tools::CropNote(img, 100, 50), "");
  EXPECT_NE(tools::CropNote(img, 99, 50).find("cut at the page's edges (--fit"), std::string::npos);
  // The note gives the image size in pixels and the page size in dots.
  EXPECT_NE(tools::CropNote(img, 100, 49).find("100x50 pixels, larger than the page (100x49 dots)"), std::string::npos);
}

TEST(PlaceOnPage, OneToOneAtTopLeftOrFitKeepingAspect) {
  tools::Image src;
  src.width = 2;
  src.height = 1;
  src.rgb = {0, 0, 0, 10, 10, 10};
  // Without fit, pixels are copied 1:1 to the top-left and everything else is white (255).
  tools::Image page = tools::PlaceOnPage(src, 4, 4, false);
  EXPECT_EQ(page.Pixel(0, 0)[0], 0);
  EXPECT_EQ(page.Pixel(1, 0)[0], 10);
  EXPECT_EQ(page.Pixel(2, 0)[0], 255);
  EXPECT_EQ(page.Pixel(0, 1)[0], 255);
  // Keeping the aspect ratio, the width limits the scale: 4/2 = 2 against 4/1 = 4. That gives a
  // 4x2 area: columns 0-1 take the left source pixel, columns 2-3 the right one, and rows 2-3 stay
  // white.
  tools::Image fit = tools::PlaceOnPage(src, 4, 4, true);
  // Scaled by 2: two rows of each pixel doubled, the rest white.
  EXPECT_EQ(fit.Pixel(1, 1)[0], 0);
  EXPECT_EQ(fit.Pixel(2, 1)[0], 10);
  EXPECT_EQ(fit.Pixel(3, 1)[0], 10);
  EXPECT_EQ(fit.Pixel(0, 2)[0], 255);
  // A larger image is cut at the page edge.
  tools::Image cut = tools::PlaceOnPage(src, 1, 1, false);
  // The result takes the page's size, 1x1, which is 3 bytes, so only the first source pixel
  // survives.
  EXPECT_EQ(cut.rgb.size(), 3u);
  EXPECT_EQ(cut.Pixel(0, 0)[0], 0);
}

}  // namespace
