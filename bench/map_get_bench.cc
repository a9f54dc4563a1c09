// Lookups in the string-keyed hash map against std::unordered_map, on keys
// shaped like hooked function names, and on keys that share their first 16
// bytes (script paths of one account), which the map's hash cannot tell apart.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/util/map_hash.h"
#include "zarp/map.h"

namespace {

using int_map = ZARP_MAP_T(int);

// Names like "mysqli_stmt_bind_param" or "curl_multi_exec": a family prefix,
// a short distinguishing word and a verb, mostly distinct within 16 bytes as
// real function names are (a few families still share their first 16).
std::vector<std::string> function_names(size_t n) {
  static const char *const families[] = {"mysqli_", "file_", "curl_",  "preg_", "str", "array_",
                                         "stream_", "proc_", "posix_", "ftp_",  "mb_", "json_"};
  static const char *const verbs[] = {"_query",   "_get_contents", "_put_contents",  "_exec",
                                      "_replace", "_open",         "_socket_client", "_match_all",
                                      "_setopt",  "_decode"};
  std::vector<std::string> out;
  out.reserve(n);
  uint32_t x = 362436069u;
  for (size_t i = 0; i < n; ++i) {
    std::string word;
    for (int len = 3 + static_cast<int>(i % 4); len > 0; --len) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      word += static_cast<char>('a' + x % 26);
    }
    out.push_back(std::string(families[i % 12]) + word + verbs[(i / 12) % 10]);
  }
  return out;
}

std::vector<std::string> account_paths(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back("/home/user1/public_html/wp-content/plugins/p" + std::to_string(i) +
                  "/index.php");
  return out;
}

// Probe order: a fixed pseudo-random walk over the keys, so caches see a
// realistic spread rather than one hot key.
std::vector<size_t> probe_order(size_t n) {
  std::vector<size_t> order(4096);
  uint32_t x = 2463534242u;
  for (auto &o : order) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    o = x % n;
  }
  return order;
}

void run_map_get(benchmark::State &state, const std::vector<std::string> &keys) {
  int_map m{};
  for (size_t i = 0; i < keys.size(); ++i) ZARP_MAP_SET(&m, keys[i].c_str(), static_cast<int>(i));
  std::vector<size_t> order = probe_order(keys.size());
  size_t k = 0;
  for (auto _ : state) {
    void *v = map_get_(&m.base, keys[order[k++ & 4095]].c_str());
    benchmark::DoNotOptimize(v);
  }
  map_deinit_(&m.base);
}

void run_unordered_find(benchmark::State &state, const std::vector<std::string> &keys) {
  std::unordered_map<std::string, int> m;
  for (size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], static_cast<int>(i));
  std::vector<size_t> order = probe_order(keys.size());
  size_t k = 0;
  for (auto _ : state) {
    auto it = m.find(keys[order[k++ & 4095]]);
    benchmark::DoNotOptimize(it);
  }
}

// What a host holding C texts pays with std::unordered_map: a std::string
// built for every lookup (heap-allocated beyond 15 bytes).
void BM_unordered_map_from_c_text(benchmark::State &state) {
  std::vector<std::string> keys = function_names(static_cast<size_t>(state.range(0)));
  std::unordered_map<std::string, int> m;
  for (size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], static_cast<int>(i));
  std::vector<size_t> order = probe_order(keys.size());
  size_t k = 0;
  for (auto _ : state) {
    auto it = m.find(std::string(keys[order[k++ & 4095]].c_str()));
    benchmark::DoNotOptimize(it);
  }
}

void BM_map_get_function_names(benchmark::State &state) {
  run_map_get(state, function_names(static_cast<size_t>(state.range(0))));
}
void BM_unordered_map_function_names(benchmark::State &state) {
  run_unordered_find(state, function_names(static_cast<size_t>(state.range(0))));
}
// The hash alone: a serial chain of up to 16 multiply-xor steps, fixed by
// the stored format, and the floor of every lookup.
void BM_map_hash_function_names(benchmark::State &state) {
  std::vector<std::string> keys = function_names(static_cast<size_t>(state.range(0)));
  std::vector<size_t> order = probe_order(keys.size());
  size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zarp::map_hash(keys[order[k++ & 4095]].c_str()));
}
void BM_map_get_shared_16_byte_prefix(benchmark::State &state) {
  run_map_get(state, account_paths(static_cast<size_t>(state.range(0))));
}
void BM_unordered_map_shared_16_byte_prefix(benchmark::State &state) {
  run_unordered_find(state, account_paths(static_cast<size_t>(state.range(0))));
}

BENCHMARK(BM_map_get_function_names)->Arg(1000)->Arg(100000);
BENCHMARK(BM_unordered_map_function_names)->Arg(1000)->Arg(100000);
BENCHMARK(BM_unordered_map_from_c_text)->Arg(1000)->Arg(100000);
BENCHMARK(BM_map_hash_function_names)->Arg(1000);
BENCHMARK(BM_map_get_shared_16_byte_prefix)->Arg(1)->Arg(8)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_unordered_map_shared_16_byte_prefix)->Arg(1)->Arg(8)->Arg(64)->Arg(512)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
