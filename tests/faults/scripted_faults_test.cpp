// Jobs on a scripted port: writes that take part of their bytes, that take
// nothing until their timeout, that fail, and a device that refuses to open.
// The port records every byte it accepted; decoded, they must be the pages'
// rows, each byte exactly once, and the next job on the same port must print
// whole.
#include <ostream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "platform/dev_script.h"
#include "tests/faults/fault_fixture.h"

namespace faults {
namespace {

using Step = plat::ScriptedPort::WriteStep;
constexpr DWORD kAll = 0xFFFFFFFFu;

class ScriptedFaults : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    port_ = plat::ScriptedPort::Create("faults");
    ASSERT_TRUE(plat::MapDevice(u"LPT2:", "script:faults"));
  }
  void TearDown() override {
    FaultTest::TearDown();
    port_.reset();
    plat::ScriptedPort::Remove("faults");
  }

  // A job on LPT2:, noting where each page's bytes begin.
  JobOutcome Run(std::vector<uint64_t>* pageStarts) {
    JobPlan plan;
    plan.port = u"LPT2:";
    plan.pageStarted = [&](int) { pageStarts->push_back(port_->Written().size()); };
    return RunJob(plan);
  }

  // The job's bytes from `from` on, decoded.
  vprinter::DecodedJob Decoded(size_t from, const JobOutcome& job, std::vector<uint64_t> pageStarts) const {
    const std::vector<BYTE> all = port_->Written();
    for (uint64_t& s : pageStarts) s -= from;
    return kest_test::DecodeStream(std::span<const uint8_t>(all).subspan(from), job.dots, false, pageStarts);
  }

  std::shared_ptr<plat::ScriptedPort> port_;
};

struct ScriptCase {
  const char* name;
  std::vector<Step> steps;  // one per write the port sees, from the job start's on
  DWORD openError;
  std::optional<Entry> failsAt;
  int failPage;
  DWORD error;
  bool whole;  // every row of every page arrived, once
};
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class Scripts : public ScriptedFaults, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(Scripts, FailingEntryAndWhatArrived) {
  const ScriptCase& c = GetParam();
  port_->SetOpenError(c.openError);
  for (const Step& s : c.steps) port_->PushWrite(s);
  std::vector<uint64_t> starts;
  const JobOutcome job = Run(&starts);
  const std::optional<Call> failed = job.FirstFailure();
  if (!c.failsAt) {
    EXPECT_TRUE(job.Ok()) << job.Describe();
  } else {
    ASSERT_TRUE(failed.has_value()) << job.Describe();
    EXPECT_EQ(failed->entry, *c.failsAt) << job.Describe();
    EXPECT_EQ(failed->page, c.failPage) << job.Describe();
    EXPECT_EQ(failed->result.error, c.error) << job.Describe();
    if (*c.failsAt != Entry::Enable) {
      EXPECT_FALSE(job.Find(Entry::EndDoc)->result) << job.Describe();
    }
  }
  if (c.whole) {
    const vprinter::DecodedJob printed = Decoded(0, job, starts);
    ASSERT_TRUE(printed.ok()) << printed.error->ToString();
    ASSERT_FALSE(printed.planes.empty());
    EXPECT_TRUE(SameRows(printed.planes[0], job.Rows()));
    EXPECT_EQ(printed.Count(vprinter::Command::Init), 1u) << "the job start once";
    EXPECT_EQ(printed.Count(vprinter::Command::JobControl, 3), 1u) << "the job end once";
  }

  // The script is used up (or the open allowed): the next job prints whole.
  // The port's whole stream is decoded as the printer reads it: a command cut
  // by the loss was finished when the first job's device context went away.
  port_->SetOpenError(0);
  const JobOutcome next = Run(&starts);
  EXPECT_TRUE(next.Ok()) << next.Describe();
  const vprinter::DecodedJob printed = Decoded(0, next, {});
  ASSERT_TRUE(printed.ok()) << printed.error->ToString();
  ASSERT_FALSE(printed.planes.empty());
  const std::vector<DotRow> rows = next.Rows();
  ASSERT_GE(printed.planes[0].size(), rows.size());
  EXPECT_TRUE(SameRows(
      std::vector<DotRow>(printed.planes[0].end() - static_cast<std::ptrdiff_t>(rows.size()), printed.planes[0].end()),
      rows));
  EXPECT_EQ(printed.Count(vprinter::Command::JobControl, 3), c.whole ? 2u : 1u);
}

