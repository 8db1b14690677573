// kestprint: prints images through the whole driver — the graphics-engine
// stand-in, the driver library and its port driver — to a port; by default
// to the built-in virtual printer.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/devices.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "printer/backend.h"
#include "printer/render.h"
#include "printer/virtual_printer.h"
#include "tools/devmode.h"
#include "tools/host.h"
#include "tools/image.h"
#include "tools/print_job.h"

namespace {

void Usage(FILE* out) {
  std::fputs(
      "usage: kestprint [OPTIONS] IMAGE...\n"
      "Prints each image (PNG, JPEG, or binary PNM P4/P5/P6; - reads standard input) as one page\n"
      "of one document.\n"
      "  --dpi 300|203            library build (default 300)\n"
      "  --paper CODE|WxH         paper code 1, 5, 9 or 13 (default 13; sizes below), or a size in mm,\n"
      "                           W 48 to 104 (the printers' paper widths), H 1 to 1000\n"
      "  --landscape              landscape orientation\n"
      "  --colour                 colour mode\n"
      "  --draft                  draft quality\n"
      "  --copies N               print the images N times over in the document (1 to 999)\n"
      "  --port NAME              port handed to the driver (default: DefaultPrintPort, else LPT1:);\n"
      "                           a serial port's speed follows one separator: COM1:,9600\n"
      "  --device NAME=TARGET     map a port to tty:PATH, usblp:PATH, file:PATH or virtual (repeatable);\n"
      "                           file: takes data only, so map it to a name like OUT1:, not LPT or COM\n"
      "  --registry FILE.reg      load settings before the driver loads (repeatable, in order)\n"
      "  --fit                    scale each image to fit the page, keeping its aspect ratio\n"
      "                           (without it an image is placed 1:1 and cut at the page's edges)\n"
      "  --printer-model TEXT     DESCRIPTION the virtual printer reports (default \"USB Printer Generic\")\n"
      "  --printer-state STATE    virtual printer: ready, not-ready, paper-out, error, silent\n"
      "  --printer-fault FAULT    virtual printer fault (repeatable): stall-writes, max-write=N,\n"
      "                           refuse-open, silent, EVENT-after-lines=N, EVENT-after-bytes=N;\n"
      "                           EVENT: not-ready, paper-out, error, paper-error, unplug\n"
      "  --capture FILE           write every byte the virtual printer received\n"
      "  --preview FILE.png       write what the virtual printer printed as a PNG\n"
      "                           (--capture, --preview and --printer-* need the port to be the\n"
      "                           built-in virtual printer)\n"
      "  -v, --verbose            show the driver's and kestprint's debug output\n"
      "  -q, --quiet              no progress output and no notes\n"
      "  -h, --help, --version\n"
      "paper codes, width x height in mm (dots):\n"
      "  code  300 dpi build              203 dpi build\n"
      "  1     48 x 68   (576 x 816)      48 x 68   (384 x 544)\n"
      "  5     72 x 102  (864 x 1224)     80 x 113  (640 x 904)\n"
      "  9     104 x 147 (1248 x 1764)    80 x 113  (640 x 904)\n"
      "  13    80 x 113  (960 x 1356)     48 x 68   (384 x 544)\n"
      "  WxH   W x H     (12 dots a mm)   W x H     (8 dots a mm)\n"
      "exit status: 0 printed; 1 usage or input error; 2 the printer was not ready or failed;\n"
      "             3 the port could not be opened; 130, 143 cancelled by SIGINT, SIGTERM\n",
      out);
}

// One --printer-fault: what the virtual printer is made to do.
struct PrinterFault {
  enum class Kind { StallWrites, MaxWrite, RefuseOpen, Silent, Trigger };
  Kind kind = Kind::StallWrites;
  uint32_t maxWrite = 0;
  vprinter::Trigger trigger;
};

// FAULT is NAME or NAME=N. False, with the reason, for anything else.
bool ParseFault(const std::string& text, PrinterFault* out, std::string* why) {
  // Splits at the first '=': with none, find gives npos, so substr takes the whole text as the
  // name and hasValue is false. For "max-write=512", name is "max-write" and value is "512".
  const auto eq = text.find('=');
  const std::string name = text.substr(0, eq);
  const bool hasValue = eq != std::string::npos;
  const std::string value = hasValue ? text.substr(eq + 1) : std::string();
  // Accepts only a nonempty run of at most ten decimal digits, so stoull gets nothing it could
  // throw on, then checks the inclusive range lo to hi. An empty value ("max-write=") or a sign
  // fails.
  auto number = [&](uint64_t lo, uint64_t hi, uint64_t* n) {
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos) return false;
    *n = std::stoull(value);
    return *n >= lo && *n <= hi;
  };
  // Used by the fault names that take no value. "silent=1" is refused with a reason rather than
  // having its value ignored.
  auto flag = [&](PrinterFault::Kind kind) {
    if (hasValue) {
      *why = name + " takes no value";
      return false;
    }
    out->kind = kind;
    return true;
  };
  if (name == "stall-writes") return flag(PrinterFault::Kind::StallWrites);
  if (name == "refuse-open") return flag(PrinterFault::Kind::RefuseOpen);
  if (name == "silent") return flag(PrinterFault::Kind::Silent);
  if (name == "max-write") {
    uint64_t n = 0;
    // The upper bound keeps the count within a signed 32-bit value, so the cast to uint32_t below
    // loses nothing. Zero is refused.
    if (!number(1, 0x7FFFFFFF, &n)) {
      *why = "max-write=N takes a byte count of at least 1";
      return false;
    }
    out->kind = PrinterFault::Kind::MaxWrite;
    out->maxWrite = static_cast<uint32_t>(n);
    return true;
  }
  // Event faults are named EVENT followed by one of these suffixes. For example,
  // "paper-out-after-lines=200" gives event "paper-out" and a line count of 200. The size test
  // needs at least one character before the suffix, so a bare "-after-lines" matches neither and
  // ends as an unknown fault.
  for (const char* unit : {"-after-lines", "-after-bytes"}) {
    const std::string suffix = unit;
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string event = name.substr(0, name.size() - suffix.size());
    uint64_t n = 0;
    // Unlike max-write, a count of zero is accepted here.
    if (!number(0, 0xFFFFFFFFFFull, &n)) {
      *why = name + "=N takes a count";
      return false;
    }
    vprinter::Trigger t;
    t.when = suffix == "-after-lines" ? vprinter::Trigger::When::AfterLines : vprinter::Trigger::When::AfterBytes;
    t.count = n;
    vprinter::State state;
    if (event == "unplug") {
      t.unplug = true;
    } else if (event != "ready" && event != "silent" && vprinter::ParseState(event, &state)) {
      t.state = state;
      t.report = true;  // a printer says at once when it runs out of paper
    } else {
      *why = "unknown event " + event + " (not-ready, paper-out, error, paper-error or unplug)";
      return false;
    }
    out->kind = PrinterFault::Kind::Trigger;
    out->trigger = t;
    return true;
  }
  *why = "unknown fault " + name;
  return false;
}

