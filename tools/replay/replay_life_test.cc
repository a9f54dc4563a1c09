// Whole worker lives replayed from traces: the exact verdict lines on each database kind,
// SQL statements, bad lines, the summary, the statistics and the debug log.
#include <gtest/gtest.h>
#include <pcre.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tools/replay/replay_driver.h"
#include "tools/replay/replay_test_support.h"
#include "tools/replay/replay_trace.h"
#include "zarp.h"

namespace {

using namespace zarp::replay;
using namespace zarp::replay::testing;

// ---- expected lines ---------------------------------------------------------------------

const std::string kNone =
    R"("result":{"detected":0,"recognizer":0,"recognizer_name":null,"rule_id":0,"rule_name":null,)"
    R"("rule_class":0,"reserved":0})";

// The result object expected when a rule of the common recognizer fires. The key order has to
// match result_object in the printer, because whole lines are compared as text, and name goes in
// unescaped, so it must need no JSON escaping.
std::string common(int id, const std::string &name) {
  return R"("result":{"detected":1,"recognizer":4,"recognizer_name":"Common recognizer","rule_id":)" +
         std::to_string(id) + R"(,"rule_name":")" + name + R"(","rule_class":0,"reserved":0})";
}

// Tenant t1, the missing markers file and the built-in counts are fixed here, so a trace checked
// with this helper has to name app_id t1 and run without a markers file.
std::string worker_start(int line, const char *database, int sig, const char *path, bool timing) {
  return R"({"line":)" + std::to_string(line) +
         R"(,"event":"worker_start","status":"zarp_copy_loaded","database":")" + database +
         R"(","db_sig":)" + std::to_string(sig) + R"(,"db_path":")" + path +
         R"(","tenant":"t1","markers_status":"ZARP_MARKERS_NO_FILE",)"
         R"("markers":{"source":"builtin","literals":8,"excludes":1},"timing":)" +
         (timing ? "true" : "false") + "}";
}

std::string request(int line, const std::string &script, const std::string &result) {
  return R"({"line":)" + std::to_string(line) + R"(,"event":"request","script":")" + script +
         R"(","tenant":"t1",)" + result + R"(,"action":3})";
}

// entry and precheck are the JSON texts of those members ("null", "{...}").
std::string call(int line, const std::string &func, const std::string &entry,
                 const std::string &precheck, const std::string &result) {
  // An empty precheck leaves the member out, as verdict_line does for a call whose pre-check did
  // not run, whereas entry is always printed, as null when there is none. The script is fixed, so
  // calls from other scripts need their own text.
  return R"({"line":)" + std::to_string(line) + R"(,"event":"call","func":")" + func +
         R"(","script":"/var/www/site/index.php","entry":)" + entry +
         (precheck.empty() ? "" : R"(,"precheck":)" + precheck) + "," + result + R"(,"action":3})";
}

// The databases sit at the library's own paths rather than in a directory per test, so they are
// cleared on both sides of each test. Without that, a signature database written by one test could
// be found by the next, which expects a rules region or nothing at all.
class ReplayLife : public ::testing::Test {
 protected:
  void SetUp() override { remove_rules_files(); }
  void TearDown() override { remove_rules_files(); }
};

// ---- signature database ---------------------------------------------------------------------

const char kSiteTrace[] = R"T({"event":"worker_start","app_id":"t1","timing":true,"action":3}
{"event":"request","script":"/var/www/site/index.php","group_key":"R"}
{"event":"call","func":"eval","params":["eval(base64_decode('eA=='));"]}
{"event":"call","func":"eval","params":["echo 1;"]}
{"event":"call","func":"file_get_contents","params":["http://evil.example/x"]}
{"event":"call","func":"file_get_contents","params":["http://www.mediawiki.org/x"]}
{"event":"request","script":"/var/www/site/uploads/shell.php"}
{"event":"worker_end"}
)T";

