// Reading the recorded trace and reporting the common counters for the
// benchmarks that replay it through the replay driver. The trace is
// ZARP_REPLAY_TRACE, default ZARP_DEFAULT_REPLAY_TRACE (the including target
// defines it), read through xz -dc once, outside any timed loop.
#ifndef ZARP_BENCH_REPLAY_BENCH_SUPPORT_H
#define ZARP_BENCH_REPLAY_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/replay/replay_trace.h"

namespace zarp::bench {

// Reads the recorded trace into records (the lines that parse); each line
// too, without its newline, when lines is not null. Nothing when the trace
// cannot be opened.
inline void read_recorded_trace(std::vector<std::string> *lines,
                                std::vector<zarp::replay::record> *records) {
  const char *path = std::getenv("ZARP_REPLAY_TRACE");
  const std::string command =
      std::string("xz -dc '") + (path ? path : ZARP_DEFAULT_REPLAY_TRACE) + "'";
  FILE *in = ::popen(command.c_str(), "r");
  if (in == nullptr) return;
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  std::string error;
  zarp::replay::record rec;
  while ((n = ::getline(&line, &capacity, in)) > 0) {
    if (line[n - 1] == '\n') --n;
    const std::string_view text(line, static_cast<size_t>(n));
    if (lines != nullptr) lines->emplace_back(text);
    if (zarp::replay::parse_trace_line(text, &rec, &error) == zarp::replay::parse_status::ok)
      records->push_back(rec);
  }
  std::free(line);
  ::pclose(in);
}

// Sets calls/s, lib_calls/s, lib_median_ns and allocs/call from a replay's
// totals and the library time of each call of its last iteration (reordered).
inline void set_replay_counters(benchmark::State &state, uint64_t calls, uint64_t library_ns,
                                long allocs, std::vector<uint64_t> *call_ns) {
  std::nth_element(call_ns->begin(), call_ns->begin() + call_ns->size() / 2, call_ns->end());
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["lib_calls/s"] =
      benchmark::Counter(library_ns ? static_cast<double>(calls) * 1e9 / library_ns : 0.0);
  state.counters["lib_median_ns"] = benchmark::Counter(
      call_ns->empty() ? 0.0 : static_cast<double>((*call_ns)[call_ns->size() / 2]));
  state.counters["allocs/call"] =
      benchmark::Counter(calls ? static_cast<double>(allocs) / static_cast<double>(calls) : 0.0);
}

}  // namespace zarp::bench

#endif  // ZARP_BENCH_REPLAY_BENCH_SUPPORT_H
