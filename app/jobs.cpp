#include "app/jobs.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/drivers.h"
#include "app/protocol.h"
#include "app/worker_host.h"
#include "platform/gdi.h"

namespace kestapp {

namespace {

// How often a job waiting for its printer tries again.
constexpr int kRetrySeconds = 2;

constexpr pappl_preason_t kStateReasons = static_cast<pappl_preason_t>(
    PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_NEEDED | PAPPL_PREASON_OFFLINE | PAPPL_PREASON_OTHER);

struct JobData {
  WorkerHost* host = nullptr;
  int width = 0;     // pixels per line from PAPPL
  int channels = 1;  // 1 grey, 3 RGB
  int bandStart = 0;
  int bandRows = 0;
  std::vector<uint8_t> band;  // RowsHeader + kBandRows lines
  bool failed = false;
  bool ended = false;
  uint64_t generation = 0;  // the worker the job started in
};

WorkerHost* HostOf(pappl_printer_t* printer) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  return static_cast<WorkerHost*>(data.extension);
}

pappl_preason_t ReasonsFor(PrinterState s, bool jobWaiting) {
  switch (s) {
    case PrinterState::MediaEmpty:
      if (jobWaiting) return static_cast<pappl_preason_t>(PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_NEEDED);
      return PAPPL_PREASON_MEDIA_EMPTY;
    case PrinterState::Offline:
      return PAPPL_PREASON_OFFLINE;
    case PrinterState::Other:
      return PAPPL_PREASON_OTHER;
    case PrinterState::Ready:
      break;
  }
  return PAPPL_PREASON_NONE;
}

void ShowState(pappl_printer_t* printer, PrinterState s, bool jobWaiting) {
  const pappl_preason_t add = ReasonsFor(s, jobWaiting);
  papplPrinterSetReasons(printer, add, static_cast<pappl_preason_t>(kStateReasons & ~add));
}

// Waits a retry period; false as soon as the job is cancelled or the server
// shuts down.
bool Pause(pappl_job_t* job) {
  pappl_system_t* system = papplPrinterGetSystem(papplJobGetPrinter(job));
  for (int i = 0; i < kRetrySeconds * 10; ++i) {
    if (papplJobIsCanceled(job) || papplSystemIsShutdown(system)) return false;
    usleep(100000);
  }
  return true;
}

// A step stopped on the printer's state (out of paper, not ready, gone): the
// job waits, showing why, and is resumed by the worker once the printer is
// well: the page the fault cut is printed again from its start, pages
// finished before it are not. False when the job is cancelled meanwhile, the
// server shuts down, or the resume fails for another reason.
bool WaitAndResume(pappl_job_t* job, JobData* jd, PrinterState state, uint32_t error) {
  pappl_printer_t* printer = papplJobGetPrinter(job);
  papplLogJob(job, PAPPL_LOGLEVEL_WARN, "The printer stopped the job: %s (error %u); waiting for it.",
              StateName(state), error);
  for (;;) {
    ShowState(printer, state, true);
    papplJobSetMessage(job, "Waiting for the printer (%s).", StateName(state));
    if (!Pause(job)) {
      ShowState(printer, state, false);
      jd->failed = true;
      return false;
    }
    bool lost = false;
    const Reply r = jd->host->Call(Request::Resume, nullptr, 0, WorkerHost::CallTimeout(), &lost, &jd->generation);
    if (lost) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The printer's worker process stopped; the job fails.");
      papplJobSetMessage(job, "The printer's worker process stopped.");
      jd->failed = true;
      jd->ended = true;
      return false;
    }
    if (r.ok) {
      ShowState(printer, PrinterState::Ready, false);
      papplJobSetMessage(job, "Printing again.");
      papplLogJob(job, PAPPL_LOGLEVEL_INFO, "The printer is ready again; the job goes on.");
      return true;
    }
    state = static_cast<PrinterState>(r.state);
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Still waiting: %s (error %u).", StateName(state), r.error);
    if (state == PrinterState::Ready) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job could not be resumed (error %u).", r.error);
      papplJobSetMessage(job, "Printer error %u: the job could not be resumed.", r.error);
      jd->failed = true;
      return false;
    }
  }
}

// One request for the job; a failure marks the job failed with the reason,
// unless it was the printer's state and the job can wait for it
// (`resumable`).
bool JobCall(pappl_job_t* job, JobData* jd, Request type, const void* payload, uint32_t length,
             bool resumable = true) {
  bool lost = false;
  Reply r = jd->host->Call(type, payload, length, WorkerHost::CallTimeout(), &lost, &jd->generation);
  if (lost) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The printer's worker process stopped; the job fails.");
    papplJobSetMessage(job, "The printer's worker process stopped.");
    jd->failed = true;
    jd->ended = true;  // a new worker has no job to end
    return false;
  }
  const PrinterState state = static_cast<PrinterState>(r.state);
  if (!r.ok && resumable && state != PrinterState::Ready) return WaitAndResume(job, jd, state, r.error);
  ShowState(papplJobGetPrinter(job), state, false);
  if (!r.ok) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The driver failed with error %u (%s).", r.error, StateName(state));
    papplJobSetMessage(job, "Printer error %u (%s).", r.error, StateName(state));
    jd->failed = true;
    return false;
  }
  return true;
}

