// Throughput of the dump checksum over 64 MiB: the form the dump code uses
// (carry-less multiplication where available), slicing-by-8, the byte-wise
// reference, and zlib's crc32() over the same buffer for comparison.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "shared-storage/dumper/crc32.h"

namespace {

// Both benchmark bodies checksum one shared pseudo-random buffer, built on first use and kept
// until the process exits. They fetch it before the timed loop, so filling it is not measured, and
// report bytes processed so that the rates compare directly.
const std::vector<unsigned char> &buffer() {
  static const std::vector<unsigned char> buf = [] {
    std::vector<unsigned char> b(64u << 20);
    std::mt19937_64 rng(1);
    // The bound would leave a tail shorter than 8 bytes zero; 64 MiB is 67,108,864 bytes, a
    // multiple of 8, so none remains.
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      uint64_t v = rng();
      // Shifting out the low byte first keeps the contents independent of the machine's byte
      // order.
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    return b;
  }();
  return buf;
}

template <uint32_t (*Crc)(uint32_t, const void *, size_t)>
void BM_DumpCrc(benchmark::State &state) {
  const auto &b = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(Crc(0, b.data(), b.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_ZlibCrc32(benchmark::State &state) {
  const auto &b = buffer();
  // The length must fit zlib's 32-bit uInt: 64 MiB does, but 4 GiB would wrap to 0.
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, b.data(), static_cast<uInt>(b.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

BENCHMARK_TEMPLATE(BM_DumpCrc, zarp::crc32_dump)
    ->Name("crc32_dump/64MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DumpCrc, zarp::crc32_dump_slicing)
    ->Name("crc32_dump_slicing/64MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DumpCrc, zarp::crc32_dump_bytewise)
    ->Name("crc32_dump_bytewise/64MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Name("zlib_crc32/64MiB")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
