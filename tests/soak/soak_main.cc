// A soak of the library under load, with faults: worker processes replay a
// benign-and-malicious trace through the library while a writer process keeps
// replacing the rules files with alternating generations and damaged copies.
// Checks that no process crashes, that every verdict is the one the state a
// worker loaded gives (tables computed up front in this process for every
// generation and every refused load), that damaged files are refused as
// designed, and that each worker's RSS and open descriptors stay flat.
//
//   soak_reload [--seconds N] [--workers N] [--calls PATH] [--sql PATH]
//
// Exit status 0 only when every check holds.
#include <dirent.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/fixed_paths.h"
#include "tests/soak/soak_rules.h"
#include "tests/soak/soak_trace.h"
#include "tests/support/scratch_dir.h"
#include "zarp/danger.h"
#include "zarp/dbguard.h"
#include "zarp/dump.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

using namespace zarp::soak;
using zarp::testing::scratch_dir;

constexpr int kHostAction = 3;         // the action the host has configured
constexpr size_t kMaxCalls = 4000;     // recorded calls taken from the recording
constexpr size_t kCallsPerFunc = 400;  // at most this many of one function
constexpr int kStatementsPerRequest = 3;
constexpr uint64_t kCaptureWindow = 256;
constexpr int kWarmupRequests = 400;  // before the first RSS and fd reading
// Each marker set loaded from the file stays allocated by design (published
// sets are never released while the process runs); what one costs on the heap
// is measured before the soak (marker_set_cost).
constexpr int kCostSamples = 8;
// Bytes in use on the heap may grow by the marker sets published and this
// margin (the allocator's own bookkeeping); anything more is a leak.
constexpr long kHeapMarginBytes = 256 << 10;
// RSS may grow by this much after warm-up (allocator arenas settling, pages of
// the mapped files first touched late), plus twice each marker set published:
// the sets pinned among freed chunks fragment the heap.
constexpr long kRssMarginBytes = 2 << 20;
// AddressSanitizer keeps freed memory in quarantine and has its own heap, so
// RSS and heap figures say nothing there: they are reported, not judged.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

// ---- states and verdicts -----------------------------------------------------

// What a worker holds after a load: rules 0 none (a refused load), 1 + g the
// signature database of generation g, 1 + kGenerations + g the rules region of
// generation g; whitelist 0 none, 1 + g generation g; -1 when not recognised.
constexpr int kRulesStates = 1 + 2 * kGenerations;
constexpr int kWhitelistStates = 1 + kGenerations;
constexpr int kMarkersStates = 1 + kGenerations;  // 0 built-in, 1 + g file

struct held {
  int rules = -1;
  int whitelist = -1;
};

const char *rules_state_name(int s) {
  static const char *const names[kRulesStates] = {"none", "sigdb g0", "sigdb g1", "region g0",
                                                  "region g1"};
  return s >= 0 && s < kRulesStates ? names[s] : "unknown";
}

struct verdict {
  bool checked = false;
  int detected = 0;
  int recognizer = 0;
  int rule_id = 0;
  int rule_class = 0;
  int action = 0;
  char op = 0;  // the operation code after the parameter pre-check
  std::string name;
  bool operator==(const verdict &) const = default;
};

std::string describe(const verdict &v) {
  if (!v.checked) return "not checked";
  char out[256];
  std::snprintf(out, sizeof out,
                "detected %d recognizer %d rule %d '%s' class %d action %d op '%c'", v.detected,
                v.recognizer, v.rule_id, v.name.c_str(), v.rule_class, v.action, v.op);
  return out;
}

struct sql_verdict {
  int write = 0;
  int owned = 0;
  int found = 0;
  uint64_t offset = 0, length = 0, start = 0, captured = 0;
  bool operator==(const sql_verdict &) const = default;
};

// The verdicts of one request: its request-start check, then each call.
using request_verdicts = std::vector<verdict>;

struct tables {
  // [rules][whitelist][request]; empty where the state cannot be reached.
  std::vector<request_verdicts> calls[kRulesStates][kWhitelistStates];
  std::vector<sql_verdict> sql[kMarkersStates];
};

