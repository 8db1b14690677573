#include "app/worker.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/device_uri.h"
#include "app/job_runner.h"
#include "app/protocol.h"
#include "app/virtual_setup.h"
#include "commands/commands.h"
#include "platform/devices.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "portdriver/control_codes.h"
#include "portdriver/port_table.h"
#include "printer/backend.h"
#include "printer/virtual_printer.h"
#include "tools/host.h"

namespace kestapp {

namespace {

// Asks the printer for its status through "NVP1:" as any application would,
// and judges the newest status byte. A printer that does not answer is taken
// as ready, as the driver takes it; a port that cannot be opened is offline.
// With `viaRts` the question is an RTS pulse, which puts no byte into the
// stream (a printer may be inside a command a fault cut).
PrinterState QueryState(const std::string& port, DWORD answerMs, bool viaRts = false) {
  HANDLE nvp = CreateFileW(kPortDriverDevice, 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nvp == INVALID_HANDLE_VALUE) {
    ActivateDevice(kPortDriverKey, 0);
    nvp = CreateFileW(kPortDriverDevice, 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (nvp == INVALID_HANDLE_VALUE) return PrinterState::Other;
  std::u16string name = plat::FromUtf8(port);
  const DWORD nameBytes = static_cast<DWORD>((name.size() + 1) * sizeof(char16_t));
  HANDLE data = CreateEventW(nullptr, FALSE, FALSE, kStatusDataEventName);
  const uint32_t address = plat::RegisterCallerBuffer(name.data(), nameBytes);
  PortRequest req{address, nameBytes, viaRts ? 1u : 0u, answerMs};
  PrinterState state = PrinterState::Ready;
  if (!DeviceIoControl(nvp, NVP_UPDATE_PRINTERSTATUS, &req, sizeof req, nullptr, 0, nullptr, nullptr)) {
    state = PrinterState::Offline;
  } else {
    WaitForSingleObject(data, answerMs + 100);
    DWORD size = 0;
    std::vector<StatusRecord> records;
    if (DeviceIoControl(nvp, NVP_GET_PRINTERSTATUS, name.data(), nameBytes, nullptr, 0, &size, nullptr) &&
        size > 0) {
      records.resize(size / sizeof(StatusRecord));
      DWORD got = 0;
      if (DeviceIoControl(nvp, NVP_GET_PRINTERSTATUS, name.data(), nameBytes, records.data(), size, &got, nullptr)) {
        records.resize(got / sizeof(StatusRecord));
      } else {
        records.clear();
      }
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (cmd::IsStatusByte(it->byte)) {
        state = StateFromError(cmd::StatusByteError(it->byte));
        break;
      }
    }
  }
  plat::UnregisterCallerBuffer(address);
  CloseHandle(data);
  CloseHandle(nvp);
  return state;
}

// The test printer's control file (control=PATH): its first word, each time
// it changes, is what happens to the printer next.
class ControlFile {
 public:
  ControlFile(std::string path, std::shared_ptr<vprinter::VirtualPrinter> printer)
      : path_(std::move(path)), printer_(std::move(printer)) {}

  void Apply() {
    if (path_.empty() || !printer_) return;
    std::FILE* f = std::fopen(path_.c_str(), "r");
    if (f == nullptr) return;
    char word[32] = {};
    const bool got = std::fscanf(f, "%31s", word) == 1;
    std::fclose(f);
    if (!got || last_ == word) return;
    last_ = word;
    if (last_ == "unplug") {
      printer_->Unplug();
      return;
    }
    vprinter::State state;
    if (!vprinter::ParseState(last_, &state)) return;
    if (printer_->unplugged()) printer_->Replug();
    printer_->SetState(state);
    printer_->ReportStatus();  // as a printer does when its paper is put back
  }

 private:
  const std::string path_;
  const std::shared_ptr<vprinter::VirtualPrinter> printer_;
  std::string last_;
};

}  // namespace

int RunWorker(int fd, int dpi, const std::string& deviceUri, bool verbose) {
  DeviceTarget target;
  std::string error;
  if (!ParseDeviceUri(deviceUri, &target, &error)) {
    std::fprintf(stderr, "kestapp worker: %s\n", error.c_str());
    return 1;
  }
  vprinter::RegisterScheme();
  tools::HostOptions host;
  host.dpi = dpi;
  host.verbose = verbose;
  host.devices.emplace_back(target.portName.substr(0, 5), target.mapTarget);
  if (!tools::SetupHost(host, &error)) {
    std::fprintf(stderr, "kestapp worker: %s\n", error.c_str());
    return 1;
  }
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  if (target.scheme == "virtual") {
    printer = CreateVirtualPrinter(target, &error);
    if (!printer) {
      std::fprintf(stderr, "kestapp worker: %s\n", error.c_str());
      return 1;
    }
  }

  JobRunner runner(tools::DriverLibraryPath(dpi), target.portName);
  if (!runner.Loaded()) {
    std::fprintf(stderr, "kestapp worker: the driver library cannot be loaded: %s\n", runner.LoadError().c_str());
    return 1;
  }
  if (printer) {
    runner.SetAfterEnable([&] {
      // The job start asked the printer for its status; let the answer reach
      // the port driver before the document asks whether it is ready.
      for (int i = 0; i < 50 && !printer->PendingReplies().empty(); ++i) Sleep(10);
      Sleep(20);
    });
  }

  // The printer's state without a byte to it, where its line has RTS.
  runner.SetQuietQuery([&] { QueryState(target.portName, 300, true); });
  ControlFile control(target.control, printer);

  // Each job's capture holds what the printer got since the job before
  // ended: the job, and what went to the printer between the two (status
  // requests, the rest of a command a fault cut).
  auto SaveJobOutput = [&] {
    if (!printer) return;
    SaveVirtualOutput(*printer, target, &error);
    printer->ClearJob();
  };

  PrinterState lastState = PrinterState::Ready;
  std::vector<uint8_t> payload;
  for (;;) {
    RequestHeader h;
    if (!ReadAll(fd, &h, sizeof h)) break;  // the server is gone or done with us
    if (h.length > kMaxPayload) break;
    payload.resize(h.length);
    if (h.length > 0 && !ReadAll(fd, payload.data(), h.length)) break;
    control.Apply();
    bool jobEnded = false;
    Reply r;
    switch (static_cast<Request>(h.type)) {
      case Request::JobStart: {
        JobSettings s;
        if (payload.size() != sizeof s) {
          r.error = ERROR_INVALID_PARAMETER;
          break;
        }
        std::memcpy(&s, payload.data(), sizeof s);
        r = runner.StartJob(s);
        break;
      }
      case Request::PageStart:
        r = runner.StartPage();
        break;
      case Request::Rows: {
        RowsHeader rh;
        if (payload.size() < sizeof rh) {
          r.error = ERROR_INVALID_PARAMETER;
          break;
        }
        std::memcpy(&rh, payload.data(), sizeof rh);
        const size_t need = static_cast<size_t>(std::max(rh.width, 0)) * std::max(rh.rows, 0) *
                            static_cast<size_t>(std::max(rh.channels, 0));
        if (need == 0 || payload.size() != sizeof rh + need) {
          r.error = ERROR_INVALID_PARAMETER;
          break;
        }
        r = runner.Rows(rh.y0, rh.rows, rh.width, rh.channels, payload.data() + sizeof rh);
        break;
      }
      case Request::PageEnd:
        r = runner.EndPage();
        break;
      case Request::Resume:
        r = runner.Resume();
        jobEnded = !runner.InJob();
        break;
      case Request::JobEnd: {
        uint32_t flags = 0;
        if (payload.size() == sizeof flags) std::memcpy(&flags, payload.data(), sizeof flags);
        r = runner.EndJob(flags);
        jobEnded = !runner.InJob();
        break;
      }
      case Request::Status:
        if (runner.InJob()) {
          r.ok = 1;
          r.state = static_cast<uint32_t>(lastState);
        } else if (runner.Unsettled() && !runner.Settle().ok) {
          // A status request would land inside the cut command.
          r.ok = 1;
          r.state = static_cast<uint32_t>(lastState);
        } else {
          r.ok = 1;
          r.state = static_cast<uint32_t>(QueryState(target.portName, 300));
        }
        break;
      default:
        r.error = ERROR_INVALID_PARAMETER;
        break;
    }
    if (static_cast<Request>(h.type) != Request::Status) {
      lastState = r.ok ? PrinterState::Ready : static_cast<PrinterState>(r.state);
      r.state = static_cast<uint32_t>(lastState);
    }
    // A crash inside a job, on request: the server must get over it.
    if (printer && target.crashAfterBytes > 0 && printer->BytesReceived() >= target.crashAfterBytes) std::abort();
    if (jobEnded) SaveJobOutput();
    if (!WriteAll(fd, &r, sizeof r)) break;
  }
  // Whatever job was open ends here, so the printer is left in step.
  if (runner.InJob()) runner.EndJob(ED_ABORTDOC);
  plat::UnregisterAllStreamDrivers();
  vprinter::RemoveAll();
  return 0;
}

}  // namespace kestapp
