// What the server and a printer's worker process say to each other over
// their socket: one request at a time, each answered by one reply.
//
// A request is a header (type, payload length) and its payload; a reply is a
// fixed record. Both ends are the same program on the same machine, so the
// records travel in the machine's own byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestapp {

enum class Request : uint32_t {
  JobStart = 1,   // JobSettings: enable the device context, start the document
  PageStart = 2,  // no payload
  Rows = 3,       // RowsHeader + rows: drawn and handed to the driver as one band
  PageEnd = 4,    // no payload: rows never sent are white
  JobEnd = 5,     // uint32 flags (the engine's ED_ABORTDOC to cancel)
  Status = 6,     // no payload: ask the printer for its state
  // No payload. After a step failed on the printer's state (out of paper,
  // not ready, unplugged): once the printer is well, a new document on the
  // same device context brings it back in step and the page the fault cut
  // is handed over again from its first row; the job then goes on as if the
  // failed step had succeeded. Fails again while the printer is not well.
  Resume = 7,
};

struct RequestHeader {
  uint32_t type = 0;
  uint32_t length = 0;
};

// Rows per band the server hands to the worker: memory per job is one band
// on the server's side and one page bitmap in the worker.
constexpr int kBandRows = 64;

// Largest payload accepted: one band of the widest page in colour, with room.
constexpr uint32_t kMaxPayload = 16u << 20;

struct JobSettings {
  int32_t paperCode = 0;  // the driver's paper code; 256 with the size below
  int32_t widthMm = 0;
  int32_t lengthMm = 0;
  int32_t quality = 0;  // device-mode print quality (DMRES_DRAFT, DMRES_MEDIUM, DMRES_HIGH)
  int32_t colour = 0;   // 1: colour mode
  int32_t pages = 0;    // pages the job expects, for the log only
};

struct RowsHeader {
  int32_t y0 = 0;
  int32_t rows = 0;
  int32_t width = 0;     // pixels per row
  int32_t channels = 0;  // 1: grey, 3: R G B
};

// The printer's state as the driver's status monitor last saw it.
enum class PrinterState : uint32_t {
  Ready = 0,
  MediaEmpty = 1,  // out of paper
  Offline = 2,     // not ready, or gone
  Other = 3,       // a printer error
};

struct Reply {
  uint32_t ok = 0;
  uint32_t error = 0;  // the driver's last-error value when !ok
  uint32_t state = 0;  // PrinterState
  uint32_t pageWidth = 0;   // JobStart: the driver's page in dots
  uint32_t pageHeight = 0;
};

// The state a driver error stands for (Ready when it names no printer state).
PrinterState StateFromError(uint32_t error);
const char* StateName(PrinterState s);

// Whole-buffer socket I/O; false when the peer is gone or the call failed.
bool WriteAll(int fd, const void* data, size_t size);
bool ReadAll(int fd, void* data, size_t size);

}  // namespace kestapp
