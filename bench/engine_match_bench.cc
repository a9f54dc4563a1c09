// Signature matching of benign hooked calls, side by side with the bare
// hs_scan calls that match_rules makes for them: the same databases in the
// same mapped file, the same scratch space, the same texts, and a handler that
// is never called (nothing matches). The difference is the cost of
// match_rules itself: the bitset, the parameter loops, the host-name
// extraction, the mail heuristic, the exclusion records and the rule walk.
// The host-name extraction and the mail heuristic (the other engine checks
// that match_rules calls) are also timed alone over the same call, so that
// their share of the difference shows.
//
// The database: bitset_words 4; a value database of 3,000 patterns (literals
// and the usual injection shapes, some of them confirmed with PCRE), a
// parameter database of 1,000, script, first- and second-parameter databases
// of 40, 40 and 10, 200 exclusion paths and 2,000 black-listed host names; the
// function under test runs every scan and the mail heuristic, and has 6
// exclusion records and 40 rules (12 of them in every group). Calls: a short
// one (48-byte subject, one path parameter), a typical one (600-byte subject;
// a path, a mode and a URL), and a large one (4 KiB subject, ten 1 KiB
// parameters).
//
// Heap allocations during each timed loop are counted through a replacement
// of the C allocator in this executable (the library is linked statically);
// the counter "allocs/call" must read 0.
#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/bench_rng.h"
#include "bench/sigdb_bench_support.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/request.h"

