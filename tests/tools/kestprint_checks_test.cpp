// kestprint as a user meets it at the edges: bad input and settings refused
// before anything is sent, with words that name the trouble; notes and
// warnings where it goes on; what it says it sent is what the port took.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "printer/decoder.h"
#include "tests/support/program_run.h"
#include "tests/tools/tool_files.h"

namespace {

using kest_test::Execute;
using kest_test::FileExists;
using kest_test::Outcome;
using kest_test::ReadFile;
using kest_test::TempDir;
using kest_test::WritePbm;

// Runs kestprint through the shell with `args` appended unquoted, so paths containing spaces would
// split.
Outcome Kestprint(const std::string& args) { return Execute(std::string(KESTPRINT_PATH) + " " + args); }

std::string WriteText(const std::string& name, const std::string& text) {
  const std::string path = TempDir() + "/" + name;
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete by the time its path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The number in "N bytes sent" of kestprint's last progress line.
uint64_t BytesSent(const std::string& output) {
  // Searching from the end picks the last progress line. The loop then walks back over the digits
  // before the phrase: in "... 1234 bytes sent", start moves back four places and 1234 is parsed.
  // When the phrase is absent, the result is 0.
  const size_t at = output.rfind(" bytes sent");
  if (at == std::string::npos) return 0;
  size_t start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(output[start - 1]))) --start;
  return std::stoull(output.substr(start, at - start));
}

// Like the kestctl cases, except that `args` is appended to kestprint's path.
struct Case {
  std::string name;
  std::string args;
  int status;
  std::vector<std::string> says;  // each must be in the output
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Kestprint(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    for (const std::string& words : c.says) EXPECT_NE(r.output.find(words), std::string::npos) << words << "\n" << r.output;
  }
}

// Every refusal comes before the job: the port, a file, stays untouched.
TEST(KestprintChecks, BadInputIsRefusedWithItsReasonBeforeAnythingIsSent) {
  // A valid 64x64 image, so each refusal comes from the setting under test and not from the image.
  const std::string image = WritePbm("check.pbm", 64, 64);
  const std::string sent = TempDir() + "/refused-job.prn";
  // Maps OUT1: to a file and selects it. That file must never appear, which the checks after the
  // cases confirm.
  const std::string toFile = " --device OUT1:=file:" + sent + " --port OUT1: ";
  const std::string dir = TempDir() + "/a-directory";
  mkdir(dir.c_str(), 0755);
  const std::string usage = "Try 'kestprint --help'.";
  // The cases rely on these bounds: paper width 48 to 104 mm, copies 1 to 999, and a baud rate
  // from the known list, which offers 57600. --capture, --preview and --printer-state are accepted
  // only with the built-in virtual printer. A file: target is accepted on OUT1: but refused on
  // LPT1:.
  const std::vector<Case> cases = {
      {"image path is a directory", toFile + dir, 1, {dir + ": is a directory"}},
      {"missing image", toFile + TempDir() + "/none.png", 1, {"none.png: cannot be opened: No such file"}},
      {"not an image", toFile + WriteText("text.png", "hello"), 1, {"not a PNG, JPEG or binary PNM"}},
      {"paper too narrow", toFile + "--paper 10x40 " + image, 1, {"48 to 104 mm", usage}},
      {"paper too wide", toFile + "--paper 105x40 " + image, 1, {"48 to 104 mm"}},
      {"paper garbage", toFile + "--paper 60xabc " + image, 1, {"48 to 104 mm"}},
      {"copies zero", toFile + "--copies 0 " + image, 1, {"--copies takes a number, 1 to 999", usage}},
      {"copies negative", toFile + "--copies -2 " + image, 1, {"--copies takes a number"}},
      {"unknown option", toFile + "--frobnicate " + image, 1, {"unknown option --frobnicate", usage}},
      {"unknown baud rate on a serial line", "--device COM1:=tty:/dev/null --port COM1:,9601 " + image, 1,
       {"unknown baud rate \"9601\" in COM1:,9601", "57600", usage}},
      {"baud rate without separator", "--device COM1:=tty:/dev/null --port COM1:9600 " + image, 1,
       {"write it as COM1:,9600"}},
      {"unknown scheme", "--device LPT1:=bogus:/x " + image, 1, {"unknown target bogus:/x", usage}},
      {"scheme without path", "--device LPT1:=tty: " + image, 1, {"tty: needs a path"}},
      {"LPT mapped to a file", "--device LPT1:=file:" + sent + " " + image, 1,
       {"file: target only takes data", "--device OUT1:=file:" + sent + " --port OUT1:"}},
      {"registry is a directory", toFile + "--registry " + dir + " " + image, 1, {dir + ": is a directory"}},
      {"registry missing", toFile + "--registry " + TempDir() + "/none.reg " + image, 1, {"none.reg: cannot be opened"}},
      {"capture in a missing directory", "--capture " + TempDir() + "/no/dir/c.prn " + image, 1,
       {"the directory " + TempDir() + "/no/dir does not exist"}},
      {"capture is a directory", "--capture " + dir + " " + image, 1, {"--capture " + dir + ": is a directory"}},
      {"preview in a missing directory", "--preview " + TempDir() + "/no/p.png " + image, 1, {"does not exist"}},
      {"capture with a real port", toFile + "--capture " + TempDir() + "/c.prn " + image, 1,
       {"--capture needs the built-in virtual printer", "OUT1: is mapped to file:" + sent}},
      {"preview with a real port", toFile + "--preview " + TempDir() + "/p.png " + image, 1,
       {"--preview needs the built-in virtual printer"}},
      {"printer state with a real port", toFile + "--printer-state paper-out " + image, 1,
       {"--printer-state needs the built-in virtual printer"}},
  };
  RunCases(cases);
  // This is checked only after every case has run, so a refusal in any case that wrote to the port
  // fails here.
  EXPECT_FALSE(FileExists(sent)) << "a refused job sent something";
  EXPECT_FALSE(FileExists(TempDir() + "/c.prn"));
  EXPECT_FALSE(FileExists(TempDir() + "/p.png"));
}