// ---- the host's side ---------------------------------------------------------

// Signature database entries of the loaded database by function name.
std::map<std::string, const zarp_pd_func *> g_entries;

void collect_entry(const char *name, const char *, int, int, const zarp_pd_func *entry) {
  if (name != nullptr) g_entries[name] = entry;
}

const char *entry_name(const std::string &func) {
  if (func.starts_with("include") || func.starts_with("require")) return "include";
  return func.c_str();
}

zarp_check_result junk_result() {
  zarp_check_result r;
  std::memset(&r, 0xA5, sizeof r);
  return r;
}

verdict read_result(const zarp_check_result &r) {
  verdict v;
  v.checked = true;
  v.detected = r.detected;
  v.recognizer = r.recognizer;
  v.rule_id = r.rule_id;
  v.rule_class = r.rule_class;
  v.action = zarp_result_action(&r, kHostAction);
  v.name = r.rule_name != nullptr ? r.rule_name : "(null)";
  return v;
}

held identify(int load_result) {
  held h;
  if (load_result == zarp_copy_failed || load_result == zarp_copy_no_root) {
    h.rules = 0;
  } else if (load_result == zarp_copy_loaded) {
    const long sig = zarp_get_current_db_sig();
    const long base = zarp_get_database_version() == 1 ? kSigdbSignature : kRegionSignature;
    const int first = zarp_get_database_version() == 1 ? 1 : 1 + kGenerations;
    if (sig >= base && sig < base + kGenerations) h.rules = first + static_cast<int>(sig - base);
  }
  // Right after a load no script is set, so only the global entry answers.
  int found = 0;
  h.whitelist = 0;
  for (int g = 0; g < kGenerations; ++g)
    if (zarp_is_file_white_listed(kWhitelistMarker + static_cast<uint32_t>(g))) {
      h.whitelist = 1 + g;
      ++found;
    }
  if (found > 1) h.whitelist = -1;
  return h;
}

int identify_markers() {
  zarp_markers_info info;
  zarp_db_markers_info(&info);
  if (info.source == ZARP_MARKERS_SOURCE_BUILTIN) return 0;
  if (info.source == ZARP_MARKERS_SOURCE_FILE)
    for (int g = 0; g < kGenerations; ++g)
      if (info.literal_count == markers_literal_count(g)) return 1 + g;
  return -1;
}

// Frees the global copy and loads it again, as the host does between requests.
int reload_rules() {
  zarp_free_global_copy();
  const int r = zarp_make_global_copy(nullptr);
  g_entries.clear();
  zarp_pd_database_func_foreach(collect_entry);
  return r;
}

// One request: tenant, script (force after a reload: the teardown forgot the
// script's whitelist entry), server variables, the request-start check, then
// each hooked call with its parameters.
void play_request(const request &rq, bool force, request_verdicts *out) {
  out->clear();
  zarp_set_tenant("site1");
  zarp_set_cur_php_fname(rq.script.c_str(), nullptr, force ? 1 : 0);
  zarp_init_global_server_no_env();
  zarp_add_value_to_global_server("HTTP_HOST=wiki.example", 1024);
  zarp_add_value_to_global_server("REQUEST_URI=/index.php?title=Main_Page", 1024);
  zarp_reset_logger_rce();
  const bool sigdb = zarp_get_database_version() == 1;

  zarp_check_result r = junk_result();
  zarp_check_chain_rinit(&r, 0, 0, sigdb ? 'R' : 'E', rq.script.c_str());
  out->push_back(read_result(r));

  std::string subject;
  char info[zarp_func_info_size];
  for (const call &c : rq.calls) {
    zarp_free_func_params_new();
    for (const std::string &p : c.params) zarp_add_func_param_new(p.data(), p.size(), nullptr);
    subject = c.params.empty() ? std::string() : c.params[0];
    const zarp_pd_func *entry = nullptr;
    if (sigdb) {
      const auto it = g_entries.find(entry_name(c.func));
      if (it == g_entries.end()) {
        out->push_back(verdict{});
        continue;
      }
      entry = it->second;
      zarp_pd_database_make_info(entry, info);
    } else if (zarp_is_function_hooked(c.func.c_str(), info) == nullptr) {
      out->push_back(verdict{});
      continue;
    }
    // The parameter pre-check marks the call's operation code (and may turn
    // the log mode on for the rest of the request), then the check itself.
    char op = info[1];
    zarp_param_check(&op, nullptr, zarp_get_params_flags(info));
    r = junk_result();
    if (sigdb)
      zarp_pd_database_check(&r, entry, subject.data(), subject.size(), 0, 0, 0);
    else
      zarp_check_chain(nullptr, &r, 0, c.func.c_str(), subject.data(), subject.size(), 0, info[0]);
    out->push_back(read_result(r));
    out->back().op = op;
  }
  zarp_free_func_params_new();
}