TEST_F(ReplayLife, SignatureDatabaseVerdicts) {
  ASSERT_EQ(write_site_sigdb(), "");
  const replay_output r = run_trace(kSiteTrace);
  EXPECT_EQ(r.status, kExitGood);
  EXPECT_EQ(r.err, "");
  // The trace starts its worker and its requests itself, so nothing is implied and each record
  // gives exactly one line, numbered 1 to 8.
  const std::vector<std::string> want = {
      worker_start(1, "signature_database", 77, zarp_path_pd_db_secondary, true),
      request(2, "/var/www/site/index.php", kNone),
      call(3, "eval", R"("eval")", "", common(5001, "eval-encoded-payload")),
      call(4, "eval", R"("eval")", "", kNone),
      call(5, "file_get_contents", R"("file_get_contents")", "",
           common(7001, "blacklisted-domain")),
      call(6, "file_get_contents", R"("file_get_contents")", "", kNone),
      // The request context (group key 'R') carries over to the next request.
      request(7, "/var/www/site/uploads/shell.php", common(3001, "script-in-uploads")),
      R"({"line":8,"event":"worker_end"})",
  };
  EXPECT_EQ(r.out_lines(), want);
}

// ---- rules region ------------------------------------------------------------------------------

TEST_F(ReplayLife, RulesRegionVerdictsAndParameterPreCheck) {
  ASSERT_EQ(write_site_region(), "");
  const replay_output r = run_trace(R"T({"event":"worker_start","app_id":"t1","action":3}
{"event":"request","script":"/var/www/site/index.php","group_key":"E"}
{"event":"call","func":"eval","params":["eval($_POST['c']);"]}
{"event":"call","func":"eval","params":["echo 1;"]}
{"event":"call","func":"file_get_contents","params":["http://www.evil.example/x"]}
{"event":"call","func":"file_get_contents","params":["gzinflate($x)"],"precheck":false}
{"event":"call","func":"strlen","params":["abc"],"subject":"system('id');","op":"s","precheck":4}
{"event":"request","script":"/var/www/site/uploads/shell.php"}
{"event":"worker_end"}
)T");
  EXPECT_EQ(r.status, kExitGood);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> want = {
      worker_start(1, "rules_region", 55, zarp_path_rules_secondary, false),
      request(2, "/var/www/site/index.php", kNone),
      call(3, "eval", "null", R"({"flags":4,"op":"e"})", common(101, "eval-call")),
      call(4, "eval", "null", R"({"flags":4,"op":"e"})", kNone),
      // The host name is black-listed: the pre-check marks the call, no rule fires.
      call(5, "file_get_contents", "null", R"({"flags":6,"op":"G"})", kNone),
      call(6, "file_get_contents", "null", "", kNone),
      // Not in the dictionary: the record's own code and flags, and the record's subject.
      call(7, "strlen", "null", R"({"flags":4,"op":"s"})", common(102, "system-call")),
      request(8, "/var/www/site/uploads/shell.php", common(104, "uploads-script")),
      R"({"line":9,"event":"worker_end"})",
  };
  EXPECT_EQ(r.out_lines(), want);
}

// A request that names no group key leaves the call's group to the function's
// own group letter in the dictionary; a function outside it checks no group.
TEST_F(ReplayLife, CallsWithoutAGroupKeyCheckTheirFunctionsGroup) {
  ASSERT_EQ(write_site_region(), "");
  const replay_output r = run_trace(R"T({"event":"worker_start","app_id":"t1","action":3}
{"event":"request","script":"/var/www/site/index.php"}
{"event":"call","func":"eval","params":["eval($_POST['c']);"]}
{"event":"call","func":"strlen","params":["eval($_POST['c']);"],"precheck":false}
{"event":"call","func":"eval","params":["eval($_POST['c']);"],"group_key":"X"}
)T");
  EXPECT_EQ(r.status, kExitGood);
  const std::vector<std::string> lines = r.out_lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], call(3, "eval", "null", R"({"flags":4,"op":"e"})", common(101, "eval-call")));
  EXPECT_EQ(lines[3], call(4, "strlen", "null", "", kNone));
  EXPECT_EQ(lines[4], call(5, "eval", "null", R"({"flags":4,"op":"e"})", kNone));
}

