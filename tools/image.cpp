#include "tools/image.h"

#include <png.h>
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "tools/host.h"

namespace tools {
namespace {

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool SizeInRange(uint64_t w, uint64_t h, std::string* error) {
  if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide) {
    *error = "image size " + std::to_string(w) + "x" + std::to_string(h) + " is out of range";
    return false;
  }
  if (w * h > static_cast<uint64_t>(kMaxImagePixels)) {
    *error = "image size " + std::to_string(w) + "x" + std::to_string(h) + " is more than " +
             std::to_string(kMaxImagePixels) + " pixels";
    return false;
  }
  return true;
}

// Whether the compressed image data in the file can hold as many pixels as
// the header declares. Deflate gives at most 1032 bytes per byte, so a file
// whose data fall short is refused before its pixels are allocated.
bool PngDataCanHoldImage(const uint8_t* data, size_t size, uint64_t w, uint64_t h) {
  uint64_t idat = 0;
  uint64_t bitsPerPixel = 0;
  for (size_t pos = 8; size - pos >= 12;) {
    const uint32_t length = Be32(data + pos);
    if (length > size - pos - 12) break;  // cut short: what is here is all there is
    const uint8_t* type = data + pos + 4;
    const uint8_t* body = data + pos + 8;
    if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13) {
      static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
      const uint8_t depth = body[8];
      const uint8_t colourType = body[9];
      bitsPerPixel = colourType < 7 ? static_cast<uint64_t>(depth) * kChannels[colourType] : 0;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      idat += length;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    pos += 12 + static_cast<size_t>(length);
  }
  if (bitsPerPixel == 0) return true;  // libpng judges a header it cannot use
  const uint64_t leastRaw = (w * h * bitsPerPixel + 7) / 8;
  return leastRaw <= (idat + 1) * 1032;
}

bool LoadPng(const uint8_t* data, size_t size, Image* image, std::string* error) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, size)) {
    *error = std::string("not a readable PNG: ") + png.message;
    return false;
  }
  if (!SizeInRange(png.width, png.height, error)) {
    png_image_free(&png);
    return false;
  }
  if (!PngDataCanHoldImage(data, size, png.width, png.height)) {
    png_image_free(&png);
    *error = "PNG image data are too short for an image of " + std::to_string(png.width) + "x" +
             std::to_string(png.height) + " pixels";
    return false;
  }
  png.format = PNG_FORMAT_RGB;  // alpha is composed over the background below
  Image out;
  out.width = static_cast<int>(png.width);
  out.height = static_cast<int>(png.height);
  out.rgb.resize(PNG_IMAGE_SIZE(png));
  png_color white = {255, 255, 255};
  if (!png_image_finish_read(&png, &white, out.rgb.data(), 0, nullptr)) {
    *error = std::string("malformed PNG: ") + png.message;
    png_image_free(&png);
    return false;
  }
  *image = std::move(out);
  return true;
}

// PNM header token reader: skips white space and comments.
bool NextNumber(const uint8_t* data, size_t size, size_t& pos, unsigned long* value) {
  for (;;) {
    while (pos < size && std::isspace(data[pos])) ++pos;
    if (pos < size && data[pos] == '#') {
      while (pos < size && data[pos] != '\n') ++pos;
      continue;
    }
    break;
  }
  if (pos >= size || !std::isdigit(data[pos])) return false;
  unsigned long v = 0;
  while (pos < size && std::isdigit(data[pos])) {
    v = v * 10 + (data[pos] - '0');
    if (v > 1000000) return false;
    ++pos;
  }
  *value = v;
  return true;
}