sql_verdict play_statement(const std::string &s) {
  sql_verdict v;
  v.write = zarp_sql_is_write(s.data(), s.size());
  v.owned = zarp_sql_is_owned_option_write(s.data(), s.size());
  zarp_marker_hit hit = {};
  v.found = zarp_sql_find_marker(s.data(), s.size(), &hit);
  v.offset = hit.offset;
  v.length = hit.length;
  zarp_sql_capture_window(s.size(), kCaptureWindow, v.found ? &hit : nullptr, &v.start,
                          &v.captured);
  return v;
}

// ---- verdict tables ----------------------------------------------------------

// Writes the files of every state a worker can hold, loads each once and
// plays the whole trace on it.
bool build_tables(const trace &t, const site &s, tables *out, std::string *error) {
  zarp_set_malware_directory_config(s.danger.c_str());
  zarp_load_exclude_list(nullptr);
  for (int rules = 0; rules < kRulesStates; ++rules) {
    for (int wl = 0; wl < kWhitelistStates; ++wl) {
      if (rules == 0 && wl != 0) continue;  // a refused load holds no whitelist
      const int g = rules == 0 ? 0 : (rules - 1) % kGenerations;
      const bool sigdb = rules >= 1 && rules <= kGenerations;
      if (!write_generation(g, sigdb, false, s, error)) return false;
      if (wl == 0)
        remove_whitelist();
      else if (!write_whitelist_generation(wl - 1, s, error))
        return false;
      if (rules == 0) {
        remove_sigdb();
        remove_region_dumps();
      }
      const int r = reload_rules();
      const held h = identify(r);
      if (h.rules != rules || h.whitelist != wl) {
        *error = "state " + std::to_string(rules) + "/" + std::to_string(wl) + " loaded as " +
                 std::to_string(h.rules) + "/" + std::to_string(h.whitelist) + " (load " +
                 std::to_string(r) + ")";
        return false;
      }
      std::vector<request_verdicts> &table = out->calls[rules][wl];
      table.resize(t.requests.size());
      for (size_t i = 0; i < t.requests.size(); ++i) play_request(t.requests[i], true, &table[i]);
    }
  }
  zarp_free_global_copy();
  zarp_set_cur_php_fname(nullptr, nullptr, 1);
  zarp_free_exclude_list();
  zarp_set_malware_directory_config(nullptr);

  for (int m = 0; m < kMarkersStates; ++m) {
    if (m == 0) {
      zarp_db_markers_startup(nullptr);
    } else {
      if (!write_markers_generation(m - 1, s, error)) return false;
      const int status = zarp_db_markers_reload(s.markers_file.c_str());
      if (status != ZARP_MARKERS_OK) {
        *error = "markers file: " + std::string(zarp_db_markers_status_str(status));
        return false;
      }
    }
    if (identify_markers() != m) {
      *error = "markers state " + std::to_string(m) + " not recognised";
      return false;
    }
    for (const std::string &st : t.statements) out->sql[m].push_back(play_statement(st));
  }
  zarp_db_markers_shutdown();
  return true;
}

// Calls whose verdict differs between the states, and malicious calls caught
// by at least one: the trace must tell generations apart to mean anything.
struct table_figures {
  size_t differing = 0;
  size_t malicious_caught = 0;
  size_t statements_differing = 0;
};

