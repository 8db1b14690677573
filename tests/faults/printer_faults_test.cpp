// Jobs on a failing virtual printer: each case injects one fault at one moment
// of the job and checks the entry that fails, its last-error value and what
// the printer received; then the printer recovers and the next job on the
// same port must print every row of its pages.
#include <optional>
#include <ostream>
#include <string>

#include "printer/backend.h"
#include "printer/virtual_printer.h"
#include "tests/faults/fault_fixture.h"

namespace faults {
namespace {

using vprinter::State;

// A printer on the USB printer class ("LPT1:") and one on a serial line
// ("COM1:"), both reporting every change of state at once.
class PrinterFaults : public FaultTest {
 protected:
  // The base SetUp runs first, so its thread and allocation counts are taken and the port driver
  // is registered before either printer exists. The virtual scheme is registered before the two
  // printers are mapped to their ports.
  void SetUp() override {
    FaultTest::SetUp();
    vprinter::RegisterScheme();
    usb_ = Make("faults-usb", u"LPT1:", vprinter::Attachment::PrinterClass);
    serial_ = Make("faults-serial", u"COM1:", vprinter::Attachment::Serial);
    // A failed ASSERT inside SetUp ends the test before its body runs, so no case ever runs with a
    // missing printer.
    ASSERT_TRUE(usb_ && serial_);
  }
  // The base checks for leftover threads, open ports and allocations run while both printers are
  // still held. Only afterwards are the printers released and the scheme removed, in the reverse
  // of SetUp's order.
  void TearDown() override {
    FaultTest::TearDown();
    usb_.reset();
    serial_.reset();
    vprinter::RemoveAll();
    vprinter::UnregisterScheme();
  }

  // Both printers are built the same way and differ only in name, port and attachment. A case can
  // therefore pick either one with a single flag.
  static std::shared_ptr<vprinter::VirtualPrinter> Make(const std::string& name, const std::u16string& port,
                                                        vprinter::Attachment a) {
    vprinter::PrinterOptions o;
    o.attachment = a;
    o.reportStateChanges = true;
    // 576 dots across at 8 dots per byte gives 72 bytes per decoded line. The decoder uses this to
    // cut the received raster into rows that can be compared with the pages.
    o.decoder.bytesPerLine = 576 / 8;  // paper code 1 at 300 dpi
    return kest_test::MapVirtualPrinter(name, port, o);
  }

  // A job on `printer`: the decoder is told where pages start, and after the
  // job start the test waits until the port driver holds the printer's
  // answer to the status request of the job start, as a user would see it
  // before the document begins.
  JobOutcome Run(vprinter::VirtualPrinter& printer, const std::u16string& port,
                 std::function<void(Moment, int)> at = nullptr) {
    // The plan keeps RunJob's defaults: paper code 1, two pages of four bands each, and seed 1.
    // Only the port and the two hooks are set here.
    JobPlan plan;
    plan.port = port;
    // The hooks capture `printer` and `at` by reference. This holds because RunJob calls them only
    // before it returns, within this call.
    plan.pageStarted = [&](int) { printer.MarkPageStart(); };
    plan.at = [&](Moment m, int page) {
      // A printer that has answered no status request, such as one in the Silent state, is not
      // waited for. A state without a status byte is skipped as well, so the wait happens only
      // when an answer can actually be recorded.
      if (m == Moment::AfterEnable && printer.StatusAnswers() > 0) {
        if (auto b = vprinter::StatusByte(printer.state())) {
          EXPECT_TRUE(WaitStatusRecorded(*b));
        }
      }
      // The test's own hook runs after this wait, so at AfterEnable it already sees the job-start
      // answer held by the port driver.
      if (at) at(m, page);
    };
    return RunJob(plan);
  }