struct Options {
  tools::HostOptions host;
  // 13 is the default code. When --paper gives WxH, ParseOptions sets 256, and customWidthMm and
  // customHeightMm then hold the size. Otherwise both stay 0.
  int paperCode = 13;
  int customWidthMm = 0;
  int customHeightMm = 0;
  bool landscape = false;
  bool colour = false;
  bool draft = false;
  bool fit = false;
  bool quiet = false;
  // Empty means --port was not given. main then takes tools::DefaultPortName() once the host
  // settings are loaded.
  std::string port;
  std::string printerModel = "USB Printer Generic";
  vprinter::State printerState = vprinter::State::Ready;
  std::vector<PrinterFault> faults;
  std::string capture;
  std::string preview;
  // After ParseOptions this is the given list repeated copies times in order, not only the images
  // named on the command line.
  std::vector<std::string> images;
  int copies = 1;
  std::vector<std::string> virtualOnly;  // options that only the virtual printer takes
};

// Prints to stderr and exits with status 1 from wherever it is called. The parsers call it instead
// of returning an error.
[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "kestprint: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'kestprint --help'.\n");
  std::exit(1);
}

// Six digits at most keeps atoi within int range. An empty string, a sign or spaces are refused,
// and out is left unchanged on any failure.
bool ParseInt(const std::string& s, int lo, int hi, int* out) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  int v = std::atoi(s.c_str());
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Arguments are read left to right, and options may follow images. A repeated option overwrites
// the earlier value, except --device, --registry and --printer-fault, whose values accumulate in
// order.
Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument by advancing i, so the loop skips it. An option that ends the
    // argument list is a usage error.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("kestprint %s\n", tools::kVersion);
      std::exit(0);
    } else if (a == "--dpi") {
      std::string v = value();
      if (v != "300" && v != "203") UsageError("--dpi is 300 or 203");
      o.host.dpi = std::atoi(v.c_str());
    } else if (a == "--paper") {
      std::string v = value();
      // Either 'x' or 'X' splits the width from the height: "80x113" gives 80 mm by 113 mm. "x50"
      // leaves an empty width, which ParseInt refuses.
      auto x = v.find_first_of("xX");
      if (x != std::string::npos) {
        if (!ParseInt(v.substr(0, x), 48, 104, &o.customWidthMm) ||
            !ParseInt(v.substr(x + 1), 1, 1000, &o.customHeightMm)) {
          UsageError("--paper " + v + ": the width is 48 to 104 mm (the paper the printers take), the height 1 to " +
                     "1000 mm");
        }
        o.paperCode = 256;
      } else if (!ParseInt(v, 1, 13, &o.paperCode) ||
                 (o.paperCode != 1 && o.paperCode != 5 && o.paperCode != 9 && o.paperCode != 13)) {
        // ParseInt lets 1 to 13 through, and only 1, 5, 9 and 13 pass the second test. paperCode
        // may already hold the rejected number, but UsageError exits.
        UsageError("--paper is 1, 5, 9, 13 or WxH in millimetres");
      }
    } else if (a == "--landscape") {
      o.landscape = true;
    } else if (a == "--colour" || a == "--color") {
      o.colour = true;
    } else if (a == "--draft") {
      o.draft = true;
    } else if (a == "--port") {
      o.port = value();
      if (o.port.empty()) UsageError("--port needs a name");
    } else if (a == "--device") {
      // ParseDeviceMapping splits NAME=TARGET, and CheckDeviceMapping then judges the pair. A bad
      // target therefore stops parsing before the host sets up any device.
      std::pair<std::string, std::string> m;
      const std::string v = value();
      if (!tools::ParseDeviceMapping(v, &m)) UsageError("--device takes NAME=TARGET");
      std::string why;
      if (!tools::CheckDeviceMapping(m.first, m.second, &why)) UsageError("--device " + v + ": " + why);
      o.host.devices.push_back(m);
    } else if (a == "--copies") {
      if (!ParseInt(value(), 1, 999, &o.copies)) UsageError("--copies takes a number, 1 to 999");
    } else if (a == "--registry") {
      o.host.registryFiles.push_back(value());
    } else if (a == "--fit") {
      o.fit = true;
    } else if (a == "--printer-model") {
      o.printerModel = value();
      // Each option that only the built-in virtual printer honours records its own name here.
      // CheckJobSettings names the first of them if the port turns out to be some other device.
      o.virtualOnly.push_back(a);
    } else if (a == "--printer-state") {
      o.virtualOnly.push_back(a);
      std::string v = value();
      // paper-error is refused as a starting state even if ParseState knows it. As a
      // --printer-fault event it is accepted.
      if (v == "paper-error" || !vprinter::ParseState(v, &o.printerState)) {
        UsageError("--printer-state is ready, not-ready, paper-out, error or silent");
      }
    } else if (a == "--printer-fault") {
      const std::string v = value();
      PrinterFault f;
      std::string why;
      if (!ParseFault(v, &f, &why)) UsageError("--printer-fault " + v + ": " + why);
      o.faults.push_back(f);
      o.virtualOnly.push_back(a);
    } else if (a == "--capture") {
      o.capture = value();
      o.virtualOnly.push_back(a);
    } else if (a == "--preview") {
      o.preview = value();
      o.virtualOnly.push_back(a);
    } else if (a == "-v" || a == "--verbose") {
      o.host.verbose = true;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "--") {
      for (++i; i < argc; ++i) o.images.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      UsageError("unknown option " + a);
    } else {
      o.images.push_back(a);  // "-" is standard input
    }
  }
  // Exiting here means main always has at least one page, and the list size is a whole multiple of
  // copies.
  if (o.images.empty()) UsageError("no image to print");
  // Both output paths are checked now, so a bad --capture or --preview path stops the run before
  // anything is loaded or sent.
  for (const auto& [name, path] : {std::pair<const char*, std::string>{"--capture", o.capture}, {"--preview", o.preview}}) {
    std::string why;
    if (!path.empty() && !tools::CheckOutputPath(path, &why)) UsageError(std::string(name) + " " + path + ": " + why);
  }
  // Copies repeat the images in order within the one document.
  const std::vector<std::string> once = o.images;
  // For example, images a and b with --copies 3 become a b a b a b. main divides the list size by
  // copies to get back the two given images.
  for (int c = 1; c < o.copies; ++c) o.images.insert(o.images.end(), once.begin(), once.end());
  o.host.program = "kestprint";
  return o;
}

