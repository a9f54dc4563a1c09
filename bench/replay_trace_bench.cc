// Hooked calls per second of a recorded site's trace replayed through the
// replay driver, on a small signature database and on a small rules region,
// beside the reading of the same trace alone (JSON to records), so the
// library's share of a replay shows.
//
// The trace is the recorded wiki site's 88,957 hooked calls
// (ZARP_REPLAY_TRACE, default tests/data/mediawiki-hooked.jsonl.xz,
// read through xz -dc); it is read into records once, outside the timed loop.
// Each iteration replays every record with a fresh driver: the implied worker
// start loads the rules, each change of script is an implied request start.
//
// Counters: calls/s (whole replay, records already read), lib_calls/s and
// lib_median_ns (time inside the library calls of a hooked call only;
// lib_median_entry_ns over the calls of functions the signature database has
// an entry for),
// clock_ns: the median of two back-to-back monotonic clock reads, the part of
// each lib_ figure that is the driver's own timing rather than the library's;
// allocs/call: heap allocations between the first and the last library call
// of each hooked call, counted through a replacement of the C allocator in
// this executable (the library is linked statically); it must read 0.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/replay_bench_support.h"
#include "tools/replay/replay_driver.h"
#include "tools/replay/replay_test_support.h"
#include "tools/replay/replay_trace.h"