std::vector<Step> Repeat(Step s, size_t n, std::vector<Step> before = {}) {
  before.insert(before.end(), n, s);
  return before;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, Scripts,
    ::testing::Values(
        // Writes that take only part of their bytes: the rest follows at once.
        ScriptCase{
            "ShortWrites", {{5, 0}, {3, 0}, {kAll, 0}, {100, 0}, {1, 0}, {4000, 0}}, 0, std::nullopt, -1, 0, true},
        // Part of a page, then nothing until the timeout: the retry goes on
        // after the bytes the port took, so none arrive twice.
        ScriptCase{"PartThenTimeout", {{kAll, 0}, {100, 0}, {0, 0}}, 0, std::nullopt, -1, 0, true},
        ScriptCase{"PartsThenTimeoutsTwice",
                   {{kAll, 0}, {1000, 0}, {0, 0}, {77, 0}, {0, 0}, {0, 0}},
                   0,
                   std::nullopt,
                   -1,
                   0,
                   true},
        // A write error the retry gets over.
        ScriptCase{"OneWriteError", {{kAll, 0}, {0, ERROR_WRITE_FAULT}}, 0, std::nullopt, -1, 0, true},
        // Every attempt of one flush fails: that flush's bytes are lost. A
        // lost job start is sent again when the document starts.
        ScriptCase{"WriteErrorsAtTheJobStart", Repeat({0, ERROR_WRITE_FAULT}, 11), 0, std::nullopt, -1, 0, true},
        ScriptCase{"WriteErrorsMidPage", Repeat({0, ERROR_WRITE_FAULT}, 11, {{kAll, 0}}), 0, Entry::CopyBits, 0,
                   ERROR_WRITE_FAULT, false},
        ScriptCase{"TimeoutsMidPage", Repeat({0, 0}, 11, {{kAll, 0}}), 0, Entry::CopyBits, 0, ERROR_TIMEOUT, false},
        // The device refuses to open.
        ScriptCase{"RefusesToOpen", {}, ERROR_ACCESS_DENIED, Entry::Enable, -1, ERROR_INVALID_HANDLE, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults

namespace faults {
namespace {

// Lost output cuts a line in half: the printer still waits for the rest of
// it. The next document on the same device context brings the printer back in
// step (the rest of the cut line, then the job initialisation) and prints
// whole; the first document sends nothing after the loss, not even its
// trailer or job end. The whole stream decodes as the printer reads it.
TEST_F(ScriptedFaults, DocumentAfterALossPrintsWhole) {
  engine::Engine eng(&DrvEnableDriver);
  ASSERT_TRUE(eng.Loaded()) << eng.LoadError();
  DEVMODEW dm{};
  dm.dmSize = sizeof dm;
  dm.dmPaperSize = 1;
  dm.dmPrintQuality = DMRES_HIGH;
  // The job start, then 100 bytes of the page, then nothing until every
  // attempt of that write has timed out.
  for (const Step& s : Repeat({0, 0}, 11, {{kAll, 0}, {100, 0}})) port_->PushWrite(s);
  ASSERT_TRUE(eng.Enable(dm, u"LPT2:"));
  const engine::Image page = NoisePage(eng.PageWidth(), eng.PageHeight(), 7);
  const engine::DocumentResult first = eng.PrintDocument({page});
  ASSERT_EQ(first.pages.size(), 1u);
  ASSERT_FALSE(first.pages[0].copyBits.empty());
  EXPECT_FALSE(first.pages[0].copyBits.back());
  EXPECT_EQ(first.pages[0].copyBits.back().error, ERROR_TIMEOUT);
  EXPECT_FALSE(first.endDoc);
  EXPECT_EQ(first.endDoc.error, ERROR_TIMEOUT);
  const size_t afterFirst = port_->Written().size();

  const engine::DocumentResult second = eng.PrintDocument({page});
  EXPECT_TRUE(second.Ok());
  eng.Disable();

  const std::vector<DotRow> rows = kest_test::RowsOf(page, page.width);
  const vprinter::DecodedJob printed = Decoded(0, JobOutcome{{}, {page}, static_cast<int>(page.width)}, {});
  ASSERT_TRUE(printed.ok()) << printed.error->ToString();
  EXPECT_EQ(printed.Count(vprinter::Command::Init), 2u) << "the job start, and again before the second document";
  EXPECT_EQ(printed.Count(vprinter::Command::Trailer), 1u);
  EXPECT_EQ(printed.Count(vprinter::Command::JobControl, 3), 1u) << "the job end of the second document only";
  // The first document's rows up to the cut line (completed), then the
  // second document whole.
  const std::vector<DotRow>& got = printed.planes[0];
  ASSERT_GT(got.size(), rows.size());
  const size_t cut = got.size() - rows.size();
  EXPECT_TRUE(SameRows(std::vector<DotRow>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(cut)),
                       std::vector<DotRow>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cut))));
  EXPECT_TRUE(SameRows(std::vector<DotRow>(got.begin() + static_cast<std::ptrdiff_t>(cut), got.end()), rows));
  EXPECT_EQ(afterFirst, cmd::kJobInit.size() + 100u) << "nothing of the first document after the loss";
}

// In colour a row is four lines, K C M Y, and the printer counts them. A loss
// in the middle of a row: the next document first finishes that row with
// blank lines, so that its own rows start with their black line.
TEST_F(ScriptedFaults, ColourRowCutByALossIsFinishedBlank) {
  engine::Engine eng(&DrvEnableDriver);
  ASSERT_TRUE(eng.Loaded()) << eng.LoadError();
  DEVMODEW dm{};
  dm.dmSize = sizeof dm;
  dm.dmPaperSize = 1;
  dm.dmPrintQuality = DMRES_HIGH;
  dm.dmColor = DMCOLOR_COLOR;
  for (const Step& s : Repeat({0, 0}, 11, {{kAll, 0}, {300, 0}})) port_->PushWrite(s);
  ASSERT_TRUE(eng.Enable(dm, u"LPT2:"));
  engine::Image page(eng.PageWidth(), eng.PageHeight(), 0xFF);
  uint32_t r = 5;
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      r = r * 1664525u + 1013904223u;
      page.Set(x, y, static_cast<uint8_t>(r >> 24), static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8));
    }
  }
  EXPECT_FALSE(eng.PrintDocument({page}).Ok());
  EXPECT_TRUE(eng.PrintDocument({page}).Ok());
  eng.Disable();

  const vprinter::DecodedJob printed =
      kest_test::DecodeStream(port_->Written(), static_cast<int>(page.width), /*colour=*/true);
  ASSERT_TRUE(printed.ok()) << printed.error->ToString();
  EXPECT_EQ(printed.incompleteRows, 0u) << "the cut row was finished by the driver";
  EXPECT_EQ(printed.Count(vprinter::Command::JobControl, 3), 1u);
  // The second document prints the page whole: the same dots as the rows of
  // the first document before its cut row.
  const size_t height = static_cast<size_t>(page.height);
  ASSERT_GT(printed.rows(), height);
  const size_t cut = printed.rows() - height;
  ASSERT_GE(cut, 2u);
  for (size_t p = 0; p < 4; ++p) {
    for (size_t y = 0; y + 1 < cut; ++y) ASSERT_EQ(printed.planes[p][y], printed.planes[p][cut + y]) << p << " " << y;
  }
}

}  // namespace
}  // namespace faults