table_figures figures_of(const trace &t, const tables &tb) {
  table_figures f;
  for (size_t i = 0; i < t.requests.size(); ++i) {
    for (size_t k = 0; k < tb.calls[0][0][i].size(); ++k) {
      bool differs = false, caught = false;
      for (int rules = 0; rules < kRulesStates; ++rules)
        for (int wl = 0; wl < kWhitelistStates; ++wl) {
          if (tb.calls[rules][wl].empty()) continue;
          const verdict &v = tb.calls[rules][wl][i][k];
          differs |= !(v == tb.calls[0][0][i][k]);
          caught |= v.detected != 0;
        }
      f.differing += differs;
      f.malicious_caught += t.requests[i].malicious && caught;
    }
  }
  for (size_t i = 0; i < t.statements.size(); ++i)
    for (int m = 1; m < kMarkersStates; ++m)
      if (!(tb.sql[m][i] == tb.sql[0][i])) {
        ++f.statements_differing;
        break;
      }
  return f;
}

// ---- shared figures ----------------------------------------------------------

struct worker_figures {
  uint64_t requests, calls_checked, statements_checked, reloads;
  uint64_t load_results[5], load_other;
  uint64_t held_rules[kRulesStates];
  uint64_t region_mapped, region_plain;  // the form a region came in
  uint64_t markers_states[kMarkersStates];
  uint64_t markers_published, markers_warnings;
  uint64_t wrong, unrecognised;
  long rss_start, rss_end, heap_start, heap_end, fds_start, fds_end;
  int finished;
  char first_wrong[600];
};

struct writer_figures {
  uint64_t steps, probe_failures, write_failures;
  uint64_t written[kTargets][kDamages], refused[kTargets][kDamages];
  int finished;
  char first_failure[600];
};

struct shared_figures {
  writer_figures writer;
  worker_figures workers[64];
};

void note(char *into, size_t size, const std::string &text) {
  if (into[0] == '\0') std::snprintf(into, size, "%s", text.c_str());
}

long rss_bytes() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

long heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

// Heap bytes that one published marker set keeps: the mean over a few loads
// of alternating generations. 0 when a load fails.
long marker_set_cost(const site &s) {
  zarp_db_markers_startup(nullptr);
  long total = 0;
  for (int i = 0; i < kCostSamples; ++i) {
    std::string error;
    if (!write_markers_generation(i % kGenerations, s, &error)) return 0;
    const long before = heap_in_use();
    if (zarp_db_markers_reload(s.markers_file.c_str()) != ZARP_MARKERS_OK) return 0;
    total += heap_in_use() - before;
  }
  zarp_db_markers_shutdown();
  return total / kCostSamples;
}

