// kestapp: a driverless IPP Everywhere printer application for the Norv Kest
// printers. PAPPL serves IPP, the web pages and the job queues; each printer's
// jobs are printed by a worker process of its own through the driver library.
#include <pappl/pappl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/drivers.h"
#include "app/schemes.h"
#include "app/testpage.h"
#include "app/worker.h"
#include "app/worker_host.h"

namespace {

// Handed to papplMainloop as the version the sub-commands report; the footer below repeats the
// same number in its text, so the two change together.
constexpr char kVersion[] = "0.1.0";
// PAPPL's web pages need a footer: they crash without one.
constexpr char kFooter[] = "kestapp 0.1.0 for the Norv Kest label printers";

// Printed by papplMainloop when it shows usage; the context pointer is not used.
void Usage(void*) {
  std::puts(
      "usage: kestapp [SUB-COMMAND] [OPTIONS] [FILES]\n"
      "Sub-commands: add, autoadd, cancel, default, delete, devices, drivers, jobs, modify,\n"
      "  options, printers, server, shutdown, status, submit (default: submit)\n"
      "Server options (kestapp server -o NAME=VALUE):\n"
      "  state-directory=DIR     printers, settings and spool (default ~/.local/state/kestapp)\n"
      "  listen-hostname=HOST    address to listen on (default localhost; 127.0.0.1 for IPv4 only)\n"
      "  server-port=N           TCP port (default: chosen by the server)\n"
      "  log-file=FILE           log (default DIR/kestapp.log; '-' for the standard error)\n"
      "  log-level=LEVEL         fatal, error, warn, info, debug (default warn)\n"
      "  worker-timeout=SECONDS  a printer's worker that takes longer for one step is\n"
      "                          stopped and its job fails (default 60)\n"
      "A private server for tests:\n"
      "  TMPDIR=/tmp/t kestapp server -o state-directory=/tmp/t/state \\\n"
      "      -o listen-hostname=127.0.0.1 -o server-port=8631\n"
      "Device URIs: usblp:///dev/usb/lp0, tty:///dev/ttyUSB0?baud=9600, kestfile:///path,\n"
      "  virtual://NAME[?OPTIONS] (the built-in virtual printer)\n"
      "Drivers: kest_300, kest_300_colour, kest_203, kest_203_colour, or auto (from the device ID)");
}

// Makes each directory of the path in turn with mode 0700, and counts one that already exists as
// made: for /a/b/spool it makes /a, then /a/b, then /a/b/spool. Starting at 1 skips the leading
// slash, whose prefix would be empty. It returns false, with errno set, on the first other
// failure.
bool MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The state file's path. SystemCallback sets it before it registers SaveState as the save callback
// that reads it.
std::string g_stateFile;

bool SaveState(pappl_system_t* system, void*) { return papplSystemSaveState(system, g_stateFile.c_str()); }

// PAPPL's timer runs this once a second from the server's start. It always returns true, so the
// timer keeps running.
bool ReapWorkers(pappl_system_t*, void*) {
  kestapp::WorkerHost::ReapAll();
  return true;
}

// Builds the server's system from the -o options. The state directory is the first of these that
// is set: state-directory, then $XDG_STATE_HOME/kestapp, then $HOME/.local/state/kestapp (empty
// variables are skipped), then the temporary directory with the user ID appended. A bad option
// prints why and returns null, so no server starts.
pappl_system_t* SystemCallback(int numOptions, cups_option_t* options, void*) {
  auto option = [&](const char* name) { return cupsGetOption(name, numOptions, options); };
  std::string dir;
  if (const char* v = option("state-directory")) {
    dir = v;
  } else if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
    dir = std::string(xdg) + "/kestapp";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = std::string(home) + "/.local/state/kestapp";
  } else {
    dir = std::string(papplGetTempDir()) + "/kestapp-" + std::to_string(getuid());
  }
  // A relative directory is made absolute against the working directory, so every path derived
  // from it is absolute: "state", run in /tmp/t, becomes /tmp/t/state.
  if (dir.empty() || dir[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
    dir = std::string(cwd) + "/" + dir;
  }
  const std::string spool = dir + "/spool";
  if (!MakeDirs(spool)) {
    std::fprintf(stderr, "kestapp: cannot make the state directory %s: %s\n", dir.c_str(), std::strerror(errno));
    return nullptr;
  }
  std::string logFile = dir + "/kestapp.log";
  if (const char* v = option("log-file")) logFile = v;
  // An unknown level name falls back to warn, the same as "warn" itself.
  pappl_loglevel_t level = PAPPL_LOGLEVEL_WARN;
  if (const char* v = option("log-level")) {
    const std::string l = v;
    level = l == "fatal"   ? PAPPL_LOGLEVEL_FATAL
            : l == "error" ? PAPPL_LOGLEVEL_ERROR
            : l == "info"  ? PAPPL_LOGLEVEL_INFO
            : l == "debug" ? PAPPL_LOGLEVEL_DEBUG
                           : PAPPL_LOGLEVEL_WARN;
  }
  // A port of 0 leaves the choice to the server. strtol must consume the whole value, so "631x",
  // an empty value and 70000 are all rejected.
  int port = 0;
  if (const char* v = option("server-port")) {
    char* end = nullptr;
    long p = std::strtol(v, &end, 10);
    if (*v == 0 || *end != 0 || p < 0 || p > 65535) {
      std::fprintf(stderr, "kestapp: bad server-port '%s'\n", v);
      return nullptr;
    }
    port = static_cast<int>(p);
  }
  if (const char* v = option("worker-timeout")) {
    // atoi gives 0 for a non-number, and the range check rejects it; 90 seconds becomes a call
    // timeout of 90000 ms.
    const int seconds = std::atoi(v);
    if (seconds < 1 || seconds > 3600) {
      std::fprintf(stderr, "kestapp: bad worker-timeout '%s' (1 to 3600 seconds)\n", v);
      return nullptr;
    }
    kestapp::WorkerHost::SetCallTimeout(seconds * 1000);
  }
  pappl_system_t* system =
      papplSystemCreate(static_cast<pappl_soptions_t>(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE),
                        "kestapp", port, "_print,_universal", spool.c_str(), logFile.c_str(), level, nullptr, false);
  if (system == nullptr) return nullptr;
  papplSystemSetFooterHTML(system, kFooter);
  // Localhost unless told otherwise; a server started on demand by a
  // sub-command listens on its domain socket only.
  if (!option("private-server")) {
    const char* listen = option("listen-hostname");
    if (!papplSystemAddListeners(system, listen ? listen : "localhost")) {
      std::fprintf(stderr, "kestapp: cannot listen on %s port %d\n", listen ? listen : "localhost", port);
      papplSystemDelete(system);
      return nullptr;
    }
  }
  // The same driver list that main hands to papplMainloop, registered here together with the
  // auto-add and driver callbacks.
  int count = 0;
  pappl_pr_driver_t* drivers = kestapp::Drivers(&count);
  papplSystemSetPrinterDrivers(system, count, drivers, kestapp::AutoAddCallback, nullptr, kestapp::DriverCallback,
                               nullptr);
  kestapp::SetTestPageDirectory(spool);
  g_stateFile = dir + "/kestapp.state";
  // The state is loaded only after the drivers are registered, since the saved printers are
  // recreated with them.
  papplSystemLoadState(system, g_stateFile.c_str());
  papplSystemSetSaveCallback(system, SaveState, nullptr);
  papplSystemAddTimerCallback(system, 0, 1, ReapWorkers, nullptr);
  return system;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A printer's worker runs this same program with "worker-process", two more arguments and an
  // optional -v. It never enters PAPPL's main loop.
  if (argc >= 4 && std::strcmp(argv[1], "worker-process") == 0) {
    // A printer's worker: its socket is fd 3; nothing else of the server's.
    close_range(4, ~0U, 0);
    const bool verbose = argc >= 5 && std::strcmp(argv[4], "-v") == 0;
    const int rc = kestapp::RunWorker(3, std::atoi(argv[2]), argv[3], verbose);
    // The job is ended and the port closed by now; the status monitor's
    // delayed stop is not waited for.
    std::fflush(nullptr);
    // _Exit runs no atexit handlers and no static destructors, so every stdio stream is flushed
    // before it.
    std::_Exit(rc);
  }
  // Registered before the main loop, so both the sub-commands and the server know the usblp, tty,
  // kestfile and virtual URIs.
  kestapp::AddDeviceSchemes();
  int count = 0;
  pappl_pr_driver_t* drivers = kestapp::Drivers(&count);
  return papplMainloop(argc, argv, kVersion, kFooter, count, drivers, kestapp::AutoAddCallback,
                       kestapp::DriverCallback, nullptr, nullptr, SystemCallback, Usage, nullptr);
}
