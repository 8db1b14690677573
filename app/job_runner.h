// One printer's jobs through the graphics-engine stand-in and the driver
// library, step by step as the rows arrive: a device context per job, a
// document of pages, each page handed over in bands. The worker process runs
// it for the server; tests run it in-process to know what the driver sends
// for a raster.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/protocol.h"
#include "engine/engine.h"

namespace kestapp {

class JobRunner {
 public:
  // `library` is the driver build to load; `port` the name the driver opens.
  JobRunner(const std::string& library, std::string port);
  bool Loaded() const { return engine_.Loaded(); }
  const std::string& LoadError() const { return engine_.LoadError(); }

  // Called after the device context is enabled (the port is open and the job
  // start sent), before the document starts.
  void SetAfterEnable(std::function<void()> hook) { afterEnable_ = std::move(hook); }
  // Called after each page start, with the page's index.
  void SetPageStarted(std::function<void(int)> hook) { engine_.SetPageStartedHook(std::move(hook)); }

  Reply StartJob(const JobSettings& settings);
  Reply StartPage();
  // Rows [y0, y0 + rows) of the current page, grey (1 channel) or R G B.
  Reply Rows(int y0, int rows, int width, int channels, const uint8_t* data);
  // The rest of the page: rows never sent are white.
  Reply EndPage();
  // Ends the document (ED_ABORTDOC to cancel) and the device context.
  Reply EndJob(uint32_t flags);
  // After a step failed on the printer's state: a new document on the same
  // device context (which brings the printer back in step), the page the
  // fault may have cut handed over again from its first row, and the failed
  // step done. Fails again, with the state, while the printer is not well.
  Reply Resume();
  bool InJob() const { return inJob_; }
  // A step failed on the printer's state and waits for Resume.
  bool Stopped() const { return pending_ != Step::None; }
  // A job stopped by its printer ended without being resumed: the printer
  // may still be inside a command the fault cut, so nothing (not even a
  // status request) may go to it before Settle has brought it back in step.
  bool Unsettled() const { return stale_; }
  // Brings the printer back in step once it is well; fails with its state.
  Reply Settle() { return SettleStale(); }

  // Asks the printer for its state without sending it a byte (it may be
  // inside a command a fault cut), so that the driver's next ready check
  // sees a printer that became ready.
  void SetQuietQuery(std::function<void()> query) { quietQuery_ = std::move(query); }

 private:
  // What a failed step left to do once the printer is well again.
  enum class Step { None, Page, PageStart, JobEnd };

  Reply Result(const engine::CallResult& r);
  Reply Fail(uint32_t error);
  // A failed step: when the printer's state is the reason, the job can be
  // resumed; `redoRows` rows of the page bitmap go out again then.
  Reply StepFailed(const engine::CallResult& c, Step step, int redoRows);
  Reply Enable();
  // The device context a job left after output was lost: brought back in
  // step before the next job's own context is made.
  Reply SettleStale();
  Reply HandOver(int rows);

  engine::Engine engine_;
  std::u16string port_;
  std::function<void()> afterEnable_;
  bool inJob_ = false;
  bool inPage_ = false;
  bool failed_ = false;  // an entry failed: the rest of the job is skipped
  Step pending_ = Step::None;
  int redoRows_ = 0;           // rows of the bitmap to hand over again on Resume
  uint32_t pendingFlags_ = 0;  // the failed job end's flags
  int pagesInDoc_ = 0;         // pages started in the current document
  bool stale_ = false;         // a device context kept after its job stopped
  DEVMODEW devMode_{};
  std::function<void()> quietQuery_;
  uint32_t firstError_ = 0;
  int nextRow_ = 0;  // rows [0, nextRow_) of the page were handed over
  std::vector<uint8_t> rgb_;  // one band in R G B
};

}  // namespace kestapp
