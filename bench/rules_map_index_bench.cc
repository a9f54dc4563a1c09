// The loaded whitelist's lookup index against the chain walk and against
// std::unordered_map, on script paths of hosting accounts (every path of one
// account alike in its first 16 bytes, so one account is one chain).
//
// Side by side: setting the current script (null map, force) for a script of
// a 20-path account and of a 20,000-path account of one whitelist, with and
// without the index; the bare lookup (index, unordered_map::find, map_get_)
// with the same keys; and building the index against filling the whitelist
// map (the map part of a load) for 10,000 and 100,000 paths, with the bytes
// of each as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/rules/loaded_map_index.h"
#include "lib/rules/map_index.h"
#include "zarp/map.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

constexpr size_t kSmallAccount = 20;
constexpr size_t kLargeAccount = 20000;
constexpr size_t kAccountSize = 1000;  // paths per account in the build runs

char g_values[64];

// Paths of one length for every account of the same name length.
std::vector<std::string> account_paths(const char *account, size_t n) {
  std::vector<std::string> out;
  char path[128];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(path, sizeof path, "/home/%s/public_html/wp-content/plugins/p%06zu/index.php",
                  account, i);
    out.emplace_back(path);
  }
  return out;
}

// Probe order: a fixed pseudo-random walk, so caches see a spread of keys.
std::vector<size_t> probe_order(size_t n) {
  std::vector<size_t> order(4096);
  uint32_t x = 2463534242u;
  for (auto &o : order) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    o = x % n;
  }
  return order;
}

void fill(zarp_ptr_map *m, const std::vector<std::string> &keys) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (ZARP_MAP_SET(m, keys[i].c_str(), &g_values[i % sizeof g_values]) != 0) std::abort();
}

// Heap bytes of a map of pointer values: nodes and bucket array, without the
// allocator's own overhead.
uint64_t map_bytes(const map_base *m) {
  uint64_t bytes = uint64_t{m->nbuckets} * sizeof(map_node *);
  map_iter it = map_iter_();
  while (const char *k = map_next_(m, &it))
    bytes += sizeof(map_node) + ((std::strlen(k) + 1 + 7) & ~size_t{7}) + sizeof(void *);
  return bytes;
}

// ---- one whitelist of a small and a large account ------------------------------

struct hosting_whitelist {
  zarp_global_data root{};
  std::vector<std::string> small = account_paths("usera", kSmallAccount);
  std::vector<std::string> large = account_paths("userb", kLargeAccount);
  hosting_whitelist() {
    fill(&root.whitelist, small);
    fill(&root.whitelist, large);
  }
};

hosting_whitelist &whitelist() {
  static hosting_whitelist *w = new hosting_whitelist;
  zarp_global_root = &w->root;
  return *w;
}

// The scripts a run sets, by its argument: 0, the 20 scripts of the small
// account; 1, 20 scripts spread over the large account (same working set,
// chain positions from head to tail); 2, every script of the large account
// (a working set that no longer fits the inner caches); 3, 20 scripts of the
// large account that the whitelist does not list.
std::vector<std::string> scripts_of_run(const hosting_whitelist &w, int64_t arg) {
  if (arg == 0) return w.small;
  if (arg == 2) return w.large;
  std::vector<std::string> out;
  if (arg == 3) {
    std::vector<std::string> more = account_paths("userb", kLargeAccount + kSmallAccount);
    return std::vector<std::string>(more.begin() + kLargeAccount, more.end());
  }
  for (size_t i = 0; i < kSmallAccount; ++i)
    out.push_back(w.large[i * (kLargeAccount / kSmallAccount) + kLargeAccount / kSmallAccount / 2]);
  return out;
}

void run_set_cur_php_fname(benchmark::State &state, bool indexed) {
  hosting_whitelist &w = whitelist();
  if (indexed)
    zarp::index_loaded_maps();
  else
    zarp::drop_loaded_map_indexes();
  std::vector<std::string> paths = scripts_of_run(w, state.range(0));
  std::vector<size_t> order = probe_order(paths.size());
  size_t k = 0;
  for (auto _ : state) {
    zarp_set_cur_php_fname(paths[order[k++ & 4095]].c_str(), nullptr, 1);
    benchmark::DoNotOptimize(zarp_cur_wl_ids);
  }
  if ((zarp_cur_wl_ids == nullptr) != (state.range(0) == 3)) state.SkipWithError("wrong answer");
  static const char *const labels[] = {"20-path account", "20000-path account, 20 scripts",
                                       "20000-path account, every script",
                                       "20000-path account, 20 unlisted scripts"};
  state.SetLabel(labels[state.range(0)]);
}

void BM_set_cur_php_fname_indexed(benchmark::State &state) { run_set_cur_php_fname(state, true); }
void BM_set_cur_php_fname_chain_walk(benchmark::State &state) {
  run_set_cur_php_fname(state, false);
}

