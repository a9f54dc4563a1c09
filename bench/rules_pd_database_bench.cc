// Loading a 50 MiB signature database against its floor, open + fstat + mmap
// (with the matching munmap + close), in the same run; and the check of the
// image alone with 1,000 and with 100,000 rule records, whose difference is
// the cost of one more rule record in the walk; beside it the index of the
// functions' records by key bit that a load builds after the check. The files hold one Hyperscan
// database of 2,000 literal patterns, 100 functions sharing the rules, four
// mask words a rule, and unreferenced padding up to 50 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/rules/pd_check.h"
#include "lib/rules/pd_func_index.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/pd_database.h"

namespace {

using namespace zarp::rulesbuild;

constexpr uint64_t kFileSize = 50ull << 20;
constexpr int kFunctions = 100;

sigdb_description description(int rules) {
  sigdb_description d;
  d.bitset_words = 4;
  d.bitset_template = {0x1302, 0, 0, 0};
  std::vector<sigdb_pattern> patterns;
  for (unsigned i = 0; i < 2000; ++i)
    patterns.push_back({"needle_" + std::to_string(i * 7919u) + "_x", i + 16, 0});
  d.databases = {patterns};
  for (int f = 0; f < kFunctions; ++f) {
    sigdb_function fn;
    fn.name = "function_" + std::to_string(f);
    fn.code = 'a' + f % 26;
    fn.flags = 0x8004;
    fn.value_db = 0;
    fn.exclusions = {{40, {0x10}}};
    d.functions.push_back(fn);
  }
  for (int r = 0; r < rules; ++r)
    d.functions[r % kFunctions].rules.push_back({static_cast<uint32_t>(r + 1),
                                                 1,
                                                 2,
                                                 sigdb_keys{r % 7, 0},
                                                 "rule " + std::to_string(r),
                                                 {0x4, uint64_t{1} << (r % 64), 0, 0}});
  d.min_size = kFileSize;
  return d;
}

// The database file with the given number of rules, written once.
const std::string &database_file(int rules) {
  static std::string paths[2];
  std::string &path = paths[rules == 1000 ? 0 : 1];
  if (path.empty()) {
    std::string dir = std::string(ZARP_TEST_BINARY_DIR) + "/bench-scratch";
    std::filesystem::create_directories(dir);
    path = dir + "/rules_" + std::to_string(rules) + ".v2";
    std::string err;
    if (write_sigdb(path, description(rules), &err) != 0) {
      std::fprintf(stderr, "cannot build the database: %s\n", err.c_str());
      std::abort();
    }
  }
  return path;
}

void BM_OpenFstatMmap(benchmark::State &state) {
  const std::string &path = database_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    void *p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    benchmark::DoNotOptimize(p);
    ::munmap(p, static_cast<size_t>(st.st_size));
    ::close(fd);
  }
}

void BM_DatabaseInit(benchmark::State &state) {
  const std::string &path = database_file(static_cast<int>(state.range(0)));
  zarp_pd_set_v2_database_paths(path.c_str(), "/nonexistent/.rules.v2");
  for (auto _ : state) {
    if (zarp_pd_database_init() != 1) state.SkipWithError("not loaded");
    zarp_pd_database_deinit();
  }
}

// The check alone, on a mapping whose pages are already present.
void BM_CheckImage(benchmark::State &state) {
  const int rules = static_cast<int>(state.range(0));
  const std::string &path = database_file(rules);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void *p = ::mmap(nullptr, kFileSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  const auto *base = static_cast<const uint8_t *>(p);
  for (auto _ : state) {
    if (zarp::pd_check_image(base, kFileSize) != zarp::pd_ok) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations() * rules);
  ::munmap(p, kFileSize);
  ::close(fd);
}

// The index of the functions' records by key bit, built over the same
// mapping as the check above; "index bytes" is the size of its block.
void BM_BuildIndex(benchmark::State &state) {
  const int rules = static_cast<int>(state.range(0));
  const std::string &path = database_file(rules);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void *p = ::mmap(nullptr, kFileSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  const auto *base = static_cast<const uint8_t *>(p);
  size_t bytes = 0;
  for (auto _ : state) {
    const zarp::pd_func_index *index = zarp::pd_build_index(base);
    if (index == nullptr) {
      state.SkipWithError("not built");
      break;
    }
    bytes = index->bytes;
    zarp::pd_free_index(index);
  }
  state.SetItemsProcessed(state.iterations() * rules);
  state.counters["index bytes"] = static_cast<double>(bytes);
  ::munmap(p, kFileSize);
  ::close(fd);
}

BENCHMARK(BM_OpenFstatMmap)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatabaseInit)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckImage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildIndex)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