TEST(KestprintChecks, AnUnwritableOutputFileIsRefusedBeforeTheJob) {
  // Root ignores file modes, so the 0444 file would be writable and the refusal could not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  const std::string locked = WriteText("locked.prn", "");
  chmod(locked.c_str(), 0444);
  RunCases({{"capture not writable", "--capture " + locked + " " + WritePbm("l.pbm", 8, 8), 1,
             {"cannot be written: Permission denied"}}});
}

TEST(KestprintChecks, PortsThatCannotBeOpenedNameTheirTargetAndTheReason) {
  const std::string image = WritePbm("port.pbm", 64, 64);
  const std::vector<Case> cases = {
      {"missing serial device", "--device LPT1:=tty:/nonexistent " + image, 3,
       {"the port LPT1: could not be opened: No such file or directory (LPT1: is mapped to tty:/nonexistent)"}},
      {"a plain file as a serial line", "--device COM2:=tty:" + image + " --port COM2: " + image, 3,
       {"could not be opened: not a character device (COM2: is mapped to tty:" + image + ")"}},
      {"unmapped name", "--port LPT9: " + image, 3, {"LPT9: is not in the device map (map it with --device LPT9:=TARGET)"}},
      {"refused by the printer", "--printer-fault refuse-open " + image, 3, {"could not be opened: access denied (LPT1: is mapped to virtual)"}},
  };
  RunCases(cases);
}

TEST(KestprintChecks, WriteErrorsOfTheResultsAreReported) {
  // /dev/full can be opened, but every write to it fails with ENOSPC, the error the tool must
  // report.
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string image = WritePbm("full.pbm", 64, 64);
  RunCases({
      {"capture to a full device", "--quiet --capture /dev/full " + image, 1, {"/dev/full: write error: No space left"}},
      {"preview to a full device", "--quiet --preview /dev/full " + image, 1, {"/dev/full: write error: No space left"}},
  });
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0);
  // A failed write must not have deleted or replaced the device node.
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "a failed write removed the device";
}

