// Drives libzarp through one trace record at a time, in the order a PHP
// worker's host makes its calls, and returns the library's verdicts. Knows
// nothing of JSON or printing, so the command-line tool, the fuzz target and
// the benchmark drive the library through the same code.
//
// One driver per process: the library's state is process-wide.
#ifndef ZARP_TOOLS_REPLAY_DRIVER_H
#define ZARP_TOOLS_REPLAY_DRIVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/replay/replay_record.h"

namespace zarp::replay {

// Verdicts of one step: implied events first, the record's own event last.
inline constexpr int kMaxStepVerdicts = 3;
struct step_verdicts {
  verdict items[kMaxStepVerdicts];
  int count = 0;
};

struct driver_options {
  // Base path of the debug log: one line per event and a parameter dump per
  // call; null leaves the log off.
  const char *debug_log_base = nullptr;
  // Read right before and right after the library calls of each hooked call;
  // the differences add up in driver_totals::call_probe_delta (for example a
  // heap allocation count). May be null.
  long (*probe)() = nullptr;
};

// Sums over every hooked call replayed.
struct driver_totals {
  uint64_t calls = 0;
  uint64_t call_library_ns = 0;
  long call_probe_delta = 0;
};

class driver {
 public:
  explicit driver(const driver_options &options = {});
  ~driver();  // ends a running worker as the host's process end does
  driver(const driver &) = delete;
  driver &operator=(const driver &) = delete;

  // Replays rec and fills out (cleared first). Returns null, or a constant
  // text saying why the record cannot be replayed at this point of the trace;
  // then nothing was called and out is empty.
  const char *step(const record &rec, step_verdicts *out);

  // The end of the trace: ends a running worker (an implied worker end in
  // out); out is empty when none runs.
  void finish(step_verdicts *out);

  bool worker_running() const { return running_; }
  const driver_totals &totals() const { return totals_; }

  // The rules directory the library reads ("/usr/share/zarp-php-opts/" under
  // the build's root).
  static std::string library_rules_root();

 private:
  void start_worker(const record &rec, verdict *v);
  void end_worker(verdict *v);
  void start_request(verdict *v);
  void call(const record &rec, verdict *v);
  void sql(const record &rec, verdict *v);
  void reload_markers(const record &rec, verdict *v);
  void set_script(const std::string &name);
  const zarp_pd_func *entry_for(std::string_view func, const char **name) const;
  void log_event(const verdict &v) const;

  driver_options options_;
  driver_totals totals_;
  bool running_ = false;
  bool request_open_ = false;
  bool force_script_ = true;

  // Worker: texts the library keeps pointers to live here.
  std::string malware_dir_;
  std::string markers_path_;
  bool has_markers_path_ = false;
  int action_ = kDefaultAction;
  std::map<std::string, const zarp_pd_func *, std::less<>> entries_;

  // Request context, kept across requests until a record changes it.
  // The library tells scripts apart by the address of the name the host
  // passes (its per-script rules memo), so each distinct name keeps one
  // stable copy here for the driver's life, as a host's script names do.
  std::set<std::string, std::less<>> script_names_;
  const std::string *script_ = &*script_names_.emplace().first;
  std::string tenant_;
  bool set_tenant_ = false;
  std::vector<std::string> server_;
  int log_clean_ = 0;
  int min_level_ = 0;
  int group_key_ = 0;

  std::string subject_;  // the writable subject of the call in progress
};

}  // namespace zarp::replay

#endif
