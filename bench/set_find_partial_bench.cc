// Suffix search in the reverse-ordered set against a linear scan of the same
// suffixes, on 10,000 path suffixes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarp/rev_set.h"

namespace {

// Both suffixes() and texts() depend on this count: texts() reduces its random number modulo it,
// so a generated plugin number lies in 0 to 9999 and always names a suffix that exists.
constexpr size_t kSuffixes = 10000;

std::vector<std::string> suffixes() {
  std::vector<std::string> out;
  for (size_t i = 0; i < kSuffixes; ++i)
    out.push_back("/wp-content/plugins/plugin" + std::to_string(i) + "/includes/loader.php");
  return out;
}

// Half the texts end with a suffix, half with none.
std::vector<std::string> texts() {
  std::vector<std::string> out;
  // The xorshift state must start nonzero, since zero would only ever yield zero. The fixed start
  // gives both benchmarks the same texts.
  uint32_t x = 88172645u;
  for (int i = 0; i < 1024; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    std::string site = "/home/user" + std::to_string(x % 97) + "/public_html";
    if (i % 2 == 0)
      out.push_back(site + "/wp-content/plugins/plugin" + std::to_string(x % kSuffixes) +
                    "/includes/loader.php");
    else
      out.push_back(site + "/wp-content/themes/t" + std::to_string(x % 1000) + "/functions.php");
  }
  return out;
}

void BM_rev_ordered_find_partial(benchmark::State &state) {
  zarp_rev_ordered_set set{};
  zarp_initialize_rev_ordered_set(&set, kSuffixes, nullptr);
  for (const auto &s : suffixes())
    zarp_rev_ordered_set_insert(&set, s.data(), static_cast<uint32_t>(s.size()));
  std::vector<std::string> probes = texts();
  size_t k = 0;
  for (auto _ : state) {
    // The mask wraps k over the 1024 probes (1024 & 1023 is 0), so it has to change along with the
    // loop count in texts(), which must stay a power of two.
    const std::string &t = probes[k++ & 1023];
    benchmark::DoNotOptimize(
        zarp_rev_ordered_find_partial(&set, t.data(), static_cast<uint32_t>(t.size())));
  }
  zarp_deallocated_rev_ordered_set(&set);
}

void BM_linear_suffix_scan(benchmark::State &state) {
  std::vector<std::string> all = suffixes();
  std::vector<std::string> probes = texts();
  size_t k = 0;
  for (auto _ : state) {
    std::string_view t = probes[k++ & 1023];
    int found = -1;
    // A text ending in plugin i costs i + 1 comparisons and a text without a match costs all
    // 10,000. At most one suffix can match, so stopping at the first loses nothing.
    for (size_t i = 0; i < all.size(); ++i)
      if (t.ends_with(all[i])) {
        found = static_cast<int>(i);
        break;
      }
    benchmark::DoNotOptimize(found);
  }
}

BENCHMARK(BM_rev_ordered_find_partial);
BENCHMARK(BM_linear_suffix_scan);

}  // namespace

BENCHMARK_MAIN();
