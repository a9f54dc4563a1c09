// Per-call cost of the check chain on benign hooked calls, where no rule
// fires and every rule of the taking-part groups is tried.
//
// zarp_check_chain runs over rules regions of 100, 1,000 and 10,000 rules in
// ten groups of the call's key (two more groups of other keys are passed
// over), so the growth per rule shows. A third of the rules are anchored
// patterns (one in nine of those a ".*?" search through the whole subject), a
// third subject prefixes, and a third rules whose first byte passes and whose
// parameter tests (a prefix, a pattern, a value suffix, a script suffix) then
// fail on the call's three parameters. The same regions without the searching
// patterns (all patterns fail at the subject's first bytes) show the chain's
// own cost per rule, and runs with rule timing on show what timing adds (its
// table holds 1,024 rules: at 1,000 it is nearly full, at 10,000 full).
//
// zarp_pd_database_check runs over a signature database of a value database
// of 1,000 patterns, a parameter database of 300, a script database, 100
// exclusion paths and 500 black-listed host names, for a function that runs
// every one of those scans, the mail heuristic, 4 exclusion records and 30
// rules; beside it the bare hs_scan calls it makes, over the same texts with
// the same databases and scratch space.
//
// Heap allocations during each timed loop are counted through a replacement
// of the C allocator in this executable (the library is linked statically);
// the counter "allocs/call" must read 0.
#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/sigdb_bench_support.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/diag.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/region.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;

constexpr int kGroupKey = 'E';
constexpr int kGroups = 10;
constexpr const char *kFuncName = "file_get_contents";
constexpr const char *kScript = "/var/www/html/wp-content/themes/shop/index.php";

// ---- the call ------------------------------------------------------------------

// A benign call: a 600-byte subject of ordinary PHP text, a path, a mode and
// a URL.
std::string benign_subject() {
  static const char *const words[] = {
      "echo",           "$title",  "=",       "array_map('trim',",
      "$lines);",       "foreach", "($items", "as",
      "$item)",         "{",       "}",       "return",
      "$this->render(", "'page',", "$data);", "htmlspecialchars($name);"};
  std::string out = "echo ";
  for (size_t i = 0; out.size() < 600; i = (i * 7 + 3) % std::size(words)) {
    out += words[i];
    out += ' ';
  }
  out.resize(600);
  return out;
}

const std::vector<std::string> kParams = {"/var/www/html/wp-content/themes/shop/header.php", "rb",
                                          "https://www.example.com/catalog/page?id=42&lang=en"};

void store_request() {
  zarp_set_tenant("");
  zarp_set_cur_php_fname(kScript, nullptr, 1);
  zarp_free_func_params_new();
  for (const std::string &p : kParams) zarp_add_func_param_new(p.data(), p.size(), nullptr);
}

// ---- rules region --------------------------------------------------------------

rb::rule_desc benign_rule(uint32_t i, bool searching) {
  rb::rule_desc r;
  r.id = 20000 + i;
  r.name = "rule " + std::to_string(i);
  r.level = static_cast<int32_t>(i % 3);
  const std::string n = std::to_string(i);
  switch (i % 3) {
    case 0:
      r.match_mode = zarp_match_pattern;
      r.pattern =
          rb::regex{searching && (i / 3) % 9 == 0 ? ".*?shell_cmd_" + n + "\\s*\\("
                                                  : "(?:<\\?php\\s+)?eval_" + n + "\\s*\\(\\$_POST",
                    0, (i / 3) % 2 == 0};
      break;
    case 1:
      r.match_mode = zarp_match_prefix;
      r.prefix = "<?php /*" + n + "*/";
      break;
    default:
      r.match_mode = 2;
      r.first_char = 'e';  // the subject's first byte: the parameter tests decide
      switch ((i / 3) % 4) {
        case 0:
          r.param_test = {zarp_test_text, "php://filter/" + n, std::nullopt};
          break;
        case 1:
          r.param_test = {zarp_test_pattern, std::nullopt,
                          rb::regex{"\\.\\./\\.\\./etc/passwd_" + n, 0, false}};
          break;
        case 2:
          r.value_suffix = ".phtml_" + n;
          break;
        default:
          r.script_test = {zarp_test_text, "/uploads/shell_" + n + ".php", std::nullopt};
          break;
      }
      break;
  }
  return r;
}

