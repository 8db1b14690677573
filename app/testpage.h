// The test page: the printer's name and resolution, a bar pattern and a grey
// ramp, as a PNG that PAPPL prints like any other image.
#pragma once

#include <pappl/pappl.h>

#include <string>

#include "tools/image.h"

namespace kestapp {

// Where test pages are written (the state directory).
void SetTestPageDirectory(const std::string& dir);

tools::Image MakeTestPage(const std::string& name, int dpi);

// pappl_pr_testpage_cb_t.
const char* TestPageCallback(pappl_printer_t* printer, char* buffer, size_t size);

}  // namespace kestapp
