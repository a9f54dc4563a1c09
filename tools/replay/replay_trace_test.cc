// Reading trace lines into records, base64 statements, and the command line's usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/replay/replay_app.h"
#include "tools/replay/replay_trace.h"

namespace {

using namespace zarp::replay;

TEST(ReplayTrace, ReadsEveryRecordKind) {
  record rec;
  std::string error;

  ASSERT_EQ(parse_trace_line(R"({"event":"worker_start","markers":"/m","malware_dir":null,)"
                             R"("app_id":"t1","rules":"/r","timing":true,"action":3,"note":[1]})",
                             &rec, &error),
            parse_status::ok)
      << error;
  EXPECT_EQ(rec.kind, record_kind::worker_start);
  EXPECT_EQ(rec.markers, "/m");
  EXPECT_FALSE(rec.malware_dir.has_value());
  EXPECT_EQ(rec.app_id, "t1");
  EXPECT_EQ(rec.rules, "/r");
  EXPECT_TRUE(rec.timing);
  EXPECT_EQ(rec.action, 3);

  ASSERT_EQ(parse_trace_line(R"({"event":"request","script":"/s.php","tenant":"t2",)"
                             R"("server":["HTTP_HOST=a"],"log_clean":true,"group_key":"E"})",
                             &rec, &error),
            parse_status::ok)
      << error;
  EXPECT_EQ(rec.kind, record_kind::request);
  EXPECT_EQ(rec.script, "/s.php");
  EXPECT_EQ(rec.tenant, "t2");
  EXPECT_EQ(rec.server, std::vector<std::string>{"HTTP_HOST=a"});
  EXPECT_EQ(rec.log_clean, 1);
  EXPECT_EQ(rec.group_key, 'E');
  EXPECT_FALSE(rec.min_level.has_value());

  ASSERT_EQ(parse_trace_line(R"({"event":"call","func":"eval","params":["a","b"],)"
                             R"("subject":"s","precheck":6,"op":"e","group_key":69})",
                             &rec, &error),
            parse_status::ok)
      << error;
  EXPECT_EQ(rec.kind, record_kind::call);
  EXPECT_EQ(rec.params, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec.subject, "s");
  EXPECT_EQ(rec.precheck, precheck_mode::flags);
  EXPECT_EQ(rec.precheck_flags, 6);
  EXPECT_EQ(rec.op, 'e');
  EXPECT_EQ(rec.group_key, 'E');
  EXPECT_FALSE(rec.script.has_value());

  // The recorded-data formats: a call of a script, and SQL lines (their "kind" is the statement's).
  ASSERT_EQ(parse_trace_line(R"({"func":"fopen","params":["/tmp/x","rb"],"script":"/a.php",)"
                             R"("nonstr":[1]})",
                             &rec, &error),
            parse_status::ok)
      << error;
  EXPECT_EQ(rec.kind, record_kind::call);
  EXPECT_EQ(rec.script, "/a.php");
  EXPECT_EQ(rec.nonstr, std::vector<int>{1});
  EXPECT_EQ(rec.precheck, precheck_mode::automatic);

  ASSERT_EQ(parse_trace_line(R"({"sql":"SELECT 1","kind":"Query","window":64})", &rec, &error),
            parse_status::ok);
  EXPECT_EQ(rec.kind, record_kind::sql);
  EXPECT_EQ(rec.sql, "SELECT 1");
  EXPECT_EQ(rec.window, 64u);
  ASSERT_EQ(parse_trace_line(R"({"sql":"x","window":18446744073709551615})", &rec, &error),
            parse_status::ok)
      << error;
  EXPECT_EQ(rec.window, UINT64_MAX);
  ASSERT_EQ(parse_trace_line(R"({"sql_b64":"AGV2YWwo/w==","kind":"Query"})", &rec, &error),
            parse_status::ok);
  EXPECT_EQ(rec.sql, std::string("\0eval(\xff", 7));
  EXPECT_EQ(rec.window, kDefaultCaptureWindow);

  ASSERT_EQ(parse_trace_line(R"({"event":"markers_reload","path":"/m2"})", &rec, &error),
            parse_status::ok);
  EXPECT_EQ(rec.path, "/m2");
  ASSERT_EQ(parse_trace_line(R"({"event":"worker_end"})", &rec, &error), parse_status::ok);
  EXPECT_EQ(rec.kind, record_kind::worker_end);
  EXPECT_EQ(parse_trace_line(" \t\r", &rec, &error), parse_status::blank);
}

TEST(ReplayTrace, RefusesMalformedLines) {
  struct {
    std::string line;
    std::string error;
  } const cases[] = {
      {"{\"event\":", "not JSON"},
      {"{\"event\":\"worker_end\"} x", "not JSON"},
      {"{\"sql\":\"\xff\"}", "not JSON"},  // JSON texts are UTF-8; other bytes go in sql_b64
      {"[1,2]", "not a JSON object"},
      {R"({"a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
       "nested deeper than 32 levels"},
      {R"({"event":1})", "\"event\" must be a string"},
      {R"({"event":"restart"})", "unknown event \"restart\""},
      {"{\"event\":\"\\u001b[2J" + std::string(70, 'x') + "\"}",
       "unknown event \"\\u001b[2J" + std::string(60, 'x') + "\"..."},
      {R"({"note":"x"})", "no \"event\", and neither a call nor an SQL line"},
      {R"({"func":"f","params":[]})", "a call line without \"event\" needs \"script\""},
      {R"({"event":"call","params":[]})", "\"func\" must be present"},
      {R"({"event":"call","func":"f"})", "\"params\" must be present"},
      {R"({"event":"call","func":"f","params":"a"})", "\"params\" must be an array of strings"},
      {R"({"event":"call","func":"f","params":[1]})", "\"params\" must be an array of strings"},
      {R"({"event":"call","func":"f","params":["","","","","","","","","","",""]})",
       "\"params\" holds more than 10 items"},
      {R"({"event":"call","func":"f","params":[],"group_key":"EE"})",
       "\"group_key\" must be one character or an integer"},
      {R"({"event":"call","func":"f","params":[],"min_level":1.5})",
       "\"min_level\" must be an integer"},
      {R"({"event":"call","func":"f","params":[],"min_level":4294967296})",
       "\"min_level\" must be an integer in range"},
      {R"({"event":"call","func":"f","params":[],"precheck":"yes"})",
       "\"precheck\" must be true, false or flags"},
      {R"({"event":"call","func":"f","params":[],"nonstr":[10]})",
       "\"nonstr\" must be an array of parameter numbers"},
      {R"({"event":"request"})", "\"script\" must be present"},
      {R"({"event":"request","script":7})", "\"script\" must be a string or null"},
      {R"({"event":"worker_start","timing":1})", "\"timing\" must be true or false"},
      {R"({"event":"sql"})", "exactly one of \"sql\" and \"sql_b64\" must be present"},
      {R"({"sql":"x","sql_b64":"eA=="})", "exactly one of \"sql\" and \"sql_b64\" must be present"},
      {R"({"sql_b64":"e*=="})", "\"sql_b64\" must be base64"},
      {R"({"sql":"x","window":-1})", "\"window\" must be an integer in range"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    record rec;
    std::string error;
    EXPECT_EQ(parse_trace_line(c.line, &rec, &error), parse_status::bad);
    EXPECT_EQ(error, c.error);
  }
  // Brackets inside strings are not nesting.
  record rec;
  std::string error;
  EXPECT_EQ(
      parse_trace_line(R"({"event":"worker_end","note":"\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
                       &rec, &error),
      parse_status::ok)
      << error;
}

TEST(ReplayTrace, DecodesBase64) {
  struct {
    const char *text;
    bool good;
    const char *bytes;
  } const cases[] = {
      {"", true, ""},        {"eA==", true, "x"},
      {"eA", true, "x"},     {"eHk=", true, "xy"},
      {"eHl6", true, "xyz"}, {"e", false, ""},
      {"eA===", false, ""},  {"eA=x", false, ""},
      {"e A=", false, ""},   {"+/+/", true, "\xfb\xff\xbf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(decode_base64(c.text, &out), c.good);
    if (c.good) {
      EXPECT_EQ(out, c.bytes);
    }
  }
}

TEST(ReplayCommandLine, UsageAndFileErrorsExitWithTwo) {
  const std::vector<std::vector<const char *>> cases = {
      {"--bogus"},
      {"--debug-log"},
      {"a.trace", "b.trace"},
      {"/nonexistent/trace.jsonl"},
      {ZARP_TEST_SOURCE_DIR},  // a directory
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0]);
    std::vector<char *> argv{const_cast<char *>("zarp-replay")};
    for (const char *a : args) argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(replay_main(static_cast<int>(argv.size() - 1), argv.data()), kExitUsage);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("zarp-replay: "), std::string::npos);
  }
}

}  // namespace