bool FlushBand(pappl_job_t* job, JobData* jd) {
  if (jd->bandRows == 0 || jd->failed) return !jd->failed;
  RowsHeader h{jd->bandStart, jd->bandRows, jd->width, jd->channels};
  std::memcpy(jd->band.data(), &h, sizeof h);
  const size_t bytes = sizeof h + static_cast<size_t>(jd->width) * jd->channels * jd->bandRows;
  jd->bandRows = 0;
  return JobCall(job, jd, Request::Rows, jd->band.data(), static_cast<uint32_t>(bytes));
}

void EndJob(pappl_job_t* job, JobData* jd, bool abort) {
  if (jd->ended) return;
  jd->ended = true;
  const uint32_t flags = abort ? ED_ABORTDOC : 0;
  if (JobCall(job, jd, Request::JobEnd, &flags, sizeof flags, !abort) || abort) return;
  // Cancelled (or given up) while the end waited for the printer: the worker
  // still holds the document.
  bool lost = false;
  const uint32_t cancel = ED_ABORTDOC;
  jd->host->Call(Request::JobEnd, &cancel, sizeof cancel, WorkerHost::CallTimeout(), &lost, &jd->generation);
}

// PAPPL does not end a job whose start failed: its data goes here.
bool Abandon(pappl_job_t* job, JobData* jd) {
  if (jd->host) jd->host->SetJobActive(false);
  papplJobSetData(job, nullptr);
  delete jd;
  return false;
}

bool StartJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*) {
  pappl_printer_t* printer = papplJobGetPrinter(job);
  auto* jd = new JobData;
  jd->host = HostOf(printer);
  papplJobSetData(job, jd);
  if (jd->host == nullptr) return Abandon(job, jd);
  jd->host->SetJobActive(true);

  const cups_page_header2_t& h = options->header;
  jd->width = static_cast<int>(h.cupsWidth);
  jd->channels = h.cupsBitsPerPixel == 24 ? 3 : 1;
  if (h.cupsBitsPerColor != 8 || (h.cupsBitsPerPixel != 8 && h.cupsBitsPerPixel != 24) || jd->width <= 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unsupported raster: %u bits per pixel.", h.cupsBitsPerPixel);
    return Abandon(job, jd);
  }
  jd->band.resize(sizeof(RowsHeader) + static_cast<size_t>(jd->width) * jd->channels * kBandRows);

  const int widthMm = (options->media.size_width + 50) / 100;
  const int lengthMm = (options->media.size_length + 50) / 100;
  if (widthMm < 48 || widthMm > 104 || lengthMm < 10 || lengthMm > 300) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The label size %dx%d mm is not one these printers take.", widthMm,
                lengthMm);
    papplJobSetMessage(job, "Label size %dx%d mm not supported (48 to 104 mm wide).", widthMm, lengthMm);
    return Abandon(job, jd);
  }
  JobSettings s;
  s.paperCode = PaperCodeFor(jd->host->dpi(), options->media.size_width, options->media.size_length);
  s.widthMm = widthMm;
  s.lengthMm = lengthMm;
  switch (options->print_quality) {
    case IPP_QUALITY_DRAFT:
      s.quality = DMRES_DRAFT;
      break;
    case IPP_QUALITY_HIGH:
      s.quality = DMRES_HIGH;
      break;
    default:
      s.quality = DMRES_MEDIUM;
      break;
  }
  s.colour = jd->channels == 3 ? 1 : 0;
  s.pages = static_cast<int32_t>(options->num_pages);
  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Label %dx%d mm (paper code %d), %dx%u pixels, %s, %s.", widthMm, lengthMm,
              s.paperCode, jd->width, h.cupsHeight, s.colour ? "colour" : "monochrome",
              s.quality == DMRES_DRAFT ? "draft" : s.quality == DMRES_HIGH ? "high quality" : "normal quality");

  // A printer out of paper, not ready or in error keeps the job waiting
  // until it is well again or the job is cancelled. While it waits, the
  // printer is only asked for its status: no job bytes go to it.
  bool startedAgain = false;
  for (;;) {
    bool lost = false;
    jd->failed = false;
    jd->ended = false;
    jd->generation = 0;  // any worker, a new one if the last died
    const Reply r =
        jd->host->Call(Request::JobStart, &s, sizeof s, WorkerHost::CallTimeout(), &lost, &jd->generation);
    if (lost && !startedAgain) {
      // A worker that died or froze while idle took nothing of this job with
      // it: the job starts once more, on a new one.
      startedAgain = true;
      continue;
    }
    if (lost) {
      papplJobSetMessage(job, "The printer's worker process stopped.");
      return Abandon(job, jd);
    }
    if (r.ok) {
      ShowState(printer, PrinterState::Ready, false);
      return true;
    }
    // The failed start is ended in the worker; its reply adds nothing.
    const uint32_t abort = ED_ABORTDOC;
    jd->host->Call(Request::JobEnd, &abort, sizeof abort, WorkerHost::CallTimeout(), &lost, &jd->generation);
    PrinterState state = static_cast<PrinterState>(r.state);
    if (state == PrinterState::Ready) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The printer could not start the job (error %u).", r.error);
      papplJobSetMessage(job, "The printer could not start the job (error %u).", r.error);
      return Abandon(job, jd);
    }
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Waiting for the printer: %s (error %u).", StateName(state), r.error);
    while (state != PrinterState::Ready) {
      ShowState(printer, state, true);
      papplJobSetMessage(job, "Waiting for the printer (%s).", StateName(state));
      if (!Pause(job)) {
        ShowState(printer, state, false);
        return Abandon(job, jd);
      }
      uint64_t any = 0;
      const Reply st = jd->host->Call(Request::Status, nullptr, 0, WorkerHost::CallTimeout(), &lost, &any);
      if (!lost) state = static_cast<PrinterState>(st.state);
    }
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "The printer is ready again.");
  }
}

