// The built-in virtual printer of a "virtual://" device: made from the URI's
// options, and its capture and preview written after each job.
#pragma once

#include <memory>
#include <string>

#include "app/device_uri.h"
#include "printer/virtual_printer.h"

namespace kestapp {

// Null and *error for a state or fault the printer does not know.
std::shared_ptr<vprinter::VirtualPrinter> CreateVirtualPrinter(const DeviceTarget& target, std::string* error);

// Whether the URI's state and faults are ones the printer knows (checked when
// a printer is added, long before its worker makes the printer).
bool CheckVirtualOptions(const DeviceTarget& target, std::string* error);

// Writes the job's bytes and preview where the URI asked for them.
bool SaveVirtualOutput(const vprinter::VirtualPrinter& printer, const DeviceTarget& target, std::string* error);

}  // namespace kestapp
