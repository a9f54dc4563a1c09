// Allocation churn in a region against glibc malloc, for information: a pool of
// live blocks where each step frees a random block and allocates a new one of
// random size, the pattern of a rules builder filling maps and sets.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "zarp/region.h"

namespace {

constexpr size_t kLive = 4096;

struct steps {
  std::vector<uint32_t> slot, size;
  steps() {
    std::mt19937 rng(5);
    for (int i = 0; i < 1 << 16; ++i) {
      slot.push_back(rng() % kLive);
      size.push_back(8 + rng() % 248);
    }
  }
};

const steps &plan() {
  static const steps s;
  return s;
}

void BM_RegionChurn(benchmark::State &state) {
  std::vector<unsigned char> region(16u << 20);
  brp_malloc_init2(region.data(), region.size());
  std::vector<void *> live(kLive);
  for (auto &p : live) p = brp_malloc(region.data(), 64);
  const steps &s = plan();
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ & 0xffff;
    void *&p = live[s.slot[k]];
    brp_free(region.data(), p);
    p = brp_malloc(region.data(), s.size[k]);
    benchmark::DoNotOptimize(p);
  }
}

void BM_MallocChurn(benchmark::State &state) {
  std::vector<void *> live(kLive);
  for (auto &p : live) p = std::malloc(64);
  const steps &s = plan();
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ & 0xffff;
    void *&p = live[s.slot[k]];
    std::free(p);
    p = std::malloc(s.size[k]);
    benchmark::DoNotOptimize(p);
  }
  for (void *p : live) std::free(p);
}

BENCHMARK(BM_RegionChurn)->Name("region_free_malloc");
BENCHMARK(BM_MallocChurn)->Name("glibc_free_malloc");

}  // namespace

BENCHMARK_MAIN();