// What can only be judged once the settings and the device map are loaded:
// the port's name, and options that need the virtual printer. Exits with a
// usage error before anything is sent.
void CheckJobSettings(const Options& o, const std::string& port) {
  std::string why;
  if (!tools::CheckPortName(port, &why)) UsageError(why);
  // A non-empty virtualOnly means --printer-model, --printer-state, --printer-fault, --capture or
  // --preview was given.
  if (!o.virtualOnly.empty() && !tools::PortIsDefaultVirtualPrinter(port)) {
    std::string target;
    // The message says what the port is mapped to when PortTarget reports a target, and otherwise
    // only that it is not the virtual printer.
    const std::string where = tools::PortTarget(port, &target) ? "is mapped to " + target : "is not the virtual printer";
    UsageError(o.virtualOnly.front() + " needs the built-in virtual printer, and the port " + port + " " + where);
  }
}

// These four codes describe the printer's own condition rather than the transfer, and FailureWords
// prefers them over other errors.
bool IsPrinterStateError(DWORD e) {
  return e == ERROR_NOT_READY || e == ERROR_OUT_OF_PAPER || e == ERROR_PRINTER_STATE_ERROR ||
         e == ERROR_PRINTER_STATE_ERROR_PAPER;
}

// Why a document failed. The printer's own state, when some entry reported
// it, says more than a write that failed on the way.
std::string FailureWords(const engine::DocumentResult& doc, const vprinter::VirtualPrinter& printer) {
  // Errors are gathered in call order: StartDoc, then each page's StartPage followed by its
  // CopyBits calls, then EndDoc.
  std::vector<DWORD> errors;
  auto note = [&](const engine::CallResult& r) {
    if (!r) errors.push_back(r.error);
  };
  note(doc.startDoc);
  for (const engine::PageResult& p : doc.pages) {
    note(p.startPage);
    for (const engine::CallResult& c : p.copyBits) note(c);
  }
  note(doc.endDoc);
  // An unplug seen by the virtual printer itself wins over any collected error code.
  if (printer.unplugged()) return "the printer was disconnected";
  DWORD e = 0;
  // The first printer-state error wins; otherwise the first error of any kind is used. Write fault
  // then out of paper gives out of paper. Timeout then write fault gives timeout.
  for (DWORD x : errors) {
    if (IsPrinterStateError(x)) {
      e = x;
      break;
    }
    if (e == 0) e = x;
  }
  switch (e) {
    case ERROR_TIMEOUT:
      return "the printer took no data (write timed out)";
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GRACEFUL_DISCONNECT:
    case ERROR_SERIAL_NO_DEVICE:
      return "the printer was disconnected";
    case ERROR_WRITE_FAULT:
      return "write error";
    // Reached when none of the collected call results carried an error code.
    case 0:
      return "no reason given";
    default:
      return tools::PrinterStateWords(e);
  }
}