bool LoadPnm(const uint8_t* data, size_t size, Image* image, std::string* error) {
  const char kind = static_cast<char>(data[1]);
  size_t pos = 2;
  unsigned long w = 0;
  unsigned long h = 0;
  unsigned long maxval = 1;
  if (!NextNumber(data, size, pos, &w) || !NextNumber(data, size, pos, &h) ||
      (kind != '4' && !NextNumber(data, size, pos, &maxval))) {
    *error = "malformed PNM header";
    return false;
  }
  if (!SizeInRange(w, h, error)) return false;
  if (maxval == 0 || maxval > 65535) {
    *error = "PNM maximum value " + std::to_string(maxval) + " is out of range";
    return false;
  }
  if (pos >= size || !std::isspace(data[pos])) {
    *error = "malformed PNM header";
    return false;
  }
  ++pos;  // the single white-space byte before the raster
  const size_t bytesPerSample = maxval > 255 ? 2 : 1;
  const size_t channels = kind == '6' ? 3 : 1;
  const size_t rowBytes = kind == '4' ? (w + 7) / 8 : w * channels * bytesPerSample;
  if (size - pos < rowBytes * h) {
    *error = "PNM raster is truncated";
    return false;
  }
  Image out;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.rgb.resize(w * h * 3);
  auto sample = [&](const uint8_t* p) -> uint8_t {
    unsigned v = bytesPerSample == 2 ? (p[0] << 8 | p[1]) : p[0];
    return static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
  };
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = data + pos + y * rowBytes;
    for (size_t x = 0; x < w; ++x) {
      uint8_t* px = &out.rgb[(y * w + x) * 3];
      if (kind == '4') {
        uint8_t v = (row[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;  // 1 is black
        px[0] = px[1] = px[2] = v;
      } else if (kind == '5') {
        px[0] = px[1] = px[2] = sample(row + x * bytesPerSample);
      } else {
        for (int c = 0; c < 3; ++c) px[c] = sample(row + (x * 3 + c) * bytesPerSample);
      }
    }
  }
  *image = std::move(out);
  return true;
}

// libjpeg reports errors by a call that must not return; warnings (corrupt
// or missing data, which it would paint over in grey) are errors here too.
struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegFail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegFail(cinfo);
}

// Every 8x8 block of every component codes at least one bit for its DC
// value, in baseline and progressive files alike: a file too short for its
// declared size is refused before its pixels (or libjpeg's coefficient
// buffers) are allocated.
bool JpegDataCanHoldImage(size_t size, uint64_t w, uint64_t h) {
  const uint64_t blocks = ((w + 7) / 8) * ((h + 7) / 8);
  return blocks <= static_cast<uint64_t>(size) * 8;
}

struct JpegImage : Image {
  std::vector<uint8_t> cmykRow;  // one row as libjpeg gives CMYK
};

