/*
 * Replaces the global plain and array operator new so each call bumps one atomic counter, which
 * NewCount reads; the replaced deletes only free.
 */
#include "tests/raster/new_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_newCount{0};

}  // namespace

void* operator new(std::size_t size) {
  g_newCount.fetch_add(1, std::memory_order_relaxed);
  // A zero size still asks malloc for one byte so a non-null pointer comes back, and failure
  // throws bad_alloc as operator new must.
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace raster_test {

uint64_t NewCount() { return g_newCount.load(); }

}  // namespace raster_test
