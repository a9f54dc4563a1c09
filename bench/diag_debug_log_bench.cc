// Cost of one debug-log entry (open, one append, close) and of a parameter
// dump of three stored parameters (five entries), written to a scratch file
// in the build tree that is emptied between runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "zarp/diag.h"
#include "zarp/request.h"

namespace {

const std::string &log_base() {
  static const std::string base = std::string(ZARP_TEST_BINARY_DIR) + "/bench_debug_log";
  return base;
}

void remove_log() { unlink((log_base() + "." + std::to_string(getpid())).c_str()); }

void BM_WriteDebugLogStamped(benchmark::State &state) {
  remove_log();
  for (auto _ : state)
    zarp_write_debug_log(log_base().c_str(), 1, "check %s rule %d", "fopen", 1234);
  remove_log();
}
BENCHMARK(BM_WriteDebugLogStamped);

void BM_PrintParamsNew(benchmark::State &state) {
  zarp_free_func_params_new();
  for (const char *v : {"/var/www/site/index.php", "r", "1"})
    zarp_add_func_param_new(v, strlen(v), nullptr);
  remove_log();
  for (auto _ : state) zarp_print_params_new("fopen", log_base().c_str());
  remove_log();
  zarp_free_func_params_new();
}
BENCHMARK(BM_PrintParamsNew);

}  // namespace

BENCHMARK_MAIN();