// Kept free of objects with destructors between setjmp and its longjmp: the
// image lives on the caller's side.
bool DecodeJpeg(const uint8_t* data, size_t size, JpegImage* out, std::string* error) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = JpegFail;
  errors.pub.emit_message = JpegMessage;
  errors.message[0] = 0;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    *error = std::string("malformed JPEG: ") + errors.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (!SizeInRange(cinfo.image_width, cinfo.image_height, error)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (!JpegDataCanHoldImage(size, cinfo.image_width, cinfo.image_height)) {
    *error = "JPEG data are too short for an image of " + std::to_string(cinfo.image_width) + "x" +
             std::to_string(cinfo.image_height) + " pixels";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  out->rgb.assign(static_cast<size_t>(out->width) * out->height * 3, 255);
  out->cmykRow.assign(static_cast<size_t>(out->width) * 4, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* row = &out->rgb[static_cast<size_t>(cinfo.output_scanline) * out->width * 3];
    JSAMPROW rows[1] = {cmyk ? out->cmykRow.data() : row};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    if (cmyk) {
      // Files with CMYK data store them inverted (255 is no ink).
      const bool inverted = cinfo.saw_Adobe_marker;
      for (int x = 0; x < out->width; ++x) {
        const uint8_t* p = &out->cmykRow[static_cast<size_t>(x) * 4];
        const unsigned k = inverted ? p[3] : 255 - p[3];
        for (int c = 0; c < 3; ++c) {
          const unsigned v = inverted ? p[c] : 255 - p[c];
          row[x * 3 + c] = static_cast<uint8_t>((v * k + 127) / 255);
        }
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool LoadJpeg(const uint8_t* data, size_t size, Image* image, std::string* error) {
  auto out = std::make_unique<JpegImage>();
  if (!DecodeJpeg(data, size, out.get(), error)) return false;
  *image = std::move(static_cast<Image&>(*out));
  return true;
}

}  // namespace

bool LoadImageMemory(const uint8_t* data, size_t size, Image* image, std::string* error) {
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return LoadPng(data, size, image, error);
  if (size >= 2 && data[0] == 'P' && (data[1] == '4' || data[1] == '5' || data[1] == '6')) {
    return LoadPnm(data, size, image, error);
  }
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return LoadJpeg(data, size, image, error);
  *error = "not a PNG, JPEG or binary PNM (P4, P5, P6) image";
  return false;
}

bool LoadImageFile(const std::string& path, Image* image, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, &bytes, error)) return false;
  return LoadImageMemory(bytes.data(), bytes.size(), image, error);
}

std::string CropNote(const Image& image, int width, int height) {
  if (image.width <= width && image.height <= height) return {};
  return "the image is " + std::to_string(image.width) + "x" + std::to_string(image.height) +
         " pixels, larger than the page (" + std::to_string(width) + "x" + std::to_string(height) +
         " dots): it is cut at the page's edges (--fit scales it to the page)";
}

Image PlaceOnPage(const Image& image, int width, int height, bool fit) {
  Image page;
  page.width = width;
  page.height = height;
  page.rgb.assign(static_cast<size_t>(width) * height * 3, 255);
  if (image.width <= 0 || image.height <= 0) return page;
  if (!fit) {
    const int w = std::min(width, image.width);
    const int h = std::min(height, image.height);
    for (int y = 0; y < h; ++y) {
      std::memcpy(&page.rgb[static_cast<size_t>(y) * width * 3], image.Pixel(0, y), static_cast<size_t>(w) * 3);
    }
    return page;
  }
  // Scale by the smaller ratio; each page pixel takes the source pixel under
  // its centre.
  const double sx = static_cast<double>(width) / image.width;
  const double sy = static_cast<double>(height) / image.height;
  const double s = std::min(sx, sy);
  const int w = std::max(1, std::min(width, static_cast<int>(image.width * s + 0.5)));
  const int h = std::max(1, std::min(height, static_cast<int>(image.height * s + 0.5)));
  for (int y = 0; y < h; ++y) {
    const int srcY = std::min(image.height - 1, static_cast<int>((y + 0.5) * image.height / h));
    for (int x = 0; x < w; ++x) {
      const int srcX = std::min(image.width - 1, static_cast<int>((x + 0.5) * image.width / w));
      std::memcpy(&page.rgb[(static_cast<size_t>(y) * width + x) * 3], image.Pixel(srcX, srcY), 3);
    }
  }
  return page;
}

bool WritePng(const std::string& path, const Image& image, std::string* error) {
  // Encoded in memory and written by our own writer: libpng's file writer
  // removes the file when a write fails, which would take a device such as
  // /dev/full with it.
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  std::vector<uint8_t> encoded;
  if (png_image_write_to_memory(&png, nullptr, &size, 0, image.rgb.data(), 0, nullptr)) {
    encoded.resize(size);
    if (!png_image_write_to_memory(&png, encoded.data(), &size, 0, image.rgb.data(), 0, nullptr)) size = 0;
  }
  if (size == 0) {
    *error = std::string("cannot write PNG: ") + png.message;
    png_image_free(&png);
    return false;
  }
  encoded.resize(size);
  return WriteWholeFile(path, encoded.data(), encoded.size(), error);
}

}  // namespace tools
