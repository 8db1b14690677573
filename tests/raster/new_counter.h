// Allocations through new in this test program, counted (the replaced
// global operators live in new_counter.cpp, apart, so that no caller inlines
// them).
#pragma once

#include <cstdint>

namespace raster_test {

uint64_t NewCount();

}  // namespace raster_test
