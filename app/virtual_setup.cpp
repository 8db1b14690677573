/*
 * Turns a virtual device's parsed URI options into a configured vprinter::VirtualPrinter and
 * writes that printer's output to files. Options sets description, attachment, colour and starting
 * state; ApplyFault then adds each fault string in order, either as a direct setting or as a
 * Trigger. CheckVirtualOptions runs both steps on a throwaway printer to vet a URI.
 * CreateVirtualPrinter runs them on one made under the URI's virtual name and removes it again on
 * the first bad fault. SaveVirtualOutput writes the raw capture and an RGB PNG preview of the
 * rendered output, each through a temporary file and a rename.
 */
#include "app/virtual_setup.h"

#include <cstdlib>

#include "printer/render.h"
#include "tools/image.h"

namespace kestapp {

namespace {

// Accepts only 1 to 12 decimal digits, with no sign or spaces, so the largest value, 999999999999,
// fits in uint64_t and strtoull cannot overflow; "", "-1" and "1e3" are rejected.
bool Count(const std::string& v, uint64_t* n) {
  if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  *n = std::strtoull(v.c_str(), nullptr, 10);
  return true;
}

// FAULT: stall-writes, max-write=N, refuse-open, EVENT-after-lines=N,
// EVENT-after-bytes=N (EVENT: not-ready, paper-out, error, paper-error, unplug),
// STATE-after-status=N.
bool ApplyFault(vprinter::VirtualPrinter& p, const std::string& fault, std::string* error) {
  // The name is everything before the first '=', the value everything after it; with no '=' the
  // value is empty and Count rejects it, so only the two bare faults below can be written without
  // one.
  const size_t eq = fault.find('=');
  const std::string name = fault.substr(0, eq);
  const std::string value = eq == std::string::npos ? std::string() : fault.substr(eq + 1);
  uint64_t n = 0;
  // Bare flags only: "stall-writes=1" matches nothing below either and ends as an unknown fault.
  if (name == "stall-writes" && eq == std::string::npos) {
    p.SetStallWrites(true);
    return true;
  }
  if (name == "refuse-open" && eq == std::string::npos) {
    p.SetOpenError(ERROR_ACCESS_DENIED);
    return true;
  }
  // The upper bound keeps the value inside both uint32_t and int range before the cast; 0 is
  // refused.
  if (name == "max-write" && Count(value, &n) && n >= 1 && n <= 0x7FFFFFFF) {
    p.SetMaxBytesPerWrite(static_cast<uint32_t>(n));
    return true;
  }
  // STATE-after-status=N: the printer takes STATE (ready too: paper put back)
  // after the N-th status request it reads.
  const std::string statusSuffix = "-after-status";
  // The name must be longer than the suffix, so a bare "-after-status" is not taken;
  // "paper-out-after-status=2" gives event "paper-out" and a trigger on the second status request.
  if (name.size() > statusSuffix.size() &&
      name.compare(name.size() - statusSuffix.size(), statusSuffix.size(), statusSuffix) == 0 && Count(value, &n) &&
      n >= 1) {
    vprinter::State state;
    const std::string event = name.substr(0, name.size() - statusSuffix.size());
    // silent and paper-error are refused as states here; an unknown or refused event falls through
    // to the loop below, which does not match this suffix, and so ends as an unknown fault.
    if (event != "silent" && event != "paper-error" && vprinter::ParseState(event, &state)) {
      vprinter::Trigger t = vprinter::Trigger::AfterCommand(vprinter::Command::StatusRequest, -1, n, state);
      t.report = true;  // and says so, as a printer does when its cover closes
      p.AddTrigger(t);
      return true;
    }
  }
  // Each suffix is tried in turn and a name matching neither is skipped. A count of 0 passes Count
  // here, unlike max-write and the status trigger, which need at least 1;
  // "unplug-after-bytes=4096" sets t.unplug with an AfterBytes count of 4096.
  for (const std::string suffix : {"-after-lines", "-after-bytes"}) {
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string event = name.substr(0, name.size() - suffix.size());
    // A bad count stops the search at once, giving the unknown-fault error.
    if (!Count(value, &n)) break;
    vprinter::Trigger t;
    t.when = suffix == "-after-lines" ? vprinter::Trigger::When::AfterLines : vprinter::Trigger::When::AfterBytes;
    t.count = n;
    vprinter::State state;
    if (event == "unplug") {
      t.unplug = true;
    } else if (event != "ready" && event != "silent" && vprinter::ParseState(event, &state)) {
      t.state = state;
      t.report = true;
      p.SetBusyWhenNotReady(true);
    } else {
      break;
    }
    p.AddTrigger(t);
    return true;
  }
  *error = "unknown virtual printer fault: " + fault;
  return false;
}

// paper-error is refused as a starting state even where ParseState would take it; a USB target
// gets the printer-class attachment, any other Any.
bool Options(const DeviceTarget& target, vprinter::PrinterOptions* o, std::string* error) {
  o->description = target.description;
  o->attachment = target.usb ? vprinter::Attachment::PrinterClass : vprinter::Attachment::Any;
  o->decoder.colour = target.colour;
  if (target.state == "paper-error" || !vprinter::ParseState(target.state, &o->state)) {
    *error = "unknown virtual printer state: " + target.state;
    return false;
  }
  return true;
}

}  // namespace

// The scratch printer is built directly instead of through vprinter::Create, so checking needs no
// virtual name; the first failing fault's message is the one returned.
bool CheckVirtualOptions(const DeviceTarget& target, std::string* error) {
  vprinter::PrinterOptions o;
  if (!Options(target, &o, error)) return false;
  vprinter::VirtualPrinter scratch(o);
  for (const std::string& f : target.faults) {
    if (!ApplyFault(scratch, f, error)) return false;
  }
  return true;
}

std::shared_ptr<vprinter::VirtualPrinter> CreateVirtualPrinter(const DeviceTarget& target, std::string* error) {
  vprinter::PrinterOptions o;
  if (!Options(target, &o, error)) return nullptr;
  auto printer = vprinter::Create(target.virtualName, o);
  for (const std::string& f : target.faults) {
    if (!ApplyFault(*printer, f, error)) {
      // Undoes the Create above before reporting the fault's error.
      vprinter::Remove(target.virtualName);
      return nullptr;
    }
  }
  return printer;
}

bool SaveVirtualOutput(const vprinter::VirtualPrinter& printer, const DeviceTarget& target, std::string* error) {
  bool ok = true;
  // Written beside and renamed, so that a reader never sees half a file.
  if (!target.capture.empty()) {
    const std::string tmp = target.capture + ".part";
    // A failed save or rename sets ok false, but the preview below is still tried.
    ok = printer.SaveCapture(tmp, error) && std::rename(tmp.c_str(), target.capture.c_str()) == 0;
  }
  if (!target.preview.empty()) {
    std::string why;
    // Printed(true) is rendered with default options; a render of height 0 is reported below as
    // nothing printed rather than written as an empty PNG.
    vprinter::Image printed = vprinter::Render(printer.Printed(true), {}, &why);
    tools::Image out;
    out.width = static_cast<int>(printed.width);
    out.height = static_cast<int>(printed.height);
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    for (uint32_t y = 0; y < printed.height; ++y) {
      for (uint32_t x = 0; x < printed.width; ++x) {
        const uint8_t* p = printed.Pixel(x, y);
        uint8_t* q = &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3];
        q[0] = p[0];
        // A one-channel render is grey and is copied to all three channels; otherwise the first
        // three channels are copied in order.
        q[1] = printed.channels == 1 ? p[0] : p[1];
        q[2] = printed.channels == 1 ? p[0] : p[2];
      }
    }
    const std::string tmp = target.preview + ".part.png";
    if (out.height == 0 || !tools::WritePng(tmp, out, &why) || std::rename(tmp.c_str(), target.preview.c_str()) != 0) {
      *error = target.preview + ": " + (out.height == 0 ? "nothing was printed" : why);
      ok = false;
    }
  }
  return ok;
}

}  // namespace kestapp
