// kestsim: the virtual printer as its own process, a serial printer on a
// pseudo-terminal, so that the driver's real serial path can be driven end to
// end.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "printer/pty_server.h"
#include "printer/render.h"
#include "printer/virtual_printer.h"
#include "tools/host.h"

namespace {

// Set only by OnSignal and read by Serve through a pointer. A signal therefore ends serving at
// Serve's next check instead of ending the process.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

void Usage(FILE* out) {
  std::fputs(
      "usage: kestsim --pty [--once] [--printer-model TEXT] [--printer-state STATE]\n"
      "               [--capture FILE] [--preview FILE.png] [--colour]\n"
      "Acts as a serial printer on a new pseudo-terminal and prints its path on the first line.\n"
      "It stops on SIGINT or SIGTERM, or with --once when the client closes the terminal after\n"
      "the first job end, writing its capture and preview first.\n"
      "  STATE: ready, not-ready, paper-out, error, silent\n"
      "  --colour   decode the stream as a colour job (four lines a row): the stream does not say\n"
      "             whether a job is in colour, so a colour job's preview needs it\n"
      "  -h, --help, --version\n"
      "exit status: 0 served; 1 usage error, a file that could not be written, or nothing printed\n"
      "             for --preview\n",
      out);
}

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "kestsim: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'kestsim --help'.\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  bool pty = false;
  bool once = false;
  std::string capture;
  std::string preview;
  vprinter::PrinterOptions popts;
  // The printer is made a serial attachment before the options are read; the options fill in the
  // rest of popts.
  popts.attachment = vprinter::Attachment::Serial;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--pty") {
      pty = true;
    } else if (a == "--once") {
      once = true;
    } else if (a == "--printer-model") {
      popts.description = value();
    } else if (a == "--printer-state") {
      const std::string v = value();
      if (v == "paper-error" || !vprinter::ParseState(v, &popts.state)) {
        UsageError("--printer-state is ready, not-ready, paper-out, error or silent");
      }
    } else if (a == "--capture") {
      capture = value();
    } else if (a == "--preview") {
      preview = value();
    } else if (a == "--colour" || a == "--color") {
      popts.decoder.colour = true;
    } else if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("kestsim %s\n", tools::kVersion);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      UsageError("unknown option " + a);
    } else {
      UsageError("unexpected argument " + a);
    }
  }
  if (!pty) UsageError("--pty is needed (a printer on a new pseudo-terminal is what kestsim makes)");
  // Both paths are checked before the terminal is opened, so a bad path ends the run with status 1
  // before any client can connect.
  for (const auto& [name, path] : {std::pair<const char*, std::string>{"--capture", capture}, {"--preview", preview}}) {
    std::string why;
    if (!path.empty() && !tools::CheckOutputPath(path, &why)) UsageError(std::string(name) + " " + path + ": " + why);
  }

  // Flags and mask are zeroed. The handler only sets g_stop, so Serve can return and the capture
  // and preview are still written after a signal.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  auto printer = std::make_shared<vprinter::VirtualPrinter>(popts);
  vprinter::PtyOptions ptyOptions;
  ptyOptions.stopAfterJobEnd = once;
  std::string error;
  // Open creates the pseudo-terminal for the printer. On failure, error holds the reason and the
  // status is 1.
  auto server = vprinter::PtyServer::Open(printer, ptyOptions, &error);
  if (!server) {
    std::fprintf(stderr, "kestsim: %s\n", error.c_str());
    return 1;
  }
  // The path is flushed at once as the first line, so a parent reading stdout through a pipe does
  // not wait on the buffer to learn it.
  std::printf("%s\n", server->path().c_str());
  std::fflush(stdout);

  int rc = 0;
  // Serve returns when g_stop is set, or with --once after the client closes following the first
  // job end. A failure still lets the capture and preview be written.
  if (!server->Serve(&g_stop, &error)) {
    std::fprintf(stderr, "kestsim: %s\n", error.c_str());
    rc = 1;
  }
  // The server is released before the printer's data is read out.
  server.reset();

  if (!capture.empty()) {
    std::vector<uint8_t> bytes = printer->Captured();
    std::string why;
    if (!tools::WriteWholeFile(capture, bytes.data(), bytes.size(), &why)) {
      std::fprintf(stderr, "kestsim: %s: %s\n", capture.c_str(), why.c_str());
      rc = 1;
    }
  }
  if (!preview.empty()) {
    vprinter::DecodedJob job = printer->Printed(true);
    // A decode error is only reported. Rendering is still tried, and only an empty picture counts
    // as a failure.
    if (!job.ok()) std::fprintf(stderr, "kestsim: the stream did not decode: %s\n", job.error->ToString().c_str());
    error.clear();
    vprinter::Image image = vprinter::Render(job, {}, &error);
    if (image.pixels.empty()) {
      std::fprintf(stderr, "kestsim: %s: %s\n", preview.c_str(), error.empty() ? "nothing was printed" : error.c_str());
      rc = 1;
    } else if (!vprinter::WritePng(preview, image, &error)) {
      std::fprintf(stderr, "kestsim: %s\n", error.c_str());  // the reason names the file
      rc = 1;
    }
  }
  // Always printed once serving has ended. When a preview was asked for, it notes how the stream
  // was decoded and hints at --colour.
  std::fprintf(stderr, "kestsim: %llu bytes received%s\n", static_cast<unsigned long long>(printer->BytesReceived()),
               preview.empty()          ? ""
               : popts.decoder.colour ? ", decoded as a colour job"
                                      : ", decoded as a monochrome job (a colour job needs --colour)");
  return rc;
}
