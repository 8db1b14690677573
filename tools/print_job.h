// One print job through the graphics-engine stand-in, a page at a time: each
// page is made when it is needed and handed to the driver in bands, so that
// memory does not grow with the number of pages. Between bands the job can
// be cancelled: the document then ends early (ED_ABORTDOC), at a row
// boundary and without the job-end command.
#pragma once

#include <functional>
#include <string>

#include "engine/engine.h"
#include "tools/image.h"

namespace tools {

// Makes page `index` (0-based) as it is to be printed, the size of the
// engine's page; false and *error when it cannot.
using PageSource = std::function<bool(int index, Image* page, std::string* error)>;

struct PrintJobOptions {
  int pageCount = 0;
  int bandHeight = 128;  // rows per DrvCopyBits on pages that can be banded
  // Called after each successful page start: the page before has been
  // written out by then.
  std::function<void(int index)> pageStarted;
  // Asked before every page and every band: a nonzero value (the signal
  // number, for example) cancels the job.
  std::function<int()> cancelled;
};

struct PrintJobResult {
  engine::DocumentResult doc;
  int pagesDone = 0;        // pages handed over whole
  int cancelledBy = 0;      // what `cancelled` returned, 0 when not cancelled
  std::string sourceError;  // why a page could not be made
  bool Cancelled() const { return cancelledBy != 0; }
};

PrintJobResult PrintPages(engine::Engine& eng, const PageSource& source, const PrintJobOptions& options);

// SIGINT and SIGTERM as a cancel request, without a signal handler: they are
// blocked in every thread (so no system call of the driver is interrupted)
// and taken when asked for.
class SignalCancel {
 public:
  // Call before any thread starts: threads inherit the blocked set.
  static void Block();
  // SIGINT or SIGTERM once one arrived (it stays), else 0. Never waits.
  int Poll();

 private:
  int signal_ = 0;
};

}  // namespace tools
