// Per-call cost of the request-context operations that run on every hooked
// call: storing the call's parameters, offering an operation code, and adding
// and dropping the call's dynamic prepared-buffer texts.
//
// Every benchmark also counts heap allocations made while it runs, through a
// replacement of the C allocator in this executable (the library's objects
// are linked statically, so their malloc calls come here too). The counter
// "allocs/call" must read 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "bench/alloc_count.h"
#include "zarp/request.h"

namespace {

// Runs the measured loop and reports heap allocations per iteration.
template <typename F>
void measure(benchmark::State &state, int calls_per_iteration, F &&body) {
  long before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) body();
  long allocs = g_allocs.load(std::memory_order_relaxed) - before;
  state.counters["allocs/call"] =
      static_cast<double>(allocs) /
      static_cast<double>(state.iterations() * static_cast<uint64_t>(calls_per_iteration));
  state.SetItemsProcessed(state.iterations() * calls_per_iteration);
}

// Ten parameters of the given length per hooked call, then the reset.
void BM_AddFuncParamNew(benchmark::State &state) {
  const std::string value(static_cast<size_t>(state.range(0)), 'p');
  measure(state, ZARP_PARAM_MAX, [&] {
    for (int i = 0; i < ZARP_PARAM_MAX; ++i)
      benchmark::DoNotOptimize(zarp_add_func_param_new(value.data(), value.size(), nullptr));
    zarp_free_func_params_new();
  });
}
BENCHMARK(BM_AddFuncParamNew)->Arg(8)->Arg(64)->Arg(1024)->Arg(4096);

// Control for the allocation counter: the older list interface allocates a
// node and a value copy per parameter, so it must read 2 allocs/call.
void BM_AddFuncParamOldList(benchmark::State &state) {
  const std::string value(64, 'p');
  zarp_func_params list{};
  measure(state, 1, [&] {
    benchmark::DoNotOptimize(zarp_add_func_param(&list, value.c_str(), value.size()));
    zarp_free_func_params(&list);
  });
}
BENCHMARK(BM_AddFuncParamOldList);

// Alternating codes: every offer is recorded, with the periodic move of the
// text back to the end of the area included in the average.
void BM_QueueBufferAdd(benchmark::State &state) {
  zarp_queue_buffer_init(0);
  char code = 'a';
  measure(state, 1, [&] {
    zarp_queue_buffer_add(code);
    code = code == 'a' ? 'b' : 'a';
  });
  benchmark::DoNotOptimize(zarp_queue_buffer_string());
}
BENCHMARK(BM_QueueBufferAdd);

// Repeats collapsed by the repeat limit: the cheapest path.
void BM_QueueBufferAddRepeat(benchmark::State &state) {
  zarp_queue_buffer_init(1000000);
  measure(state, 1, [] { zarp_queue_buffer_add('f'); });
}
BENCHMARK(BM_QueueBufferAddRepeat);

// One hooked call's dynamic texts: two adds after a fixed request part, then
// the restore.
void BM_PreparedBufferDynamic(benchmark::State &state) {
  zarp_clear_prepared_buffer();
  for (int i = 0; i < 20; ++i) zarp_add_prepared_buffer_req_data("request text");
  zarp_fix_prepared_buffer();
  const std::string dyn(static_cast<size_t>(state.range(0)), 'd');
  measure(state, 2, [&] {
    benchmark::DoNotOptimize(zarp_add_prepared_buffer_dyn_data(dyn.c_str()));
    benchmark::DoNotOptimize(zarp_add_prepared_buffer_dyn_data(dyn.c_str()));
    zarp_restore_buffer_for_dynamic();
  });
}
BENCHMARK(BM_PreparedBufferDynamic)->Arg(32)->Arg(4095);

}  // namespace

BENCHMARK_MAIN();
