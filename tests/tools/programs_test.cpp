// The programs as a user runs them: command lines in, exit status, messages
// and files out. The virtual printer's decoder checks what was printed.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "printer/decoder.h"
#include "tests/support/program_run.h"
#include "tests/tools/tool_files.h"

namespace {

using kest_test::Execute;
using kest_test::Outcome;
using kest_test::ReadFile;
using kest_test::TempDir;
using kest_test::WritePbm;

// Runs the kestprint binary whose path the build supplies, with args appended after one space as a
// single command line; Outcome carries its exit status and output.
Outcome Kestprint(const std::string& args) { return Execute(std::string(KESTPRINT_PATH) + " " + args); }

// Reads only the PNG header through libpng's simplified API, which needs a zeroed png_image with
// its version set; on failure the ASSERT returns early and leaves *w and *h as the caller set
// them, which is why callers start them at 0.
void PngSize(const std::string& path, uint32_t* w, uint32_t* h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << path;
  *w = img.width;
  *h = img.height;
  png_image_free(&img);
}

TEST(Kestprint, SamplePageDecodesToTheImageRows) {
  const int w = 960;  // code 13, 300 dpi: 960 x 1356 dots
  const int h = 1356;
  std::string image = WritePbm("page.pbm", w, h);
  std::string capture = TempDir() + "/page.prn";
  std::string preview = TempDir() + "/page.png";
  Outcome r = Kestprint(image + " --capture " + capture + " --preview " + preview);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("page 1 of 1"), std::string::npos) << r.output;

  std::vector<uint8_t> bytes = ReadFile(capture);
  vprinter::DecoderOptions opts;
  // 960 dots pack eight to a byte into 120 bytes per printer line.
  opts.bytesPerLine = w / 8;
  vprinter::DecodedJob job = vprinter::Decode(bytes, opts);
  ASSERT_TRUE(job.ok()) << job.error->ToString();
  ASSERT_EQ(job.rows(), static_cast<size_t>(h));
  // Re-read the PBM rows and compare dot for dot.
  std::vector<uint8_t> pbm = ReadFile(image);
  // WritePbm rows are (w + 7) / 8 bytes, here exactly w / 8, so whatever precedes the raster is
  // the P4 header; for 960 x 1356 the raster is 162720 bytes.
  const size_t header = pbm.size() - static_cast<size_t>(w / 8) * h;
  for (int y = 0; y < h; ++y) {
    std::vector<uint8_t> expect(pbm.begin() + header + y * (w / 8), pbm.begin() + header + (y + 1) * (w / 8));
    ASSERT_EQ(job.planes[0][y], expect) << "row " << y;
  }
  EXPECT_EQ(job.Count(vprinter::Command::JobControl, 3), 1u);
  uint32_t pw = 0;
  uint32_t ph = 0;
  PngSize(preview, &pw, &ph);
  EXPECT_EQ(pw, static_cast<uint32_t>(w));
  EXPECT_EQ(ph, static_cast<uint32_t>(h));
}

// The expected sizes are the preview's; at 203 dpi paper 9 comes out at 640 x 904 like paper 5,
// and paper 13 at 384 x 544 like paper 1.
TEST(Kestprint, EveryPaperInBothBuilds) {
  struct Case {
    const char* dpi;
    const char* paper;
    uint32_t dots;
    uint32_t rows;
  };
  const Case cases[] = {
      {"300", "1", 576, 816},     {"300", "5", 864, 1224},    {"300", "9", 1248, 1764}, {"300", "13", 960, 1356},
      {"300", "60x40", 720, 480}, {"203", "1", 384, 544},     {"203", "5", 640, 904},   {"203", "9", 640, 904},
      {"203", "13", 384, 544},    {"203", "60x40", 480, 320},
  };
  // Larger than every page, placed 1:1 and cut at the page's edges; its left
  // column is black, so every row of the page prints.
  std::string big = WritePbm("big.pbm", 1300, 1800);
  for (const Case& c : cases) {
    std::string preview = TempDir() + "/paper.png";
    // Removed before each run so that a case writing no preview fails in PngSize instead of
    // measuring the previous case's file.
    std::remove(preview.c_str());
    Outcome r =
        Kestprint(std::string("--quiet --dpi ") + c.dpi + " --paper " + c.paper + " " + big + " --preview " + preview);
    ASSERT_EQ(r.status, 0) << c.dpi << " " << c.paper << ": " << r.output;
    EXPECT_TRUE(r.output.empty()) << r.output;  // --quiet
    uint32_t w = 0;
    uint32_t h = 0;
    PngSize(preview, &w, &h);
    EXPECT_EQ(w, c.dots) << c.dpi << " " << c.paper;
    EXPECT_EQ(h, c.rows) << c.dpi << " " << c.paper;
  }
}

