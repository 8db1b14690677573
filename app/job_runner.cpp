#include "app/job_runner.h"

#include <algorithm>

#include "platform/gdi.h"
#include "platform/system.h"
#include "tools/devmode.h"

namespace kestapp {

namespace {

DEVMODEW MakeDevMode(const JobSettings& s) {
  tools::LabelSettings label;
  label.paperCode = s.paperCode;
  label.widthMm = s.widthMm;
  label.lengthMm = s.lengthMm;
  label.landscape = false;  // the page arrives already turned the way it prints
  label.quality = s.quality;
  label.colour = s.colour;
  return tools::LabelDevMode(label);
}

// The connection to the printer is lost (unplugged, a serial adapter pulled
// out): the port driver has closed it, and only a new one can reach the
// printer again.
bool ConnectionLost(uint32_t error) {
  switch (error) {
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_SERIAL_NO_DEVICE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GRACEFUL_DISCONNECT:
      return true;
    default:
      return false;
  }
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

Reply JobRunner::StepFailed(const engine::CallResult& c, Step step, int redoRows) {
  const uint32_t error = c.error ? c.error : ERROR_GEN_FAILURE;
  if (StateFromError(error) != PrinterState::Ready) {
    pending_ = step;
    redoRows_ = redoRows;
  }
  return Fail(error);
}

Reply JobRunner::Enable() {
  engine::CallResult enabled = engine_.Enable(devMode_, port_.c_str());
  if (!enabled) {
    // The port could not be opened: the device is gone (unplugged, a serial
    // adapter pulled out) or not allowed. The printer is offline then, and
    // a job waits for it rather than failing.
    // (The driver says only that: ERROR_INVALID_HANDLE.)
    Reply r = Fail(enabled.error ? enabled.error : ERROR_GEN_FAILURE);
    if (enabled.error == ERROR_INVALID_HANDLE) r.state = static_cast<uint32_t>(PrinterState::Offline);
    return r;
  }
  if (afterEnable_) afterEnable_();
  return Reply{1, 0, 0, 0, 0};
}

Reply JobRunner::SettleStale() {
  if (stale_ && !engine_.Enabled()) stale_ = false;
  if (!stale_) return Reply{1, 0, 0, 0, 0};
  // A document of its own on the old connection: it waits for the printer
  // and sends the rest of whatever command the lost output cut; with no page
  // it is the job start and the trailer, as any empty document.
  const engine::CallResult c = engine_.StartDoc();
  if (!c) {
    const uint32_t error = c.error ? c.error : ERROR_GEN_FAILURE;
    // Only the error says so: asking the printer would put a status
    // request inside the cut command.
    if (ConnectionLost(error)) {
      // Gone: a printer plugged in again starts afresh, with nothing cut.
      engine_.Disable();
      stale_ = false;
    } else if (quietQuery_) {
      quietQuery_();
    }
    Reply r;
    r.error = error;
    r.state = static_cast<uint32_t>(StateFromError(error));
    return r;
  }
  engine_.EndDoc(ED_ABORTDOC);
  engine_.Disable();
  stale_ = false;
  return Reply{1, 0, 0, 0, 0};
}

Reply JobRunner::StartJob(const JobSettings& settings) {
  if (inJob_) EndJob(ED_ABORTDOC);
  failed_ = false;
  firstError_ = 0;
  inPage_ = false;
  pending_ = Step::None;
  pagesInDoc_ = 0;
  if (!engine_.Loaded()) return Fail(ERROR_GEN_FAILURE);
  if (Reply settled = SettleStale(); !settled.ok) {
    failed_ = true;
    firstError_ = settled.error;
    return settled;
  }
  devMode_ = MakeDevMode(settings);
  if (Reply enabled = Enable(); !enabled.ok) return enabled;
  inJob_ = true;
  Reply r = Result(engine_.StartDoc());
  r.pageWidth = static_cast<uint32_t>(engine_.PageWidth());
  r.pageHeight = static_cast<uint32_t>(engine_.PageHeight());
  return r;
}

Reply JobRunner::StartPage() {
  if (!inJob_) return Fail(ERROR_INVALID_PARAMETER);
  if (failed_) return Fail(firstError_);
  // The page before stays in the bitmap until this one has started: the
  // driver writes a page's last rows out only when the next page starts, so
  // a fault here may have cut it.
  const int before = pagesInDoc_ > 0 ? engine_.PageHeight() : 0;
  const engine::CallResult c = engine_.StartPage();
  if (!c) return StepFailed(c, Step::PageStart, before);
  ++pagesInDoc_;
  nextRow_ = 0;
  inPage_ = true;
  return Reply{1, 0, 0, 0, 0};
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
  const int from = nextRow_;
  nextRow_ = y0 + rows;
  const engine::CallResult c = engine_.CopyRows(from, nextRow_);
  if (!c) return StepFailed(c, Step::Page, nextRow_);
  return Reply{1, 0, 0, 0, 0};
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
  const int from = nextRow_;
  nextRow_ = pageH;
  const engine::CallResult c = engine_.CopyRows(from, pageH);
  if (!c) return StepFailed(c, Step::Page, pageH);
  return Reply{1, 0, 0, 0, 0};
}

Reply JobRunner::EndJob(uint32_t flags) {
  if (!inJob_) return Fail(ERROR_INVALID_PARAMETER);
  if (pending_ != Step::None) {
    // Stopped on the printer's state and not resumed (cancelled, or the
    // server gave up): output may have been lost inside a command. The
    // device context stays, so that the next job first brings the printer
    // back in step; a new one would start with bytes the cut command eats.
    if (pending_ != Step::JobEnd) engine_.EndDoc(ED_ABORTDOC);
    pending_ = Step::None;
    stale_ = true;
    inJob_ = false;
    inPage_ = false;
    return Fail(firstError_);
  }
  const bool earlier = failed_;
  engine::CallResult end = engine_.EndDoc(earlier ? (flags | ED_ABORTDOC) : flags);
  if (!earlier && !end && (flags & ED_ABORTDOC) == 0 && StateFromError(end.error) != PrinterState::Ready) {
    // The last page's rows may not have reached the printer.
    pendingFlags_ = flags;
    return StepFailed(end, Step::JobEnd, pagesInDoc_ > 0 ? engine_.PageHeight() : 0);
  }
  engine_.Disable();
  inJob_ = false;
  inPage_ = false;
  if (earlier) return Fail(firstError_);
  return Result(end);
}

Reply JobRunner::HandOver(int rows) {
  // In bands, as the rows first went; a page wider than tall goes whole.
  const int band = engine_.CanBand() ? kBandRows : rows;
  for (int y = 0; y < rows; y += band) {
    const engine::CallResult c = engine_.CopyRows(y, std::min(rows, y + band));
    if (!c) return StepFailed(c, pending_, redoRows_);
  }
  return Reply{1, 0, 0, 0, 0};
}

Reply JobRunner::Resume() {
  if (!inJob_ || pending_ == Step::None) return Fail(ERROR_INVALID_PARAMETER);
  const Step step = pending_;
  failed_ = false;
  firstError_ = 0;
  if (!engine_.Enabled()) {
    // The printer was gone: a new connection, with the job start.
    if (Reply enabled = Enable(); !enabled.ok) return enabled;
  }
  // A new document on this device context waits for the printer and brings
  // it back in step (the rest of a cut command, the job initialisation).
  const engine::CallResult doc = engine_.StartDoc();
  if (!doc) {
    // Gone, or the connection was lost while it was: a new connection next
    // time, with the job start (the printer that comes back on it has
    // started afresh).
    // (Only the error says so: asking the printer would put a status
    // request inside a command the fault may have cut.)
    if (ConnectionLost(doc.error)) {
      engine_.Disable();
    } else if (quietQuery_) {
      quietQuery_();
    }
    return StepFailed(doc, step, redoRows_);
  }
  pagesInDoc_ = 0;
  if (redoRows_ > 0) {
    // The page the fault may have cut, from its first row: the bitmap still
    // holds it.
    const engine::CallResult page = engine_.StartPage(true);
    if (!page) return StepFailed(page, step, redoRows_);
    pagesInDoc_ = 1;
    if (Reply r = HandOver(redoRows_); !r.ok) return r;
  }
  pending_ = Step::None;
  switch (step) {
    case Step::PageStart:
      return StartPage();
    case Step::JobEnd:
      return EndJob(pendingFlags_);
    case Step::Page:
    case Step::None:
      break;
  }
  return Reply{1, 0, 0, 0, 0};
}

}  // namespace kestapp
