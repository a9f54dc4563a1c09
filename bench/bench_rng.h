// The benchmarks' deterministic generator (splitmix64): the same seed gives the
// same inputs on every run and machine, so figures compare across runs.
#ifndef ZARP_BENCH_BENCH_RNG_H
#define ZARP_BENCH_BENCH_RNG_H

#include <cstddef>
#include <cstdint>

namespace zarp::bench {

struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

}  // namespace zarp::bench

#endif