// Draft selects DMRES_DRAFT and everything else DMRES_HIGH. The paper code and the millimetre
// sizes pass through as parsed, including code 256 together with a custom size.
DEVMODEW MakeDevMode(const Options& o) {
  tools::LabelSettings label;
  label.paperCode = o.paperCode;
  label.widthMm = o.customWidthMm;
  label.lengthMm = o.customHeightMm;
  label.landscape = o.landscape;
  label.quality = o.draft ? DMRES_DRAFT : DMRES_HIGH;
  label.colour = o.colour;
  return tools::LabelDevMode(label);
}

// On failure the error names the path, followed by WriteWholeFile's reason.
bool WriteCapture(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::string why;
  if (!tools::WriteWholeFile(path, bytes.data(), bytes.size(), &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

// The printed dots as a picture of the page's width in dots.
bool WritePreview(const std::string& path, const vprinter::DecodedJob& job, uint32_t lineDots, std::string* error) {
  std::string why;
  vprinter::Image printed = vprinter::Render(job, {}, &why);
  tools::Image out;
  // The picture is as wide as a line in dots, not as Render's image. A narrower render is padded
  // with white, and a wider one is cut at lineDots.
  out.width = static_cast<int>(lineDots);
  out.height = static_cast<int>(printed.height);
  // A job with no printed rows is reported as an error instead of producing an empty PNG.
  if (out.height == 0) {
    *error = path + ": nothing was printed";
    return false;
  }
  // Every byte starts at 255, so dots beyond the rendered width stay white.
  out.rgb.assign(static_cast<size_t>(out.width) * out.height * 3, 255);
  const uint32_t w = std::min(printed.width, lineDots);
  for (uint32_t y = 0; y < printed.height; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = printed.Pixel(x, y);
      uint8_t* q = &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3];
      // A one-channel render is grey and is copied to all three colours. Otherwise only the first
      // three channels of each pixel are used.
      if (printed.channels == 1) {
        q[0] = q[1] = q[2] = p[0];
      } else {
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
      }
    }
  }
  if (!tools::WritePng(path, out, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

// Used in the cancel messages. The exit status is 128 plus the signal number: 130 for SIGINT (2)
// and 143 for SIGTERM (15).
const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal"; }

}  // namespace

int main(int argc, char** argv) {
  // Usage errors exit inside ParseOptions, before any signal is blocked or any image is read.
  Options o = ParseOptions(argc, argv);
  // SIGINT and SIGTERM cancel the job between bands; blocked before any
  // thread starts, they interrupt no write on the way.
  tools::SignalCancel::Block();
  // Poll returns the number of a caught signal, or 0 when none is pending. It is checked here
  // before printing, and again through job.cancelled during the job.
  tools::SignalCancel cancel;

  // Every image is read before anything goes to the printer (and read again
  // when its page is printed, so that one page at a time is in memory).
  for (size_t i = 0; i < o.images.size() / static_cast<size_t>(o.copies); ++i) {
    const std::string& path = o.images[i];
    std::string why;
    tools::Image image;
    if (!tools::LoadImageFile(path, &image, &why)) {
      std::fprintf(stderr, "kestprint: %s: %s\n", path.c_str(), why.c_str());
      return 1;
    }
  }
  // A signal caught while loading stops the run before the host or driver is set up.
  if (const int s = cancel.Poll()) {
    std::fprintf(stderr, "kestprint: cancelled by %s before printing\n", SignalName(s));
    return 128 + s;
  }

  std::string error;
  vprinter::RegisterScheme();
  tools::CountPortBytes();
  if (!tools::SetupHost(o.host, &error)) {
    std::fprintf(stderr, "kestprint: %s\n", error.c_str());
    return 1;
  }
  // The default port is looked up only after SetupHost, because it depends on the loaded settings
  // and device map, as CheckJobSettings does.
  const std::string port = o.port.empty() ? tools::DefaultPortName() : o.port;
  CheckJobSettings(o, port);
  vprinter::PrinterOptions popts;
  popts.description = o.printerModel;
  popts.state = o.printerState;
  popts.decoder.colour = o.colour;
  if (o.capture.empty() && o.preview.empty()) {
    // Nobody looks at what was printed: the printer keeps none of it, so a
    // job's memory does not grow with its pages.
    popts.keepPrinted = false;
    popts.maxCaptureBytes = 0;
  }
  // Options are fixed when the printer is created, so this pass turns faults into creation
  // options. The loop after Create applies the rest through setters.
  for (const PrinterFault& f : o.faults) {
    // A printer that ran into a fault mid-job takes no more data until it is
    // well again, as a real one does once its buffer is full.
    if (f.kind == PrinterFault::Kind::Trigger && f.trigger.state) popts.busyWhenNotReady = true;
    // A silent fault overrides any --printer-state.
    if (f.kind == PrinterFault::Kind::Silent) popts.state = vprinter::State::Silent;
  }
  std::shared_ptr<vprinter::VirtualPrinter> printer = vprinter::Create("default", popts);
  for (const PrinterFault& f : o.faults) {
    switch (f.kind) {
      case PrinterFault::Kind::StallWrites:
        printer->SetStallWrites(true);
        break;
      case PrinterFault::Kind::MaxWrite:
        printer->SetMaxBytesPerWrite(f.maxWrite);
        break;
      case PrinterFault::Kind::RefuseOpen:
        // With refuse-open, opening the printer fails with this code when Enable opens the port
        // below.
        printer->SetOpenError(ERROR_ACCESS_DENIED);
        break;
      case PrinterFault::Kind::Silent:
        // Already applied through popts.state before Create.
        break;
      case PrinterFault::Kind::Trigger:
        printer->AddTrigger(f.trigger);
        break;
    }
  }

  // The dpi selects which driver library build is loaded, and that build decides the page sizes
  // read below.
  const std::string library = tools::DriverLibraryPath(o.host.dpi);
  int rc = 0;
  {
    engine::Engine eng(library);
    if (!eng.Loaded()) {
      std::fprintf(stderr, "kestprint: the driver library cannot be loaded: %s\n", eng.LoadError().c_str());
      return 1;
    }
    DEVMODEW dm = MakeDevMode(o);
    std::u16string wport = plat::FromUtf8(port);
    // Enable takes the devmode and a UTF-16 port name. ERROR_INVALID_PARAMETER is read as refused
    // page settings (status 1), and any other failure as a port that could not be opened (status
    // 3).
    engine::CallResult enabled = eng.Enable(dm, wport.c_str());
    if (!enabled) {
      if (enabled.error == ERROR_INVALID_PARAMETER) {
        std::fprintf(stderr, "kestprint: the driver refused the page settings (paper size)\n");
        return 1;
      }
      std::fprintf(stderr, "kestprint: the port %s could not be opened: %s\n", port.c_str(), tools::PortOpenReason(port).c_str());
      return 3;
    }
    // The job start asked the printer for its status; let the answer reach
    // the port driver before the document asks whether the printer is ready.
    for (int i = 0; i < 50 && !printer->PendingReplies().empty(); ++i) Sleep(20);
    // The loop gives up after 50 rounds of 20 ms, about one second. This further 50 ms is waited
    // either way.
    Sleep(50);
    const int pageW = eng.PageWidth();
    const int pageH = eng.PageHeight();
    tools::DebugLine("kestprint", "port " + port + ", page " + std::to_string(pageW) + " x " + std::to_string(pageH) +
                                      " dots");
    const int total = static_cast<int>(o.images.size());
    // For a 960 x 1356 page, portrait gives 1356 lines of 960 dots each, and landscape gives 960
    // lines of 1356 dots (lineDots below).
    const int linesPerPage = o.landscape ? pageW : pageH;
    tools::PrintJobOptions job;
    job.pageCount = total;
    job.cancelled = [&] { return cancel.Poll(); };
    // index is 0-based, so the start of page index N reports page N, the one just finished. The
    // first page start prints nothing, and the last page's line comes after the job.
    job.pageStarted = [&](int index) {
      if (!o.quiet && index > 0) {
        std::fprintf(stderr, "page %d of %d: %d lines, %llu bytes sent so far\n", index, total, linesPerPage,
                     static_cast<unsigned long long>(tools::PortBytesTaken()));
      }
    };
    // Loads the image again for its own page, so only the current page is held in memory. A load
    // failure carries the path and ends the document early through result.sourceError.
    const tools::PageSource source = [&](int index, tools::Image* page, std::string* why) {
      tools::Image image;
      if (!tools::LoadImageFile(o.images[static_cast<size_t>(index)], &image, why)) {
        *why = o.images[static_cast<size_t>(index)] + ": " + *why;
        return false;
      }
      // Copies repeat the first images: their notes are told once.
      if (const std::string note = o.fit ? std::string() : tools::CropNote(image, pageW, pageH);
          !note.empty() && !o.quiet && index < total / o.copies) {
        std::fprintf(stderr, "kestprint: note: %s: %s\n", o.images[static_cast<size_t>(index)].c_str(), note.c_str());
      }
      *page = tools::PlaceOnPage(image, pageW, pageH, o.fit);
      return true;
    };
    const tools::PrintJobResult result = tools::PrintPages(eng, source, job);
    const engine::DocumentResult& doc = result.doc;
    const uint32_t lineDots = static_cast<uint32_t>(o.landscape ? pageH : pageW);
    // The driver is disabled before the outcome is reported and before the capture and preview are
    // read from the printer.
    eng.Disable();
    // Cancellation is judged first, then a page-source error, and only then the printer's result.
    // Each has its own exit status.
    if (result.Cancelled()) {
      std::fprintf(stderr,
                   "kestprint: cancelled by %s after %d of %d pages: the document was ended early, %llu bytes sent\n",
                   SignalName(result.cancelledBy), result.pagesDone, total,
                   static_cast<unsigned long long>(tools::PortBytesTaken()));
      rc = 128 + result.cancelledBy;
    } else if (!result.sourceError.empty()) {
      std::fprintf(stderr, "kestprint: %s; the document was ended early\n", result.sourceError.c_str());
      rc = 1;
    } else {
      // This last progress line appears only when the document started and its final page went
      // through. Earlier pages were reported by pageStarted.
      if (!o.quiet && doc.startDoc && !doc.pages.empty() && doc.pages.back().Ok()) {
        std::fprintf(stderr, "page %d of %d: %d lines, %llu bytes sent\n", static_cast<int>(doc.pages.size()), total,
                     linesPerPage, static_cast<unsigned long long>(tools::PortBytesTaken()));
      }
      if (!doc.Ok()) {
        std::fprintf(stderr, "kestprint: the printer on %s failed: %s\n", port.c_str(),
                     FailureWords(doc, *printer).c_str());
        rc = 2;
      }
    }
    if (!o.capture.empty() && !WriteCapture(o.capture, printer->Captured(), &error)) {
      std::fprintf(stderr, "kestprint: %s\n", error.c_str());
      // An earlier nonzero status is kept. A file that could not be written sets 1 only when the
      // job itself succeeded.
      rc = rc ? rc : 1;
    }
    if (!o.preview.empty() && !WritePreview(o.preview, printer->Printed(true), lineDots, &error)) {
      std::fprintf(stderr, "kestprint: %s\n", error.c_str());
      rc = rc ? rc : 1;
    }
  }
  plat::UnregisterAllStreamDrivers();
  vprinter::RemoveAll();
  return rc;
}