// Each script is its own per-script rules key: a rule set for one script never
// fires on a call of the next script, whose name lands in the same storage.
TEST_F(ReplayLife, PerScriptRulesFollowTheCurrentScript) {
  ASSERT_EQ(write_site_region(), "");
  const std::string dir = zarp_path_script_rules_dir;
  // make_parents creates the directories above a file path, so the made-up name x is there only to
  // get dir itself created. The path has to end in a slash, as the file names are appended to it
  // directly.
  make_parents(dir + "x");
  std::string error;
  rb::autorules_desc list;
  list.entries = {{"/var/www/site/a.php", std::string("a")}};
  ASSERT_EQ(rb::write_plain_dump(list, dir + "autorules.slist", &error), 0) << error;
  rb::script_rules_desc set;
  // The pattern matches any text, so whether 201 fires depends on the script alone and not on the
  // parameter, which is the same x in every call.
  set.rules.push_back(region_rule(201, "a-only", ".*"));
  set.rules.back().no_fp_check = 1;
  ASSERT_EQ(rb::write_plain_dump(set, dir + "a.srule", &error), 0) << error;
  // The order a, b, a, c checks both directions: a's rules must be gone after each switch away
  // from it and back on the return. The scripts come with the calls, without request records.
  const replay_output r = run_trace(R"T({"event":"worker_start","app_id":"t1"}
{"func":"fread","params":["x"],"script":"/var/www/site/a.php"}
{"func":"fread","params":["x"],"script":"/var/www/site/b.php"}
{"func":"fread","params":["x"],"script":"/var/www/site/a.php"}
{"func":"fread","params":["x"],"script":"/var/www/site/c.php"}
)T");
  // The directory is the library's own path, so the files are removed as soon as the replay is
  // over, before the checks, and cannot reach the scripts of a later test.
  zarp::testing::scratch_dir::remove_tree(dir);
  EXPECT_EQ(r.status, kExitGood) << r.err;
  std::vector<std::string> fired;
  for (const std::string &line : r.out_lines()) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j["event"] == "call")
      fired.push_back(j["script"].get<std::string>() + " " +
                      std::to_string(j["result"]["rule_id"].get<int>()));
  }
  const std::vector<std::string> want = {"/var/www/site/a.php 201", "/var/www/site/b.php 0",
                                         "/var/www/site/a.php 201", "/var/www/site/c.php 0"};
  EXPECT_EQ(fired, want);
}

// Request start: every server entry is request data (fixed for the calls), the
// snapshot keeps only the names the library selects.
TEST_F(ReplayLife, RequestStartFillsRequestDataAndSelectedServerVariables) {
  // Uses the driver directly, because the checks read the library's process-wide state. They have
  // to run while drv is alive, since its destructor ends the worker.
  driver drv;
  record rec;
  std::string error;
  step_verdicts out;
  ASSERT_EQ(parse_trace_line(R"({"event":"request","script":"/s.php","server":)"
                             R"(["HTTP_HOST=example.org","X_NOTE=1","REQUEST_URI=/a"]})",
                             &rec, &error),
            parse_status::ok)
      << error;
  ASSERT_EQ(drv.step(rec, &out), nullptr);
  EXPECT_EQ(zarp_prepared_buffer_length(), 3);
  EXPECT_EQ(zarp_is_prepared_buffer_fixed(), 3);
  std::vector<std::string> snapshot;
  for (const zarp_func_param *p = zarp_get_global_server()->head; p != nullptr; p = p->next)
    snapshot.emplace_back(p->value);
  EXPECT_EQ(snapshot, (std::vector<std::string>{"HTTP_HOST=example.org", "REQUEST_URI=/a"}));
}

// ---- SQL statements ---------------------------------------------------------------------------

