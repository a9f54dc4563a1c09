// Cost of one marker lookup (two SHA-256 digests of short texts and two
// fstatat calls), and of the digest alone: OpenSSL's one-shot SHA256(), which
// looks the algorithm up on every call, against the library's digest through
// an algorithm fetched once and a reused context.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <string>

#include "lib/util/sha256.h"
#include "tests/support/scratch_dir.h"
#include "zarp/danger.h"

namespace {

const std::string kPath64 =
    "/home/user1/public_html/wp-content/plugins/akismet/akismet.php..";  // 64 bytes

void BM_sha256_one_shot(benchmark::State &state) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char *>(kPath64.data()), kPath64.size(), out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_sha256_fetched_once(benchmark::State &state) {
  unsigned char out[zarp::kSha256Size];
  for (auto _ : state) {
    zarp::sha256(kPath64.data(), kPath64.size(), out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_danger_marker_present(benchmark::State &state) {
  zarp::testing::scratch_dir dir("bench_markers");  // an empty marker directory
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the marker directory");
    return;
  }
  for (auto _ : state)  // not marked: both the tenant form and the path are looked up
    benchmark::DoNotOptimize(
        zarp_danger_marker_present(fd, "user1", "/home/user1/public_html/index.php"));
  close(fd);
}

BENCHMARK(BM_sha256_one_shot);
BENCHMARK(BM_sha256_fetched_once);
BENCHMARK(BM_danger_marker_present);

}  // namespace

BENCHMARK_MAIN();
