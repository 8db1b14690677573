// What a printer prints across page and document boundaries. The stream
// carries no page mark, so the whole stream of the connection is decoded at
// once, as a printer reads it, with no page information: every page must
// print its own rows even when the page before ends in dots, whatever the
// blank-line filter does.
#include <algorithm>
#include <ostream>
#include <string>

#include "tests/frontend/frontend_fixture.h"
#include "tests/frontend/page_helpers.h"

namespace kest_test {
namespace {

enum class Filter { Default, KeepNone, Off };
enum class Kind {
  Frame,          // dots from the first row (or column) to the last
  BlankTopFrame,  // blank at the top and left, a frame reaching the last row and column
  BlankTopText,   // blank at the top, strokes in the middle, blank at the end
  YellowLast,     // colour: blank at the top, a cyan block, yellow in the last row
};

// 48 x 50 mm: 576 x 600 dots at 300 dpi, small enough that every page goes
// to the printer in one write, so that the filter's runs are easy to follow.
DEVMODEW Small(bool landscape, bool colour) {
  DEVMODEW dm{};
  dm.dmSize = sizeof dm;
  dm.dmFields = DM_PAPERWIDTH | DM_PAPERLENGTH;
  dm.dmPaperSize = DMPAPER_USER;
  dm.dmPaperWidth = 48;
  dm.dmPaperLength = 50;
  dm.dmOrientation = landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  dm.dmPrintQuality = DMRES_HIGH;
  dm.dmColor = colour ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
  return dm;
}

engine::Image MakePage(Kind kind, int w, int h) {
  switch (kind) {
    case Kind::Frame:  // the top edge on the left half only, so that the first row is not all dots
      return BlackWhite(w, h,
                        [w, h](int x, int y) { return x < 3 || x >= w - 3 || (y < 2 && x < w / 2) || y >= h - 2; });
    case Kind::BlankTopFrame:  // blank top rows and left columns, in landscape blank first lines
      return BlackWhite(w, h, [w, h](int x, int y) {
        return y >= 40 && x >= 40 && (x < 43 || x >= w - 3 || y >= h - 2 || x % 61 == 0 || y % 50 == 0);
      });
    case Kind::BlankTopText:
      return BlackWhite(w, h,
                        [w, h](int x, int y) { return y >= h / 3 && y < h / 2 && ((x + y) % 9 == 0 || x == w / 2); });
    case Kind::YellowLast: {
      engine::Image img(w, h, 0xFF);
      for (int y = h / 3; y < h / 3 + 12; ++y) {
        for (int x = w / 4; x < w / 2; ++x) img.Set(x, y, 0, 0xFF, 0xFF);
      }
      for (int x = 0; x < w; ++x) img.Set(x, h - 1, 0xFF, 0xFF, 0);
      return img;
    }
  }
  return engine::Image(w, h);
}

// A printed row: the dots of every plane, one after the other.
bool Blank(const DotRow& row) { return IsBlankRow(row); }

// What the printer must print of a connection's pages: every row, except
// that the filter shortens each run of blank rows within one write (here:
// one page) to `keep`, and always keeps the first blank row after a row with
// dots or at the connection's start (it clears the printer's seed rows).
std::vector<DotRow> AsPrinted(const std::vector<std::vector<DotRow>>& pages, Filter filter) {
  const size_t keep = filter == Filter::KeepNone ? 0 : 3;
  std::vector<DotRow> out;
  bool seedsClear = false;
  for (const auto& page : pages) {
    size_t run = 0;
    for (const DotRow& row : page) {
      if (!Blank(row)) {
        run = 0;
        seedsClear = false;
        out.push_back(row);
        continue;
      }
      ++run;
      if (filter == Filter::Off || !seedsClear || run <= keep) out.push_back(row);
      seedsClear = true;
    }
  }
  return out;
}

std::vector<DotRow> RowsPrinted(const vprinter::DecodedJob& job) {
  std::vector<DotRow> out;
  for (size_t r = 0; r < job.rows(); ++r) {
    DotRow row;
    for (const auto& plane : job.planes) row.insert(row.end(), plane[r].begin(), plane[r].end());
    out.push_back(row);
  }
  return out;
}

::testing::AssertionResult SameRows(const std::vector<DotRow>& printed, const std::vector<DotRow>& expected) {
  for (size_t i = 0; i < std::min(printed.size(), expected.size()); ++i) {
    if (printed[i] != expected[i]) return ::testing::AssertionFailure() << "row " << i << " differs";
  }
  if (printed.size() != expected.size()) {
    return ::testing::AssertionFailure() << printed.size() << " rows printed, " << expected.size() << " expected";
  }
  return ::testing::AssertionSuccess();
}

class PageBoundaries : public FrontendTest {
 protected:
  void TearDown() override {
    engine_.reset();
    FrontendTest::TearDown();
  }

