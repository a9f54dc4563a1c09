// The records of a replay: one trace record (what the host saw) and one verdict
// (what the library answered). Plain data shared by the trace reader, the
// driver and the printer; none of them needs the others' code to use these.
#ifndef ZARP_TOOLS_REPLAY_RECORD_H
#define ZARP_TOOLS_REPLAY_RECORD_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarp.h"

namespace zarp::replay {

// ---- trace records --------------------------------------------------------------

enum class record_kind : uint8_t {
  worker_start,
  request,
  call,
  sql,
  markers_reload,
  worker_end,
};
inline constexpr int kRecordKinds = 6;

// Host action configured when a worker start names none.
inline constexpr int kDefaultAction = 1;
// Bytes of a statement the host captures around a marker when the record names no window.
inline constexpr uint64_t kDefaultCaptureWindow = 256;

// How a call record asks for the parameter pre-check.
enum class precheck_mode : uint8_t {
  automatic,  // run it when the function's information selects a check
  off,
  flags,  // run it with the record's own flags
};

// One trace line. Only the fields of its kind are meaningful; an optional
// field that is absent keeps the value the driver already holds (the
// request context) or the library's own default (a null path).
struct record {
  record_kind kind = record_kind::worker_end;

  // worker_start
  std::optional<std::string> markers;      // markers file, null: built-in set only
  std::optional<std::string> malware_dir;  // danger-marker directory
  std::optional<std::string> app_id;       // application (tenant) id for the loader
  std::optional<std::string> rules;        // plain rules dump instead of the usual files
  std::optional<std::string> rules_root;   // must be the library's own rules directory
  std::optional<std::string> exclude_dir;  // passed to the exclusion-list loader
  bool timing = false;
  int action = kDefaultAction;

  // request (script also for a call line that carries its script)
  std::optional<std::string> tenant;
  std::optional<std::string> script;
  std::optional<std::vector<std::string>> server;  // "NAME=value" entries

  // request and call: check selection; absent on a call: the request's values
  std::optional<int> log_clean;
  std::optional<int> min_level;
  std::optional<int> group_key;

  // call
  std::string func;
  std::vector<std::string> params;     // at most ZARP_PARAM_MAX
  std::optional<std::string> subject;  // absent: the first parameter
  precheck_mode precheck = precheck_mode::automatic;
  int precheck_flags = 0;   // with precheck_mode::flags
  std::optional<char> op;   // operation code; absent: from the function's info
  std::vector<int> nonstr;  // parameters that were not strings (kept, not used)

  // sql (the statement's exact bytes) and markers_reload (path)
  std::string sql;
  uint64_t window = kDefaultCaptureWindow;
  std::optional<std::string> path;
};

// ---- verdicts --------------------------------------------------------------------

// The library's answer to one event. implied marks an event the driver added
// because the trace left it out (a worker start before the first call). Its
// texts point into the library's static buffers and the loaded database, the
// driver's request context or the record: valid until the next step of the
// driver and while the record lives.
struct verdict {
  record_kind kind = record_kind::worker_end;
  bool implied = false;

  // worker_start
  int copy_status = 0;  // zarp_copy_status
  int markers_status = 0;
  int database_version = -1;  // 1 signature database, 0 rules region, -1 nothing loaded
  long db_sig = 0;
  const char *db_path = nullptr;  // library static buffer
  const char *tenant = nullptr;   // library static buffer
  bool timing = false;

  // request and call
  const char *script = nullptr;  // the driver's copy of the current script
  const char *func = nullptr;    // the record's function name
  const char *entry = nullptr;   // signature-database entry used, or null
  zarp_check_result result{};
  int action = 0;  // zarp_result_action with the worker's configured action
  bool precheck_ran = false;
  int precheck_flags = 0;
  char op = 0;
  uint64_t library_ns = 0;  // time inside the library for this event

  // sql
  uint64_t sql_bytes = 0;
  int is_write = 0;
  int owned_option_write = 0;
  int marker_found = 0;
  zarp_marker_hit hit{};
  uint64_t window_start = 0;
  uint64_t window_length = 0;
  const char *sql = nullptr;  // the statement's bytes (sql_bytes of them)

  // markers_reload and sql
  int status = 0;
  zarp_markers_info markers{};
  int warning = 0;
};

const char *record_kind_name(record_kind kind);
// Enum name of a zarp_copy_status ("zarp_copy_loaded"); "unknown" outside the range.
const char *copy_status_name(int status);
// Enum name of a markers status ("ZARP_MARKERS_OK"); "unknown" outside the range.
const char *markers_status_name(int status);

}  // namespace zarp::replay

#endif