bool StartPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned) {
  auto* jd = static_cast<JobData*>(papplJobGetData(job));
  if (jd == nullptr || jd->failed) return false;
  jd->bandStart = 0;
  jd->bandRows = 0;
  // A raster document's pages carry their own headers.
  const cups_page_header2_t& h = options->header;
  if (h.cupsBitsPerColor != 8 || (h.cupsBitsPerPixel != 8 && h.cupsBitsPerPixel != 24) || h.cupsWidth == 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unsupported raster: %u bits per pixel.", h.cupsBitsPerPixel);
    jd->failed = true;
    return false;
  }
  jd->width = static_cast<int>(h.cupsWidth);
  jd->channels = h.cupsBitsPerPixel == 24 ? 3 : 1;
  jd->band.resize(sizeof(RowsHeader) + static_cast<size_t>(jd->width) * jd->channels * kBandRows);
  return JobCall(job, jd, Request::PageStart, nullptr, 0);
}

bool WriteLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y, const unsigned char* line) {
  auto* jd = static_cast<JobData*>(papplJobGetData(job));
  if (jd == nullptr || jd->failed) return false;
  if (papplJobIsCanceled(job)) return false;
  const int row = static_cast<int>(y);
  if (jd->bandRows > 0 && row != jd->bandStart + jd->bandRows && !FlushBand(job, jd)) return false;
  if (jd->bandRows == 0) jd->bandStart = row;
  const size_t lineBytes = static_cast<size_t>(jd->width) * jd->channels;
  std::memcpy(jd->band.data() + sizeof(RowsHeader) + lineBytes * jd->bandRows, line, lineBytes);
  if (++jd->bandRows == kBandRows) return FlushBand(job, jd);
  return true;
}

bool EndPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned) {
  auto* jd = static_cast<JobData*>(papplJobGetData(job));
  if (jd == nullptr || jd->failed) return false;
  if (papplJobIsCanceled(job)) return true;  // the job's end aborts the document
  if (!FlushBand(job, jd)) return false;
  return JobCall(job, jd, Request::PageEnd, nullptr, 0);
}

bool EndJobCallback(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
  auto* jd = static_cast<JobData*>(papplJobGetData(job));
  if (jd == nullptr) return false;
  EndJob(job, jd, jd->failed || papplJobIsCanceled(job));
  const bool ok = !jd->failed;
  jd->host->SetJobActive(false);
  papplJobSetData(job, nullptr);
  delete jd;
  return ok;
}

bool StatusCallback(pappl_printer_t* printer) {
  WorkerHost* host = HostOf(printer);
  if (host == nullptr) return false;
  if (host->JobActive()) return true;
  bool lost = false;
  Reply r = host->Call(Request::Status, nullptr, 0, 5000, &lost);
  if (lost) return false;
  ShowState(printer, static_cast<PrinterState>(r.state), false);
  return true;
}

}  // namespace

void SetJobCallbacks(pappl_pr_driver_data_t* data) {
  data->rstartjob_cb = StartJob;
  data->rstartpage_cb = StartPage;
  data->rwriteline_cb = WriteLine;
  data->rendpage_cb = EndPage;
  data->rendjob_cb = EndJobCallback;
  data->status_cb = StatusCallback;
}

}  // namespace kestapp