TEST_F(ReplayLife, SqlStatementsClassifiedSearchedAndCaptured) {
  const replay_output r = run_trace(
      R"T({"event":"worker_start","app_id":"t1"}
{"sql":"INSERT INTO `text` (old_text) VALUES ('Hello <SCRIPT>alert(1)</script>')","kind":"Query"}
{"sql":"UPDATE t SET v = '\\x41\\x42\\x43\\x44\\x45\\x46\\x47\\x48' WHERE id = 1","kind":"Query","window":16}
{"sql":"INSERT INTO opts (option_name, option_value) VALUES ('_transient_tessary_security_rules_a', 'eval(1)')","kind":"Query"}
{"sql":"SELECT '<script' FROM t","kind":"Query"}
{"sql_b64":"SU5TRVJUIElOVE8gdCBWQUxVRVMgKCc8c2NyaXB0Jyk=","kind":"Query","window":8}
{"event":"markers_reload","path":"/nonexistent/markers"}
)T");
  EXPECT_EQ(r.status, kExitGood);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = r.out_lines();
  // One worker start, five statements, one reload and the implied worker end make eight. The
  // comparison at the end leaves out the first and the last, so want holds the six between them.
  ASSERT_EQ(lines.size(), 8u);
  const std::vector<std::string> want = {
      R"({"line":2,"event":"sql","bytes":72,"is_write":1,"owned_option_write":0,)"
      R"("marker":{"offset":45,"length":7,"text":"<SCRIPT"},"window":{"start":0,"length":72},)"
      R"("warning":0})",
      // A run of eight hex escapes (up to the eighth "\\x"); a 16-byte window starts at the run.
      R"({"line":3,"event":"sql","bytes":64,"is_write":1,"owned_option_write":0,)"
      R"("marker":{"offset":18,"length":30,"text":"\\x41\\x42\\x43\\x44\\x45\\x46\\x47\\x"},)"
      R"("window":{"start":18,"length":16},"warning":0})",
      // The package's own option row is exempt from the search.
      R"({"line":4,"event":"sql","bytes":102,"is_write":1,"owned_option_write":1,)"
      R"("marker":null,"window":null,"warning":0})",
      R"({"line":5,"event":"sql","bytes":23,"is_write":0,"owned_option_write":0,)"
      R"("marker":null,"window":null,"warning":0})",
      R"({"line":6,"event":"sql","bytes":32,"is_write":1,"owned_option_write":0,)"
      R"("marker":{"offset":23,"length":7,"text":"<script"},"window":{"start":22,"length":8},)"
      R"("warning":0})",
      R"({"line":7,"event":"markers_reload","status":"ZARP_MARKERS_NO_FILE",)"
      R"("message":")" +
          std::string(zarp_db_markers_status_str(ZARP_MARKERS_NO_FILE)) +
          R"(","markers":{"source":"builtin","literals":8,"excludes":1},"warning":0})",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), want);
}

// ---- bad lines
// ------------------------------------------------------------------------------------

TEST_F(ReplayLife, BadLinesAreReportedAndTheRestReplayed) {
  ASSERT_EQ(write_site_sigdb(), "");
  const replay_output r = run_trace(
      R"T({"event":"worker_end"}
{"event":"markers_reload","path":"/m"}
{"event":"call","func":"eval","params":["x"]}
not json
{"event":"call","func":"eval","params":"eval(x)"}

{"func":"eval","params":["eval(gzinflate($x));"],"script":"/var/www/site/a.php"}
{"func":"eval","params":["echo 2;"],"script":"/var/www/site/a.php"}
{"event":"worker_start","rules_root":"/elsewhere/"}
{"event":"launch"}
{"sql":"INSERT INTO t VALUES ('eval(')","kind":"Query"}
)T");
  EXPECT_EQ(r.status, kExitBadLines);
  const std::vector<std::string> want_err = {
      "zarp-replay: line 1: worker_end before any worker start",
      "zarp-replay: line 2: markers_reload before any worker start",
      "zarp-replay: line 3: call without a script before any request",
      "zarp-replay: line 4: not JSON",
      "zarp-replay: line 5: \"params\" must be an array of strings",
      "zarp-replay: line 9: rules_root is not the library's rules directory",
      "zarp-replay: line 10: unknown event \"launch\"",
  };
  EXPECT_EQ(r.err_lines(), want_err);
  // The call lines imply the worker start and one request start for their script.
  std::vector<std::string> events;
  for (const std::string &line : r.out_lines()) {
    const nlohmann::json j = nlohmann::json::parse(line);
    events.push_back(
        std::to_string(j["line"].get<int>()) + " " + j["event"].get<std::string>() +
        (j.contains("implied") ? " implied" : "") +
        (j.contains("result") ? " " + std::to_string(j["result"]["rule_id"].get<int>()) : ""));
  }
  const std::vector<std::string> want_events = {
      "7 worker_start implied", "7 request implied 0", "7 call 5001", "8 call 0", "11 sql",
      "0 worker_end implied",
  };
  EXPECT_EQ(events, want_events);
}

