// Rule-id whitelist test on every hooked call: zarp_is_file_white_listed over
// a version 4 entry (count byte, unaligned ids) and a version 3 entry, side by
// side with std::binary_search over the same ids as an aligned, descending
// std::vector. Entries of 8, 32 and 255 ids; the looked-up ids cycle through
// a fixed mix of listed and unlisted ids (about half listed). No global entry.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "zarp/engine.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

// Descending ids 10, 20, ... n * 10, largest first.
std::vector<uint32_t> descending_ids(int n) {
  std::vector<uint32_t> ids;
  for (int i = n; i >= 1; --i) ids.push_back(static_cast<uint32_t>(i) * 10);
  return ids;
}

// Ids to look up: listed ones and their neighbours, 1024 of them.
std::vector<uint32_t> probes(int n) {
  std::vector<uint32_t> p;
  for (int i = 0; i < 1024; ++i)
    p.push_back(static_cast<uint32_t>((i * 7919) % (n + 1)) * 10 + (i % 2) * 5);
  return p;
}

struct entry_guard {
  ~entry_guard() {
    zarp_cur_wl_ids = nullptr;
    zarp_wl_api_ver = 3;
  }
};

void BM_WhitelistV4(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint32_t> ids = descending_ids(n);
  std::vector<unsigned char> entry(2 + ids.size() * 4);
  entry[1] = static_cast<unsigned char>(n);  // count byte at offset 1: ids unaligned
  std::memcpy(entry.data() + 2, ids.data(), ids.size() * 4);
  entry_guard guard;
  zarp_wl_api_ver = 4;
  zarp_cur_wl_ids = entry.data() + 1;
  const std::vector<uint32_t> p = probes(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zarp_is_file_white_listed(p[i++ & 1023]));
  }
}

void BM_WhitelistV3(benchmark::State &state) {
  std::vector<uint32_t> ids = descending_ids(static_cast<int>(state.range(0)));
  ids.resize(ZARP_WL_V3_IDS, 0);
  entry_guard guard;
  zarp_wl_api_ver = 3;
  zarp_cur_wl_ids = ids.data();
  const std::vector<uint32_t> p = probes(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zarp_is_file_white_listed(p[i++ & 1023]));
  }
}

void BM_StdBinarySearch(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint32_t> ids = descending_ids(n);
  const std::vector<uint32_t> p = probes(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        std::binary_search(ids.begin(), ids.end(), p[i++ & 1023], std::greater<uint32_t>()));
  }
}

BENCHMARK(BM_WhitelistV4)->Arg(8)->Arg(32)->Arg(255);
BENCHMARK(BM_WhitelistV3)->Arg(8)->Arg(32);
BENCHMARK(BM_StdBinarySearch)->Arg(8)->Arg(32)->Arg(255);

}  // namespace

BENCHMARK_MAIN();
