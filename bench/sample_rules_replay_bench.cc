// Hooked calls per second of the recorded wiki site's trace replayed through
// the replay driver with the sample ruleset (rules/, compiled in-process the
// way zarp-rules-build does it), on its signature database and on its rules
// region, beside the same replay with no rules file at all, so the rules'
// share of a hooked call shows.
//
// The trace is the recorded wiki site's 88,957 hooked calls
// (ZARP_REPLAY_TRACE, default tests/data/mediawiki-hooked.jsonl.xz,
// read through xz -dc); it is read into records once, outside the timed loop,
// and each call gets its function's group letter from the ruleset, as a host
// passes it. Each iteration replays every record with a fresh driver.
//
// Counters: calls/s (whole replay, records already read), lib_calls/s and
// lib_median_ns (time inside the library calls of a hooked call only),
// allocs/call (heap allocations between the first and the last library call
// of each hooked call, counted through a replacement of the C allocator in
// this executable: the per-script rule sets the library loads and caches on
// a worker's first calls show as a few allocations per replay, every later
// call must add none; allocating_calls: how many calls of a replay allocated
// at all), fired (calls a rule fired on: the trace is benign, so
// it must read 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/replay_bench_support.h"
#include "lib/util/fixed_paths.h"
#include "tools/replay/replay_driver.h"
#include "tools/replay/replay_test_support.h"
#include "tools/replay/replay_trace.h"
#include "tools/rules-build/compile.h"
#include "tools/rules-build/ruleset.h"

namespace {

namespace rbt = zarp::rules_build;
namespace rt = zarp::replay::testing;
using zarp::replay::record;
using zarp::replay::record_kind;

enum class rules_form { signature_database, rules_region, none };

// ---- the sample ruleset ---------------------------------------------------------------------

// Builds the sample ruleset into the library's rules directory and gives the
// function name -> group letter map of its functions; an empty string, or
// the first problem.
std::string build_sample_rules(std::map<std::string, char> *group) {
  rbt::ruleset rs;
  rbt::problems problems;
  rbt::build_outputs outputs;
  if (!rbt::read_ruleset_path(ZARP_SAMPLE_RULES, &rs, &problems) || !problems.empty())
    return problems.empty() ? "cannot read the ruleset" : problems.messages.front();
  rbt::check_ruleset(rs, true, &problems);
  if (problems.empty()) rbt::compile_ruleset(rs, &outputs, &problems);
  if (problems.empty()) rbt::write_outputs(outputs, zarp_path_opts_dir, &problems);
  if (!problems.empty()) return problems.messages.front();
  for (const rbt::function_def &f : rs.functions)
    if (f.group != 0) (*group)[f.name] = f.group;
  return "";
}

// Removes every rules file the sample ruleset gives, per-script rules and
// application whitelists too, so the root is left as it was.
void remove_sample_rules() {
  rt::remove_rules_files();
  std::error_code ignored;
  std::filesystem::remove_all(std::string(zarp_path_opts_dir) + rbt::kScriptRulesDir, ignored);
  std::filesystem::remove_all(std::string(zarp_path_opts_dir) + rbt::kApplicationsDir, ignored);
}

// ---- the trace ----------------------------------------------------------------------------

const std::vector<record> &recorded_calls() {
  static const std::vector<record> loaded = [] {
    std::vector<record> out;
    zarp::bench::read_recorded_trace(nullptr, &out);
    return out;
  }();
  return loaded;
}

// The recorded calls behind a worker start for the form, each call with its
// function's group letter.
std::vector<record> trace_for(rules_form form, const std::map<std::string, char> &group) {
  std::vector<record> out;
  record start;
  start.kind = record_kind::worker_start;
  if (form == rules_form::rules_region) start.rules = zarp_path_rules_secondary;
  out.push_back(start);
  for (const record &rec : recorded_calls()) {
    out.push_back(rec);
    const auto g = group.find(rec.func);
    if (rec.kind == record_kind::call && g != group.end()) out.back().group_key = g->second;
  }
  return out;
}

// ---- benchmarks ---------------------------------------------------------------------------

long alloc_count() { return g_allocs.load(std::memory_order_relaxed); }

void replay(benchmark::State &state, rules_form form) {
  if (recorded_calls().empty()) {
    state.SkipWithError("no trace (set ZARP_REPLAY_TRACE)");
    return;
  }
  remove_sample_rules();
  std::map<std::string, char> group;
  if (form != rules_form::none) {
    const std::string error = build_sample_rules(&group);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  const std::vector<record> records = trace_for(form, group);
  std::vector<uint64_t> call_ns;
  call_ns.reserve(records.size());
  uint64_t calls = 0;
  uint64_t library_ns = 0;
  long allocs = 0;
  uint64_t fired = 0;
  uint64_t allocating_calls = 0;
  int loaded = -2;
  for (auto _ : state) {
    call_ns.clear();
    zarp::replay::driver drv({.debug_log_base = nullptr, .probe = alloc_count});
    zarp::replay::step_verdicts out;
    for (const record &rec : records) {
      const long allocs_before = drv.totals().call_probe_delta;
      drv.step(rec, &out);
      allocating_calls += drv.totals().call_probe_delta != allocs_before;
      const zarp::replay::verdict &v = out.items[out.count - 1];
      if (v.kind == record_kind::call) {
        call_ns.push_back(v.library_ns);
        fired += v.result.detected != 0;
      } else if (v.kind == record_kind::worker_start) {
        loaded = v.database_version;
      }
    }
    drv.finish(&out);
    calls += drv.totals().calls;
    library_ns += drv.totals().call_library_ns;
    allocs += drv.totals().call_probe_delta;
  }
  remove_sample_rules();
  const int expected = form == rules_form::signature_database ? 1
                       : form == rules_form::rules_region     ? 0
                                                              : -1;
  if (loaded != expected) state.SkipWithError("the rules did not load in the expected form");
  zarp::bench::set_replay_counters(state, calls, library_ns, allocs, &call_ns);
  state.counters["allocating_calls"] =
      benchmark::Counter(static_cast<double>(allocating_calls), benchmark::Counter::kAvgIterations);
  state.counters["fired"] = benchmark::Counter(static_cast<double>(fired));
}

void BM_SampleRulesSignatureDatabase(benchmark::State &state) {
  replay(state, rules_form::signature_database);
}
void BM_SampleRulesRulesRegion(benchmark::State &state) { replay(state, rules_form::rules_region); }
// The reference: the same replay with no rules file, so every check finds nothing to run.
void BM_NoRules(benchmark::State &state) { replay(state, rules_form::none); }

BENCHMARK(BM_SampleRulesSignatureDatabase)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SampleRulesRulesRegion)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoRules)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