// The event sequence of a replay: "line event [implied]" per verdict line.
std::vector<std::string> event_sequence(const replay_output &r) {
  std::vector<std::string> events;
  for (const std::string &line : r.out_lines()) {
    const nlohmann::json j = nlohmann::json::parse(line);
    events.push_back(std::to_string(j["line"].get<int>()) + " " + j["event"].get<std::string>() +
                     (j.contains("implied") ? " implied" : ""));
  }
  return events;
}

// A line past the length limit is dropped while it is read; a deeply nested one
// is refused before it is parsed. Both cost bounded memory, and the next line
// is still replayed.
TEST_F(ReplayLife, OverlongAndDeeplyNestedLinesAreBad) {
  // The JSON around the filler adds 10 bytes, so the first line is just past the limit. The
  // brackets of the second are never closed, so the nesting message instead of "not JSON" shows
  // that the depth is checked first. The third has no newline and must be replayed all the same.
  const std::string trace = "{\"sql\":\"" + std::string(kMaxLineBytes, 'x') + "\"}\n" +
                            "{\"note\":" + std::string(100000, '[') + "}\n" +
                            "{\"sql\":\"INSERT INTO t VALUES ('eval(')\"}";
  const replay_output r = run_trace(trace);
  EXPECT_EQ(r.status, kExitBadLines);
  const std::vector<std::string> want_err = {
      "zarp-replay: line 1: longer than " + std::to_string(kMaxLineBytes) + " bytes",
      "zarp-replay: line 2: nested deeper than " + std::to_string(kMaxNesting) + " levels",
  };
  EXPECT_EQ(r.err_lines(), want_err);
  const std::vector<std::string> want = {"3 worker_start implied", "3 sql", "0 worker_end implied"};
  EXPECT_EQ(event_sequence(r), want);
}

TEST_F(ReplayLife, SecondWorkerStartEndsTheRunningWorkerAndRootIsChecked) {
  ASSERT_EQ(write_site_sigdb(), "");
  std::string root = driver::library_rules_root();
  ASSERT_FALSE(root.empty());
  root.pop_back();  // the trailing slash is optional
  const replay_output r = run_trace("{\"event\":\"worker_start\",\"rules_root\":\"" + root +
                                    "\"}\n{\"event\":\"worker_start\"}\n");
  EXPECT_EQ(r.status, kExitGood) << r.err;
  const std::vector<std::string> want = {"1 worker_start", "2 worker_end implied", "2 worker_start",
                                         "0 worker_end implied"};
  EXPECT_EQ(event_sequence(r), want);
}

