// kestctl and kestsim at their edges: usage errors in one wording, strict
// numbers, a directory to send, and a printer on a pseudo-terminal that
// never answers or has no RTS line to pulse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/tools/tool_files.h"

namespace {

using kest_test::Background;
using kest_test::Execute;
using kest_test::FileExists;
using kest_test::Outcome;
using kest_test::TempDir;

// One program run: a shell command line, its expected exit status and phrases that must each
// appear in its output.
struct Case {
  std::string name;
  std::string command;  // the program's path and its arguments
  int status;
  std::vector<std::string> says;
};

// Each phrase is matched as a substring, so the rest of a message's wording may change without
// failing the case.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Execute(c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.output;
    for (const std::string& words : c.says) EXPECT_NE(r.output.find(words), std::string::npos) << words << "\n" << r.output;
  }
}

TEST(ProgramUsage, RefusalsVersionsAndHelp) {
  const std::string ctl = std::string(KESTCTL_PATH) + " ";
  const std::string sim = std::string(KESTSIM_PATH) + " ";
  const std::string dir = TempDir() + "/send-dir";
  // mkdir's result is ignored, so a directory left over from an earlier run still serves.
  mkdir(dir.c_str(), 0755);
  // Status 1 is expected for usage and input errors, 2 for a port without an RTS line, and 3 for a
  // port missing from the map or failing to open. Numbers must be whole and in range, so --timeout
  // refuses 12abc, -5 and 70000 alike. A send of "-" reads standard input through the shell pipe.
  const std::vector<Case> cases = {
      {"kestctl version", ctl + "--version", 0, {"kestctl 0.1.0"}},
      {"kestsim version", sim + "--version", 0, {"kestsim 0.1.0"}},
      {"kestctl help", ctl + "--help", 0, {"exit status: 0 done; 1 usage or input error; 2 refused or no answer"}},
      {"kestsim help", sim + "--help", 0, {"exit status: 0 served", "--colour"}},
      {"kestctl unknown option", ctl + "--frobnicate status", 1, {"kestctl: unknown option --frobnicate", "Try 'kestctl --help'."}},
      {"kestctl no command", ctl, 1, {"kestctl: no command", "Try 'kestctl --help'."}},
      {"kestctl unknown command", ctl + "frobnicate", 1, {"unknown command frobnicate", "Try 'kestctl --help'."}},
      {"kestsim unknown option", sim + "--frobnicate", 1, {"kestsim: unknown option --frobnicate", "Try 'kestsim --help'."}},
      {"kestsim without --pty", sim, 1, {"--pty is needed", "Try 'kestsim --help'."}},
      {"timeout garbage", ctl + "status --timeout 12abc", 1, {"--timeout takes milliseconds, 0 to 65535, not 12abc"}},
      {"timeout negative", ctl + "status --timeout -5", 1, {"--timeout takes milliseconds", "not -5"}},
      {"timeout too large", ctl + "status --timeout 70000", 1, {"--timeout takes milliseconds"}},
      {"timeout missing", ctl + "status --timeout", 1, {"--timeout takes milliseconds", "Try 'kestctl --help'."}},
      {"seconds garbage", ctl + "watch --seconds ten", 1, {"--seconds takes seconds, 0 to 86400, not ten"}},
      {"seconds negative", ctl + "watch --seconds -1", 1, {"--seconds takes seconds"}},
      {"send a directory", ctl + "send " + dir, 1, {"kestctl: " + dir + ": is a directory"}},
      {"send a missing file", ctl + "send " + TempDir() + "/none.bin", 1, {"none.bin: cannot be opened"}},
      {"send from standard input", "printf 'AB' | " + ctl + "send -", 0, {"sent 2 bytes to LPT1:"}},
      {"kestctl unknown scheme", ctl + "--device LPT1:=bogus:x status", 1, {"unknown target bogus:x"}},
      {"kestctl unmapped port", ctl + "--port COM7: status", 3, {"COM7: is not in the device map"}},
      {"kestctl missing device", ctl + "--device LPT1:=tty:/nonexistent status", 3,
       {"cannot be opened: No such file or directory (LPT1: is mapped to tty:/nonexistent)"}},
      {"kestctl baud rate", ctl + "--device COM1:=tty:/dev/null --port COM1:,12345 status", 1,
       {"unknown baud rate \"12345\""}},
      {"RTS on a file", ctl + "--device OUT1:=file:" + TempDir() + "/rts.prn --port OUT1: status --via-rts", 2,
       {"the port OUT1: has no RTS line (file:" + TempDir() + "/rts.prn is a file)"}},
      {"kestsim capture in a missing directory", sim + "--pty --capture " + TempDir() + "/no/c.prn", 1,
       {"kestsim: --capture " + TempDir() + "/no/c.prn: the directory " + TempDir() + "/no does not exist"}},
      {"kestsim preview is a directory", sim + "--pty --preview " + dir, 1, {"is a directory"}},
  };
  RunCases(cases);
}

// A serial printer that never answers, on a pseudo-terminal (which has no
// modem lines): watch reports each missing answer, and a status request by
// RTS is told the port has no RTS line instead of "no answer".
TEST(ProgramUsage, APrinterThatNeverAnswersOnAPseudoTerminal) {
  // kestsim runs in the background with a silent printer and prints the path of its
  // pseudo-terminal as its first line.
  Background sim({KESTSIM_PATH, "--pty", "--printer-state", "silent"});
  const std::string pty = sim.FirstLine();
  // rfind from position 0 checks that the path begins with /dev/.
  ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
  // Every command in this test maps COM1: to that terminal and selects it.
  const std::string ctl = std::string(KESTCTL_PATH) + " --device COM1:=tty:" + pty + " --port COM1: ";
  RunCases({
      {"watch", ctl + "watch --seconds 2", 2, {"event: no answer in time"}},
      {"status by RTS", ctl + "status --via-rts", 2,
       {"the port COM1: has no RTS line (tty:" + pty + " is a terminal without modem lines"}},
      {"reset by RTS", ctl + "reset --via-rts", 2, {"has no RTS line"}},
      {"status", ctl + "status --timeout 200", 2, {"no answer from the printer on COM1:"}},
  });
  // The simulator must shut down with status 0 after serving these requests.
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(ProgramUsage, WatchPrintsTheAnswersOfAPrinterThatAnswers) {
  // With no --device or --port given, this relies on the default mapping reaching a printer that
  // answers.
  RunCases({{"watch", std::string(KESTCTL_PATH) + " watch --seconds 1", 0, {"80  ready"}}});
}

}  // namespace
