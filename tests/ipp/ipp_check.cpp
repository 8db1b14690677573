// Helper of the ipp tests: makes the raster and PNG files the tests print, and
// checks what a virtual printer of kestapp received against what the driver
// sends for the same pages, both decoded by the virtual printer's decoder.
//
//   ipp_check pwg OUT --media PWGNAME --dpi N --pages N [--colour]
//   ipp_check urf OUT (the same options: Apple raster of the same pages)
//   ipp_check png OUT --width N --height N
//   ipp_check compare CAPTURE --dpi N --paper CODE|WxH [--colour] [--draft|--high]
//                     [--description TEXT] (--pwg FILE | --png FILE [--turn cw|ccw])
//   ipp_check decode CAPTURE [--colour] [--rows N]
//   ipp_check boxes CAPTURE --dpi N --length MM --boxes LEFT,TOP,WIDTH,HEIGHT;...|... (mm)
//   ipp_check send-slow FILE --uri PRINTER-URI --format MIME --media NAME
//                       --pause-at PERCENT --go PATH
//     Print-Job that sends the first PERCENT of FILE, then waits until PATH
//     exists before it sends the rest (a job in the middle of its data).
// compare --restarted: the printer may have got the beginning of one page
// (cut by a fault or a cancel) before that page again whole, nothing else.
// compare --preceded-by EARLIER: EARLIER is what the same printer got just
// before (a job of the same pages that was cancelled); both are decoded as
// one stream, as the printer reads them: EARLIER must print the beginning of
// the job (its last row may be one a fault cut), and CAPTURE the job whole.
// Exit status: 0 done and equal, 1 usage or I/O error, 2 different.
#include <cups/cups.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/job_runner.h"
#include "app/protocol.h"
#include "platform/devices.h"
#include "platform/gdi.h"
#include "platform/system.h"
#include "printer/backend.h"
#include "printer/decoder.h"
#include "printer/virtual_printer.h"
#include "tools/host.h"
#include "tools/image.h"

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "ipp_check: %s\n", why.c_str());
  std::exit(1);
}

std::string Arg(int argc, char** argv, const char* name, const char* fallback = nullptr) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  if (fallback == nullptr) Die(std::string("missing ") + name);
  return fallback;
}

bool Flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

// Page p's grey value at (x, y): bars, blocks, a ramp and a diagonal that
// differ from page to page, so that pages cannot be mistaken for each other.
uint8_t Pattern(int p, int x, int y, int w) {
  if (y < 40 + 20 * p) return (x / (4 + p)) % 2 ? 0xFF : 0x00;  // bars
  if (std::abs(x - y) < 3) return 0;                           // diagonal
  if (y % 200 < 60) return static_cast<uint8_t>(x * 255 / std::max(1, w - 1));  // ramp
  if ((x / 50 + y / 50 + p) % 3 == 0) return 0;                                // blocks
  return 0xFF;
}

int MakePwg(int argc, char** argv) {
  const std::string out = argv[2];
  const std::string media = Arg(argc, argv, "--media");
  const int dpi = std::atoi(Arg(argc, argv, "--dpi").c_str());
  const int pages = std::atoi(Arg(argc, argv, "--pages", "1").c_str());
  const bool colour = Flag(argc, argv, "--colour");
  pwg_media_t* pwg = pwgMediaForPWG(media.c_str());
  if (pwg == nullptr) Die("unknown media " + media);
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die("cannot write " + out);
  const bool apple = std::strcmp(argv[1], "urf") == 0;
  cups_raster_t* ras = cupsRasterOpen(fd, apple ? CUPS_RASTER_WRITE_APPLE : CUPS_RASTER_WRITE_PWG);
  for (int p = 0; p < pages; ++p) {
    cups_page_header2_t h;
    if (!cupsRasterInitPWGHeader(&h, pwg, colour ? "srgb_8" : "sgray_8", dpi, dpi, "one-sided", nullptr)) {
      Die("cannot make a raster header");
    }
    h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = static_cast<unsigned>(pages);
    if (ras == nullptr || !cupsRasterWriteHeader2(ras, &h)) Die("cannot write a raster header to " + out);
    std::vector<uint8_t> line(h.cupsBytesPerLine);
    const int w = static_cast<int>(h.cupsWidth);
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t g = Pattern(p, x, static_cast<int>(y), w);
        if (colour) {
          // Colour blocks beside the grey pattern.
          const bool red = (x / 64 + static_cast<int>(y) / 64 + p) % 5 == 1;
          line[x * 3] = g;
          line[x * 3 + 1] = red ? 0 : g;
          line[x * 3 + 2] = red ? 0 : g;
        } else {
          line[x] = g;
        }
      }
      cupsRasterWritePixels(ras, line.data(), h.cupsBytesPerLine);
    }
  }
  cupsRasterClose(ras);
  close(fd);
  return 0;
}

