#include "app/job_runner.h"

#include <algorithm>
#include <cstring>

#include "platform/gdi.h"
#include "platform/system.h"

namespace kestapp {

namespace {

DEVMODEW MakeDevMode(const JobSettings& s) {
  DEVMODEW dm{};
  const char16_t name[] = u"Norv Kest";
  std::memcpy(dm.dmDeviceName, name, sizeof name);
  dm.dmSpecVersion = 0x0400;
  dm.dmSize = sizeof(DEVMODEW);
  dm.dmFields = DM_ORIENTATION | DM_PAPERSIZE;
  // The page arrives already turned the way it prints.
  dm.dmOrientation = DMORIENT_PORTRAIT;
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

}  // namespace

JobRunner::JobRunner(const std::string& library, std::string port)
    : engine_(library), port_(plat::FromUtf8(port)) {}

Reply JobRunner::Fail(uint32_t error) {
  failed_ = true;
  if (firstError_ == 0) firstError_ = error;
  Reply r;
  r.ok = 0;
  r.error = firstError_;
  r.state = static_cast<uint32_t>(StateFromError(firstError_));
  return r;
}

Reply JobRunner::Result(const engine::CallResult& c) {
  if (!c) return Fail(c.error ? c.error : ERROR_GEN_FAILURE);
  Reply r;
  r.ok = 1;
  return r;
}

Reply JobRunner::StartJob(const JobSettings& settings) {
  if (inJob_) EndJob(ED_ABORTDOC);
  failed_ = false;
  firstError_ = 0;
  inPage_ = false;
  if (!engine_.Loaded()) return Fail(ERROR_GEN_FAILURE);
  engine::CallResult enabled = engine_.Enable(MakeDevMode(settings), port_.c_str());
  if (!enabled) return Fail(enabled.error ? enabled.error : ERROR_GEN_FAILURE);
  inJob_ = true;
  if (afterEnable_) afterEnable_();
  Reply r = Result(engine_.StartDoc());
  r.pageWidth = static_cast<uint32_t>(engine_.PageWidth());
  r.pageHeight = static_cast<uint32_t>(engine_.PageHeight());
  return r;
}

Reply JobRunner::StartPage() {
  if (!inJob_) return Fail(ERROR_INVALID_PARAMETER);
  if (failed_) return Fail(firstError_);
  nextRow_ = 0;
  inPage_ = true;
  return Result(engine_.StartPage());
}

Reply JobRunner::Rows(int y0, int rows, int width, int channels, const uint8_t* data) {
  if (!inJob_ || !inPage_ || (channels != 1 && channels != 3) || width <= 0 || rows <= 0 || y0 < nextRow_) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (failed_) return Fail(firstError_);
  const int pageH = engine_.PageHeight();
  // Rows past the driver's page (a raster a little taller than the label in
  // dots) have nowhere to go.
  if (y0 >= pageH) {
    Reply r;
    r.ok = 1;
    return r;
  }
  rows = std::min(rows, pageH - y0);
  if (y0 > nextRow_) {
    // A gap the converter skipped is white.
    std::vector<uint8_t> white(static_cast<size_t>(width) * 3, 0xFF);
    for (int y = nextRow_; y < y0; ++y) engine_.DrawRows(y, 1, white.data(), width, 0);
  }
  const uint8_t* rgb = data;
  size_t stride = static_cast<size_t>(width) * channels;
  if (channels == 1) {
    rgb_.resize(static_cast<size_t>(width) * 3 * rows);
    for (size_t i = 0; i < static_cast<size_t>(width) * rows; ++i) {
      rgb_[i * 3] = rgb_[i * 3 + 1] = rgb_[i * 3 + 2] = data[i];
    }
    rgb = rgb_.data();
    stride = static_cast<size_t>(width) * 3;
  }
  engine_.DrawRows(y0, rows, rgb, width, stride);
  Reply r = Result(engine_.CopyRows(nextRow_, y0 + rows));
  nextRow_ = y0 + rows;
  return r;
}

Reply JobRunner::EndPage() {
  if (!inJob_ || !inPage_) return Fail(ERROR_INVALID_PARAMETER);
  inPage_ = false;
  if (failed_) return Fail(firstError_);
  const int pageH = engine_.PageHeight();
  if (nextRow_ >= pageH) {
    Reply r;
    r.ok = 1;
    return r;
  }
  // The raster may be a little shorter than the label in dots (whole inches
  // of dots against whole millimetres): the rest is white, never the
  // engine's undrawn pattern.
  const int width = engine_.PageWidth();
  std::vector<uint8_t> white(static_cast<size_t>(width) * 3, 0xFF);
  for (int y = nextRow_; y < pageH; ++y) engine_.DrawRows(y, 1, white.data(), width, 0);
  Reply r = Result(engine_.CopyRows(nextRow_, pageH));
  nextRow_ = pageH;
  return r;
}

Reply JobRunner::EndJob(uint32_t flags) {
  if (!inJob_) return Fail(ERROR_INVALID_PARAMETER);
  const bool earlier = failed_;
  engine::CallResult end = engine_.EndDoc(earlier ? (flags | ED_ABORTDOC) : flags);
  engine_.Disable();
  inJob_ = false;
  inPage_ = false;
  if (earlier) return Fail(firstError_);
  return Result(end);
}

}  // namespace kestapp