  // The printer is well again: the next job on the same port prints whole.
  void ExpectNextJobPrintsWhole(vprinter::VirtualPrinter& printer, const std::u16string& port) {
    // Clearing the printer's record first makes Printed below decode only the next job, not what
    // is left over from the failed one.
    printer.ClearJob();
    const JobOutcome next = Run(printer, port);
    EXPECT_TRUE(next.Ok()) << next.Describe();
    // The decoded job must parse. Its first plane holds every printed row, and these are compared
    // in order with the expected rows of both pages.
    const vprinter::DecodedJob job = printer.Printed(true);
    ASSERT_TRUE(job.ok()) << job.error->ToString();
    ASSERT_FALSE(job.planes.empty());
    EXPECT_TRUE(SameRows(job.planes[0], next.Rows()));
    // A JobControl command with value 3 is counted as the job end, and exactly one must have
    // arrived.
    EXPECT_EQ(job.Count(vprinter::Command::JobControl, 3), 1u) << "job end";
  }

  std::shared_ptr<vprinter::VirtualPrinter> usb_;
  std::shared_ptr<vprinter::VirtualPrinter> serial_;
};

// What reached the printer: how many pages printed whole (in order from the
// first), and whether the job end came.
struct Reached {
  // Counted from the first page. A page that differs or is cut short stops the count, so later
  // pages never add to it.
  size_t wholePages;
  bool jobEnd;
};

// Checks the failing entry, its error and what the printer received.
void ExpectOutcome(const JobOutcome& job, vprinter::VirtualPrinter& printer, std::optional<Entry> failsAt, int failPage,
                   DWORD error, Reached reached) {
  // Only the first failing call is judged. With no expected failure, every call of the job must
  // have succeeded.
  const std::optional<Call> failed = job.FirstFailure();
  if (!failsAt) {
    EXPECT_FALSE(failed.has_value()) << job.Describe();
  } else {
    ASSERT_TRUE(failed.has_value()) << job.Describe();
    EXPECT_EQ(failed->entry, *failsAt) << job.Describe();
    EXPECT_EQ(failed->page, failPage) << job.Describe();
    EXPECT_EQ(failed->result.error, error) << job.Describe();
    // The document end reports the failure too, whatever came before.
    const Call* end = job.Find(Entry::EndDoc);
    // RunJob returns right after a failed enable, so DrvEndDoc is looked for only when the failure
    // came later. In that case RunJob has always called it, and it must report the failure too.
    if (*failsAt != Entry::Enable) {
      ASSERT_NE(end, nullptr);
      EXPECT_FALSE(end->result) << job.Describe();
    }
  }
  const vprinter::DecodedJob printed = printer.Printed(true);
  // An empty static row list stands in when nothing was decoded, so the loop below then counts
  // zero whole pages.
  static const std::vector<DotRow> kNone;
  const std::vector<DotRow>& rows = printed.planes.empty() ? kNone : printed.planes[0];
  size_t whole = 0;
  size_t at = 0;
  // Walks the pages in order, comparing each page's slice of the printed rows starting at offset
  // `at`. For example, with 816-row pages and 1200 rows printed, page 0 matches rows 0 to 815.
  // Page 1 would need rows up to 1631, which exceeds 1200, so the count stops at 1.
  for (const engine::Image& page : job.pages) {
    const auto expected = kest_test::RowsOf(page, job.dots);
    if (at + expected.size() > rows.size()) break;
    if (!SameRows(std::vector<DotRow>(rows.begin() + at, rows.begin() + at + expected.size()), expected)) break;
    at += expected.size();
    ++whole;
  }
  EXPECT_EQ(whole, reached.wholePages) << printed.rows() << " rows printed";
  // The job end must appear exactly once when expected. When it is not expected, it must not
  // appear exactly once.
  EXPECT_EQ(printed.Count(vprinter::Command::JobControl, 3) == 1, reached.jobEnd) << "job end";
}

// ---- the printer's state at each stage of a job --------------------------------------

struct StateCase {
  const char* name;
  State state;
  // With no moment, the state is set before the job and `page` is not used.
  std::optional<Moment> moment;  // none: the printer is in that state from the start
  // Matched against the page the loop passes. It is -1 for AfterEnable and BeforeEndDoc, which
  // RunJob reports without a page.
  int page;
  bool busy;  // the printer takes no data while in that state
  Entry failsAt;
  int failPage;
  DWORD error;
  Reached reached;
};
// gtest prints a parameter through this overload, so a failing case is named rather than dumped as
// bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class StatesAtEachStage : public PrinterFaults, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StatesAtEachStage, FailingEntryAndWhatWasPrinted) {
  const StateCase& c = GetParam();
  // The busy flag is set before any state change, so it applies from the first write of the job.
  usb_->SetBusyWhenNotReady(c.busy);
  if (!c.moment) usb_->SetState(c.state);
  const JobOutcome job = Run(*usb_, u"LPT1:", [&](Moment m, int page) {
    // Only the one chosen moment and page change the state. Every other stop of the document loop
    // passes through untouched.
    if (!c.moment || m != *c.moment || page != c.page) return;
    usb_->SetState(c.state);
    // Waiting until the port driver's newest status byte is the new state's byte makes the
    // driver's next readiness check see the change. The lookup is dereferenced without a check, so
    // each state used with a moment in this table must have a status byte.
    EXPECT_TRUE(WaitStatusRecorded(*vprinter::StatusByte(c.state)));
  });
  ExpectOutcome(job, *usb_, c.failsAt, c.failPage, c.error, c.reached);