rb::rules_region_desc region_desc(uint32_t rules, bool searching) {
  rb::rules_region_desc d;
  for (uint32_t i = 0; i < rules; ++i) d.rules.push_back(benign_rule(i, searching));
  for (int g = 0; g < kGroups + 2; ++g) {
    rb::group_desc group;
    group.id = g < kGroups ? kGroupKey : 'Q' + g;
    group.name = "group " + std::to_string(g);
    if (g < kGroups)
      for (uint32_t i = static_cast<uint32_t>(g); i < rules; i += kGroups)
        group.members.push_back(i);
    else
      group.members = {0, 1, 2};
    d.groups.push_back(group);
  }
  return d;
}

// The six regions, built once each; installed as the loaded root on use.
rb::region_image &region(int rules, bool searching) {
  static rb::region_image images[2][3];
  rb::region_image &image = images[searching][rules == 100 ? 0 : rules == 1000 ? 1 : 2];
  if (!image) {
    image = rb::build_image(region_desc(static_cast<uint32_t>(rules), searching));
    if (!image) {
      std::fprintf(stderr, "cannot build the region: %s\n", image.error().c_str());
      std::abort();
    }
  }
  return image;
}

void install(rb::region_image &image) {
  auto *root = static_cast<zarp_global_data *>(
      brp_get_pointer_with_number(image.data(), zarp_rules_root_number));
  zarp_global_root = root;
  zarp_default_index = &root->default_index;
  zarp_fp_targets = &root->fp_targets;
}

// ---- signature database --------------------------------------------------------

enum { kValueDb, kParamsDb, kScriptDb, kExclusionDb, kDomainDb };
constexpr uint64_t kScanFlags = 0x8000 | 0x4 | 0x8 | 0x10 | 0x80 | 0x200 | 0x400 | 0x800;

std::vector<rb::sigdb_pattern> literals(const char *stem, unsigned n, unsigned first_id,
                                        const char *tail = "") {
  std::vector<rb::sigdb_pattern> out;
  for (unsigned i = 0; i < n; ++i)
    out.push_back({std::string(stem) + std::to_string(i * 7919u % 100003u) +
                       (i % 3 == 0 ? "[a-z]{2,8}\\(" : "") + tail,
                   first_id + i % 100, 0});
  return out;
}

rb::sigdb_description sigdb_desc() {
  rb::sigdb_description d;
  d.bitset_words = 2;
  d.bitset_template = {0x1302, 0};
  d.databases = {literals("payload_", 1000, 16), literals("param_payload_", 300, 16),
                 literals("/shells/", 40, 40), literals("/wp-content/cache/excluded_", 100, 50),
                 literals("blacklisted-", 500, 60, "\\.example")};
  d.exclusion_db = kExclusionDb;
  d.domain_db = kDomainDb;
  rb::sigdb_function f;
  f.name = kFuncName;
  f.code = 'g';
  f.flags = kScanFlags;
  f.value_db = kValueDb;
  f.params_db = kParamsDb;
  f.script_db = kScriptDb;
  for (int i = 0; i < 4; ++i) f.exclusions.push_back({16 + i, {uint64_t{1} << (20 + i), 0}});
  for (int r = 0; r < 30; ++r) {
    const int b = 16 + (r * 37) % 112;  // a bit that only a match sets
    std::vector<uint64_t> mask(2, 0);
    mask[b / 64] |= uint64_t{1} << (b % 64);
    mask[0] |= 0x4;
    f.rules.push_back({static_cast<uint32_t>(30000 + r), 1, r % 3,
                       r % 10 < 3 ? rb::sigdb_keys{0, 1} : rb::sigdb_keys{kGroupKey, 0},
                       "sig " + std::to_string(r), mask});
  }
  d.functions = {f};
  return d;
}

// Writes and maps the database once; returns its function.
const zarp_pd_func *sigdb_function() {
  static const zarp_pd_func *entry =
      zarp::bench::map_first_function("engine_check_chain", sigdb_desc());
  return entry;
}

// ---- measuring -----------------------------------------------------------------

