// Whether an address lies in mapped memory, asked of the kernel with mincore
// and remembered as one span of verified pages.
//
// The span runs from the lowest to the highest page ever verified, so a page
// between two verified ones counts as mapped without a system call; this
// keeps repeated checks of addresses inside the same mappings free.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "zarp/strutil.h"

namespace {

// ---- records ---------------------------------------------------------------

// The span is a cache: relaxed atomics keep concurrent callers race-free,
// and a lost widening only costs another mincore later.
std::atomic<uintptr_t> g_lowest_page{UINTPTR_MAX};
std::atomic<uintptr_t> g_highest_page{0};

// ---- private helpers -------------------------------------------------------

uintptr_t page_size() {
  static const uintptr_t size = [] {
    long s = sysconf(_SC_PAGESIZE);
    return static_cast<uintptr_t>(s > 0 ? s : 4096);
  }();
  return size;
}

void widen_span(uintptr_t page) {
  uintptr_t low = g_lowest_page.load(std::memory_order_relaxed);
  while (page < low && !g_lowest_page.compare_exchange_weak(low, page, std::memory_order_relaxed)) {
  }
  uintptr_t high = g_highest_page.load(std::memory_order_relaxed);
  while (page > high &&
         !g_highest_page.compare_exchange_weak(high, page, std::memory_order_relaxed)) {
  }
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" int zarp_is_valid_ptr(const void *address) {
  uintptr_t size = page_size();
  uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~(size - 1);
  if (page == 0) return 0;
  if (page >= g_lowest_page.load(std::memory_order_relaxed) &&
      page <= g_highest_page.load(std::memory_order_relaxed))
    return 1;
  unsigned char resident;
  while (::mincore(reinterpret_cast<void *>(page), size, &resident) != 0)
    if (errno != EAGAIN) return 0;
  widen_span(page);
  return 1;
}