TEST(Kestprint, LandscapeAndColour) {
  std::string image = WritePbm("small.pbm", 200, 100);
  std::string capture = TempDir() + "/land.prn";
  // Landscape code 9 at 300 dpi: 1764 printer lines of 1248 dots.
  Outcome r = Kestprint("--quiet --landscape --paper 9 --fit " + image + " --capture " + capture);
  ASSERT_EQ(r.status, 0) << r.output;
  vprinter::DecoderOptions opts;
  // The landscape page of 1764 lines by 1248 dots is decoded at 156 bytes a line; only a range of
  // 1 to 1764 rows is required, not an exact count.
  opts.bytesPerLine = 1248 / 8;
  vprinter::DecodedJob job = vprinter::Decode(ReadFile(capture), opts);
  ASSERT_TRUE(job.ok()) << job.error->ToString();
  EXPECT_GT(job.rows(), 0u);
  EXPECT_LE(job.rows(), 1764u);

  std::string colourCapture = TempDir() + "/colour.prn";
  // No --dpi is given, and the job is decoded at 72 bytes a line, the 576 dots paper 1 has in the
  // 300 dpi rows of the table above.
  r = Kestprint("--quiet --colour --paper 1 " + image + " --capture " + colourCapture);
  ASSERT_EQ(r.status, 0) << r.output;
  opts.bytesPerLine = 576 / 8;
  opts.colour = true;
  job = vprinter::Decode(ReadFile(colourCapture), opts);
  ASSERT_TRUE(job.ok()) << job.error->ToString();
  EXPECT_EQ(job.planes.size(), 4u);
  EXPECT_EQ(job.incompleteRows, 0u);
}

TEST(Kestprint, PrinterStatesGiveTheirExitStatusAndWords) {
  std::string image = WritePbm("state.pbm", 64, 64);
  struct Case {
    const char* state;
    int status;
    const char* words;
  };
  // ready is checked only for its status; every other state must exit with 2, and its words must
  // appear in the output.
  const Case cases[] = {
      {"ready", 0, nullptr},
      {"not-ready", 2, "not ready"},
      {"paper-out", 2, "out of paper"},
      {"error", 2, "printer error"},
  };
  for (const Case& c : cases) {
    Outcome r = Kestprint(std::string("--quiet --printer-state ") + c.state + " " + image);
    EXPECT_EQ(r.status, c.status) << c.state << ": " << r.output;
    if (c.words != nullptr) {
      EXPECT_NE(r.output.find(c.words), std::string::npos) << c.state << ": " << r.output;
    }
  }
}

TEST(Kestprint, BadInputIsRefusedBeforeAnythingIsSent) {
  std::string bad = TempDir() + "/bad.png";
  {
    std::ofstream out(bad, std::ios::binary);
    // A genuine PNG signature followed by junk, so the file looks like a PNG but cannot be
    // decoded.
    out << "\x89PNG\r\n\x1a\n not really";
  }
  std::string capture = TempDir() + "/never.prn";
  // Removed first, so the check after the loop shows that no case, even those naming --capture,
  // created the file.
  std::remove(capture.c_str());
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  // Status 1 for a bad file, option or argument and 3 for the port LPT9:; each message must name
  // what was refused.
  const std::vector<Case> cases = {
      {TempDir() + "/missing.png --capture " + capture, 1, "missing.png"},
      {bad + " --capture " + capture, 1, "bad.png"},
      {"--no-such-option x.png", 1, "unknown option"},
      {"", 1, "no image"},
      {"--paper 7 x.png", 1, "--paper"},
      {"--port LPT9: " + WritePbm("p.pbm", 8, 8), 3, "LPT9:"},
  };
  for (const Case& c : cases) {
    Outcome r = Kestprint(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << ": " << r.output;
  }
  EXPECT_FALSE(std::ifstream(capture).good());
}

TEST(Kestprint, PrintsThroughARealPseudoTerminalToKestsim) {
  std::string image = WritePbm("serial.pbm", 384, 120);
  std::string simCapture = TempDir() + "/sim.prn";
  // kestsim's first output line is read as the pseudo-terminal's path; fgets blocks until that
  // line is printed.
  std::string cmd = std::string(KESTSIM_PATH) + " --pty --once --capture " + simCapture;
  FILE* sim = popen(cmd.c_str(), "r");
  ASSERT_NE(sim, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, sim), nullptr);
  std::string pty(line);
  while (!pty.empty() && (pty.back() == '\n' || pty.back() == '\r')) pty.pop_back();
  // Once stripped of CR and LF, the line must start with /dev/; rfind at position 0 tests only
  // that prefix.
  ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
  // COM1: is mapped to the terminal by --device before --port selects it; 384 dots is the paper 1
  // width at 203 dpi in the table above, hence 48 bytes a line below.
  Outcome r = Kestprint("--quiet --paper 1 --dpi 203 --device COM1:=tty:" + pty + " --port COM1:,9600 " + image);
  EXPECT_EQ(r.status, 0) << r.output;
  // pclose returns kestsim's wait status; it must have exited with 0 before its capture is read.
  EXPECT_EQ(WEXITSTATUS(pclose(sim)), 0);
  vprinter::DecoderOptions opts;
  opts.bytesPerLine = 384 / 8;
  vprinter::DecodedJob job = vprinter::Decode(ReadFile(simCapture), opts);
  ASSERT_TRUE(job.ok()) << job.error->ToString();
  // At least the image's 120 rows rather than exactly, since paper 1 at 203 dpi has 544 rows.
  EXPECT_GE(job.rows(), 120u);
  EXPECT_EQ(job.Count(vprinter::Command::JobControl, 3), 1u);
}

}  // namespace

