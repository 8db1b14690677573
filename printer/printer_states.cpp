// The virtual printer's states and scripted changes of state.
#include <string_view>

#include "printer/virtual_printer.h"

namespace vprinter {

// Silent yields no byte, and every caller then queues nothing.
std::optional<uint8_t> StatusByte(State s) {
  switch (s) {
    case State::Ready:
      return 0x80;
    case State::NotReady:
      return 0x88;
    case State::PaperOut:
      return 0x82;
    case State::Error:
      return 0x84;
    case State::PaperError:
      return 0x86;
    case State::Silent:
      return std::nullopt;
  }
  return std::nullopt;
}

const char* StateName(State s) {
  switch (s) {
    case State::Ready:
      return "ready";
    case State::NotReady:
      return "not-ready";
    case State::PaperOut:
      return "paper-out";
    case State::Error:
      return "error";
    case State::PaperError:
      return "paper-error";
    case State::Silent:
      return "silent";
  }
  return "?";
}

// Names must match StateName exactly. out may be null just to test the text. On failure *out is
// left unchanged.
bool ParseState(std::string_view text, State* out) {
  for (State s : {State::Ready, State::NotReady, State::PaperOut, State::Error, State::PaperError, State::Silent}) {
    if (text == StateName(s)) {
      if (out) *out = s;
      return true;
    }
  }
  return false;
}

// It fires once received_ reaches n. Write cuts its chunks at n, so the state changes exactly
// after byte n.
Trigger Trigger::AfterBytes(uint64_t n, State s) {
  Trigger t;
  t.when = When::AfterBytes;
  t.count = n;
  t.state = s;
  return t;
}

// Counts line commands of any data count.
Trigger Trigger::AfterLines(uint64_t n, State s) {
  Trigger t;
  t.when = When::AfterLines;
  t.count = n;
  t.state = s;
  return t;
}

// param -1 matches the command with any parameter. k is the number of occurrences needed.
Trigger Trigger::AfterCommand(Command c, int param, uint64_t k, State s) {
  Trigger t;
  t.when = When::AfterCommand;
  t.command = c;
  t.param = param;
  t.count = k;
  t.state = s;
  return t;
}

}  // namespace vprinter