  void Enable(bool landscape, bool colour, Filter filter) {
    if (filter == Filter::KeepNone) {
      ASSERT_TRUE(plat::RegistrySetDword(kPortDriverKey, u"CntOfDel-0-Bytes", 0));
    }
    if (filter == Filter::Off) {
      ASSERT_TRUE(plat::RegistrySetDword(kPortDriverKey, u"EnablePageFilter", 0));
    }
    engine_ = std::make_unique<engine::Engine>(&DrvEnableDriver);
    ASSERT_TRUE(engine_->Enable(Small(landscape, colour), u"LPT1:"));
  }

  // One document through the engine's steps. Portrait pages go over one row
  // at a time, and what the driver meant to print of each row is read from
  // its seed rows (in colour the halftoned planes); landscape pages go whole
  // and print their columns. Returns the rows of each page.
  std::vector<std::vector<DotRow>> PrintDocument(const std::vector<Kind>& kinds) {
    std::vector<std::vector<DotRow>> pages;
    EXPECT_TRUE(engine_->StartDoc());
    const int w = engine_->PageWidth();
    const int h = engine_->PageHeight();
    for (Kind kind : kinds) {
      EXPECT_TRUE(engine_->StartPage());
      const engine::Image image = MakePage(kind, w, h);
      if (!engine_->CanBand()) {
        engine_->DrawRows(image, 0, h);
        EXPECT_TRUE(engine_->CopyRows(0, h));
        pages.push_back(ColumnsOf(image, g_printer.pixelsPerLine));
        continue;
      }
      std::vector<DotRow> rows;
      for (int y = 0; y < h; ++y) {
        engine_->DrawRows(image, y, y + 1);
        EXPECT_TRUE(engine_->CopyRows(y, y + 1));
        DotRow row;
        for (const uint8_t* seed : {g_printer.seedRowK, g_printer.seedRowC, g_printer.seedRowM, g_printer.seedRowY}) {
          if (seed != nullptr) row.insert(row.end(), seed, seed + g_printer.bytesPerLine);
        }
        rows.push_back(row);
      }
      pages.push_back(rows);
    }
    EXPECT_TRUE(engine_->EndDoc());
    return pages;
  }

  vprinter::DecodedJob DecodeAll() const {
    return DecodeStream(fake().Written(), g_printer.pixelsPerLine, g_printer.colourMode != FALSE);
  }