namespace {

using namespace zarp::rulesbuild;

constexpr uint32_t kFirstConfirm = 1000;
constexpr int kGroupKey = 3;
constexpr uint64_t kScanFlags =
    0x8000 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x400 | 0x800;

enum { kValueDb, kParamsDb, kScriptDb, kParam0Db, kParam1Db, kExclusionDb, kDomainDb };

using zarp::bench::rng;

const char *const kShapes[] = {"eval\\s*\\(",
                               "base64_decode\\s*\\(",
                               "gz(inflate|uncompress)\\s*\\(",
                               "assert\\s*\\(\\$",
                               "(system|passthru|shell_exec|proc_open)\\s*\\(",
                               "\\$_(GET|POST|REQUEST|COOKIE)\\s*\\[",
                               "preg_replace\\s*\\(.{0,40}/e",
                               "chr\\(\\d+\\)\\.chr\\(",
                               "str_rot13\\s*\\(",
                               "create_function\\s*\\(",
                               "\\\\x[0-9a-f]{2}\\\\x[0-9a-f]{2}\\\\x",
                               "file_put_contents\\s*\\(.{0,60}\\.php"};

// n patterns: the stem, a number and, for every third, a short regular tail.
std::vector<sigdb_pattern> literals(const char *stem, unsigned n, unsigned first_id) {
  std::vector<sigdb_pattern> out;
  for (unsigned i = 0; i < n; ++i)
    out.push_back({std::string(stem) + std::to_string(i * 7919u % 100003u) +
                       (i % 3 == 0 ? "[a-z]{2,8}\\(" : ""),
                   first_id + i % 200, 0});
  return out;
}

std::vector<sigdb_pattern> with(std::vector<sigdb_pattern> a, std::vector<sigdb_pattern> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

sigdb_description description() {
  sigdb_description d;
  d.bitset_words = 4;
  d.first_confirm_id = kFirstConfirm;
  d.bitset_template = {0x1302, 0, 0, 0};

  std::vector<sigdb_pattern> value = literals("payload_", 3000 - std::size(kShapes), 16);
  for (unsigned i = 0; i < std::size(kShapes); ++i)
    value.push_back({kShapes[i], i < 4 ? kFirstConfirm + i : 220 + i, 0});
  for (int i = 0; i < 4; ++i)
    d.confirms.push_back(sigdb_confirm{230 + i, std::string(".*") + kShapes[i], 0, std::nullopt});
  d.databases = {
      value,
      literals("param_payload_", 1000, 16),
      with(literals("/shells/", 37, 40),
           {{"/uploads/.*\\.php", 40, 0}, {"/tmp/[^/]+\\.php", 41, 0}, {"\\.suspected$", 42, 0}}),
      with(literals("^zz_", 38, 43),
           {{"^(php|data|expect|zip)://", 43, 0}, {"^https?://[^/]+/.*\\.txt$", 44, 0}}),
      with(literals("^mode_", 9, 45), {{"^(w|a|x)\\+?$", 45, 0}}),
      literals("/wp-content/cache/excluded_", 200, 50),
      literals("blacklisted-", 2000, 60)};
  for (auto &p : d.databases[kDomainDb]) p.expression += "\\.example";
  d.exclusion_db = kExclusionDb;
  d.domain_db = kDomainDb;

  sigdb_function f;
  f.name = "file_get_contents";
  f.code = 'g';
  f.flags = kScanFlags;
  f.value_db = kValueDb;
  f.params_db = kParamsDb;
  f.script_db = kScriptDb;
  f.param0_db = kParam0Db;
  f.param1_db = kParam1Db;
  for (int i = 0; i < 6; ++i)
    f.exclusions.push_back({16 + i, {uint64_t{1} << (20 + i), uint64_t{1} << i}});
  for (int r = 0; r < 40; ++r) {
    const int b = 16 + (r * 37) % 240;  // a bit of words 0 to 3 that only a match sets
    std::vector<uint64_t> mask(4, 0);
    mask[b / 64] |= uint64_t{1} << (b % 64);
    mask[0] |= 0x4;
    f.rules.push_back({static_cast<uint32_t>(10000 + r), 1, r % 3,
                       r % 10 < 3 ? sigdb_keys{0, 1} : sigdb_keys{1 + r % 5, 0},
                       "rule " + std::to_string(r), mask});
  }
  d.functions = {f};
  return d;
}

// One benign hooked call.
struct call {
  std::string subject;
  std::vector<std::string> params;
};

std::string prose(rng &r, size_t len) {
  static const char *const words[] = {"echo",
                                      "$title",
                                      "=",
                                      "array_map('trim',",
                                      "$lines);",
                                      "foreach",
                                      "($items",
                                      "as",
                                      "$item)",
                                      "{",
                                      "}",
                                      "return",
                                      "$this->render(",
                                      "'page',",
                                      "$data);",
                                      "if",
                                      "(isset($options['cache']))",
                                      "htmlspecialchars($name);",
                                      "//",
                                      "Welcome",
                                      "to",
                                      "the",
                                      "shop",
                                      "order",
                                      "product",
                                      "$i++;"};
  std::string out;
  while (out.size() < len) {
    out += words[r.below(std::size(words))];
    out += ' ';
  }
  out.resize(len);
  return out;
}

call make_call(int which) {
  rng r{static_cast<uint64_t>(which) + 11};
  switch (which) {
    case 0:
      return {prose(r, 48), {"/var/www/html/wp-includes/version.php"}};
    case 1:
      return {prose(r, 600),
              {"/var/www/html/wp-content/themes/shop/header.php", "rb",
               "https://www.example.com/catalog/page?id=42&lang=en"}};
    default: {
      call c{prose(r, 4096), {}};
      for (int i = 0; i < ZARP_PARAM_MAX; ++i) c.params.push_back(prose(r, 1024));
      return c;
    }
  }
}

const char *const kCallNames[] = {"short", "typical", "ten_1KiB_params"};

// Writes and maps the database once; returns its function under test.
const zarp_pd_func *loaded_function() {
  static const zarp_pd_func *entry = zarp::bench::map_first_function("engine_match", description());
  return entry;
}

// Stores the call's parameters and script as the host does before a check.
void store_request(const call &c) {
  zarp_free_func_params_new();
  for (const std::string &p : c.params) zarp_add_func_param_new(p.data(), p.size(), nullptr);
  std::snprintf(zarp_cur_php_fname, sizeof zarp_cur_php_fname, "%s", "/var/www/html/index.php");
  zarp_cur_php_fname_len = std::strlen(zarp_cur_php_fname);
}

const hs_database_t *database(uint64_t ref) {
  return reinterpret_cast<const hs_database_t *>(zarp_pd_db + ref);
}

int on_match(unsigned, unsigned long long, unsigned long long, unsigned, void *) { return 0; }

template <typename F>
void measure(benchmark::State &state, const call &c, F &&body) {
  state.SetLabel(kCallNames[state.range(0)]);
  long before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) body();
  long allocs = g_allocs.load(std::memory_order_relaxed) - before;
  state.counters["allocs/call"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
  size_t bytes = c.subject.size();
  for (const std::string &p : c.params) bytes += p.size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_MatchRules(benchmark::State &state) {
  const zarp_pd_func *entry = loaded_function();
  const call c = make_call(static_cast<int>(state.range(0)));
  store_request(c);
  uint64_t word0 = 0;
  if (match_rules(entry, c.subject.data(), c.subject.size(), 0, kGroupKey, &word0) != nullptr) {
    state.SkipWithError("a benign call fired a rule");
    return;
  }
  measure(state, c, [&] {
    benchmark::DoNotOptimize(
        match_rules(entry, c.subject.data(), c.subject.size(), 0, kGroupKey, &word0));
  });
}

// The scans match_rules makes for the function, over the same texts: the
// stored parameters, the script name and the host names of the parameters of
// at least 5 bytes (extracted once, outside the loop).
void BM_BareScans(benchmark::State &state) {
  loaded_function();
  const call c = make_call(static_cast<int>(state.range(0)));
  store_request(c);
  zarp_pd_header h;
  std::memcpy(&h, zarp_pd_db, sizeof h);
  zarp_pd_func f;
  std::memcpy(&f, loaded_function(), sizeof f);
  hs_scratch_t *scratch = zarp_pd_scratch;
  const int n = zarp_param_count;
  std::vector<std::string> hosts;
  for (int i = 0; i < n; ++i) {
    char host[ZARP_DOMAIN_NAME_SIZE] = {};
    zarp_extract_domain_name(zarp_param_buffers[i] + ZARP_PARAM_NAME_LEN, host);
    hosts.push_back(host);
  }
  const char *script = zarp_cur_php_fname;
  const auto script_len = static_cast<unsigned>(zarp_cur_php_fname_len);
  auto text = [](int i) { return zarp_param_buffers[i] + ZARP_PARAM_NAME_LEN; };
  auto len = [](int i) { return static_cast<unsigned>(zarp_param_lens[i]); };
  measure(state, c, [&] {
    hs_scan(database(f.value_db), c.subject.data(), static_cast<unsigned>(c.subject.size()), 0,
            scratch, on_match, nullptr);
    for (int i = 0; i < n; ++i)
      hs_scan(database(f.params_db), text(i), len(i), 0, scratch, on_match, nullptr);
    hs_scan(database(f.script_db), script, script_len, 0, scratch, on_match, nullptr);
    hs_scan(database(f.param0_db), text(0), len(0), 0, scratch, on_match, nullptr);
    if (n >= 2) hs_scan(database(f.param1_db), text(1), len(1), 0, scratch, on_match, nullptr);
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

// The work match_rules hands to the other engine checks for the call: the
// host name of every parameter of at least 5 bytes into a cleared buffer, and
// the mail heuristic for the function's name.
void BM_HostNamesAndMail(benchmark::State &state) {
  loaded_function();
  const call c = make_call(static_cast<int>(state.range(0)));
  store_request(c);
  const int n = zarp_param_count;
  measure(state, c, [&] {
    char host[ZARP_DOMAIN_NAME_SIZE] = {};
    for (int i = 0; i < n; ++i)
      if (zarp_param_lens[i] >= 5) {
        zarp_extract_domain_name(zarp_param_buffers[i] + ZARP_PARAM_NAME_LEN, host);
        benchmark::DoNotOptimize(strnlen(host, sizeof host));
      }
    benchmark::DoNotOptimize(zarp_check_mail_heuristic("file_get_contents"));
  });
}

// Each call's runs follow one another.
BENCHMARK(BM_MatchRules)->Arg(0);
BENCHMARK(BM_BareScans)->Arg(0);
BENCHMARK(BM_HostNamesAndMail)->Arg(0);
BENCHMARK(BM_MatchRules)->Arg(1);
BENCHMARK(BM_BareScans)->Arg(1);
BENCHMARK(BM_HostNamesAndMail)->Arg(1);
BENCHMARK(BM_MatchRules)->Arg(2);
BENCHMARK(BM_BareScans)->Arg(2);
BENCHMARK(BM_HostNamesAndMail)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