TEST(KestprintChecks, NotesWarningsDebugOutputAndVersion) {
  const std::string small = WritePbm("small.pbm", 64, 64);
  // 1300x1800 exceeds the default page of 960x1356 dots, which draws a note but still prints with
  // status 0.
  const std::string big = WritePbm("large.pbm", 1300, 1800);
  // Each value has a type the driver does not expect: a string where a number is wanted, hex
  // bytes, a dword, and a device-map target with an unknown scheme. Each draws a warning, and the
  // job still runs.
  const std::string typed = WriteText("typed.reg",
                                      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\NVP]\n"
                                      "\"PrintTimeout\"=\"1000\"\n\"NumFlushRetries\"=hex:01,02\n\n"
                                      "[HKEY_LOCAL_MACHINE\\Printers\\Ports]\n\"DefaultPrintPort\"=dword:00000001\n\n"
                                      "[HKEY_LOCAL_MACHINE\\Platform\\DeviceMap]\n\"LPT3:\"=\"serial:/dev/ttyS0\"\n");
  const std::vector<Case> cases = {
      {"image larger than the page", big, 0,
       {"note: " + big + ": the image is 1300x1800 pixels, larger than the page (960x1356 dots)", "--fit"}},
      {"settings of the wrong type", "--registry " + typed + " " + small, 0,
       {"warning: " + typed + ": Drivers\\BuiltIn\\NVP PrintTimeout is a string where the driver expects a number",
        "NumFlushRetries is binary data", "DefaultPrintPort is a number", "LPT3:=serial:/dev/ttyS0: unknown target"}},
      {"driver debug output", "-v --port LPT9: " + small, 3, {"NVP_OPEN PrinterOpen error"}},
      {"own debug output", "-v " + small, 0, {"debug: port driver library ", "debug: device map: LPT1: = virtual"}},
      {"version", "--version", 0, {"kestprint 0.1.0"}},
      {"help", "--help", 0,
       {"exit status: 0 printed; 1 usage or input error", "9     104 x 147 (1248 x 1764)    80 x 113  (640 x 904)",
        "--copies N", "JPEG"}},
  };
  RunCases(cases);
  // Without -v and with --quiet there is nothing of either.
  Outcome r = Kestprint("--quiet " + big);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  // Without -v the driver's debug line stays out of the output, although the port still fails.
  r = Kestprint("--port LPT9: " + small);
  EXPECT_EQ(r.output.find("NVP_OPEN"), std::string::npos) << r.output;
}

TEST(KestprintChecks, BytesSentIsWhatThePortTook) {
  const std::string image = WritePbm("count.pbm", 200, 300);
  // A file behind the port: the figure is the file's size.
  const std::string out = TempDir() + "/counted.prn";
  // The old file is removed first, so a file left by an earlier run cannot stand in for this job's
  // output.
  std::remove(out.c_str());
  Outcome r = Kestprint("--device OUT1:=file:" + out + " --port OUT1: " + image);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_GT(ReadFile(out).size(), 0u);
  // The reported count must equal the number of bytes the file received.
  EXPECT_EQ(BytesSent(r.output), ReadFile(out).size()) << r.output;
  // The virtual printer taking a few bytes a write: the figure is what it
  // received, every byte once.
  const std::string capture = TempDir() + "/counted-virtual.prn";
  // max-write=7 makes writes to the virtual printer partial, yet the reported count must still
  // equal the captured size, with no byte counted twice.
  r = Kestprint("--printer-fault max-write=7 --capture " + capture + " " + image);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(BytesSent(r.output), ReadFile(capture).size()) << r.output;
}

TEST(KestprintChecks, CopiesOfAnImageFromStandardInput) {
  // Code 1 at 300 dpi is 576 x 816 dots; every row of the image has dots.
  const std::string image = WritePbm("stdin.pbm", 576, 816);
  const std::string capture = TempDir() + "/copies.prn";
  Outcome r = Execute("cat " + image + " | " + KESTPRINT_PATH + " --paper 1 --copies 3 - --capture " + capture);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("page 3 of 3"), std::string::npos) << r.output;
  vprinter::DecoderOptions opts;
  // 576 dots across, at one bit per dot, make 72 bytes per row.
  opts.bytesPerLine = 576 / 8;
  vprinter::DecodedJob job = vprinter::Decode(ReadFile(capture), opts);
  ASSERT_TRUE(job.ok()) << job.error->ToString();
  // Three copies of 816 rows give 2448 rows in one job.
  ASSERT_EQ(job.rows(), 3u * 816u);
  const std::vector<uint8_t> pbm = ReadFile(image);
  // The PBM raster is the last 72*816 = 58752 bytes, and everything before it is the header.
  const size_t header = pbm.size() - size_t{576 / 8} * 816;
  for (size_t y = 0; y < job.rows(); ++y) {
    // Job row y is image row y % 816; for example, job row 900 is image row 84. Each row must
    // match the PBM bits unchanged.
    const size_t row = y % 816;
    std::vector<uint8_t> expect(pbm.begin() + header + row * 72, pbm.begin() + header + (row + 1) * 72);
    ASSERT_EQ(job.planes[0][y], expect) << "row " << y;
  }
  EXPECT_EQ(job.Count(vprinter::Command::JobControl, 3), 1u);  // one document

  // A non-image on standard input is refused and named as "-".
  r = Execute("printf 'not an image' | " + std::string(KESTPRINT_PATH) + " -");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("kestprint: -: not a PNG, JPEG or binary PNM"), std::string::npos) << r.output;
}

}  // namespace
