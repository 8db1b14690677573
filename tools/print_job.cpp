/*
 * Prints a job by driving the engine through StartDoc, then StartPage per page, then DrawRows and
 * CopyRows per band, and finally a single EndDoc. The cancel callback is asked before each page
 * and before every band after a page's first, and its first nonzero answer sticks. EndDoc is
 * called however the job went and gets ED_ABORTDOC after a cancel or a page-source error.
 * SignalCancel turns SIGINT and SIGTERM into such an answer. Block must run before other threads
 * start, and Poll then takes a pending signal without waiting.
 */
#include "tools/print_job.h"

#include <signal.h>

#include <algorithm>
#include <ctime>

namespace tools {

PrintJobResult PrintPages(engine::Engine& eng, const PageSource& source, const PrintJobOptions& options) {
  PrintJobResult r;
  // Caches the first nonzero answer, so the callback is not asked again. A job with no callback is
  // never cancelled.
  auto cancelled = [&] {
    if (r.cancelledBy == 0 && options.cancelled) r.cancelledBy = options.cancelled();
    return r.cancelledBy != 0;
  };
  r.doc.startDoc = eng.StartDoc();
  bool going = bool(r.doc.startDoc);
  const int width = eng.PageWidth();
  const int height = eng.PageHeight();
  // A banding engine gets at least one row per band, so a bandHeight of 0 becomes 1. Otherwise the
  // whole page is one band.
  const int band = eng.CanBand() ? std::max(1, options.bandHeight) : height;
  for (int i = 0; going && i < options.pageCount && !cancelled(); ++i) {
    Image page;
    if (!source(i, &page, &r.sourceError)) break;
    engine::PageResult result;
    result.startPage = eng.StartPage();
    // A failed page start is still recorded in the document before the loop stops. It does not
    // count in pagesDone.
    if (!result.startPage) {
      r.doc.pages.push_back(std::move(result));
      break;
    }
    if (options.pageStarted) options.pageStarted(i);
    const size_t stride = static_cast<size_t>(page.width) * 3;
    for (int y0 = 0; y0 < height; y0 += band) {
      // A page that cannot be banded goes whole; cancelling waits for it.
      if (y0 > 0 && cancelled()) break;
      const int y1 = std::min(height, y0 + band);
      // The rows of the source image that fall inside the band. With a height of 300, bands of 128
      // and a 200-row image, the band at 128 draws 72 image rows and 56 blank ones. The band at
      // 256 draws only its 44 blank rows.
      const int drawn = std::clamp(std::min(y1, page.height) - y0, 0, y1 - y0);
      if (drawn > 0) eng.DrawRows(y0, drawn, page.Pixel(0, y0), std::min(page.width, width), stride);
      if (drawn < y1 - y0) eng.DrawRows(y0 + drawn, y1 - y0 - drawn, nullptr, 0, 0);
      result.copyBits.push_back(eng.CopyRows(y0, y1));
      if (!result.copyBits.back()) {
        going = false;
        break;
      }
    }
    // A page counts only when every band was copied and no cancel arrived.
    const bool whole = going && !r.Cancelled();
    r.doc.pages.push_back(std::move(result));
    if (whole) ++r.pagesDone;
  }
  // A job cut short by the user or by a page that could not be made ends
  // where it stands: the printer gets whole rows, and no job end.
  const bool early = r.Cancelled() || !r.sourceError.empty();
  // A failed CopyRows alone ends the document with flag 0.
  r.doc.endDoc = eng.EndDoc(early ? ED_ABORTDOC : 0);
  return r;
}

// Blocks the two signals in the calling thread. The result of pthread_sigmask is not checked.
void SignalCancel::Block() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A signal is only left pending because Block blocked it. The zero timeout makes sigtimedwait take
// one signal or return at once, and a failing sigpending yields 0.
int SignalCancel::Poll() {
  if (signal_ != 0) return signal_;
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return 0;
  if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)) return 0;
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  const timespec none = {0, 0};
  const int s = sigtimedwait(&wanted, nullptr, &none);
  if (s > 0) signal_ = s;
  return signal_;
}

}  // namespace tools