long open_fds() {
  DIR *d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent *e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

using soak_clock = std::chrono::steady_clock;

// ---- the worker --------------------------------------------------------------

struct worker {
  const trace &t;
  const tables &tb;
  const site &s;
  worker_figures *fig;
  std::mt19937 rng;
  held now;
  int markers = -1;
  bool force = true;
  struct stat markers_seen = {};

  void reload() {
    const int r = reload_rules();
    ++fig->reloads;
    if (r >= 0 && r < 5)
      ++fig->load_results[r];
    else
      ++fig->load_other;
    now = identify(r);
    if (now.rules < 0 || now.whitelist < 0 || tb.calls[now.rules][now.whitelist].empty()) {
      ++fig->unrecognised;
      note(fig->first_wrong, sizeof fig->first_wrong,
           "load " + std::to_string(r) + " gave an unknown state: rules " +
               std::to_string(now.rules) + " whitelist " + std::to_string(now.whitelist));
      now.rules = -1;
    } else {
      ++fig->held_rules[now.rules];
      if (now.rules > kGenerations) {
        if (zarp_rules_release == mmapdumpfile_free)
          ++fig->region_mapped;
        else
          ++fig->region_plain;
      }
    }
    force = true;

    // The markers file: a changed file that loads publishes a set the library
    // keeps. Changed as the library tells it: inode numbers are reused and
    // timestamps are coarse, so size and change time count too.
    struct stat st = {};
    const bool changed = ::lstat(s.markers_file.c_str(), &st) == 0 &&
                         (st.st_ino != markers_seen.st_ino || st.st_size != markers_seen.st_size ||
                          st.st_mtim.tv_sec != markers_seen.st_mtim.tv_sec ||
                          st.st_mtim.tv_nsec != markers_seen.st_mtim.tv_nsec ||
                          st.st_ctim.tv_sec != markers_seen.st_ctim.tv_sec ||
                          st.st_ctim.tv_nsec != markers_seen.st_ctim.tv_nsec);
    markers_seen = st;
    const int status = zarp_db_markers_reload(s.markers_file.c_str());
    if (status == ZARP_MARKERS_OK && changed) ++fig->markers_published;
    fig->markers_warnings += static_cast<uint64_t>(zarp_db_markers_take_warning());
    markers = identify_markers();
    if (markers < 0) {
      ++fig->unrecognised;
      note(fig->first_wrong, sizeof fig->first_wrong, "markers state not recognised");
    } else {
      ++fig->markers_states[markers];
    }
  }

  void one_request(request_verdicts *got) {
    const size_t i = rng() % t.requests.size();
    play_request(t.requests[i], force, got);
    force = false;
    ++fig->requests;
    if (now.rules >= 0) {
      const request_verdicts &want = tb.calls[now.rules][now.whitelist][i];
      for (size_t k = 0; k < got->size(); ++k) {
        if ((*got)[k].checked) ++fig->calls_checked;
        if ((*got)[k] == want[k]) continue;
        ++fig->wrong;
        const std::string what = k == 0 ? "request start" : t.requests[i].calls[k - 1].func;
        note(fig->first_wrong, sizeof fig->first_wrong,
             std::string("state ") + rules_state_name(now.rules) + " whitelist " +
                 std::to_string(now.whitelist) + ", script " + t.requests[i].script + ", " + what +
                 ": got " + describe((*got)[k]) + ", want " + describe(want[k]));
      }
    }
    if (markers >= 0) {
      for (int n = 0; n < kStatementsPerRequest; ++n) {
        const size_t j = rng() % t.statements.size();
        ++fig->statements_checked;
        if (play_statement(t.statements[j]) == tb.sql[markers][j]) continue;
        ++fig->wrong;
        note(fig->first_wrong, sizeof fig->first_wrong,
             "markers state " + std::to_string(markers) + ": statement " +
                 t.statements[j].substr(0, 120));
      }
    }
  }

  void run(soak_clock::time_point deadline) {
    zarp_db_markers_startup(nullptr);
    zarp_set_malware_directory_config(s.danger.c_str());
    zarp_load_exclude_list(nullptr);
    reload();
    request_verdicts got;
    int until_reload = 1;
    auto step = [&] {
      one_request(&got);
      if (--until_reload == 0) {
        reload();
        until_reload = 1 + static_cast<int>(rng() % 30);
      }
    };
    for (int i = 0; i < kWarmupRequests; ++i) step();
    // Readings with the global copy freed, so that what a load holds (a
    // mapped file's descriptor, a region) is not counted at one end only.
    zarp_free_global_copy();
    fig->rss_start = rss_bytes();
    fig->heap_start = heap_in_use();
    fig->fds_start = open_fds();
    const uint64_t published_before = fig->markers_published;
    reload();
    while (soak_clock::now() < deadline) step();
    zarp_free_global_copy();
    fig->rss_end = rss_bytes();
    fig->heap_end = heap_in_use();
    fig->fds_end = open_fds();
    fig->markers_published -= published_before;
    zarp_free_exclude_list();
    zarp_db_markers_shutdown();
    fig->finished = 1;
  }
};

// ---- the writer --------------------------------------------------------------

struct damage_kind {
  target t;
  damage d;
};

std::vector<damage_kind> damage_kinds() {
  std::vector<damage_kind> out;
  for (int t = 0; t < kTargets; ++t)
    for (int d = 0; d < kDamages; ++d)
      if (damage_applies(static_cast<target>(t), static_cast<damage>(d)))
        out.push_back({static_cast<target>(t), static_cast<damage>(d)});
  return out;
}

void run_writer(const site &s, writer_figures *fig, soak_clock::time_point deadline,
                bool markers_files) {
  zarp_db_markers_startup(nullptr);
  std::mt19937 rng(12345);
  const std::vector<damage_kind> kinds = damage_kinds();
  size_t next_damage = 0;
  std::string error, got;
  auto pause = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 25)); };
  for (uint64_t step = 0; soak_clock::now() < deadline; ++step) {
    const int g = static_cast<int>(step % kGenerations);
    const bool sigdb = (step / kGenerations) % 2 == 0;
    const bool markers = markers_files && step % 3 == 0;  // both generations in turn
    ++fig->steps;
    if (!write_generation(g, sigdb, markers, s, &error)) {
      ++fig->write_failures;
      note(fig->first_failure, sizeof fig->first_failure,
           "step " + std::to_string(step) + ": " + error);
    } else if (!probe_generation(g, sigdb, markers, s, &got)) {
      ++fig->probe_failures;
      note(fig->first_failure, sizeof fig->first_failure,
           "generation " + std::to_string(g) + " probe: " + got);
    }
    pause();
    if (step % 3 != 2) continue;
    damage_kind k = kinds[next_damage++ % kinds.size()];
    if (k.t == target::markers && !markers_files) continue;
    const int t = static_cast<int>(k.t), d = static_cast<int>(k.d);
    if (!write_damaged(k.t, k.d, g, s, &error)) {
      ++fig->write_failures;
      note(fig->first_failure, sizeof fig->first_failure, error);
      continue;
    }
    ++fig->written[t][d];
    if (probe_damaged(k.t, k.d, s, &got)) {
      ++fig->refused[t][d];
    } else {
      ++fig->probe_failures;
      note(fig->first_failure, sizeof fig->first_failure,
           std::string(target_name(k.t)) + " " + damage_name(k.d) + ": " + got);
    }
    pause();
  }
  fig->finished = 1;
}