int MakePng(int argc, char** argv) {
  tools::Image img;
  img.width = std::atoi(Arg(argc, argv, "--width").c_str());
  img.height = std::atoi(Arg(argc, argv, "--height").c_str());
  if (img.width <= 0 || img.height <= 0) Die("bad size");
  img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const uint8_t g = Pattern(0, x, y, img.width);
      uint8_t* q = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
      q[0] = q[1] = q[2] = g;
    }
  }
  std::string why;
  if (!tools::WritePng(argv[2], img, &why)) Die(why);
  return 0;
}

// One page of the reference job: rows as PAPPL would hand them over.
struct Page {
  int width = 0;
  int channels = 1;
  int height = 0;
  std::vector<uint8_t> pixels;
};

std::vector<Page> ReadPwg(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("cannot read " + path);
  cups_raster_t* ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
  std::vector<Page> pages;
  cups_page_header2_t h;
  while (cupsRasterReadHeader2(ras, &h)) {
    Page p;
    p.width = static_cast<int>(h.cupsWidth);
    p.height = static_cast<int>(h.cupsHeight);
    p.channels = static_cast<int>(h.cupsBitsPerPixel / 8);
    p.pixels.resize(static_cast<size_t>(h.cupsBytesPerLine) * h.cupsHeight);
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      cupsRasterReadPixels(ras, p.pixels.data() + static_cast<size_t>(y) * h.cupsBytesPerLine, h.cupsBytesPerLine);
    }
    pages.push_back(std::move(p));
  }
  cupsRasterClose(ras);
  close(fd);
  return pages;
}

// The test's PNG is grey: PAPPL hands over sGray rows. `turn` is the quarter
// turn a landscape image takes onto the portrait label: "cw", "ccw" or "".
std::vector<Page> ReadPng(const std::string& path, const std::string& turn) {
  tools::Image img;
  std::string why;
  if (!tools::LoadImageFile(path, &img, &why)) Die(path + ": " + why);
  Page p;
  p.channels = 1;
  const bool turned = !turn.empty();
  p.width = turned ? img.height : img.width;
  p.height = turned ? img.width : img.height;
  p.pixels.resize(static_cast<size_t>(img.width) * img.height);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Source pixel of (x, y) on the label.
      int sx = x, sy = y;
      if (turn == "cw") {
        sx = y;
        sy = img.height - 1 - x;
      } else if (turn == "ccw") {
        sx = img.width - 1 - y;
        sy = x;
      }
      p.pixels[static_cast<size_t>(y) * p.width + x] = img.Pixel(sx, sy)[0];
    }
  }
  return {p};
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Whether `got` is `want` with the beginning of one page printed once more
// before that page: rows [0, a + k) of want, then rows [a, end) again, for a
// page start a and k > 0 (the last of those k rows may be a row the fault cut
// and the driver finished with filler). Says where.
bool RestartedPage(const vprinter::DecodedJob& got, const vprinter::DecodedJob& want,
                   const std::vector<size_t>& pageStarts) {
  const size_t planes = want.planes.size();
  if (got.planes.size() != planes || got.bytesPerLine != want.bytesPerLine || planes == 0) {
    std::printf("rows of %zu bytes in %zu planes; the job's have %zu bytes in %zu planes\n", got.bytesPerLine,
                got.planes.size(), want.bytesPerLine, planes);
    return false;
  }
  const size_t n = want.planes[0].size();
  const size_t m = got.planes[0].size();
  if (m <= n) {
    std::printf("nothing was printed twice (%zu rows, the job has %zu)\n", m, n);
    return false;
  }
  const size_t k = m - n;
  auto same = [&](size_t gr, size_t wr) {
    for (size_t p = 0; p < planes; ++p) {
      if (got.planes[p][gr] != want.planes[p][wr]) return false;
    }
    return true;
  };
  for (size_t a : pageStarts) {
    if (a + k > n) continue;
    bool ok = true;
    for (size_t r = 0; ok && r + 1 < a + k; ++r) ok = same(r, r);
    for (size_t r = a; ok && r < n; ++r) ok = same(r + k, r);
    if (ok) {
      std::printf("the page from row %zu: its first %zu rows were printed, then the page whole\n", a, k);
      return true;
    }
  }
  std::string starts;
  for (size_t a : pageStarts) starts += " " + std::to_string(a);
  size_t lead = 0;
  while (lead < n && same(lead, lead)) ++lead;
  std::printf("the %zu extra rows are not the beginning of a page printed again (pages start at rows%s; "
              "the first %zu rows are the job's)\n", k, starts.c_str(), lead);
  return false;
}

