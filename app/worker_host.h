// The server's side of one printer's worker process: started on first use,
// one request at a time, started again after it died. A worker that dies or
// stops answering fails the request in hand (and so the job), never the
// server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/protocol.h"

namespace kestapp {

class WorkerHost {
 public:
  WorkerHost(int dpi, std::string deviceUri);
  ~WorkerHost();
  WorkerHost(const WorkerHost&) = delete;
  WorkerHost& operator=(const WorkerHost&) = delete;

  int dpi() const { return dpi_; }
  const std::string& deviceUri() const { return deviceUri_; }

  // Sends one request and waits for its reply (at most `timeoutMs`). On a
  // broken or silent worker the reply says so (!ok, error 0 and *lost).
  // `generation`, when given, names the worker a job started in: a request
  // that would reach a newer one (the job's worker died) is lost instead;
  // 0 takes any worker and is set to the one that answered.
  Reply Call(Request type, const void* payload, uint32_t length, int timeoutMs, bool* lost = nullptr,
             uint64_t* generation = nullptr);

  // The worker's process id (0 while none runs), for tests and the log.
  pid_t pid() const;

  // A job of this printer is between its start and its end: the job keeps
  // the printer's state up to date then, not the idle status query (PAPPL
  // asks for status while a streamed raster job runs as well).
  void SetJobActive(bool active) { jobActive_ = active; }
  bool JobActive() const { return jobActive_; }

  // Program and options the workers are started with.
  static void SetProgram(const std::string& path, bool verbose);
  // How long one request may take before its worker counts as hung.
  static void SetCallTimeout(int ms);
  static int CallTimeout();

  // Collects every worker that exited on its own while idle, so that none is
  // left a zombie until its printer's next request. Called from a timer.
  static void ReapAll();

 private:
  bool StartLocked(std::string* error);
  void ReapLocked();
  void StopLocked();

  const int dpi_;
  const std::string deviceUri_;
  mutable std::mutex mu_;
  pid_t pid_ = 0;
  int fd_ = -1;
  uint64_t generation_ = 0;  // workers started so far
  std::atomic<bool> jobActive_{false};
};

}  // namespace kestapp