  // For recovery, the printer goes back to Ready and the next job on the same printer and port
  // must print whole. This checks that the failed job did not spoil the port for later jobs.
  usb_->SetState(State::Ready);
  ExpectNextJobPrintsWhole(*usb_, u"LPT1:");
}

// Short aliases that keep the table rows below readable.
constexpr Moment kAfterStart = Moment::AfterEnable;
constexpr Moment kMidPage = Moment::MidPage;
constexpr Moment kBeforePage = Moment::BeforePage;
constexpr Moment kAtTrailer = Moment::BeforeEndDoc;

// In PaperOutMidPage the state changes after page 0's first band while the printer still takes
// data. Page 0 is therefore written out, DrvStartPage(1) fails with ERROR_OUT_OF_PAPER, and one
// whole page but no job end arrive. With busy set (PaperOutMidPageTakingNoData), the write under
// way fails instead, in DrvCopyBits of page 0, and no page arrives whole.
INSTANTIATE_TEST_SUITE_P(
    Jobs, StatesAtEachStage,
    ::testing::Values(
        // A printer that keeps taking data: the next readiness check fails.
        StateCase{"PaperOutBeforeTheJob",
                  State::PaperOut,
                  std::nullopt,
                  -1,
                  false,
                  Entry::StartDoc,
                  -1,
                  ERROR_OUT_OF_PAPER,
                  {0, false}},
        StateCase{"PaperOutAfterTheJobStart",
                  State::PaperOut,
                  kAfterStart,
                  -1,
                  false,
                  Entry::StartDoc,
                  -1,
                  ERROR_OUT_OF_PAPER,
                  {0, false}},
        StateCase{"PaperOutMidPage",
                  State::PaperOut,
                  kMidPage,
                  0,
                  false,
                  Entry::StartPage,
                  1,
                  ERROR_OUT_OF_PAPER,
                  {1, false}},
        StateCase{"PaperOutBetweenPages",
                  State::PaperOut,
                  kBeforePage,
                  1,
                  false,
                  Entry::StartPage,
                  1,
                  ERROR_OUT_OF_PAPER,
                  {1, false}},
        StateCase{"PaperOutAtTheTrailer",
                  State::PaperOut,
                  kAtTrailer,
                  -1,
                  false,
                  Entry::EndDoc,
                  -1,
                  ERROR_OUT_OF_PAPER,
                  {2, true}},
        StateCase{"NotReadyBeforeTheJob",
                  State::NotReady,
                  std::nullopt,
                  -1,
                  false,
                  Entry::StartDoc,
                  -1,
                  ERROR_NOT_READY,
                  {0, false}},
        StateCase{
            "NotReadyMidPage", State::NotReady, kMidPage, 0, false, Entry::StartPage, 1, ERROR_NOT_READY, {1, false}},
        StateCase{"NotReadyBetweenPages",
                  State::NotReady,
                  kBeforePage,
                  1,
                  false,
                  Entry::StartPage,
                  1,
                  ERROR_NOT_READY,
                  {1, false}},
        StateCase{"NotReadyAtTheTrailer",
                  State::NotReady,
                  kAtTrailer,
                  -1,
                  false,
                  Entry::EndDoc,
                  -1,
                  ERROR_NOT_READY,
                  {2, true}},
        StateCase{"ErrorBeforeTheJob",
                  State::Error,
                  std::nullopt,
                  -1,
                  false,
                  Entry::StartDoc,
                  -1,
                  ERROR_PRINTER_STATE_ERROR,
                  {0, false}},
        // A printer that stops taking data: the write under way fails.
        StateCase{"PaperOutMidPageTakingNoData",
                  State::PaperOut,
                  kMidPage,
                  0,
                  true,
                  Entry::CopyBits,
                  0,
                  ERROR_OUT_OF_PAPER,
                  {0, false}},
        StateCase{"PaperOutBetweenPagesTakingNoData",
                  State::PaperOut,
                  kBeforePage,
                  1,
                  true,
                  Entry::StartPage,
                  1,
                  ERROR_OUT_OF_PAPER,
                  {0, false}},
        StateCase{"NotReadyAtTheTrailerTakingNoData",
                  State::NotReady,
                  kAtTrailer,
                  -1,
                  true,
                  Entry::EndDoc,
                  -1,
                  ERROR_NOT_READY,
                  {1, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the port's faults -------------------------------------------------------------------

struct PortCase {
  const char* name;
  bool serial;
  // Set before the job, so it is in force from the enable onwards.
  std::function<void(vprinter::VirtualPrinter&)> before;  // before the job
  std::optional<Moment> moment;
  int page;
  // Called only when `moment` is set, so cases without a moment leave it null.
  std::function<void(vprinter::VirtualPrinter&)> fault;  // at the moment
  // Runs after the outcome has been checked and before the job that must print whole.
  std::function<void(vprinter::VirtualPrinter&)> heal;
  // None means that no entry may fail at all.
  std::optional<Entry> failsAt;
  int failPage;
  DWORD error;
  Reached reached;
};
// Names PortCase parameters in the same way as StateCase ones.
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortFaults : public PrinterFaults, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortFaults, FailingEntryAndWhatWasPrinted) {
  const PortCase& c = GetParam();
  // The serial flag picks both the printer and its port, so the two always match.
  vprinter::VirtualPrinter& printer = c.serial ? *serial_ : *usb_;
  const std::u16string port = c.serial ? u"COM1:" : u"LPT1:";
  // `before` runs ahead of Run, so the fault is already present when the port is opened.
  if (c.before) c.before(printer);
  const JobOutcome job = Run(printer, port, [&](Moment m, int page) {
    // The moment is checked before `fault` is called, which keeps a null `fault` from ever being
    // invoked.
    if (c.moment && m == *c.moment && page == c.page) c.fault(printer);
  });
  ExpectOutcome(job, printer, c.failsAt, c.failPage, c.error, c.reached);

  // `heal` is optional. Without it, the printer is expected to print the next job as it stands.
  if (c.heal) c.heal(printer);
  ExpectNextJobPrintsWhole(printer, port);
}

// A stalled write takes nothing until its timeout, which the table's cases report as
// ERROR_TIMEOUT.
void Stall(vprinter::VirtualPrinter& p) { p.SetStallWrites(true); }
void Unstall(vprinter::VirtualPrinter& p) { p.SetStallWrites(false); }
// Pulled out: the port driver notices on its next poll and closes the port.
void Unplug(vprinter::VirtualPrinter& p) {
  p.Unplug();
  // Waiting until no port is open makes the job's next call meet a port that is already closed,
  // instead of racing the driver's poll.
  EXPECT_TRUE(Eventually([] { return OpenPorts() == 0; }));
}
// Replugging lets the same printer and port take the recovery job.
void Replug(vprinter::VirtualPrinter& p) { p.Replug(); }

// In RefusesToOpen the open error is ERROR_ACCESS_DENIED, yet DrvEnablePDEV reports
// ERROR_INVALID_HANDLE. With no device context no page exists, and ExpectOutcome skips the
// DrvEndDoc check because RunJob stops after the failed enable. The short-write cases still expect
// both pages whole and the job end.
INSTANTIATE_TEST_SUITE_P(Jobs, PortFaults,
                         ::testing::Values(
                             // Writes that take nothing until their timeout: the job start is lost,
                             // so the document is refused.
                             PortCase{"StalledFromTheStartUsb",
                                      false,
                                      Stall,
                                      std::nullopt,
                                      -1,
                                      nullptr,
                                      Unstall,
                                      Entry::StartDoc,
                                      -1,
                                      ERROR_TIMEOUT,
                                      {0, false}},
                             PortCase{"StalledFromTheStartSerial",
                                      true,
                                      Stall,
                                      std::nullopt,
                                      -1,
                                      nullptr,
                                      Unstall,
                                      Entry::StartDoc,
                                      -1,
                                      ERROR_TIMEOUT,
                                      {0, false}},
                             PortCase{"StalledMidPageUsb",
                                      false,
                                      nullptr,
                                      kMidPage,
                                      0,
                                      Stall,
                                      Unstall,
                                      Entry::CopyBits,
                                      0,
                                      ERROR_TIMEOUT,
                                      {0, false}},
                             PortCase{"StalledMidPageSerial",
                                      true,
                                      nullptr,
                                      kMidPage,
                                      0,
                                      Stall,
                                      Unstall,
                                      Entry::CopyBits,
                                      0,
                                      ERROR_TIMEOUT,
                                      {0, false}},
                             PortCase{"StalledAtTheTrailer",
                                      false,
                                      nullptr,
                                      kAtTrailer,
                                      -1,
                                      Stall,
                                      Unstall,
                                      Entry::EndDoc,
                                      -1,
                                      ERROR_TIMEOUT,
                                      {1, false}},
                             // Short writes: every byte still arrives once, in order.
                             PortCase{"SevenBytesPerWrite",
                                      false,
                                      [](vprinter::VirtualPrinter& p) { p.SetMaxBytesPerWrite(7); },
                                      std::nullopt,
                                      -1,
                                      nullptr,
                                      [](vprinter::VirtualPrinter& p) { p.SetMaxBytesPerWrite(0); },
                                      std::nullopt,
                                      -1,
                                      0,
                                      {2, true}},
                             PortCase{"ShortWritesFromMidPage",
                                      true,
                                      nullptr,
                                      kMidPage,
                                      0,
                                      [](vprinter::VirtualPrinter& p) { p.SetMaxBytesPerWrite(1000); },
                                      [](vprinter::VirtualPrinter& p) { p.SetMaxBytesPerWrite(0); },
                                      std::nullopt,
                                      -1,
                                      0,
                                      {2, true}},
                             // A printer that never answers a status request is taken as ready.
                             PortCase{"Silent",
                                      false,
                                      [](vprinter::VirtualPrinter& p) { p.SetState(State::Silent); },
                                      std::nullopt,
                                      -1,
                                      nullptr,
                                      [](vprinter::VirtualPrinter& p) { p.SetState(State::Ready); },
                                      std::nullopt,
                                      -1,
                                      0,
                                      {2, true}},
                             // Pulled out in the middle of a page: the port is gone, and
                             // the job's requests under its index say so.
                             PortCase{"UnpluggedMidPageUsb",
                                      false,
                                      nullptr,
                                      kMidPage,
                                      0,
                                      Unplug,
                                      Replug,
                                      Entry::CopyBits,
                                      0,
                                      ERROR_GRACEFUL_DISCONNECT,
                                      {0, false}},
                             PortCase{"UnpluggedMidPageSerial",
                                      true,
                                      nullptr,
                                      kMidPage,
                                      0,
                                      Unplug,
                                      Replug,
                                      Entry::CopyBits,
                                      0,
                                      ERROR_GRACEFUL_DISCONNECT,
                                      {0, false}},
                             // The device refuses to open: the device context is not created.
                             PortCase{"RefusesToOpen",
                                      false,
                                      [](vprinter::VirtualPrinter& p) { p.SetOpenError(ERROR_ACCESS_DENIED); },
                                      std::nullopt,
                                      -1,
                                      nullptr,
                                      [](vprinter::VirtualPrinter& p) { p.SetOpenError(0); },
                                      Entry::Enable,
                                      -1,
                                      ERROR_INVALID_HANDLE,
                                      {0, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
