// What the replay prints: one JSON line per verdict, the readable summary
// table and the library's timing tables and counters as JSON.
#ifndef ZARP_TOOLS_REPLAY_OUTPUT_H
#define ZARP_TOOLS_REPLAY_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "tools/replay/replay_driver.h"
#include "tools/replay/replay_record.h"

namespace zarp::replay {

// The verdict of the event read from trace line `line` as one JSON object
// (no line feed). line 0 is the end of the trace.
std::string verdict_line(uint64_t line, const verdict &v);

// The library's rule timing tables, time totals and event counters as one
// JSON object. Reads the tables even while timing is off.
std::string stats_json();

// Counts verdicts for the summary table.
class summary {
 public:
  void add(const verdict &v);
  void bad_line() { ++bad_lines_; }
  // Prints the table; elapsed_ns is the whole replay's wall time.
  void print(FILE *out, uint64_t elapsed_ns, const driver_totals &totals) const;

 private:
  struct rule_use {
    std::string name;
    int recognizer = 0;
    uint64_t count = 0;
    std::map<std::string, uint64_t> funcs;
    std::map<std::string, uint64_t> scripts;
  };
  uint64_t events_[kRecordKinds] = {};
  uint64_t implied_[kRecordKinds] = {};
  uint64_t bad_lines_ = 0;
  uint64_t detected_ = 0;
  uint64_t log_records_ = 0;
  uint64_t actions_ = 0;  // checks whose host action applies (non-zero action)
  uint64_t checks_ = 0;
  uint64_t sql_writes_ = 0;
  uint64_t sql_owned_ = 0;
  uint64_t sql_markers_ = 0;
  uint64_t failed_loads_ = 0;
  std::map<int, rule_use> rules_;
};

}  // namespace zarp::replay

#endif
