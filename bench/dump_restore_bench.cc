// Cost of bringing a region back from its dump files: brp_restore_dump of a
// 64 MiB plain dump next to a plain read() of the same file, the unscrambling
// pass alone, and brp_restore_mmap_dump of a 1 MiB and a 256 MiB mapped dump
// (whose cost should not depend on the size).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "shared-storage/dumper/scramble.h"
#include "zarp/dump.h"
#include "zarp/region.h"

namespace {

namespace fs = std::filesystem;

std::string bench_dir() {
  static const std::string dir = [] {
    std::string d = std::string(ZARP_TEST_BINARY_DIR) + "/bench_dump." + std::to_string(getpid());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

struct dir_cleanup {
  ~dir_cleanup() { fs::remove_all(bench_dir()); }
} cleanup;

// Fills a region with blocks of random bytes, every tenth one linked to the
// block before it, the same way in the region and in its shadow.
void build(void *region, size_t size, bool random_data) {
  brp_malloc_init2(region, size);
  brp_make_pointers_table(region, 1);
  std::mt19937 rng(3);
  void *prev = nullptr;
  for (int i = 0;; ++i) {
    size_t n = 64 + rng() % 4000;
    auto *p = static_cast<unsigned char *>(brp_malloc(region, n));
    if (!p) break;
    if (random_data)
      for (size_t k = 0; k < n; ++k) p[k] = static_cast<unsigned char>(rng());
    if (i % 10 == 0) {
      std::memcpy(p, &prev, sizeof prev);
      prev = p;
    }
  }
  brp_set_pointer_to_number(region, 0, prev);
}

std::string make_plain(size_t size, bool random_data) {
  std::string path = bench_dir() + "/plain." + std::to_string(size);
  if (fs::exists(path)) return path;
  std::vector<unsigned char> region(size), shadow(size);
  build(region.data(), size, random_data);
  build(shadow.data(), size, random_data);
  if (brp_dump_area(region.data(), shadow.data(), path.c_str(), brp_dump_key) != 0) std::abort();
  return path;
}

std::string make_mapped(size_t size) {
  std::string path = bench_dir() + "/mapped." + std::to_string(size);
  if (fs::exists(path)) return path;
  if (brp_create_mmap_dump(make_plain(size, false).c_str(), path.c_str()) != 0) std::abort();
  return path;
}

void BM_RestoreDump(benchmark::State &state) {
  std::string path = make_plain(64u << 20, true);
  for (auto _ : state) {
    void *r = brp_restore_dump(path.c_str(), brp_dump_key);
    if (!r) state.SkipWithError("restore failed");
    benchmark::DoNotOptimize(r);
    std::free(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}

// The file read whole with read(), into a buffer kept across iterations.
void BM_ReadFileReusedBuffer(benchmark::State &state) {
  std::string path = make_plain(64u << 20, true);
  size_t size = fs::file_size(path);
  std::vector<unsigned char> buf(size);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    size_t got = 0;
    while (got < size) {
      ssize_t r = read(fd, buf.data() + got, size - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    close(fd);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The same with a fresh malloc() buffer each time, as a restore needs.
void BM_ReadFileFreshBuffer(benchmark::State &state) {
  std::string path = make_plain(64u << 20, true);
  size_t size = fs::file_size(path);
  for (auto _ : state) {
    auto *buf = static_cast<unsigned char *>(std::malloc(size));
    int fd = open(path.c_str(), O_RDONLY);
    size_t got = 0;
    while (got < size) {
      ssize_t r = read(fd, buf + got, size - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    close(fd);
    benchmark::DoNotOptimize(buf);
    std::free(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Unscramble(benchmark::State &state) {
  std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    zarp::scramble_state st;
    zarp::unscramble_piece(buf.data(), buf.size(), brp_dump_key, &st);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_RestoreMmapDump(benchmark::State &state) {
  std::string path = make_mapped(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    brp_free_fn release = nullptr;
    void *r = brp_restore_mmap_dump(path.c_str(), &release);
    if (!r) {
      state.SkipWithError("mapping failed");
      break;
    }
    benchmark::DoNotOptimize(brp_get_pointer_with_number(r, 0));
    release(r);
  }
}

BENCHMARK(BM_RestoreDump)->Name("brp_restore_dump/64MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileReusedBuffer)
    ->Name("read_file_reused_buffer/64MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileFreshBuffer)
    ->Name("read_file_fresh_buffer/64MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unscramble)->Name("unscramble")->Arg(128 << 10)->Arg(64 << 20);
BENCHMARK(BM_RestoreMmapDump)
    ->Name("brp_restore_mmap_dump/MiB")
    ->Arg(1)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