// ---- main --------------------------------------------------------------------

struct options {
  int seconds = 30;
  int workers = 8;
  std::string calls = ZARP_SOAK_CALLS;
  std::string sql = ZARP_SOAK_SQL;
};

bool parse(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 == argc) return false;
    const char *v = argv[++i];
    if (a == "--seconds")
      o->seconds = std::atoi(v);
    else if (a == "--workers")
      o->workers = std::atoi(v);
    else if (a == "--calls")
      o->calls = v;
    else if (a == "--sql")
      o->sql = v;
    else
      return false;
  }
  return o->seconds > 0 && o->workers > 0 && o->workers <= 64;
}

int fail_setup(const std::string &what) {
  std::fprintf(stderr, "soak: %s\n", what.c_str());
  return 2;
}

// Prints the summary; true when every check held.
bool report(const options &o, const trace &t, const table_figures &tf, double tables_seconds,
            const shared_figures *fig, bool markers_files, long set_cost, int abnormal,
            const std::string &exits) {
  const writer_figures &wr = fig->writer;
  uint64_t calls = 0, statements = 0, reloads = 0, wrong = 0, unrecognised = 0, requests = 0;
  uint64_t loads[5] = {}, load_other = 0, held_rules[kRulesStates] = {}, mapped = 0, plain = 0,
           markers_states[kMarkersStates] = {}, warnings = 0;
  bool flat = true, all_finished = wr.finished != 0;
  for (int w = 0; w < o.workers; ++w) {
    const worker_figures &f = fig->workers[w];
    requests += f.requests;
    calls += f.calls_checked;
    statements += f.statements_checked;
    reloads += f.reloads;
    wrong += f.wrong;
    unrecognised += f.unrecognised;
    warnings += f.markers_warnings;
    load_other += f.load_other;
    for (int i = 0; i < 5; ++i) loads[i] += f.load_results[i];
    for (int i = 0; i < kRulesStates; ++i) held_rules[i] += f.held_rules[i];
    mapped += f.region_mapped;
    plain += f.region_plain;
    for (int i = 0; i < kMarkersStates; ++i) markers_states[i] += f.markers_states[i];
    all_finished &= f.finished != 0;
  }
  std::printf(
      "soak: %d s, %d workers, trace of %zu requests (%zu recorded calls, %zu malicious), "
      "%zu SQL statements (%zu malicious)\n",
      o.seconds, o.workers, t.requests.size(), t.recorded_calls, t.malicious_calls,
      t.statements.size(), t.malicious_statements);
  std::printf(
      "verdict tables: %.1f s; calls whose verdict differs between states: %zu; "
      "malicious calls caught in some state: %zu of %zu; statements differing by "
      "markers set: %zu\n",
      tables_seconds, tf.differing, tf.malicious_caught, t.malicious_calls,
      tf.statements_differing);
  std::printf("requests: %" PRIu64 ", calls checked: %" PRIu64 ", SQL statements checked: %" PRIu64
              "\n",
              requests, calls, statements);
  std::printf("reloads: %" PRIu64 " (loaded %" PRIu64 ", zarp_copy_failed %" PRIu64
              ", zarp_copy_no_root %" PRIu64 ", other %" PRIu64 ")\n",
              reloads, loads[zarp_copy_loaded], loads[zarp_copy_failed], loads[zarp_copy_no_root],
              loads[zarp_copy_no_lock_file] + loads[zarp_copy_no_lock] + load_other);
  std::printf("held after reload:");
  for (int i = 0; i < kRulesStates; ++i)
    std::printf(" %s %" PRIu64 ";", rules_state_name(i), held_rules[i]);
  std::printf(" regions from the mapped dump %" PRIu64 ", from the plain dump %" PRIu64 ";", mapped,
              plain);
  std::printf(" markers built-in %" PRIu64 ", g0 %" PRIu64 ", g1 %" PRIu64 "; warnings %" PRIu64
              "\n",
              markers_states[0], markers_states[1], markers_states[2], warnings);
  std::printf("writer: %" PRIu64 " generation steps, %" PRIu64 " write failures, %" PRIu64
              " probe failures\n",
              wr.steps, wr.write_failures, wr.probe_failures);
  bool damage_ok = wr.probe_failures == 0 && wr.write_failures == 0;
  for (const damage_kind &k : damage_kinds()) {
    const int ti = static_cast<int>(k.t), di = static_cast<int>(k.d);
    if (k.t == target::markers && !markers_files) continue;
    std::printf("  damaged %-18s %-13s written %4" PRIu64 ", refused as designed %4" PRIu64
                " (%s)\n",
                target_name(k.t), damage_name(k.d), wr.written[ti][di], wr.refused[ti][di],
                designed_refusal(k.t, k.d));
    damage_ok &= wr.written[ti][di] > 0 && wr.refused[ti][di] == wr.written[ti][di];
  }
  if (!markers_files)
    std::printf("  (not root: markers files are not loaded, built-in set only)\n");
  if (wr.first_failure[0]) std::printf("  first writer failure: %s\n", wr.first_failure);
  std::printf("crashes or abnormal exits: %d%s\n", abnormal, exits.c_str());
  std::printf("wrong verdicts: %" PRIu64 ", unrecognised states: %" PRIu64 "\n", wrong,
              unrecognised);
  std::printf(
      "per worker, after %d warm-up requests and with the global copy freed: heap in use "
      "may grow by %ld bytes per marker set published plus %ld KiB, RSS by twice that "
      "per set plus %ld KiB%s; descriptors must not grow:\n",
      kWarmupRequests, set_cost, kHeapMarginBytes / 1024, kRssMarginBytes / 1024,
      kJudgeMemory ? "" : " (memory not judged under AddressSanitizer)");
  for (int w = 0; w < o.workers; ++w) {
    const worker_figures &f = fig->workers[w];
    const long sets = static_cast<long>(f.markers_published) * set_cost;
    const long heap_allowed = sets + kHeapMarginBytes;
    const long rss_allowed = 2 * sets + kRssMarginBytes;
    const bool ok = f.finished &&
                    (!kJudgeMemory || (f.heap_end - f.heap_start <= heap_allowed &&
                                       f.rss_end - f.rss_start <= rss_allowed)) &&
                    f.fds_end <= f.fds_start;
    flat &= ok;
    std::printf("  worker %d: requests %" PRIu64 ", reloads %" PRIu64
                ", marker sets published %" PRIu64
                ", heap %ld -> %ld KiB (%+ld, allowed %+ld), RSS %ld -> %ld KiB (%+ld, allowed "
                "%+ld), fds %ld -> %ld%s\n",
                w, f.requests, f.reloads, f.markers_published, f.heap_start / 1024,
                f.heap_end / 1024, (f.heap_end - f.heap_start) / 1024, heap_allowed / 1024,
                f.rss_start / 1024, f.rss_end / 1024, (f.rss_end - f.rss_start) / 1024,
                rss_allowed / 1024, f.fds_start, f.fds_end, ok ? "" : "  <-- NOT FLAT");
    if (f.first_wrong[0]) std::printf("    first: %s\n", f.first_wrong);
  }
  const bool pass = abnormal == 0 && wrong == 0 && unrecognised == 0 && damage_ok && flat &&
                    all_finished && calls > 0 && reloads > 0 && tf.differing > 0;
  return pass;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--workers N (1-64)] [--calls PATH] [--sql PATH]\n",
                 argv[0]);
    return 2;
  }
  // The library's fixed paths lie under the build's private root.
  scratch_dir::remove_tree(zarp_path_opts_dir);
  ::unlink(zarp_path_exclude_compiled);
  scratch_dir dir("soak");
  const site s{dir.path() + "/www", dir.path() + "/danger", dir.path() + "/markers.conf"};
  // The markers file must belong to root to be loaded at all.
  const bool markers_files = ::geteuid() == 0;
  std::string error;
  trace t;
  if (!write_fixed_files(s, &error)) return fail_setup(error);
  if (!read_trace(o.calls, o.sql, dir.path(), kMaxCalls, kCallsPerFunc, &t, &error))
    return fail_setup(error);
  tables tb;
  const auto tables_start = soak_clock::now();
  if (!build_tables(t, s, &tb, &error)) return fail_setup("verdict tables: " + error);
  const table_figures tf = figures_of(t, tb);
  const double tables_seconds =
      std::chrono::duration<double>(soak_clock::now() - tables_start).count();
  const bool measure = markers_files && kJudgeMemory;
  const long set_cost = measure ? marker_set_cost(s) : 0;
  if (measure && set_cost <= 0) return fail_setup("cannot measure a marker set's cost");
  if (!write_generation(0, true, markers_files, s, &error)) return fail_setup(error);

  void *mem = ::mmap(nullptr, sizeof(shared_figures), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return fail_setup("no shared memory");
  auto *fig = new (mem) shared_figures{};
  const auto deadline = soak_clock::now() + std::chrono::seconds(o.seconds);

  std::vector<pid_t> pids;
  const pid_t writer_pid = ::fork();
  if (writer_pid == 0) {
    run_writer(s, &fig->writer, deadline, markers_files);
    ::_exit(0);
  }
  pids.push_back(writer_pid);
  for (int w = 0; w < o.workers; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      worker wk{t, tb, s, &fig->workers[w], std::mt19937(1000u + static_cast<unsigned>(w)), {}};
      wk.run(deadline);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  int abnormal = 0;
  std::string exits;
  for (const pid_t pid : pids) {
    if (pid < 0) {
      ++abnormal;
      exits += " (fork failed)";
      continue;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    ++abnormal;
    exits += " pid " + std::to_string(pid) +
             (WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status))
                                  : " status " + std::to_string(WEXITSTATUS(status)));
  }

  const bool pass = report(o, t, tf, tables_seconds, fig, markers_files, set_cost, abnormal, exits);
  std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