namespace {

TEST(Kestctl, CommandsAgainstTheVirtualPrinter) {
  std::string payload = TempDir() + "/raw.bin";
  {
    std::ofstream out(payload, std::ios::binary);
    // Two bytes, ESC and '@', which is why send must report 2 bytes; with no --port the default
    // port LPT1: is named.
    out << "\x1b@";
  }
  struct Case {
    std::string args;
    int status;
    std::string output;
  };
  // An empty expected output matches any output, so those cases check only the exit status.
  const std::vector<Case> cases = {
      {"status", 0, "80  ready"},
      {"status --via-rts --timeout 500", 0, "ready"},
      {"reset", 0, ""},
      {"reset --via-rts", 0, ""},
      {"send " + payload, 0, "sent 2 bytes to LPT1:"},
      {"watch --seconds 1", 0, ""},
      {"stop", 2, "not open"},  // nothing of this process is open or watched
      {"--port COM7: status", 3, "COM7:"},
      {"frobnicate", 1, "unknown command"},
      {"send", 1, "needs a FILE"},
  };
  for (const Case& c : cases) {
    Outcome r = Execute(std::string(KESTCTL_PATH) + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << c.args << ": " << r.output;
  }
}

// The ports of a machine, from a tree laid out as the kernel lays out /dev
// and /sys: each with what the printer says of itself and the device-map
// line to use; and what an empty machine gives.
TEST(Kestctl, ListsThePortsWithTheirDeviceMapLines) {
  namespace fs = std::filesystem;
  // A fixed folder under the temporary directory, cleared first so a tree left by an earlier run
  // cannot add ports.
  const fs::path root = fs::path(TempDir()) / "list-tree";
  fs::remove_all(root);
  const fs::path dev = root / "dev";
  const fs::path sys = root / "sys";
  fs::create_directories(dev / "usb");
  fs::create_directories(dev / "serial/by-id");
  fs::create_directories(sys / "class/usbmisc/lp0/device");
  std::ofstream(dev / "usb/lp0") << "";
  std::ofstream(sys / "class/usbmisc/lp0/device/ieee1284_id")
      << "MFG:Norv Kest;MDL:S91;DESCRIPTION:USB Printer S91 300DPI;CLS:PRINTER;";
  std::ofstream(dev / "ttyUSB0") << "";
  fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_A1-if00-port0");
  const std::string tree = " --dev " + dev.string() + " --sys " + sys.string();

  Outcome r = Execute(std::string(KESTCTL_PATH) + " list" + tree);
  EXPECT_EQ(r.status, 0) << r.output;
  // Each expected line must appear somewhere in the output: the printer's fields, its model code,
  // and device-map lines for LPT1: and for COM1:, the latter naming the by-id link rather than
  // ttyUSB0.
  for (const std::string& line :
       {std::string("USB printer ") + (dev / "usb/lp0").string(), std::string("MFG:          Norv Kest"),
        std::string("MDL:          S91"), std::string("DESCRIPTION:  USB Printer S91 300DPI"),
        std::string("model code:   6 (an S91 model)"),
        "\"LPT1:\"=\"usblp:" + (dev / "usb/lp0").string() + "\"",
        "\"COM1:\"=\"tty:" + (dev / "serial/by-id/usb-FTDI_A1-if00-port0").string() + "\""}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }

  // dev is emptied but sys is not, so lp0's ID file remains, yet no printer may be listed.
  fs::remove_all(dev);
  fs::create_directories(dev);
  r = Execute(std::string(KESTCTL_PATH) + " list" + tree);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("No USB printer is attached"), std::string::npos) << r.output;
  // The tree is gone before the last run, which lists the real machine and can check only the
  // status.
  fs::remove_all(root);

  // This machine, whatever is attached to it.
  r = Execute(std::string(KESTCTL_PATH) + " list");
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
