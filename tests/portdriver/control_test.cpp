// The control interface on scripted ports, without the monitor thread
// (ports are opened with NVP_OPEN_NOMONITOR).
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "platform/devices.h"
#include "tests/portdriver/driver_fixture.h"

namespace pdtest {
namespace {

// A sentinel for the last error and for the returned count: finding it still there afterwards
// shows the call did not write that value.
constexpr DWORD kUntouched = 0xDEADBEEF;

// Uses the shared port-driver fixture unchanged; the tests open ports without the monitor thread,
// so the status history changes only through SetHistory.
class ControlTest : public PortDriverTest {};

// Pushes a status history as the monitor would have stored it.
void SetHistory(const Bytes& bytes) {
  // Replaces the status history under the driver's lock. Records are zero-filled by LPTR and
  // appended in vector order, so the last byte of the vector is the newest record.
  Locked([&] {
    ClearStatusQueue(g_dequeStatusHistory);
    for (uint8_t b : bytes) {
      auto* r = static_cast<StatusRecord*>(LocalAlloc(LPTR, sizeof(StatusRecord)));
      r->byte = b;
      AppendStatusRecord(g_dequeStatusHistory, r);
    }
    return 0;
  });
}

// Calls each indexed function on index 3 while no port is open, plus codes whose function is
// outside the table. Each must fail, and only NVP_CHECK_STATUS sets a last error, ERROR_NOT_READY.
TEST_F(ControlTest, IndexedFunctionsOnAnIndexThatIsNotOpen) {
  struct Case {
    DWORD code;
    DWORD error;  // last error afterwards; kUntouched: not set
  };
  const Case cases[] = {
      {NVP_WRITE | 3, kUntouched},
      {NVP_CLOSE | 3, kUntouched},
      {NVP_READ | 3, kUntouched},
      {NVP_SET_RTS | 3, kUntouched},
      {NVP_CHECK_STATUS | 3, ERROR_NOT_READY},
      {NVP_SET_JOBACTIVE | 3, kUntouched},
      {NVP_CLEAR_JOBACTIVE | 3, kUntouched},
      {NVP_RESET_RTS | 3, kUntouched},
      {NVP_WRITE_IDLE | 3, kUntouched},
      // Functions outside the table.
      {0xF00, kUntouched},
      {0x1200, kUntouched},
      {0x0, kUntouched},
      {0xFFFF00, kUntouched},
  };
  // A 4-byte input, so that no call fails for a missing or short input before the index is looked
  // up.
  const uint32_t value = 0;
  BYTE out[16];
  DWORD returned = kUntouched;
  for (const Case& c : cases) {
    SetLastError(kUntouched);
    EXPECT_FALSE(Io(c.code, &value, sizeof value, out, sizeof out, &returned)) << std::hex << c.code;
    EXPECT_EQ(GetLastError(), c.error) << std::hex << c.code;
  }
  // Checked once after the loop: no failed call, valid function or not, wrote the returned count,
  // and no entry was added to the table.
  EXPECT_EQ(returned, kUntouched);
  EXPECT_EQ(TableSize(), 0u);
}

// With COM1: open at index 1, each case feeds a malformed buffer to a named or indexed function.
// Some fail silently (kUntouched) and others set ERROR_INVALID_PARAMETER; every case fails.
TEST_F(ControlTest, BufferChecksOfTheNamedAndIndexedFunctions) {
  const uint8_t index = OpenPort(u"COM1:");
  ASSERT_EQ(index, 1);
  const std::u16string name = u"COM1:";
  // The name's length in bytes including its terminating NUL: for "COM1:" that is 6 UTF-16 units,
  // 12 bytes. full - 2 drops the NUL, and full - 1 leaves half of it.
  const DWORD full = NameBytes(name);
  const uint32_t four = 0;
  BYTE out[8];
  DWORD returned = 0;
  struct Case {
    const char* what;
    DWORD code;
    const void* in;
    DWORD inLen;
    void* out;
    DWORD outLen;
    DWORD* returned;
    BOOL result;
    DWORD error;
  };
  const Case cases[] = {
      {"open without output", NVP_OPEN_NOMONITOR, name.c_str(), full, nullptr, 1, nullptr, FALSE, kUntouched},
      {"open with output length 0", NVP_OPEN_NOMONITOR, name.c_str(), full, out, 0, nullptr, FALSE, kUntouched},
      {"open without name", NVP_OPEN_NOMONITOR, nullptr, 0, out, 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"open, name without NUL", NVP_OPEN_NOMONITOR, name.c_str(), full - 2, out, 1, nullptr, FALSE,
       ERROR_INVALID_PARAMETER},
      {"open, NUL cut in half", NVP_OPEN_NOMONITOR, name.c_str(), full - 1, out, 1, nullptr, FALSE,
       ERROR_INVALID_PARAMETER},
      {"index without output", NVP_GET_INDEX, name.c_str(), full, nullptr, 0, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"index, name without NUL", NVP_GET_INDEX, name.c_str(), full - 2, out, 1, nullptr, FALSE,
       ERROR_INVALID_PARAMETER},
      {"rts without input", NVP_SET_RTS | index, nullptr, 0, nullptr, 0, nullptr, FALSE, kUntouched},
      {"rts with input length 0", NVP_SET_RTS | index, &four, 0, nullptr, 0, nullptr, FALSE, kUntouched},
      {"rts with 2 bytes", NVP_SET_RTS | index, &four, 2, nullptr, 0, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"read without output", NVP_READ | index, nullptr, 0, nullptr, 4, &returned, FALSE, kUntouched},
      {"read with output length 0", NVP_READ | index, nullptr, 0, out, 0, &returned, FALSE, kUntouched},
      {"read without count", NVP_READ | index, nullptr, 0, out, 4, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"write without data", NVP_WRITE | index, nullptr, 4, nullptr, 0, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"stop monitor without name", NVP_STOP_PORTMONITOR, nullptr, 0, nullptr, 0, nullptr, FALSE,
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(kUntouched);
    EXPECT_EQ(Io(c.code, c.in, c.inLen, c.out, c.outLen, c.returned), c.result) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // If any failed open had still taken a reference, the count would be above 1 and the scripted
  // port would show a second open.
  EXPECT_EQ(RefCount(index), 1) << "no failed open took a reference";
  EXPECT_EQ(com1->Opens(), 1);
  EXPECT_TRUE(ClosePort(index));
}

// Indexes are not reused while any port stays open: closing index 1 and opening LPT4: gives 4, not
// 1. Only once the table is empty does numbering restart at 1.
TEST_F(ControlTest, IndexesGrowUntilTheTableIsEmpty) {
  EXPECT_EQ(OpenPort(u"LPT1:"), 1);
  EXPECT_EQ(OpenPort(u"LPT2:"), 2);
  EXPECT_EQ(OpenPort(u"LPT3:"), 3);
  EXPECT_TRUE(ClosePort(1));
  EXPECT_EQ(OpenPort(u"LPT4:"), 4);
  for (uint8_t i : {2, 3, 4}) EXPECT_TRUE(ClosePort(i));
  EXPECT_EQ(TableSize(), 0u);
  EXPECT_EQ(OpenPort(u"LPT3:"), 1);
  EXPECT_TRUE(ClosePort(1));
}

// The bytes past the first keep their 0xAA fill, so the open writes exactly one byte and reports a
// count of 1.
TEST_F(ControlTest, OpenReturnsTheIndexInTheFirstByteAndCountsOne) {
  BYTE out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  DWORD returned = 0;
  const std::u16string name = u"LPT1:";
  ASSERT_TRUE(Io(NVP_OPEN_NOMONITOR, name.c_str(), NameBytes(name), out, sizeof out, &returned));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0xAA);
  EXPECT_EQ(returned, 1u);
  EXPECT_TRUE(ClosePort(1));
}

// Each case opens LPT1: and then a second name. A name that the stored "LPT1:" begins, in any
// letter case, shares entry 1 with a second reference. Any other name gets its own entry at index
// 2.
TEST_F(ControlTest, SharedOpensCountReferencesAndCloseOnTheLast) {
  struct Case {
    std::u16string second;
    bool shares;
  };
  // The buffer-bounded match: the stored name must begin the given one.
  const Case cases[] = {
      {u"LPT1:", true},
      {u"lpt1:", true},
      {u"LPT1:extra", true},
      {u"LPT2:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.second));
    // Measured per case, so the check below counts only the real opens made in this case: one,
    // however many shared opens there were.
    const int opensBefore = lpt1->Opens();
    ASSERT_EQ(OpenPort(u"LPT1:"), 1);
    const uint8_t second = OpenPort(c.second);
    if (c.shares) {
      EXPECT_EQ(second, 1);
      EXPECT_EQ(RefCount(1), 2);
      EXPECT_EQ(TableSize(), 1u);
      EXPECT_TRUE(ClosePort(1));
      EXPECT_EQ(RefCount(1), 1);
      // The scripted port is still open once, because only the reference count dropped.
      EXPECT_EQ(lpt1->OpenNow(), 1);
    } else {
      EXPECT_EQ(second, 2);
      EXPECT_TRUE(ClosePort(2));
    }
    EXPECT_EQ(lpt1->Opens(), opensBefore + 1) << "one real open";
    EXPECT_TRUE(ClosePort(1));
    EXPECT_FALSE(IsOpen(1));
    EXPECT_EQ(lpt1->OpenNow(), 0);
  }
}

// Registers a scripted port under the bare name "LPT", so that an open of "LPT" can succeed as a
// separate port.
TEST_F(ControlTest, TheTwoNameMatchesBothWays) {
  ports_->Add(u"LPT", false);
  // "LPT1:" stored: the index lookup finds it by "LPT" (either name begins
  // the other), an open of "LPT" does not (the stored name is longer).
  ASSERT_EQ(OpenPort(u"LPT1:"), 1);
  // NVP_GET_INDEX writes one byte, the position, and is given no count pointer here.
  BYTE position = 0;
  const std::u16string shortName = u"LPT";
  ASSERT_TRUE(Io(NVP_GET_INDEX, shortName.c_str(), NameBytes(shortName), &position, 1, nullptr));
  EXPECT_EQ(position, 1);
  EXPECT_EQ(OpenPort(u"LPT"), 2);
  EXPECT_EQ(TableSize(), 2u);
  EXPECT_TRUE(ClosePort(1));
  EXPECT_TRUE(ClosePort(2));

  // "LPT" stored: an open of "LPT1:" shares it (the stored name begins the
  // given one), and the lookup of "LPT1:" finds it too.
  ASSERT_EQ(OpenPort(u"LPT"), 1);
  EXPECT_EQ(OpenPort(u"LPT1:"), 1);
  EXPECT_EQ(RefCount(1), 2);
  const std::u16string longName = u"LPT1:";
  ASSERT_TRUE(Io(NVP_GET_INDEX, longName.c_str(), NameBytes(longName), &position, 1, nullptr));
  EXPECT_EQ(position, 1);
  // Shows that the open of "LPT1:" only added a reference to the stored "LPT" entry, without a
  // real open of the LPT1: port.
  EXPECT_EQ(lpt1->Opens(), 1) << "LPT1: was not opened for the shared open";
  EXPECT_TRUE(ClosePort(1));
  EXPECT_TRUE(ClosePort(1));
}

// Checks both matchers directly. Bounded: the stored name must begin the given one, without regard
// to case, within the given byte length. Shorter: either name begins the other. An empty given
// name begins every stored name, so only the shorter match accepts it.
TEST(NameMatch, Cases) {
  struct Case {
    std::u16string given;
    DWORD givenBytes;  // 0: the whole name with its NUL
    std::u16string stored;
    bool bounded;
    bool shorter;
  };
  const Case cases[] = {
      {u"LPT1:", 0, u"LPT1:", true, true},
      {u"LPT1:9600", 0, u"LPT1:", true, true},
      {u"LPT", 0, u"LPT1:", false, true},
      {u"lpt1:", 0, u"LPT1:", true, true},
      {u"LPT2:", 0, u"LPT1:", false, false},
      {u"", 0, u"LPT1:", false, true},
      {u"COM1:", 0, u"LPT1:", false, false},
      // The buffer bound limits the comparison: 3 characters of "LPT2:".
      {u"LPT2:", 6, u"LPT1:", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::ToUtf8(c.given) + " / " + plat::ToUtf8(c.stored));
    // A length of 6 bytes is 3 UTF-16 units, so only "LPT" of "LPT2:" is compared with "LPT1:",
    // and the bounded match succeeds.
    const DWORD bytes = c.givenBytes != 0 ? c.givenBytes : NameBytes(c.given);
    EXPECT_EQ(BufferBoundedMatch(c.given.c_str(), bytes, c.stored.c_str()), c.bounded);
    EXPECT_EQ(ShorterNameMatch(c.given.c_str(), c.stored.c_str()), c.shorter);
  }
}

// Opens five ports as indexes 1 to 5, then closes 1, 3 and 4. LPT2: (index 2) and COM1: (index 5)
// remain. NVP_GET_INDEX gives their positions in the table, 1 and 2. The unknown COM2: gets 3, one
// past the last entry. The returned count is never written.
TEST_F(ControlTest, GetIndexGivesThePositionNotTheIndex) {
  for (const char16_t* n : {u"LPT1:", u"LPT2:", u"LPT3:", u"LPT4:", u"COM1:"}) OpenPort(n);
  for (uint8_t i : {1, 3, 4}) ClosePort(i);  // 2 and 5 stay
  struct Case {
    std::u16string name;
    BYTE position;
  };
  const Case cases[] = {{u"COM1:", 2}, {u"LPT2:", 1}, {u"COM2:", 3}};
  for (const Case& c : cases) {
    BYTE out = 0;
    DWORD returned = kUntouched;
    EXPECT_TRUE(Io(NVP_GET_INDEX, c.name.c_str(), NameBytes(c.name), &out, 1, &returned));
    EXPECT_EQ(out, c.position) << plat::ToUtf8(c.name);
    EXPECT_EQ(returned, kUntouched);
  }
  ClosePort(2);
  ClosePort(5);
}

// On an empty table the lookup fails and leaves this exact debug line, distinct from a name that
// is simply not found.
TEST_F(ControlTest, GetIndexOnAnEmptyTable) {
  const std::u16string name = u"LPT1:";
  BYTE out = 0;
  EXPECT_FALSE(Io(NVP_GET_INDEX, name.c_str(), NameBytes(name), &out, 1, nullptr));
  EXPECT_EQ(plat::TakeDebugOutput(), "NVP_GET_INDEX =>err. g_mapOpenPorts.empty()\r\n");
}

// The scripted port's open error comes back as the last error, and the failed open adds no table
// entry.
TEST_F(ControlTest, OpenOfAPortThatCannotBeOpened) {
  lpt2->SetOpenError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenPort(u"LPT2:"), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat::TakeDebugOutput(), "NVP_OPEN PrinterOpen error\r\n");
  EXPECT_EQ(TableSize(), 0u);
}

// The loop stops only when a successful open made fewer allocations than the limit, meaning the
// failing allocation came after the last one the open makes. At that point every allocation point
// has been made to fail once.
TEST_F(ControlTest, OpenWhenMemoryRunsOut) {
  // Makes each allocation in turn fail until the open no longer allocates
  // that many blocks; every failure must leave no port open and no entry.
  bool sawMemoryError = false;
  for (int n = 1; n < 40; ++n) {
    const uint64_t before = plat::AllocationCount();
    plat::FailAllocationAfter(n);
    const uint8_t index = OpenPort(u"COM1:");
    const uint64_t made = plat::AllocationCount() - before;
    plat::FailAllocationAfter(0);
    const std::string debug = plat::TakeDebugOutput();
    if (index != 0) {
      EXPECT_TRUE(ClosePort(index));
      // Even with the limit set, the open finished within its allocations, so every earlier n has
      // covered every allocation the open makes.
      if (made < static_cast<uint64_t>(n)) break;  // the seam was never reached
      continue;
    }
    // Only some failure points report this text; failures elsewhere still must leave the table
    // empty and the port closed.
    if (debug == "NVP_OPEN memory error\r\n") {
      sawMemoryError = true;
      EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
    }
    EXPECT_EQ(TableSize(), 0u) << n;
    EXPECT_EQ(com1->OpenNow(), 0) << "the port was closed again, " << n;
  }
  EXPECT_TRUE(sawMemoryError);
}

// The reference count and the index each fit in 8 bits. A 256th reference fails with
// ERROR_OUTOFMEMORY and leaves the count at 255. While index 255 is taken, a new port fails the
// same way before the port itself is opened.
TEST_F(ControlTest, TheLimitsOfTheEightBitFields) {
  // A 256th reference to one port.
  ASSERT_EQ(OpenPort(u"LPT1:"), 1);
  for (int i = 2; i <= 255; ++i) ASSERT_EQ(OpenPort(u"LPT1:"), 1) << i;
  EXPECT_EQ(RefCount(1), 255);
  SetLastError(0);
  EXPECT_EQ(OpenPort(u"LPT1:"), 0);
  EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
  EXPECT_EQ(RefCount(1), 255);
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(ClosePort(1));
  EXPECT_FALSE(IsOpen(1));

  // A new port while index 255 is in use.
  auto* rec = static_cast<PortRecord*>(LocalAlloc(LPTR, sizeof(PortRecord)));
  // A placeholder entry with no real handle; it is inserted straight into the map under the lock,
  // so no port is opened for it.
  rec->handle = INVALID_HANDLE_VALUE;
  rec->name = static_cast<WCHAR*>(LocalAlloc(LPTR, 8 * sizeof(WCHAR)));
  std::u16string held = u"HELD:";
  std::copy(held.begin(), held.end(), rec->name);
  rec->refCount = 1;
  // Index 255 taken: since indexes grow past the highest in use, the next one would not fit in 8
  // bits.
  Locked([&] { return g_mapOpenPorts.emplace(255, rec).second; });
  SetLastError(0);
  EXPECT_EQ(OpenPort(u"LPT2:"), 0);
  EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
  EXPECT_EQ(lpt2->Opens(), 0) << "no port opened for an index that does not exist";
  // Removed and freed by hand, because this entry was never opened through the driver.
  Locked([&] { return g_mapOpenPorts.erase(255); });
  LocalFree(rec->name);
  LocalFree(rec);
}

// Data goes through unchanged, a zero byte included. The read returns exactly the queued bytes and
// their count.
TEST_F(ControlTest, WriteAndReadGoToThePort) {
  const uint8_t index = OpenPort(u"COM1:");
  const Bytes data = {1, 2, 3, 0, 5};
  EXPECT_TRUE(Io(NVP_WRITE | index, data.data(), static_cast<DWORD>(data.size()), nullptr, 0, nullptr));
  EXPECT_EQ(com1->Written(), data);
  // Bits 24-31 of the code are not part of the function.
  EXPECT_TRUE(Io(0x7F000000 | NVP_WRITE | index, data.data(), 2, nullptr, 0, nullptr));

  com1->QueueRead({0x80, 0x88});
  BYTE out[8] = {};
  DWORD returned = 0;
  EXPECT_TRUE(Io(NVP_READ | index, nullptr, 0, out, sizeof out, &returned));
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 0x88);

  // A port that takes nothing: the port layer's result and error come back.
  com1->SetAcceptWrites(false);
  // SetAcceptWrites(false) makes the scripted port refuse writes; the port layer's failure,
  // ERROR_TIMEOUT, comes back as the request's result.
  EXPECT_FALSE(Io(NVP_WRITE | index, data.data(), 1, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  ClosePort(index);
}

// The job flag is not counted: two sets and one clear leave it clear. While it is set, only
// NVP_WRITE_IDLE is refused, without writing anything.
TEST_F(ControlTest, JobFlagBlocksOnlyTheIdleWrite) {
  const uint8_t index = OpenPort(u"LPT1:");
  const Bytes data = {0x1B, 0x40};
  auto writeIdle = [&] { return Io(NVP_WRITE_IDLE | index, data.data(), 2, nullptr, 0, nullptr); };
  EXPECT_TRUE(Io(NVP_SET_JOBACTIVE | index, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(Io(NVP_SET_JOBACTIVE | index, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_FALSE(writeIdle());
  EXPECT_TRUE(lpt1->Written().empty());
  EXPECT_TRUE(Io(NVP_WRITE | index, data.data(), 2, nullptr, 0, nullptr)) << "the job itself still writes";
  lpt1->ClearWritten();
  // One clear, whatever number of sets came before.
  EXPECT_TRUE(Io(NVP_CLEAR_JOBACTIVE | index, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(writeIdle());
  EXPECT_EQ(lpt1->Written(), data);
  ClosePort(index);
}

// With no input, success or failure and the error code come from the newest history byte, the last
// one pushed. For example, {0x88, 0x80} succeeds because 0x80 is judged and 0x88 is not. A 4-byte
// input of 1 makes the same history {0x88, 0x03, 0x80} fail with ERROR_NOT_READY. An input of 0,
// or one not exactly 4 bytes long, leaves it succeeding.
TEST_F(ControlTest, CheckStatusJudgesTheNewestStatusByte) {
  const uint8_t index = OpenPort(u"LPT1:");
  struct Case {
    Bytes history;
    bool withStopFlag;
    DWORD inLen;
    BOOL result;
    DWORD error;
  };
  const Case cases[] = {
      {{}, false, 0, TRUE, 0},
      {{0x88, 0x80}, false, 0, TRUE, 0},
      {{0x84, 0x86}, false, 0, FALSE, ERROR_PRINTER_STATE_ERROR_PAPER},
      {{0x8A}, false, 0, FALSE, ERROR_OUT_OF_PAPER},
      {{0x84}, false, 0, FALSE, ERROR_PRINTER_STATE_ERROR},
      {{0x88}, false, 0, FALSE, ERROR_NOT_READY},
      {{0x80, 0x88, 0x41, 0xC0}, false, 0, FALSE, ERROR_NOT_READY},  // other bytes change nothing
      {{0xB1}, false, 0, TRUE, 0},                                   // bits 0, 4, 5 do not matter
      {{0x88, 0x03, 0x80}, true, 4, FALSE, ERROR_NOT_READY},
      {{0x88, 0x03, 0x80}, false, 4, TRUE, 0},
      {{0x88, 0x03, 0x80}, true, 2, TRUE, 0},  // the flag is read only from exactly 4 bytes
  };
  for (const Case& c : cases) {
    SetHistory(c.history);
    const uint32_t flag = c.withStopFlag ? 1 : 0;
    SetLastError(0);
    EXPECT_EQ(Io(NVP_CHECK_STATUS | index, c.inLen ? &flag : nullptr, c.inLen, nullptr, 0, nullptr), c.result)
        << ::testing::PrintToString(c.history);
    EXPECT_EQ(GetLastError(), c.error) << ::testing::PrintToString(c.history);
  }
  // The last case pushed three bytes and they are all still there, so checking the status consumed
  // no record.
  EXPECT_EQ(HistoryCount(), 3u) << "the history is only read";
  SetHistory({});
  ClosePort(index);
}

TEST_F(ControlTest, SetRtsOnASerialPortAndOnAParallelPort) {
  const uint8_t serial = OpenPort(u"COM1:");
  const uint8_t parallel = OpenPort(u"LPT1:");
  // In this request a value of 1 turns RTS off and 0 turns it on, as the recorded line changes
  // confirm.
  const uint32_t off = 1;
  const uint32_t on = 0;
  EXPECT_TRUE(Io(NVP_SET_RTS | serial, &off, 4, nullptr, 0, nullptr));
  EXPECT_TRUE(Io(NVP_SET_RTS | serial, &on, 4, nullptr, 0, nullptr));
  auto changes = com1->RtsChanges();
  ASSERT_GE(changes.size(), 2u);
  EXPECT_FALSE(changes[changes.size() - 2].on);
  EXPECT_TRUE(changes.back().on);
  // A parallel port has no RTS line, so the request fails.
  EXPECT_FALSE(Io(NVP_SET_RTS | parallel, &off, 4, nullptr, 0, nullptr));
  ClosePort(serial);
  ClosePort(parallel);
}

// Runs the clock at 50 times speed and sets RTSOnOff, so the driver sends RTS commands; it also
// sets 3 write retries, 5 apart.
class ResetRtsTest : public PortDriverTest {
 protected:
  double Speed() override { return 50.0; }
  void Settings() override {
    SetDword(u"RTSOnOff", 0);
    SetDword(u"RTSMaxRetries", 3);
    SetDword(u"RTSRetryWait", 5);
  }
};

// The reset drops RTS, waits at least ResetTime (220 ms here), raises RTS, purges the port once
// and writes the RTS-on command.
TEST_F(ResetRtsTest, PulsesRtsAndSendsTheRtsOnCommand) {
  const uint8_t index = OpenPort(u"COM1:");
  com1->ClearWritten();
  const size_t changesBefore = com1->RtsChanges().size();
  EXPECT_TRUE(Io(NVP_RESET_RTS | index, nullptr, 0, nullptr, 0, nullptr));
  auto changes = com1->RtsChanges();
  ASSERT_EQ(changes.size(), changesBefore + 2);
  EXPECT_FALSE(changes[changesBefore].on);
  EXPECT_TRUE(changes[changesBefore + 1].on);
  EXPECT_GE(changes[changesBefore + 1].atMs - changes[changesBefore].atMs, 220u) << "ResetTime";
  EXPECT_EQ(com1->Purges(), 1);
  EXPECT_EQ(com1->Written(), (Bytes{0x1B, 0x51, 0x0F, 0x0D}));
  ClosePort(index);
}

// Every one of the 3 attempts at the RTS-on command fails, yet the request succeeds, because its
// result is that of the RTS pulse.
TEST_F(ResetRtsTest, RetriesTheRtsOnCommandButReturnsTheRtsResult) {
  const uint8_t index = OpenPort(u"COM1:");
  com1->SetAcceptWrites(false);
  const int attemptsBefore = com1->WriteAttempts();
  EXPECT_TRUE(Io(NVP_RESET_RTS | index, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(com1->WriteAttempts() - attemptsBefore, 3) << "RTSMaxRetries";
  ClosePort(index);
}

TEST_F(ResetRtsTest, OnAParallelPortNothingHappens) {
  const uint8_t index = OpenPort(u"LPT1:");
  lpt1->ClearWritten();
  EXPECT_FALSE(Io(NVP_RESET_RTS | index, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(lpt1->Written().empty());
  ClosePort(index);
}

// The settings, read by NVP_Init, and the RTS commands they select.
struct SettingsCase {
  const char* what;
  std::vector<std::pair<std::u16string, DWORD>> values;
  bool keyExists;
  PortDriverSettings expected;
  Bytes onOpen;
  Bytes onClose;
};
// Makes gtest show the case's description instead of its bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.what; }

class SettingsTest : public PortDriverTest, public ::testing::WithParamInterface<SettingsCase> {
 protected:
  void Settings() override {
    // Without the key, nothing is written and the defaults must come out. Writing the Dll string
    // creates the key even when the case has no values.
    if (!GetParam().keyExists) return;
    ASSERT_TRUE(plat::RegistrySetString(kPortDriverKey, u"Dll", u"x"));
    for (auto& [name, value] : GetParam().values) SetDword(name, value);
  }
};

// Expected settings with the given RTS values and defaults elsewhere: 13 and 1 give the final
// bytes 0x0D and 0x01 in the "RTSOnOff with data 0" case.
PortDriverSettings With(bool rtsOnOff, uint32_t on = 13, uint32_t off = 1) {
  PortDriverSettings s;
  s.rtsOnOff = rtsOnOff;
  s.rtsOn = on;
  s.rtsOff = off;
  return s;
}

TEST_P(SettingsTest, AreReadAtInitAndSelectTheRtsCommands) {
  const SettingsCase& c = GetParam();
  // Copied under the lock, then compared field by field.
  const PortDriverSettings s = Locked([] { return g_settings; });
  EXPECT_EQ(s.rtsOnOff, c.expected.rtsOnOff);
  EXPECT_EQ(s.rtsOn, c.expected.rtsOn);
  EXPECT_EQ(s.rtsOff, c.expected.rtsOff);
  EXPECT_EQ(s.resetTime, c.expected.resetTime);
  EXPECT_EQ(s.resetWaitTime, c.expected.resetWaitTime);
  EXPECT_EQ(s.rtsMaxRetries, c.expected.rtsMaxRetries);
  EXPECT_EQ(s.rtsRetryWait, c.expected.rtsRetryWait);

  // One RTS-on command for the real open, none for the shared one.
  const uint8_t index = OpenPort(u"LPT1:");
  // The shared open and the first close write nothing. Only the real open and the last close send
  // a command, which ends in the low byte of RTSOn or RTSOff: 0x10D gives 0x0D and 0x202 gives
  // 0x02.
  EXPECT_EQ(OpenPort(u"LPT1:"), index);
  EXPECT_EQ(lpt1->Written(), c.onOpen);
  lpt1->ClearWritten();
  ClosePort(index);
  EXPECT_TRUE(lpt1->Written().empty());
  ClosePort(index);
  EXPECT_EQ(lpt1->Written(), c.onClose);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, SettingsTest,
    ::testing::Values(SettingsCase{"no key", {}, false, With(false), {}, {}},
                      SettingsCase{"key without values", {}, true, With(false), {}, {}},
                      SettingsCase{"RTSOnOff with data 0",
                                   {{u"RTSOnOff", 0}},
                                   true,
                                   With(true),
                                   {0x1B, 0x51, 0x0F, 0x0D},
                                   {0x1B, 0x51, 0x0F, 0x01}},
                      SettingsCase{"RTSOn 0x10D",
                                   {{u"RTSOnOff", 1}, {u"RTSOn", 0x10D}, {u"RTSOff", 0x202}},
                                   true,
                                   With(true, 0x10D, 0x202),
                                   {0x1B, 0x51, 0x0F, 0x0D},
                                   {0x1B, 0x51, 0x0F, 0x02}},
                      SettingsCase{"RTSOn without RTSOnOff", {{u"RTSOn", 0x22}}, true, With(false, 0x22), {}, {}},
                      SettingsCase{
                          "timings",
                          {{u"ResetTime", 5}, {u"ResetWaitTime", 6}, {u"RTSMaxRetries", 7}, {u"RTSRetryWait", 8}},
                          true,
                          [] {
                            PortDriverSettings s;
                            s.resetTime = 5;
                            s.resetWaitTime = 6;
                            s.rtsMaxRetries = 7;
                            s.rtsRetryWait = 8;
                            return s;
                          }(),
                          {},
                          {}}),
    [](const auto& info) {
      // gtest names allow only letters, digits and underscores, so every other character of the
      // description becomes '_'.
      std::string n = info.param.what;
      for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST_F(ControlTest, ModelCodeOfThePortMostRecentlyOpenedAnew) {
  // A device ID with its 2-byte length field: 0x27 is 39, the 37 characters of text plus the
  // field's own two bytes.
  const char s91[] = "\x00\x27MFG:Norv;DESCRIPTION:USB Printer S91;";
  lpt1->SetDeviceId(std::string(s91, sizeof s91 - 1));
  lpt2->SetDeviceId("DESCRIPTION:USB Printer R5;");
  const uint8_t a = OpenPort(u"LPT1:");
  EXPECT_EQ(GetCurrentModelCode(), 3u);
  const uint8_t b = OpenPort(u"LPT2:");
  EXPECT_EQ(GetCurrentModelCode(), 1u);
  EXPECT_EQ(OpenPort(u"LPT1:"), a);
  // The model code changes only on a real open; a shared open of LPT1: keeps LPT2:'s code, and
  // closing does not clear it.
  EXPECT_EQ(GetCurrentModelCode(), 1u) << "a shared open leaves it";
  ClosePort(a);
  ClosePort(a);
  ClosePort(b);
  EXPECT_EQ(GetCurrentModelCode(), 1u) << "still readable after the job";
  const uint8_t c = OpenPort(u"COM1:");
  EXPECT_EQ(GetCurrentModelCode(), 0u);
  ClosePort(c);
}

TEST_F(ControlTest, StreamEntriesAndEvents) {
  // The stream entry point returns 1 for an open, and the matching close succeeds.
  EXPECT_EQ(NVP_Open(0, 0, 0), 1u);
  EXPECT_TRUE(NVP_Close(1));
  // Both events exist under their names, not signalled.
  for (const char16_t* name : {kStatusDataEventName, kStatusTimeoutEventName}) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name);
    // Opening an event by a name that already exists sets ERROR_ALREADY_EXISTS, which shows the
    // driver created both events.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    CloseHandle(h);
  }
  // Deinit without any request: no monitor, events closed.
  EXPECT_TRUE(NVP_Deinit(0));
  EXPECT_EQ(g_hStatusDataEvent, INVALID_HANDLE_VALUE);
  EXPECT_EQ(g_hStatusTimeoutEvent, INVALID_HANDLE_VALUE);
  BYTE out = 0;
  // 12 bytes is "LPT1:" with its NUL. After deinit the request fails with ERROR_INVALID_HANDLE
  // instead of opening a port.
  EXPECT_FALSE(Io(NVP_OPEN_NOMONITOR, u"LPT1:", 12, &out, 1, nullptr)) << "no request after deinit";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Initialises the driver again after this test's deinit.
  ASSERT_EQ(NVP_Init(nullptr, nullptr), 1u);
}

TEST_F(ControlTest, ThroughTheDeviceManager) {
  // Deinitialises the directly linked driver so that the one loaded through the device manager is
  // the only one in use.
  NVP_Deinit(0);
  ASSERT_TRUE(kest_test::RegisterPortDriver());
  HANDLE nvp = CreateFileW(u"NVP1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nvp, INVALID_HANDLE_VALUE);
  const std::u16string name = u"LPT1:";
  BYTE index = 0;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(nvp, NVP_OPEN_NOMONITOR, const_cast<char16_t*>(name.c_str()), NameBytes(name), &index, 1,
                              &returned, nullptr));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(returned, 1u);
  const Bytes data = {7, 8};
  EXPECT_TRUE(
      DeviceIoControl(nvp, NVP_WRITE | index, const_cast<uint8_t*>(data.data()), 2, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(lpt1->Written(), data);
  EXPECT_TRUE(DeviceIoControl(nvp, NVP_CLOSE | index, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(lpt1->OpenNow(), 0);
  CloseHandle(nvp);
  plat::UnregisterStreamDriver(u"NVP1:");
  // Unregistered first, so the re-initialised direct instance is the only one left.
  ASSERT_EQ(NVP_Init(nullptr, nullptr), 1u);
}

}  // namespace
}  // namespace pdtest