  const FakePortDriver& fake() const { return *fake_; }
  std::unique_ptr<engine::Engine> engine_;
};

struct BoundaryCase {
  const char* name;
  bool landscape;
  bool colour;
  Filter filter;
  std::vector<Kind> pages;
};
void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class Boundaries : public PageBoundaries, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(Boundaries, WholeStreamPrintsEveryPage) {
  const BoundaryCase& c = GetParam();
  Enable(c.landscape, c.colour, c.filter);
  const auto pages = PrintDocument(c.pages);
  // One write for the job start, one per page (the last with the trailer),
  // one for the job end: every page went out in one write.
  ASSERT_EQ(fake().Writes().size(), c.pages.size() + 2);
  // The pages meet where a page ends in dots; in colour in the yellow line,
  // the last line the printer gets of the page.
  ASSERT_FALSE(Blank(pages.front().back()));
  if (c.colour) {
    const DotRow& last = pages.front().back();
    const auto yellow = last.begin() + 3 * static_cast<std::ptrdiff_t>(g_printer.bytesPerLine);
    EXPECT_TRUE(std::any_of(yellow, last.end(), [](uint8_t b) { return b != 0; }));
  }

  const vprinter::DecodedJob job = DecodeAll();
  ASSERT_TRUE(job.ok()) << job.error->ToString();
  EXPECT_TRUE(SameRows(RowsPrinted(job), AsPrinted(pages, c.filter)));
  EXPECT_EQ(job.Count(vprinter::Command::JobControl, 3), 1u);
}

const std::vector<Kind> kDotsThenBlankThenDots = {Kind::Frame, Kind::BlankTopText, Kind::Frame};
const std::vector<Kind> kDotsThenDots = {Kind::Frame, Kind::Frame};
const std::vector<Kind> kDotsThenBlankTop = {Kind::BlankTopFrame, Kind::BlankTopFrame};
const std::vector<Kind> kColour = {Kind::YellowLast, Kind::YellowLast, Kind::Frame};

INSTANTIATE_TEST_SUITE_P(
    Pages, Boundaries,
    ::testing::Values(BoundaryCase{"ThreePagesFilterDefault", false, false, Filter::Default, kDotsThenBlankThenDots},
                      BoundaryCase{"ThreePagesKeepNone", false, false, Filter::KeepNone, kDotsThenBlankThenDots},
                      BoundaryCase{"ThreePagesFilterOff", false, false, Filter::Off, kDotsThenBlankThenDots},
                      BoundaryCase{"TwoPagesStartingWithDots", false, false, Filter::Default, kDotsThenDots},
                      BoundaryCase{"TwoPagesStartingBlank", false, false, Filter::KeepNone, kDotsThenBlankTop},
                      BoundaryCase{"LandscapeLastColumn", true, false, Filter::Default, kDotsThenBlankThenDots},
                      BoundaryCase{"LandscapeKeepNone", true, false, Filter::KeepNone, kDotsThenBlankTop},
                      BoundaryCase{"ColourLastYellowLine", false, true, Filter::Default, kColour},
                      BoundaryCase{"ColourKeepNone", false, true, Filter::KeepNone, kColour},
                      BoundaryCase{"ColourFilterOff", false, true, Filter::Off, kColour}),
    [](const auto& info) { return std::string(info.param.name); });

// Two documents on one device context: the second starts where the first
// left the printer (its last row has dots), with no job initialisation
// between them.
TEST_F(PageBoundaries, TwoDocumentsOnOneDeviceContext) {
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour" : "mono");
    fake_->Clear();
    Enable(false, colour, Filter::Default);
    const auto first = PrintDocument({Kind::BlankTopFrame});
    const auto second = PrintDocument({Kind::BlankTopText, colour ? Kind::YellowLast : Kind::Frame});
    std::vector<std::vector<DotRow>> pages = first;
    pages.insert(pages.end(), second.begin(), second.end());

    const vprinter::DecodedJob job = DecodeAll();
    ASSERT_TRUE(job.ok()) << job.error->ToString();
    EXPECT_EQ(job.Count(vprinter::Command::Init), 1u);
    EXPECT_EQ(job.Count(vprinter::Command::JobControl, 3), 2u);
    EXPECT_TRUE(SameRows(RowsPrinted(job), AsPrinted(pages, Filter::Default)));
    engine_->Disable();
  }
}

// A new connection does not know what the printer's seed rows hold: its
// first blank row is sent even with CntOfDel-0-Bytes 0, whatever the
// connection before left (here: blank rows).
TEST_F(PageBoundaries, NewConnectionSendsItsFirstBlankRow) {
  Enable(false, false, Filter::KeepNone);
  PrintDocument({Kind::BlankTopText});
  engine_->Disable();
  fake_->Clear();
  Enable(false, false, Filter::KeepNone);
  const auto pages = PrintDocument({Kind::BlankTopText});
  const vprinter::DecodedJob job = DecodeAll();
  ASSERT_TRUE(job.ok()) << job.error->ToString();
  const auto printed = RowsPrinted(job);
  ASSERT_FALSE(printed.empty());
  EXPECT_TRUE(Blank(printed.front()));
  EXPECT_TRUE(SameRows(printed, AsPrinted(pages, Filter::KeepNone)));
}

// The first page of a job, and a page after one that ends blank, go out as
// they always did: no mode command before the first blank line, and the
// first data line after a blank run preceded by ESC m 3.
TEST_F(PageBoundaries, PagesAfterBlankEndsAreUnchanged) {
  Enable(false, false, Filter::Default);
  PrintDocument({Kind::BlankTopText, Kind::BlankTopText});
  const auto writes = fake().Writes();
  ASSERT_EQ(writes.size(), 4u);
  std::vector<uint8_t> secondPage = writes[1];
  secondPage.insert(secondPage.end(), {0x1B, 0x65, 0x01, 0x00});  // the trailer closes the last page
  EXPECT_EQ(writes[2], secondPage) << "the second page's bytes are the first page's";
  EXPECT_EQ(std::vector<uint8_t>(writes[1].begin(), writes[1].begin() + 3), (std::vector<uint8_t>{0x1B, 0x67, 0x00}));
}

}  // namespace
}  // namespace kest_test
