// Loading a rules whitelist of 10,000 records (versions 3 and 4) into the
// whitelist map, side by side with a plain open, fstat, read and close of the
// same file into a reused buffer of its size. The load adds one map insertion
// per record and sorting each record's ids; emptying the map between loads is
// outside the timing. A third measurement makes the same map insertions alone
// (keys prepared in memory) one map_set_ at a time, each looking its key up
// in its chain first, as a load that finds existing keys in the map would.
//
// Records: script paths of a hosting server (about 80 bytes, distinct within
// their first 16 bytes only by the account: 400 accounts), 1 to 8 ids each
// from a fixed-seed generator; one global record. A further version 4 file
// holds the paths of one account only, as an application's own whitelist
// does: the map's hash reads the first 16 bytes of a key, so all its keys
// share one hash and one chain. A last shape gives every path its own
// account, so that keys differ within their first 16 bytes and chains hold
// one key: the cost of the load itself, apart from chain length. The one
// account shape is also measured with 20,000 paths, where a fill that walks
// the chain for every key would cost four times as much as with 10,000.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib/util/map_reserve.h"
#include "tools/rulesbuild/whitelist_writer.h"
#include "zarp/rules.h"

namespace {

using zarp::rulesbuild::whitelist_entry;

constexpr size_t kRecords = 10000;

std::vector<whitelist_entry> entries(size_t accounts, size_t records) {
  std::vector<whitelist_entry> out;
  uint64_t s = 0x2545F4914F6CDD1Dull;
  auto next = [&s] {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s;
  };
  out.push_back({"", {1001, 1002, 1003}});
  for (size_t i = 1; i < records; ++i) {
    whitelist_entry e;
    e.name = "/home/u" + std::to_string(i % accounts) + "/public_html/wp-content/plugins/p" +
             std::to_string(i) + "/includes/ajax-handler.php";
    for (size_t n = 1 + next() % 8; n > 0; --n) e.ids.push_back(static_cast<uint32_t>(next()));
    out.push_back(std::move(e));
  }
  return out;
}

// The whitelist file of a version, account count and record count, written
// once per run.
const std::string &whitelist_file(uint32_t version, size_t accounts, size_t records) {
  static const std::string dir = [] {
    std::string d = std::string(ZARP_TEST_BINARY_DIR) + "/bench-scratch";
    ::mkdir(d.c_str(), 0755);
    return d;
  }();
  static std::map<std::string, std::string> paths;  // shape -> path
  std::string shape = "v" + std::to_string(version) + "_" + std::to_string(accounts) + "_" +
                      std::to_string(records);
  std::string &path = paths[shape];
  if (path.empty()) {
    path = dir + "/rules_whitelist_" + shape + "." + std::to_string(getpid());
    std::vector<whitelist_entry> list = entries(accounts, records);
    if (zarp::rulesbuild::write_whitelist(path, list, version) != 0) std::abort();
    if (paths.size() == 1)
      std::atexit([] {
        for (const auto &[shape, p] : paths) ::unlink(p.c_str());
      });
  }
  return path;
}

void BM_WhitelistLoad(benchmark::State &state, uint32_t version, size_t accounts,
                      size_t records = kRecords) {
  const std::string &path = whitelist_file(version, accounts, records);
  zarp_ptr_map map{};
  for (auto _ : state) {
    zarp_read_whitelist_from_file(&map, path.c_str());
    if (map.base.nnodes != records - 1) state.SkipWithError("records missing");
    state.PauseTiming();
    zarp_free_rules_whitelist(&map);
    state.ResumeTiming();
  }
  zarp_free_wl_buffer();
}

void BM_PlainRead(benchmark::State &state, uint32_t version, size_t accounts,
                  size_t records = kRecords) {
  const std::string &path = whitelist_file(version, accounts, records);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) std::abort();
  std::vector<uint8_t> buf(static_cast<size_t>(st.st_size));
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat now;
    if (fd < 0 || ::fstat(fd, &now) != 0) std::abort();
    ssize_t got = ::read(fd, buf.data(), static_cast<size_t>(now.st_size));
    benchmark::DoNotOptimize(got);
    ::close(fd);
  }
}

void BM_MapInsertsOnly(benchmark::State &state, size_t accounts) {
  std::vector<whitelist_entry> list = entries(accounts, kRecords);
  zarp_ptr_map map{};
  for (auto _ : state) {
    zarp::map_reserve(&map.base, list.size());  // as the reader sizes the map
    for (const whitelist_entry &e : list)
      if (!e.name.empty()) ZARP_MAP_SET(&map, e.name.c_str(), nullptr);
    state.PauseTiming();
    map_deinit_(&map.base);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_WhitelistLoad, v3, 3, 400)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlainRead, v3, 3, 400)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WhitelistLoad, v4, 4, 400)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlainRead, v4, 4, 400)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MapInsertsOnly, v4, 400)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WhitelistLoad, v4_one_account, 4, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlainRead, v4_one_account, 4, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MapInsertsOnly, v4_one_account, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WhitelistLoad, v3_one_account, 3, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlainRead, v3_one_account, 3, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WhitelistLoad, v4_one_account_20000, 4, 1, 2 * kRecords)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlainRead, v4_one_account_20000, 4, 1, 2 * kRecords)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WhitelistLoad, v3_distinct, 3, kRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlainRead, v3_distinct, 3, kRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WhitelistLoad, v4_distinct, 4, kRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlainRead, v4_distinct, 4, kRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MapInsertsOnly, v4_distinct, kRecords)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