// A worker start after a worker end loads the exclusion pattern again, as a
// new process does, although the file has not changed since the first load.
TEST_F(ReplayLife, EveryWorkerStartLoadsTheExclusionPattern) {
  const char *error_text = nullptr;
  int error_at = 0;
  // The file the library loads holds a compiled pattern, not its text, so one is compiled here and
  // its memory block is written out byte for byte.
  pcre *re = pcre_compile("/cache/", 0, &error_text, &error_at, nullptr);
  ASSERT_NE(re, nullptr);
  size_t size = 0;
  ASSERT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size), 0);
  make_parents(zarp_path_exclude_compiled);
  FILE *f = std::fopen(zarp_path_exclude_compiled, "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(re, 1, size, f), size);
  std::fclose(f);
  pcre_free(re);

  driver drv;
  record rec;
  rec.kind = record_kind::worker_start;
  step_verdicts out;
  // The second pass starts a worker while the first still runs, so the step ends that one and
  // starts again within the same process. The pointer has to be set after both.
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(drv.step(rec, &out), nullptr);
    EXPECT_NE(zarp_exclude_pattern, nullptr) << "worker start " << start;
  }
}

// ---- summary, statistics, debug log ------------------------------------------------------------

TEST_F(ReplayLife, SummaryAndStatistics) {
  ASSERT_EQ(write_site_sigdb(), "");
  const replay_output r = run_trace(kSiteTrace, {.summary = true, .quiet = true, .stats = true});
  EXPECT_EQ(r.status, kExitGood);
  const std::vector<std::string> lines = r.out_lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string &line : lines) EXPECT_NE(line.rfind("{\"line\"", 0), 0u) << line;
  // Two requests and four calls make six checks. Rules 5001, 7001 and 3001 fire once each, the
  // last at a request start, which is listed under (request start) instead of a function name.
  const std::string &out = r.out;
  for (const char *want :
       {"== events ==\n", "  call                      4  (implied 0)\n",
        "  request                   2  (implied 0)\n", "== verdicts ==\n",
        "  checks                    6\n", "  rules fired               3\n", "== rules fired ==\n",
        "      5001 eval-encoded-payload                    1  common\n",
        "           functions: eval (1)\n", "           scripts:   /var/www/site/index.php (1)\n",
        "           functions: (request start) (1)\n", "== slowest rules ==\n", "== speed ==\n",
        "  hooked calls              4\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want;

  // The statistics: the last line, one JSON object.
  const nlohmann::json stats = nlohmann::json::parse(lines.back());
  for (const char *key :
       {"rule_timing", "debug_rule_timing", "timing_active", "pd_total_ns", "script_total_ns",
        "request_starts", "packets_sent_request", "packets_sent_all", "connections"})
    EXPECT_TRUE(stats.contains(key)) << key;
  // The counter belongs to the process, and other tests may have started requests before this one,
  // so only a lower limit holds.
  EXPECT_GE(stats["request_starts"].get<uint64_t>(), 2u);
  // The trace switched timing on: the checks it ran are in the table.
  ASSERT_FALSE(stats["rule_timing"].empty()) << stats.dump();
  for (const auto &item : stats["rule_timing"]) {
    EXPECT_GT(item["rule_id"].get<uint32_t>(), 0u);
    EXPECT_GT(item["total_ns"].get<uint64_t>(), 0u);
  }
}

TEST_F(ReplayLife, DebugLogHoldsEventsAndParameterDumps) {
  ASSERT_EQ(write_site_sigdb(), "");
  zarp::testing::scratch_dir dir("replay_log");
  const std::string base = dir.file("dbg");
  app_options options;
  options.quiet = true;
  options.debug_log_base = base.c_str();
  const replay_output r = run_trace(kSiteTrace, options);
  EXPECT_EQ(r.status, kExitGood);
  // The log's name is the base path, a dot and the process id. The replay runs inside the test
  // process, so getpid gives the right one.
  const std::string log = zarp::testing::scratch_dir::read(base + "." + std::to_string(::getpid()));
  // The pieces start at the bracket that closes each line's prefix, so the part before it is not
  // compared. The verdicts are in the log although quiet keeps them from the output.
  for (const char *want : {"] replay worker_start zarp_copy_loaded\n",
                           "] FUNC PARAMS eval:eval(base64_decode('eA=='));,\n",
                           "] replay call eval /var/www/site/index.php: rule 5001 "
                           "(eval-encoded-payload)\n",
                           "] replay worker_end\n"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
}

}  // namespace
