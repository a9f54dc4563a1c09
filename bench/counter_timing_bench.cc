// Cost of timing one rule try (zarp_counter_saver_savetimer followed by
// zarp_counter_saver_add_rule) on the hot path of every hooked call, with
// timing switched on and off, beside the cost of one clock read.
//
// This executable replaces malloc, calloc, realloc, free and clock_gettime
// with counting wrappers around the C library's own, so every run reports the
// heap allocations and clock reads made per timed rule: 0 allocations in both
// states, 2 clock reads when on and 0 when off.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zarp/diag.h"

// ---- counting wrappers ---------------------------------------------------

namespace {
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_clock_reads{0};
using clock_gettime_fn = int (*)(clockid_t, struct timespec *);
clock_gettime_fn g_real_clock_gettime = nullptr;
}  // namespace

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

extern "C" void *malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) noexcept {
  g_clock_reads.fetch_add(1, std::memory_order_relaxed);
  if (g_real_clock_gettime == nullptr)
    g_real_clock_gettime = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  return g_real_clock_gettime(clock, ts);
}

namespace {

// ---- helpers -------------------------------------------------------------

// A realistic working set: a few hundred distinct rule ids, so probes meet
// collisions as they would in a loaded table.
std::vector<uint32_t> rule_ids() {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 300; ++i) ids.push_back(1000 + i * 37);
  return ids;
}

void report_per_call(benchmark::State &state, uint64_t allocs, uint64_t reads) {
  const double calls = static_cast<double>(state.iterations());
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / calls;
  state.counters["clock_reads_per_call"] = static_cast<double>(reads) / calls;
}

void time_rules(benchmark::State &state, bool active) {
  const std::vector<uint32_t> ids = rule_ids();
  zarp_counter_saver_set_active(1, 1);
  zarp_counter_saver_reset();
  zarp_counter_saver_set_active(active ? 1 : 0, 1);
  size_t next = 0;
  const uint64_t allocs = g_allocations.load();
  const uint64_t reads = g_clock_reads.load();
  for (auto _ : state) {
    uint64_t start = 0;
    zarp_counter_saver_savetimer(&start);
    benchmark::DoNotOptimize(zarp_counter_saver_add_rule(ids[next], start));
    if (++next == ids.size()) next = 0;
  }
  report_per_call(state, g_allocations.load() - allocs, g_clock_reads.load() - reads);
  zarp_counter_saver_set_active(0, 0);
}

// ---- benchmarks ----------------------------------------------------------

void BM_TimeRuleActive(benchmark::State &state) { time_rules(state, true); }
BENCHMARK(BM_TimeRuleActive);

void BM_TimeRuleInactive(benchmark::State &state) { time_rules(state, false); }
BENCHMARK(BM_TimeRuleInactive);

// The reference: one monotonic clock read.
void BM_ClockGettime(benchmark::State &state) {
  const uint64_t reads = g_clock_reads.load();
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
  report_per_call(state, 0, g_clock_reads.load() - reads);
}
BENCHMARK(BM_ClockGettime);

}  // namespace

BENCHMARK_MAIN();
