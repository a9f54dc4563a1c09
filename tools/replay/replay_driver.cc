// Replay driver: each trace record becomes the library calls a host makes for
// that event, in the order the library's state requires (worker start,
// request start, hooked calls and SQL statements, worker end). Events the
// trace leaves out are implied: a worker start before the first event that
// needs one, a request start when a call names another script, a worker end
// before a second worker start.
//
// A hooked call costs the library's own work plus one ordered-map lookup of
// the signature-database entry; nothing here allocates once the subject
// buffer has grown to the longest subject.
#include "tools/replay/replay_driver.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <iterator>

namespace zarp::replay {

// ---- names ------------------------------------------------------------------------

namespace {

constexpr const char *kKindNames[kRecordKinds] = {"worker_start", "request",        "call",
                                                  "sql",          "markers_reload", "worker_end"};

constexpr const char *kCopyStatusNames[] = {"zarp_copy_loaded", "zarp_copy_no_lock_file",
                                            "zarp_copy_failed", "zarp_copy_no_root",
                                            "zarp_copy_no_lock"};

constexpr const char *kMarkersStatusNames[] = {"ZARP_MARKERS_OK",
                                               "ZARP_MARKERS_NO_FILE",
                                               "ZARP_MARKERS_CANNOT_OPEN",
                                               "ZARP_MARKERS_NOT_REGULAR",
                                               "ZARP_MARKERS_NOT_ROOT",
                                               "ZARP_MARKERS_WRITABLE",
                                               "ZARP_MARKERS_TOO_LARGE",
                                               "ZARP_MARKERS_READ_ERROR",
                                               "ZARP_MARKERS_NUL_BYTE",
                                               "ZARP_MARKERS_BAD_HEADER",
                                               "ZARP_MARKERS_NO_LITERALS",
                                               "ZARP_MARKERS_LITERAL_TOO_LONG",
                                               "ZARP_MARKERS_TOO_MANY_LITERALS",
                                               "ZARP_MARKERS_BLANK_EDGE",
                                               "ZARP_MARKERS_SCAN_COST",
                                               "ZARP_MARKERS_BUCKET_FULL",
                                               "ZARP_MARKERS_BAD_EXCLUDE",
                                               "ZARP_MARKERS_NO_MEMORY"};
static_assert(std::size(kMarkersStatusNames) == ZARP_MARKERS_NO_MEMORY + 1);
static_assert(std::size(kCopyStatusNames) == zarp_copy_no_lock + 1);

// The include family shares one entry of the signature database.
constexpr const char *kIncludeAliases[] = {"include_once", "require", "require_once"};
constexpr char kIncludeEntry[] = "include";

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The signature database's entries by name, filled by the function walk
// (whose callback carries no context).
std::map<std::string, const zarp_pd_func *, std::less<>> *g_collecting;

void collect_entry(const char *name, const char *, int, int, const zarp_pd_func *entry) {
  if (name != nullptr && entry != nullptr) g_collecting->emplace(name, entry);
}

const char *opt_c_str(const std::optional<std::string> &text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

const char *record_kind_name(record_kind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < std::size(kKindNames) ? kKindNames[i] : "unknown";
}

const char *copy_status_name(int status) {
  return status >= 0 && status < static_cast<int>(std::size(kCopyStatusNames))
             ? kCopyStatusNames[status]
             : "unknown";
}

const char *markers_status_name(int status) {
  return status >= 0 && status < static_cast<int>(std::size(kMarkersStatusNames))
             ? kMarkersStatusNames[status]
             : "unknown";
}

// ---- driver -------------------------------------------------------------------------

driver::driver(const driver_options &options) : options_(options) {}

driver::~driver() {
  step_verdicts ignored;
  finish(&ignored);
}

std::string driver::library_rules_root() {
  // The library names its fallback whitelist by its fixed path; the rules
  // directory is that path without the file name.
  char buffer[1];
  std::string path = zarp_whitelist_path(buffer, 0, nullptr);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

const char *driver::step(const record &rec, step_verdicts *out) {
  out->count = 0;
  // Refusals first: nothing may have been called when a record is refused.
  switch (rec.kind) {
    case record_kind::worker_end:
      if (!running_) return "worker_end before any worker start";
      break;
    case record_kind::markers_reload:
      if (!running_) return "markers_reload before any worker start";
      if (!rec.path && !has_markers_path_)
        return "markers_reload names no path and the worker none";
      break;
    case record_kind::call:
      if (!rec.script && !request_open_) return "call without a script before any request";
      break;
    case record_kind::worker_start:
      if (rec.rules_root) {
        std::string want = *rec.rules_root;
        if (!want.empty() && want.back() != '/') want += '/';
        if (want != library_rules_root()) return "rules_root is not the library's rules directory";
      }
      break;
    default:
      break;
  }

  if (rec.kind == record_kind::worker_start) {
    if (running_) {
      verdict &v = out->items[out->count++];
      v = verdict{};
      v.implied = true;
      end_worker(&v);
    }
    start_worker(rec, &out->items[out->count++]);
    return nullptr;
  }
  if (!running_) {
    verdict &v = out->items[out->count++];
    record defaults;
    defaults.kind = record_kind::worker_start;
    start_worker(defaults, &v);
    v.implied = true;
  }
  switch (rec.kind) {
    case record_kind::request:
      if (rec.tenant) {
        tenant_ = *rec.tenant;
        set_tenant_ = true;
      }
      if (rec.server) server_ = *rec.server;
      log_clean_ = rec.log_clean.value_or(log_clean_);
      min_level_ = rec.min_level.value_or(min_level_);
      group_key_ = rec.group_key.value_or(group_key_);
      set_script(rec.script.value_or(std::string()));
      start_request(&out->items[out->count++]);
      break;
    case record_kind::call:
      if (rec.script && (!request_open_ || *rec.script != *script_)) {
        set_script(*rec.script);
        verdict &v = out->items[out->count++];
        start_request(&v);
        v.implied = true;
      }
      call(rec, &out->items[out->count++]);
      break;
    case record_kind::sql:
      sql(rec, &out->items[out->count++]);
      break;
    case record_kind::markers_reload:
      reload_markers(rec, &out->items[out->count++]);
      break;
    case record_kind::worker_end:
      end_worker(&out->items[out->count++]);
      break;
    case record_kind::worker_start:
      break;
  }
  return nullptr;
}

void driver::finish(step_verdicts *out) {
  out->count = 0;
  if (!running_) return;
  verdict &v = out->items[out->count++];
  end_worker(&v);
  v.implied = true;
}

void driver::set_script(const std::string &name) { script_ = &*script_names_.insert(name).first; }

// ---- events -------------------------------------------------------------------------

void driver::start_worker(const record &rec, verdict *v) {
  *v = verdict{};
  v->kind = record_kind::worker_start;
  action_ = rec.action;
  has_markers_path_ = rec.markers.has_value();
  markers_path_ = rec.markers.value_or(std::string());
  // The library keeps the malware directory's pointer: the text lives here.
  malware_dir_ = rec.malware_dir.value_or(std::string());
  v->timing = rec.timing;

  const uint64_t t0 = now_ns();
  zarp_counter_saver_set_active(rec.timing ? 1 : 0, rec.timing ? 1 : 0);
  v->markers_status = zarp_db_markers_startup(has_markers_path_ ? markers_path_.c_str() : nullptr);
  zarp_db_markers_info(&v->markers);
  zarp_set_malware_directory_config(rec.malware_dir ? malware_dir_.c_str() : nullptr);
  zarp_load_exclude_list(opt_c_str(rec.exclude_dir));
  const zarp_copy_options options{.rules_path = opt_c_str(rec.rules),
                                  .app_id = opt_c_str(rec.app_id)};
  v->copy_status = zarp_make_global_copy(&options);
  entries_.clear();
  g_collecting = &entries_;
  zarp_pd_database_func_foreach(collect_entry);
  g_collecting = nullptr;
  v->library_ns = now_ns() - t0;

  v->database_version = v->copy_status == zarp_copy_loaded ? zarp_get_database_version() : -1;
  v->db_sig = zarp_get_current_db_sig();
  v->db_path = zarp_get_current_db_path();
  v->tenant = zarp_get_cur_tenant();
  running_ = true;
  request_open_ = false;
  force_script_ = true;
  set_tenant_ = false;
  tenant_.clear();
  server_.clear();
  log_clean_ = min_level_ = group_key_ = 0;
  log_event(*v);
}

void driver::end_worker(verdict *v) {
  const bool implied = v->implied;
  *v = verdict{};
  v->kind = record_kind::worker_end;
  v->implied = implied;
  const uint64_t t0 = now_ns();
  zarp_free_global_copy();
  zarp_free_exclude_list();
  zarp_db_markers_shutdown();
  // The next worker start begins like a fresh process: no request state left,
  // and the exclusion pattern file is read again (the loader reads only a file
  // newer than the last one it read).
  zarp_exclude_mtime = {};
  zarp_set_malware_directory_config(nullptr);
  zarp_set_cur_php_fname(nullptr, nullptr, 1);
  zarp_set_tenant(nullptr);
  zarp_free_func_params_new();
  zarp_reset_logger_rce();
  v->library_ns = now_ns() - t0;
  entries_.clear();
  running_ = false;
  request_open_ = false;
  log_event(*v);
}

void driver::start_request(verdict *v) {
  *v = verdict{};
  v->kind = record_kind::request;
  const uint64_t t0 = now_ns();
  if (set_tenant_) zarp_set_tenant(tenant_.c_str());
  zarp_set_cur_php_fname(script_->c_str(), nullptr, force_script_ || set_tenant_ ? 1 : 0);
  zarp_clear_prepared_buffer();
  zarp_init_global_server_no_env();
  // Every entry is request data; the snapshot holds the library's selected
  // names only, as the environment fill does.
  for (const std::string &entry : server_) {
    zarp_add_prepared_buffer_req_data(entry.c_str());
    const int len = static_cast<int>(std::min<size_t>(entry.size(), INT_MAX));
    if (zarp_need_save_env_variable(entry.c_str(), len))
      zarp_add_value_to_global_server(entry.c_str(), entry.size());
  }
  zarp_fix_prepared_buffer();
  zarp_queue_buffer_init(0);
  zarp_packets_stats_rinit();
  zarp_check_chain_rinit(&v->result, log_clean_, min_level_, group_key_, script_->c_str());
  v->action = zarp_result_action(&v->result, action_);
  v->library_ns = now_ns() - t0;
  v->script = script_->c_str();
  v->tenant = zarp_get_cur_tenant();
  force_script_ = false;
  set_tenant_ = false;
  request_open_ = true;
  log_event(*v);
}

const zarp_pd_func *driver::entry_for(std::string_view func, const char **name) const {
  auto it = entries_.find(func);
  if (it == entries_.end()) {
    for (const char *alias : kIncludeAliases)
      if (func == alias) it = entries_.find(std::string_view(kIncludeEntry));
  }
  if (it == entries_.end()) return nullptr;
  *name = it->first.c_str();
  return it->second;
}

void driver::call(const record &rec, verdict *v) {
  *v = verdict{};
  v->kind = record_kind::call;
  v->func = rec.func.c_str();
  v->script = script_->c_str();
  // The subject is the host's writable text; the library may change its first byte.
  if (rec.subject)
    subject_.assign(*rec.subject);
  else if (!rec.params.empty())
    subject_.assign(rec.params[0]);
  else
    subject_.clear();
  const bool pd = running_ && zarp_get_database_version() == 1;
  const zarp_pd_func *entry = pd ? entry_for(rec.func, &v->entry) : nullptr;
  const int log_clean = rec.log_clean.value_or(log_clean_);
  const int min_level = rec.min_level.value_or(min_level_);

  const long probe_before = options_.probe ? options_.probe() : 0;
  const uint64_t t0 = now_ns();
  zarp_free_func_params_new();
  for (const std::string &p : rec.params) zarp_add_func_param_new(p.data(), p.size(), nullptr);
  char info[zarp_func_info_size] = {};
  bool hooked = false;
  if (pd) {
    if (entry != nullptr) {
      zarp_pd_database_make_info(entry, info);
      hooked = true;
    }
  } else {
    hooked = zarp_is_function_hooked(rec.func.c_str(), info) != nullptr;
  }
  // The group key: the record's, else the request's when it names one, else
  // (rules region) the function's group letter, the first byte of its
  // dictionary information, as a host that checks a call's own group does.
  int group_key = rec.group_key.value_or(group_key_);
  if (!rec.group_key && group_key_ == 0 && !pd && hooked)
    group_key = static_cast<unsigned char>(info[0]);
  // The pre-check runs when the function's information selects one of its
  // checks (the signature database's flag values select none).
  int flags = 0;
  if (rec.precheck == precheck_mode::flags)
    flags = rec.precheck_flags;
  else if (rec.precheck == precheck_mode::automatic && hooked)
    flags = zarp_get_params_flags(info) & (zarp_param_check_domains | zarp_param_check_patterns);
  // The operation code: the entry's code, or the dictionary's byte for the host.
  char op = rec.op.value_or(!hooked ? '\0' : pd ? info[0] : info[1]);
  if (flags != 0) {
    zarp_param_check(&op, nullptr, flags);
    v->precheck_ran = true;
    v->precheck_flags = flags;
  }
  if (op != '\0') {
    zarp_queue_buffer_anyop();
    zarp_queue_buffer_add(op);
  }
  if (pd)
    zarp_pd_database_check(&v->result, entry, subject_.data(), subject_.size(), log_clean,
                           min_level, group_key);
  else
    zarp_check_chain(nullptr, &v->result, log_clean, rec.func.c_str(), subject_.data(),
                     subject_.size(), min_level, group_key);
  v->action = zarp_result_action(&v->result, action_);
  v->library_ns = now_ns() - t0;
  const long probe_after = options_.probe ? options_.probe() : 0;
  v->op = op;

  ++totals_.calls;
  totals_.call_library_ns += v->library_ns;
  totals_.call_probe_delta += probe_after - probe_before;
  if (options_.debug_log_base != nullptr)
    zarp_print_params_new(rec.func.c_str(), options_.debug_log_base);
  log_event(*v);
}

void driver::sql(const record &rec, verdict *v) {
  *v = verdict{};
  v->kind = record_kind::sql;
  v->sql = rec.sql.data();
  v->sql_bytes = rec.sql.size();
  const uint64_t t0 = now_ns();
  v->is_write = zarp_sql_is_write(rec.sql.data(), rec.sql.size());
  v->owned_option_write = zarp_sql_is_owned_option_write(rec.sql.data(), rec.sql.size());
  // The package's own option rows are exempt; every other write is searched.
  if (v->is_write && !v->owned_option_write) {
    v->marker_found = zarp_sql_find_marker(rec.sql.data(), rec.sql.size(), &v->hit);
    if (v->marker_found)
      zarp_sql_capture_window(rec.sql.size(), rec.window, &v->hit, &v->window_start,
                              &v->window_length);
  }
  v->warning = zarp_db_markers_take_warning();
  v->library_ns = now_ns() - t0;
  log_event(*v);
}

void driver::reload_markers(const record &rec, verdict *v) {
  *v = verdict{};
  v->kind = record_kind::markers_reload;
  if (rec.path) {
    markers_path_ = *rec.path;
    has_markers_path_ = true;
  }
  const uint64_t t0 = now_ns();
  v->status = zarp_db_markers_reload(markers_path_.c_str());
  zarp_db_markers_info(&v->markers);
  v->warning = zarp_db_markers_take_warning();
  v->library_ns = now_ns() - t0;
  log_event(*v);
}

// ---- debug log ----------------------------------------------------------------------

void driver::log_event(const verdict &v) const {
  if (options_.debug_log_base == nullptr) return;
  switch (v.kind) {
    case record_kind::worker_start:
      zarp_write_debug_log(options_.debug_log_base, 1, "replay worker_start %s",
                           copy_status_name(v.copy_status));
      break;
    case record_kind::request:
    case record_kind::call:
      zarp_write_debug_log(options_.debug_log_base, 1, "replay %s %s %s: rule %d (%s)",
                           record_kind_name(v.kind), v.func ? v.func : "-", v.script,
                           v.result.rule_id, v.result.rule_name ? v.result.rule_name : "-");
      break;
    case record_kind::sql:
      zarp_write_debug_log(options_.debug_log_base, 1, "replay sql write %d marker %d", v.is_write,
                           v.marker_found);
      break;
    case record_kind::markers_reload:
      zarp_write_debug_log(options_.debug_log_base, 1, "replay markers_reload %s",
                           markers_status_name(v.status));
      break;
    case record_kind::worker_end:
      zarp_write_debug_log(options_.debug_log_base, 1, "replay worker_end");
      break;
  }
}

}  // namespace zarp::replay