template <typename F>
void measure(benchmark::State &state, F &&body) {
  long before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) body();
  long allocs = g_allocs.load(std::memory_order_relaxed) - before;
  state.counters["allocs/call"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

// Arguments: the number of rules, searching patterns (1) or not (0), rule
// timing on (1) or off (0).
void BM_CheckChain(benchmark::State &state) {
  const int rules = static_cast<int>(state.range(0));
  rb::region_image &image = region(rules, state.range(1) != 0);
  install(image);
  state.counters["region_KiB"] = static_cast<double>(image.size()) / 1024;
  const bool timed = state.range(2) != 0;
  zarp_counter_saver_set_active(timed ? 1 : 0, timed ? 1 : 0);
  zarp_counter_saver_reset();
  store_request();
  std::string subject = benign_subject();
  const std::string original = subject;
  zarp_check_result result;
  // The first call also makes the timing table's entries.
  zarp_check_chain(nullptr, &result, 0, kFuncName, subject.data(), subject.size(), 0, kGroupKey);
  if (result.detected != 0 || subject != original) {
    state.SkipWithError("a benign call fired a rule or changed the subject");
    return;
  }
  measure(state, [&] {
    zarp_check_chain(nullptr, &result, 0, kFuncName, subject.data(), subject.size(), 0, kGroupKey);
    benchmark::DoNotOptimize(result);
  });
  state.counters["ns/rule"] =
      benchmark::Counter(static_cast<double>(rules), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  zarp_counter_saver_set_active(0, 0);
  zarp_counter_saver_reset();
  zarp_global_root = nullptr;
  zarp_default_index = nullptr;
  zarp_fp_targets = nullptr;
}

void BM_PdDatabaseCheck(benchmark::State &state) {
  const zarp_pd_func *entry = sigdb_function();
  store_request();
  std::string subject = benign_subject();
  zarp_check_result result;
  zarp_pd_database_check(&result, entry, subject.data(), subject.size(), 0, 0, kGroupKey);
  if (result.detected != 0) {
    state.SkipWithError("a benign call fired a rule");
    return;
  }
  measure(state, [&] {
    zarp_pd_database_check(&result, entry, subject.data(), subject.size(), 0, 0, kGroupKey);
    benchmark::DoNotOptimize(result);
  });
}

int on_match(unsigned, unsigned long long, unsigned long long, unsigned, void *) { return 0; }

const hs_database_t *database(uint64_t ref) {
  return reinterpret_cast<const hs_database_t *>(zarp_pd_db + ref);
}

// The scans zarp_pd_database_check makes for the call: the subject, every
// parameter, the script name, the parameters of at least 5 bytes and the
// script against the exclusions, and those parameters' host names (extracted
// once, outside the loop) against the blacklist.
void BM_BareScans(benchmark::State &state) {
  const zarp_pd_func *entry = sigdb_function();
  store_request();
  const std::string subject = benign_subject();
  zarp_pd_header h;
  std::memcpy(&h, zarp_pd_db, sizeof h);
  zarp_pd_func f;
  std::memcpy(&f, entry, sizeof f);
  hs_scratch_t *scratch = zarp_pd_scratch;
  const int n = zarp_param_count;
  auto text = [](int i) { return zarp_param_buffers[i] + ZARP_PARAM_NAME_LEN; };
  auto len = [](int i) { return static_cast<unsigned>(zarp_param_lens[i]); };
  std::vector<std::string> hosts;
  for (int i = 0; i < n; ++i) {
    char host[ZARP_DOMAIN_NAME_SIZE] = {};
    zarp_extract_domain_name(text(i), host);
    hosts.push_back(host);
  }
  const char *script = zarp_cur_php_fname;
  const auto script_len = static_cast<unsigned>(std::strlen(script));
  measure(state, [&] {
    hs_scan(database(f.value_db), subject.data(), static_cast<unsigned>(subject.size()), 0, scratch,
            on_match, nullptr);
    for (int i = 0; i < n; ++i)
      hs_scan(database(f.params_db), text(i), len(i), 0, scratch, on_match, nullptr);
    hs_scan(database(f.script_db), script, script_len, 0, scratch, on_match, nullptr);
    for (int i = 0; i < n; ++i)
      if (len(i) >= 5)
        hs_scan(database(h.exclusion_db), text(i), len(i), 0, scratch, on_match, nullptr);
    hs_scan(database(h.exclusion_db), script, script_len, 0, scratch, on_match, nullptr);
    for (int i = 0; i < n; ++i)
      if (len(i) >= 5)
        hs_scan(database(h.domain_db), hosts[i].data(), static_cast<unsigned>(hosts[i].size()), 0,
                scratch, on_match, nullptr);
  });
}

BENCHMARK(BM_CheckChain)
    ->ArgNames({"rules", "searching", "timed"})
    ->Args({100, 1, 0})
    ->Args({1000, 1, 0})
    ->Args({10000, 1, 0})
    ->Args({100, 0, 0})
    ->Args({1000, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({100, 1, 1})
    ->Args({1000, 1, 1})
    ->Args({10000, 1, 1});
BENCHMARK(BM_PdDatabaseCheck);
BENCHMARK(BM_BareScans);

}  // namespace

BENCHMARK_MAIN();