// The bare lookup with the keys of a run as above (1: 20 scripts of the large
// account; 2: all of them).

void BM_lookup_index(benchmark::State &state) {
  hosting_whitelist &w = whitelist();
  zarp::index_loaded_maps();
  const zarp::map_index &ix = zarp::loaded_whitelist_index();
  std::vector<std::string> keys = scripts_of_run(w, state.range(0));
  std::vector<size_t> order = probe_order(keys.size());
  size_t k = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(zarp::map_index_get(ix, keys[order[k++ & 4095]].c_str()));
  state.counters["index_bytes"] = static_cast<double>(zarp::map_index_bytes(ix));
  state.counters["whitelist_bytes"] = static_cast<double>(map_bytes(&w.root.whitelist.base));
}

void BM_lookup_unordered_map(benchmark::State &state) {
  hosting_whitelist &w = whitelist();
  std::vector<std::string> keys = scripts_of_run(w, state.range(0));
  std::unordered_map<std::string, const void *> m;
  for (const std::string &key : w.small) m.emplace(key, &g_values[0]);
  for (const std::string &key : w.large) m.emplace(key, &g_values[0]);
  std::vector<size_t> order = probe_order(keys.size());
  size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.find(keys[order[k++ & 4095]]));
}

void BM_lookup_map_get(benchmark::State &state) {
  hosting_whitelist &w = whitelist();
  std::vector<std::string> keys = scripts_of_run(w, state.range(0));
  std::vector<size_t> order = probe_order(keys.size());
  size_t k = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(map_get_(&w.root.whitelist.base, keys[order[k++ & 4095]].c_str()));
}

// ---- building against loading ----------------------------------------------------

// n paths in accounts of kAccountSize paths each.
std::vector<std::string> hosting_paths(size_t n) {
  std::vector<std::string> out;
  char account[16];
  for (size_t a = 0; out.size() < n; ++a) {
    std::snprintf(account, sizeof account, "u%04zu", a);
    for (std::string &p : account_paths(account, std::min(kAccountSize, n - out.size())))
      out.push_back(std::move(p));
  }
  return out;
}

void BM_map_index_build(benchmark::State &state) {
  std::vector<std::string> keys = hosting_paths(static_cast<size_t>(state.range(0)));
  zarp_ptr_map m{};
  fill(&m, keys);
  zarp::map_index ix{};
  for (auto _ : state) {
    if (!zarp::map_index_build(&ix, &m.base)) state.SkipWithError("build failed");
    state.PauseTiming();
    state.counters["index_bytes"] = static_cast<double>(zarp::map_index_bytes(ix));
    zarp::map_index_free(&ix);
    state.ResumeTiming();
  }
  state.counters["whitelist_bytes"] = static_cast<double>(map_bytes(&m.base));
  ZARP_MAP_DEINIT(&m);
}

// The map part of a whitelist load: every path set into an empty map.
void BM_whitelist_fill(benchmark::State &state) {
  std::vector<std::string> keys = hosting_paths(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    zarp_ptr_map m{};
    fill(&m, keys);
    state.PauseTiming();
    ZARP_MAP_DEINIT(&m);
    state.ResumeTiming();
  }
}

// The same two against the whitelist of the current-script runs (a 20-path
// and a 20,000-path account), whose fill walks the large account's chain
// once per path.
void BM_map_index_build_two_accounts(benchmark::State &state) {
  hosting_whitelist &w = whitelist();
  zarp::map_index ix{};
  for (auto _ : state) {
    if (!zarp::map_index_build(&ix, &w.root.whitelist.base)) state.SkipWithError("build failed");
    state.PauseTiming();
    state.counters["index_bytes"] = static_cast<double>(zarp::map_index_bytes(ix));
    zarp::map_index_free(&ix);
    state.ResumeTiming();
  }
  state.counters["whitelist_bytes"] = static_cast<double>(map_bytes(&w.root.whitelist.base));
}

void BM_whitelist_fill_two_accounts(benchmark::State &state) {
  hosting_whitelist &w = whitelist();
  for (auto _ : state) {
    zarp_ptr_map m{};
    fill(&m, w.small);
    fill(&m, w.large);
    state.PauseTiming();
    ZARP_MAP_DEINIT(&m);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_set_cur_php_fname_indexed)->DenseRange(0, 3);
BENCHMARK(BM_set_cur_php_fname_chain_walk)->DenseRange(0, 3);
BENCHMARK(BM_lookup_index)->Arg(1)->Arg(2);
BENCHMARK(BM_lookup_unordered_map)->Arg(1)->Arg(2);
BENCHMARK(BM_lookup_map_get)->Arg(1)->Arg(2);
BENCHMARK(BM_map_index_build)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_whitelist_fill)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_map_index_build_two_accounts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_whitelist_fill_two_accounts)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