int Compare(int argc, char** argv) {
  std::vector<uint8_t> captured = ReadFile(argv[2]);
  std::vector<uint8_t> earlier;
  if (Flag(argc, argv, "--preceded-by")) {
    earlier = ReadFile(Arg(argc, argv, "--preceded-by"));
    captured.insert(captured.begin(), earlier.begin(), earlier.end());
  }
  const int dpi = std::atoi(Arg(argc, argv, "--dpi").c_str());
  const bool colour = Flag(argc, argv, "--colour");
  std::vector<Page> pages;
  if (Flag(argc, argv, "--pwg")) {
    pages = ReadPwg(Arg(argc, argv, "--pwg"));
  } else {
    pages = ReadPng(Arg(argc, argv, "--png"), Arg(argc, argv, "--turn", ""));
  }
  kestapp::JobSettings s;
  const std::string paper = Arg(argc, argv, "--paper");
  if (const size_t x = paper.find('x'); x != std::string::npos) {
    s.paperCode = DMPAPER_USER;
    s.widthMm = std::atoi(paper.substr(0, x).c_str());
    s.lengthMm = std::atoi(paper.substr(x + 1).c_str());
  } else {
    s.paperCode = std::atoi(paper.c_str());
  }
  s.quality = Flag(argc, argv, "--draft") ? DMRES_DRAFT : Flag(argc, argv, "--high") ? DMRES_HIGH : DMRES_MEDIUM;
  s.colour = colour ? 1 : 0;

  // The same pages through the driver, in this process, to a virtual printer.
  vprinter::RegisterScheme();
  tools::HostOptions host;
  host.dpi = dpi;
  host.devices.emplace_back("LPT1:", "virtual:reference");
  std::string error;
  if (!tools::SetupHost(host, &error)) Die(error);
  vprinter::PrinterOptions po;
  po.decoder.colour = colour;
  po.description = Arg(argc, argv, "--description", "USB Printer Generic");
  auto printer = vprinter::Create("reference", po);
  kestapp::JobRunner runner(tools::DriverLibraryPath(dpi), "LPT1:");
  if (!runner.Loaded()) Die(runner.LoadError());
  runner.SetAfterEnable([&] {
    for (int i = 0; i < 50 && !printer->PendingReplies().empty(); ++i) Sleep(10);
    Sleep(20);
  });
  bool ok = runner.StartJob(s).ok;
  for (const Page& p : pages) {
    ok = ok && runner.StartPage().ok;
    printer->MarkPageStart();  // the page before has been written out
    const size_t line = static_cast<size_t>(p.width) * p.channels;
    for (int y = 0; ok && y < p.height; y += kestapp::kBandRows) {
      const int rows = std::min(kestapp::kBandRows, p.height - y);
      ok = runner.Rows(y, rows, p.width, p.channels, p.pixels.data() + line * y).ok;
    }
    ok = ok && runner.EndPage().ok;
  }
  ok = runner.EndJob(0).ok && ok;
  if (!ok) Die("the reference job failed");
  const std::vector<uint8_t> reference = printer->Captured();

  vprinter::DecoderOptions d;
  d.colour = colour;
  const vprinter::DecodedJob got = vprinter::Decode(captured, d);
  const vprinter::DecodedJob want = vprinter::Decode(reference, d);
  std::printf("captured %zu bytes, %zu rows; the driver sends %zu bytes, %zu rows for %zu page(s)\n",
              captured.size(), got.rows(), reference.size(), want.rows(), pages.size());
  if (!got.ok() || !want.ok()) {
    std::printf("decoding failed: %s\n", (got.ok() ? want : got).error->ToString().c_str());
    return 2;
  }
  if (got.rows() == 0) {
    std::printf("nothing was printed\n");
    return 2;
  }
  if (!earlier.empty()) {
    // The earlier job's rows, then the job whole. Decoded on its own, the
    // earlier job may end inside a line a fault cut: the printer gets that
    // row once the rest of its command comes.
    const vprinter::DecodedJob before = vprinter::Decode(earlier, d);
    const size_t whole = before.planes.empty() ? 0 : before.planes[0].size();
    const size_t n = want.planes[0].size();
    const size_t total = got.planes.empty() ? 0 : got.planes[0].size();
    const size_t k = total > n ? total - n : 0;
    std::printf("the earlier job printed %zu of the job's %zu rows\n", k, n);
    if (k == 0 || k >= n || got.planes.size() != want.planes.size() || k < whole || k > whole + 1) {
      std::printf("the earlier job did not end in the middle of the job, or rows were lost (%zu whole rows)\n",
                  whole);
      return 2;
    }
    for (size_t p = 0; p < want.planes.size(); ++p) {
      for (size_t r = 0; r < k + n; ++r) {
        // The earlier job's last row may be one a fault cut.
        if (r + 1 == k) continue;
        if (got.planes[p][r] != want.planes[p][r < k ? r : r - k]) {
          std::printf("first difference: plane %zu row %zu (%s)\n", p, r, r < k ? "the earlier job" : "the job");
          return 2;
        }
      }
    }
    if (got.Count(vprinter::Command::JobControl, 3) != 1) {
      std::printf("%zu job ends (one expected)\n", got.Count(vprinter::Command::JobControl, 3));
      return 2;
    }
    std::printf("equal, after the earlier job's beginning\n");
    return 0;
  }
  if (Flag(argc, argv, "--restarted")) {
    // The rows as above; of the commands, one job end, the last.
    const size_t ends = got.Count(vprinter::Command::JobControl, 3);
    if (!RestartedPage(got, want, printer->Printed().pageStartRows)) return 2;
    if (ends != 1 || got.events.empty() || got.events.back().command != vprinter::Command::JobControl) {
      std::printf("%zu job ends, the stream ends with %s\n", ends,
                  got.events.empty() ? "nothing" : vprinter::CommandName(got.events.back().command));
      return 2;
    }
    std::printf("equal, one page restarted\n");
    return 0;
  }
  if (got.planes != want.planes || got.bytesPerLine != want.bytesPerLine) {
    for (size_t pl = 0; pl < std::min(got.planes.size(), want.planes.size()); ++pl) {
      for (size_t r = 0; r < std::min(got.planes[pl].size(), want.planes[pl].size()); ++r) {
        if (got.planes[pl][r] != want.planes[pl][r]) {
          std::printf("first difference: plane %zu row %zu\n", pl, r);
          return 2;
        }
      }
    }
    std::printf("different row counts or widths\n");
    return 2;
  }
  // The commands around the rows (job start, modes, job end) as well. Status
  // requests are left out: the driver asks when its port driver wants to
  // know, which depends on how long the port has been open, not on the job.
  auto commands = [](const vprinter::DecodedJob& job) {
    std::vector<std::string> out;
    for (const vprinter::Event& e : job.events) {
      if (e.command == vprinter::Command::StatusRequest) continue;
      out.push_back(std::string(vprinter::CommandName(e.command)) + " " + std::to_string(e.param) + " " +
                    std::to_string(e.length) + " " + std::to_string(e.plane) + " " + std::to_string(e.row));
    }
    return out;
  };
  const std::vector<std::string> gotCommands = commands(got);
  const std::vector<std::string> wantCommands = commands(want);
  if (gotCommands != wantCommands) {
    for (size_t i = 0; i < std::max(gotCommands.size(), wantCommands.size()); ++i) {
      const std::string g = i < gotCommands.size() ? gotCommands[i] : "(none)";
      const std::string w = i < wantCommands.size() ? wantCommands[i] : "(none)";
      if (g != w) {
        std::printf("same rows, different commands: command %zu is %s, the driver sends %s\n", i, g.c_str(),
                    w.c_str());
        break;
      }
    }
    return 2;
  }
  std::printf("equal\n");
  plat::UnregisterAllStreamDrivers();
  vprinter::RemoveAll();
  return 0;
}

}  // namespace