namespace {

namespace rb = zarp::rulesbuild;
namespace rt = zarp::replay::testing;
using zarp::replay::record;

// ---- the trace ----------------------------------------------------------------------------

struct trace {
  std::vector<std::string> lines;
  std::vector<record> records;
};

const trace &recorded_trace() {
  static const trace loaded = [] {
    trace out;
    zarp::bench::read_recorded_trace(&out.lines, &out.records);
    return out;
  }();
  return loaded;
}

// ---- rules --------------------------------------------------------------------------------

// Code and path signatures of the kind a site's rules carry.
const char *const kCodePatterns[] = {
    "base64_decode\\s*\\(",
    "gzinflate\\s*\\(",
    "gzuncompress\\s*\\(",
    "str_rot13\\s*\\(",
    "eval\\s*\\(\\s*\\$_",
    "assert\\s*\\(\\s*\\$_",
    "create_function\\s*\\(",
    "shell_exec\\s*\\(",
    "passthru\\s*\\(",
    "proc_open\\s*\\(",
    "system\\s*\\(\\s*\\$",
    "\\$_(GET|POST|REQUEST|COOKIE)\\[",
    "preg_replace\\s*\\(.*/e",
    "FilesMan",
    "c99shell",
    "r57shell",
    "WSO\\s+[0-9]",
    "php://input",
    "\\\\x[0-9a-f]{2}\\\\x[0-9a-f]{2}\\\\x[0-9a-f]{2}\\\\x[0-9a-f]{2}",
    "chr\\s*\\(\\s*[0-9]+\\s*\\)\\s*\\.\\s*chr",
    "move_uploaded_file",
    "fsockopen\\s*\\(",
};
const char *const kPathPatterns[] = {
    "/etc/passwd",
    "/etc/shadow",
    "\\.\\./\\.\\./\\.\\./",
    "/proc/self/environ",
    "php://filter",
    "data://",
    "phar://",
    "expect://",
    "/uploads/.*\\.php$",
    "/tmp/[^/]*\\.php$",
    "\\.(phtml|php[3-7])$",
    "wp-config\\.php",
};

rb::sigdb_description realistic_sigdb() {
  rb::sigdb_description d = rt::site_sigdb();
  std::vector<rb::sigdb_pattern> code;
  unsigned id = 20;
  for (const char *p : kCodePatterns) code.push_back({p, id, 0});
  std::vector<rb::sigdb_pattern> paths;
  for (const char *p : kPathPatterns) paths.push_back({p, 21, 0});
  std::vector<rb::sigdb_pattern> hosts;
  for (int i = 0; i < 40; ++i) hosts.push_back({"^bad" + std::to_string(i) + "\\.example$", 2, 0});
  d.databases = {code, hosts, {{"/uploads/[^/]+\\.php$", 30, 0}}, paths};
  const auto fn = [](const char *name, uint8_t code, uint64_t flags, int value_db, int params_db,
                     std::vector<rb::sigdb_rule> rules) {
    return rb::sigdb_function{.name = name,
                              .code = code,
                              .flags = flags,
                              .value_db = value_db,
                              .params_db = params_db,
                              .exclusions = {},
                              .rules = std::move(rules)};
  };
  const auto code_rule = rt::pd_rule(5001, "code-signature", rt::bit(20));
  const auto path_rule = rt::pd_rule(5002, "path-signature", rt::bit(21));
  d.functions = {
      fn("eval", 'e', 0x4, 0, -1, {code_rule}),
      fn("include", 'i', 0x2000 | 0x4000, -1, 3, {path_rule}),
      fn("unserialize", 'u', 0x4, 0, -1, {code_rule}),
      fn("file_get_contents", 'g', 0x400, -1, 3,
         {rt::pd_rule(7001, "blacklisted-domain", rt::bit(10)), path_rule}),
      fn("fwrite", 'w', 0x4, 0, -1, {code_rule}),
      fn("file_put_contents", 'p', 0x4, 0, 3, {code_rule, path_rule}),
      fn("proc_open", 'o', 0x4, 0, -1, {code_rule}),
      fn("shell_exec", 'x', 0x4, 0, -1, {code_rule}),
      fn("unlink", 'l', 0, -1, 3, {path_rule}),
      fn("rename", 'r', 0, -1, 3, {path_rule}),
      fn("chmod", 'c', 0, -1, 3, {path_rule}),
      fn("mkdir", 'm', 0, -1, 3, {path_rule}),
  };
  d.fopen_entry = fn("fopen", 'f', 0x1000 | 0x4000, -1, 3, {path_rule});
  return d;
}

rb::rules_region_desc realistic_region() {
  rb::rules_region_desc d = rt::site_region();
  d.rules.clear();
  std::vector<size_t> members;
  uint32_t id = 1000;
  for (const char *p : kCodePatterns) {
    members.push_back(d.rules.size());
    d.rules.push_back(rt::region_rule(id++, "code", (std::string(".*") + p).c_str()));
  }
  for (const char *p : kPathPatterns) {
    members.push_back(d.rules.size());
    d.rules.push_back(rt::region_rule(id++, "path", (std::string(".*") + p).c_str()));
  }
  d.groups = {{.id = 'E', .members = members}};
  for (const char *f : {"include", "include_once", "require", "require_once", "fopen",
                        "file_put_contents", "unlink", "rename", "mkdir", "unserialize"})
    d.func_dict.push_back({.name = f, .info = {'E', f[0], '4'}});
  return d;
}

// ---- benchmarks ---------------------------------------------------------------------------

long alloc_count() { return g_allocs.load(std::memory_order_relaxed); }

uint64_t clock_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Median cost of one timed interval with nothing in it, as the driver times a call.
uint64_t clock_overhead_ns() {
  std::vector<uint64_t> d(100000);
  for (uint64_t &x : d) {
    const uint64_t t0 = clock_ns();
    x = clock_ns() - t0;
  }
  std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
  return d[d.size() / 2];
}

void replay(benchmark::State &state, bool sigdb) {
  const std::vector<record> &records = recorded_trace().records;
  if (records.empty()) {
    state.SkipWithError("no trace (set ZARP_REPLAY_TRACE)");
    return;
  }
  rt::remove_rules_files();
  std::string error;
  rt::write_lock_file();
  rt::make_parents(zarp_path_rules_secondary);
  const int written = sigdb ? rb::write_sigdb(zarp_path_pd_db_secondary, realistic_sigdb(), &error)
                            : rb::write_dumps(realistic_region(), zarp_path_rules_secondary,
                                              zarp_path_rulesdump_secondary, &error);
  if (written != 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<uint64_t> call_ns;
  call_ns.reserve(records.size());
  std::vector<uint64_t> entry_ns;  // calls of functions with a signature-database entry
  entry_ns.reserve(records.size());
  uint64_t calls = 0;
  uint64_t library_ns = 0;
  long allocs = 0;
  uint64_t fired = 0;
  std::map<std::string, uint64_t> fired_where;  // "rule_id func" -> count, for the label
  for (auto _ : state) {
    call_ns.clear();
    entry_ns.clear();
    zarp::replay::driver drv({.debug_log_base = nullptr, .probe = alloc_count});
    zarp::replay::step_verdicts out;
    for (const record &rec : records) {
      if (drv.step(rec, &out) != nullptr) continue;  // refused: nothing was called
      const zarp::replay::verdict &v = out.items[out.count - 1];
      if (v.kind == zarp::replay::record_kind::call) {
        call_ns.push_back(v.library_ns);
        if (v.entry != nullptr) entry_ns.push_back(v.library_ns);
        if (v.result.rule_id != 0) {
          ++fired;
          ++fired_where[std::to_string(v.result.rule_id) + " " + v.func];
        }
      }
    }
    drv.finish(&out);
    calls += drv.totals().calls;
    library_ns += drv.totals().call_library_ns;
    allocs += drv.totals().call_probe_delta;
  }
  rt::remove_rules_files();
  zarp::bench::set_replay_counters(state, calls, library_ns, allocs, &call_ns);
  std::nth_element(entry_ns.begin(), entry_ns.begin() + entry_ns.size() / 2, entry_ns.end());
  std::string label;
  for (const auto &[where, n] : fired_where)
    label += (label.empty() ? "fired: " : ", ") + where + " x" + std::to_string(n);
  state.SetLabel(label);
  if (!entry_ns.empty())
    state.counters["lib_median_entry_ns"] =
        benchmark::Counter(static_cast<double>(entry_ns[entry_ns.size() / 2]));
  state.counters["clock_ns"] = benchmark::Counter(static_cast<double>(clock_overhead_ns()));
  state.counters["fired/call"] =
      benchmark::Counter(calls ? static_cast<double>(fired) / static_cast<double>(calls) : 0.0);
}

void BM_ReplaySignatureDatabase(benchmark::State &state) { replay(state, true); }
void BM_ReplayRulesRegion(benchmark::State &state) { replay(state, false); }

// The reference: reading the same trace's lines into records, without the library.
void BM_ReadTraceOnly(benchmark::State &state) {
  const std::vector<std::string> &lines = recorded_trace().lines;
  record rec;
  std::string error;
  uint64_t read = 0;
  for (auto _ : state)
    for (const std::string &line : lines)
      read += zarp::replay::parse_trace_line(line, &rec, &error) == zarp::replay::parse_status::ok;
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReplaySignatureDatabase)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReplayRulesRegion)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadTraceOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