// A capture a printer can read: decodes whole, with at least `--rows` rows.
int DecodeOnly(int argc, char** argv) {
  const std::vector<uint8_t> captured = ReadFile(argv[2]);
  vprinter::DecoderOptions d;
  d.colour = Flag(argc, argv, "--colour");
  const vprinter::DecodedJob job = vprinter::Decode(captured, d);
  const size_t least = static_cast<size_t>(std::atol(Arg(argc, argv, "--rows", "1").c_str()));
  std::printf("%zu bytes, %zu rows, %zu dots wide\n", captured.size(), job.rows(), job.bytesPerLine * 8);
  if (!job.ok()) {
    std::printf("decoding failed: %s\n", job.error->ToString().c_str());
    return 2;
  }
  return job.rows() >= least ? 0 : 2;
}

// Pages that a rasteriser made from drawings of black boxes: black dots fill
// the boxes and nowhere else. Each box is LEFT,TOP,WIDTH,HEIGHT in millimetres
// from the label's top left corner; ';' separates boxes, '|' pages. The
// rasteriser rounds the edges, so they may be off by a dot or two. A box in
// every row keeps the rows in place (the driver shortens runs of blank rows).
// Pages are LENGTH millimetres long.
int Boxes(int argc, char** argv) {
  const std::vector<uint8_t> captured = ReadFile(argv[2]);
  const double dpi = std::atof(Arg(argc, argv, "--dpi").c_str());
  struct Rect {
    long left, top, right, bottom;  // dots, right and bottom exclusive
  };
  auto dots = [&](double v) { return static_cast<long>(v * dpi / 25.4 + 0.5); };
  std::vector<std::vector<Rect>> pages(1);
  const std::string boxList = Arg(argc, argv, "--boxes");
  for (size_t at = 0; at < boxList.size();) {
    const size_t end = std::min(boxList.find_first_of(";|", at), boxList.size());
    double mm[4] = {};
    if (std::sscanf(boxList.substr(at, end - at).c_str(), "%lf,%lf,%lf,%lf", &mm[0], &mm[1], &mm[2], &mm[3]) != 4) {
      Die("--boxes takes LEFT,TOP,WIDTH,HEIGHT;...|... in millimetres");
    }
    pages.back().push_back({dots(mm[0]), dots(mm[1]), dots(mm[0] + mm[2]), dots(mm[1] + mm[3])});
    if (end < boxList.size() && boxList[end] == '|') pages.emplace_back();
    at = end + 1;
  }
  if (pages.back().empty() || dpi <= 0) Die("usage: ipp_check boxes CAPTURE --dpi N --length MM --boxes L,T,W,H;...|...");
  const vprinter::DecodedJob job = vprinter::Decode(captured, {});
  if (!job.ok()) {
    std::printf("decoding failed: %s\n", job.error->ToString().c_str());
    return 2;
  }
  // The stream has no page marks: labels follow each other, each as long as
  // the driver makes the paper size (within a millimetre of LENGTH).
  const long length = dots(std::atof(Arg(argc, argv, "--length").c_str()));
  const size_t pageRows = job.rows() / pages.size();
  if (job.planes.size() != 1 || job.rows() % pages.size() != 0 ||
      std::labs(static_cast<long>(pageRows) - length) > dots(1)) {
    std::printf("%zu rows in %zu plane(s), expected %zu page(s) of about %ld rows in one\n", job.rows(),
                job.planes.size(), pages.size(), length);
    return 2;
  }
  const long slack = 2;  // dots the rasteriser may move an edge by
  const std::vector<vprinter::Row>& rows = job.planes[0];
  const long width = static_cast<long>(job.bytesPerLine * 8);
  bool ok = true;
  for (size_t p = 0; p < pages.size(); ++p) {
    const std::vector<Rect>& boxes = pages[p];
    const size_t first = p * pageRows;
    const size_t end = std::min(first + pageRows, rows.size());
    size_t whiteInside = 0, blackOutside = 0;
    for (size_t r = first; r < end; ++r) {
      const long y = static_cast<long>(r - first);
      for (long x = 0; x < width; ++x) {
        const bool black = (rows[r][static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1;
        bool in = false, near = false;
        for (const Rect& b : boxes) {
          in = in || (x >= b.left + slack && x < b.right - slack && y >= b.top + slack && y < b.bottom - slack);
          near = near || (x >= b.left - slack && x < b.right + slack && y >= b.top - slack && y < b.bottom + slack);
        }
        if (in && !black) ++whiteInside;
        if (!near && black) ++blackOutside;
      }
    }
    // A box that reaches past the rows or dots sent was cut short.
    long lowest = 0, rightmost = 0;
    for (const Rect& b : boxes) {
      lowest = std::max(lowest, b.bottom - slack);
      rightmost = std::max(rightmost, b.right - slack);
    }
    const long height = static_cast<long>(end - first);
    std::printf("page %zu: %ld rows of %ld dots, %zu white dots inside the boxes, %zu black dots outside them\n",
                p + 1, height, width, whiteInside, blackOutside);
    ok = ok && whiteInside == 0 && blackOutside == 0 && height >= lowest && width >= rightmost;
  }
  return ok ? 0 : 2;
}

int SendSlow(int argc, char** argv) {
  const std::vector<uint8_t> data = ReadFile(argv[2]);
  const std::string uri = Arg(argc, argv, "--uri");
  const std::string go = Arg(argc, argv, "--go");
  const size_t pause = data.size() * static_cast<size_t>(std::atoi(Arg(argc, argv, "--pause-at").c_str())) / 100;
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    Die("bad URI " + uri);
  }
  http_t* http = httpConnect2(host, port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
  if (http == nullptr) Die("cannot connect to " + uri);
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               Arg(argc, argv, "--format").c_str());
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, Arg(argc, argv, "--media").c_str());
  if (cupsSendRequest(http, request, resource, CUPS_LENGTH_VARIABLE) != HTTP_STATUS_CONTINUE) {
    Die("the server refused the request");
  }
  auto send = [&](size_t from, size_t to) {
    for (size_t at = from; at < to;) {
      const size_t n = std::min<size_t>(to - at, 4096);
      if (cupsWriteRequestData(http, reinterpret_cast<const char*>(data.data() + at), n) != HTTP_STATUS_CONTINUE) {
        return false;
      }
      at += n;
    }
    return true;
  };
  const bool first = send(0, pause);
  std::printf("sent %zu of %zu bytes\n", pause, data.size());
  std::fflush(stdout);
  while (first && access(go.c_str(), F_OK) != 0) usleep(50000);
  // The rest goes whether the job was cancelled meanwhile or not.
  if (first) send(pause, data.size());
  ipp_t* response = cupsGetResponse(http, resource);
  std::printf("status %s\n", ippErrorString(cupsLastError()));
  ippDelete(request);
  ippDelete(response);
  httpClose(http);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: ipp_check pwg|urf|png|compare|decode FILE [OPTIONS]");
  const std::string what = argv[1];
  if (what == "pwg" || what == "urf") return MakePwg(argc, argv);
  if (what == "png") return MakePng(argc, argv);
  if (what == "compare") return Compare(argc, argv);
  if (what == "decode") return DecodeOnly(argc, argv);
  if (what == "boxes") return Boxes(argc, argv);
  if (what == "send-slow") return SendSlow(argc, argv);
  Die("unknown command " + what);
}
