// Mail heuristic, parameter and script pre-checks, and host names of URLs.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/engine/engine_test_support.h"
#include "zarp/engine.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

using zarp::engine::testing::compile;
using zarp::engine::testing::compiled;
using zarp::engine::testing::odd_storage;
using zarp::engine::testing::set_params;
using zarp::engine::testing::set_script;

class Heuristics : public ::testing::Test {
 protected:
  // Parameters and script name are process-wide state, so they are cleared after each test to keep
  // one test's call out of the next.
  void TearDown() override { zarp::engine::testing::clear_request(); }
};

// ---- mail heuristic ----------------------------------------------------------

TEST_F(Heuristics, MailCallsAndMailPorts) {
  // The ':' is at index 255, while the address copy holds indexes 0 to 254, so no colon is found
  // and the port is never read.
  const std::string far_colon = std::string(255, 'h') + ":25";
  struct Case {
    const char *name;
    std::vector<std::string> params;
    int expected;
  } cases[] = {
      {"mail", {}, 1},
      {"mailx", {}, 0},
      {"Mail", {}, 0},
      {"fsockopen", {"smtp.example", "587"}, 1},
      {"fsockopen", {"smtp.example", "25"}, 1},
      {"fsockopen", {"smtp.example", " 25"}, 1},
      {"fsockopen", {"smtp.example", "+465"}, 1},
      {"fsockopen", {"smtp.example", "25/tcp"}, 1},
      {"fsockopen", {"smtp.example", "5870"}, 0},
      {"fsockopen", {"smtp.example", "x25"}, 0},
      {"fsockopen", {"smtp.example", "80"}, 0},
      {"fsockopen", {"smtp.example", ""}, 0},
      {"fsockopen", {"smtp.example:25"}, 0},
      {"fsockopen", {"smtp.example", "4294967321"}, 1},  // taken as a 32-bit int: 25
      {"pfsockopen", {"smtp.example", "465"}, 1},
      {"stream_socket_client", {"smtp.example:25"}, 1},
      {"stream_socket_client", {":587"}, 1},
      {"stream_socket_client", {"tcp://smtp.example:25"}, 0},
      {"stream_socket_client", {"smtp.example"}, 0},
      {"stream_socket_client", {""}, 0},
      {"stream_socket_client", {far_colon}, 0},  // the ':' lies past the 255 bytes looked at
      {"stream_socket_client", {}, 0},
      {"socket_connect", {"sock", "smtp.example", "465"}, 1},
      {"socket_connect", {"sock", "smtp.example"}, 0},
      {"socket_connect", {"sock", "smtp.example", ""}, 0},
      {"socket_connect", {"sock", "25", "80"}, 0},
  };
  for (const Case &c : cases) {
    set_params(c.params);
    // back() on an empty vector is undefined, hence the test before the last parameter is printed.
    EXPECT_EQ(zarp_check_mail_heuristic(c.name), c.expected)
        << c.name << " " << (c.params.empty() ? "" : c.params.back());
  }
  EXPECT_EQ(zarp_check_mail_heuristic(nullptr), 0);
}

// ---- parameter test ----------------------------------------------------------

struct ValueTestCase {
  const char *what;
  uint32_t kind;
  const char *text;  // prefix, or the pattern's source for kind 2
  // A size of 0 makes a pattern test fail even where the pattern itself would match.
  int32_t pattern_size;
  // Counted from 0; negative numbers and numbers past the stored parameters are tried as well.
  int param;
  std::vector<std::string> params;
  int expected;
};

TEST_F(Heuristics, ParameterTest) {
  // The kind is decided before the parameter is looked at: kind 3 passes although parameter 5 does
  // not exist. For a text test the parameter must exist first, so an empty prefix passes on
  // "anything" but fails for parameter -1.
  const ValueTestCase cases[] = {
      {"no test passes", 0, "x", 0, 0, {}, 1},
      {"unknown kind passes", 3, "x", 0, 5, {}, 1},
      {"prefix", zarp_test_text, "<?php", 0, 0, {"<?php echo 1;"}, 1},
      {"prefix longer than the value", zarp_test_text, "<?php", 0, 0, {"<?ph"}, 0},
      {"prefix elsewhere", zarp_test_text, "<?php", 0, 0, {" <?php"}, 0},
      {"empty prefix", zarp_test_text, "", 0, 0, {"anything"}, 1},
      {"second parameter", zarp_test_text, "/tmp/", 0, 1, {"a", "/tmp/x"}, 1},
      {"second parameter of a one-parameter call", zarp_test_text, "/tmp/", 0, 1, {"/tmp/x"}, 0},
      {"negative parameter number", zarp_test_text, "", 0, -1, {"a"}, 0},
      {"pattern, unanchored", zarp_test_pattern, "eval\\(", 1, 0, {"x = eval($y)"}, 1},
      {"pattern, no match", zarp_test_pattern, "eval\\(", 1, 0, {"evaluate"}, 0},
      {"pattern size 0", zarp_test_pattern, "eval", 0, 0, {"eval"}, 0},
      {"pattern, parameter missing", zarp_test_pattern, "a", 1, 0, {}, 0},
  };
  for (const ValueTestCase &c : cases) {
    // The record only borrows the compiled pattern, so its owner must live until the call below
    // has returned.
    compiled pattern = c.kind == zarp_test_pattern ? compile(c.text) : compiled();
    zarp_value_test t{};
    t.kind = c.kind;
    t.text = c.kind == zarp_test_text ? c.text : nullptr;
    t.text_len = t.text ? static_cast<int32_t>(std::strlen(t.text)) : 0;
    t.pattern = pattern.get();
    t.pattern_size = c.pattern_size;
    // The 8 spare bytes leave room to place the record at offset 3, where its fields are
    // misaligned; the function has to cope, as it cannot count on aligned records.
    odd_storage storage(sizeof t + 8);
    set_params(c.params);
    EXPECT_EQ(zarp_precheck_param_fop(storage.put(3, t), c.param), c.expected) << c.what;
  }
  // No test record at all means no restriction, so the call passes. A text test whose text is null
  // fails instead, although its length is 0 just like that of the passing empty prefix.
  EXPECT_EQ(zarp_precheck_param_fop(nullptr, 0), 1);
  zarp_value_test no_text{};
  no_text.kind = zarp_test_text;
  set_params({"a"});
  EXPECT_EQ(zarp_precheck_param_fop(&no_text, 0), 0);
}

// The parameter count and lengths are host-writable: values beyond what the
// buffers hold are clamped, so nothing past the last buffer is read.
TEST_F(Heuristics, ParameterCountAndLengthsBeyondTheBuffers) {
  // No stored value contains a z, so the matcher has to look through the value before it fails,
  // which puts the claimed length to use.
  compiled tail = compile("z$");
  zarp_value_test t{};
  t.kind = zarp_test_pattern;
  t.pattern = tail.get();
  t.pattern_size = 1;
  set_params(std::vector<std::string>(ZARP_PARAM_MAX, "abc"));
  zarp_param_count = 1000;
  zarp_param_lens[ZARP_PARAM_MAX - 1] = 100000;
  // The last parameter exists and is read with its length clamped; the next number is one past the
  // buffers and is refused although the count claims 1000.
  EXPECT_EQ(zarp_precheck_param_fop(&t, ZARP_PARAM_MAX - 1), 0);
  EXPECT_EQ(zarp_precheck_param_fop(&t, ZARP_PARAM_MAX), 0);
  // The third parameter is "abc", which reads as port 0.
  EXPECT_EQ(zarp_check_mail_heuristic("socket_connect"), 0);
  // A negative count must act as no parameters, so even number 0 is refused.
  zarp_param_count = -4;
  EXPECT_EQ(zarp_precheck_param_fop(&t, 0), 0);
}

// ---- script test -------------------------------------------------------------

TEST_F(Heuristics, ScriptTest) {
  // The text must be the end of the script name, and a 14-byte suffix cannot fit the 9-byte
  // "index.php". An empty suffix fails here, unlike the empty prefix of the parameter test. Kinds
  // 0 and 7 pass even without a script, so the kind is decided before the name is needed.
  struct Case {
    const char *what;
    uint32_t kind;
    const char *text;
    int32_t pattern_size;
    const char *script;
    int expected;
  } cases[] = {
      {"no test passes", 0, "x", 0, nullptr, 1},
      {"unknown kind passes", 7, "x", 0, nullptr, 1},
      {"suffix", zarp_test_text, "/index.php", 0, "/var/www/index.php", 1},
      {"whole name", zarp_test_text, "/index.php", 0, "/index.php", 1},
      {"suffix elsewhere", zarp_test_text, "/index.php", 0, "/var/www/index.php.bak", 0},
      {"suffix longer than the name", zarp_test_text, "/www/index.php", 0, "index.php", 0},
      {"empty suffix", zarp_test_text, "", 0, "/a.php", 0},
      {"no suffix text", zarp_test_text, nullptr, 0, "/a.php", 0},
      {"no script", zarp_test_text, ".php", 0, nullptr, 0},
      {"pattern, unanchored", zarp_test_pattern, "wp-admin", 1, "/srv/wp-admin/a.php", 1},
      {"pattern, no match", zarp_test_pattern, "wp-admin", 1, "/srv/wp/a.php", 0},
      {"pattern size 0", zarp_test_pattern, "wp", 0, "/srv/wp/a.php", 0},
  };
  for (const Case &c : cases) {
    compiled pattern = c.kind == zarp_test_pattern ? compile(c.text) : compiled();
    zarp_rule r{};
    r.script_test.kind = c.kind;
    if (c.kind == zarp_test_text && c.text != nullptr) {
      r.script_test.text = c.text;
      r.script_test.text_len = std::strlen(c.text);
    }
    r.script_test.pattern = pattern.get();
    r.script_test.pattern_size = c.pattern_size;
    // Offset 5 misaligns the rule record, and the 8 extra bytes make room for that shift.
    odd_storage storage(sizeof r + 8);
    set_script("", c.script);
    EXPECT_EQ(zarp_precheck_script_ext(storage.put(5, r)), c.expected) << c.what;
  }
  EXPECT_EQ(zarp_precheck_script_ext(nullptr), 1);
}

// A stored name length beyond the name compares the name's own last bytes.
TEST_F(Heuristics, ScriptTestStaysInsideTheName) {
  zarp_rule r{};
  r.script_test.kind = zarp_test_text;
  r.script_test.text = "x.php";
  r.script_test.text_len = 5;
  set_script("", "/a/x.php");
  // Written after set_script so that the false length stands beside the real 8-byte name. Trusting
  // it would start the comparison at byte 99995; the name's own last five bytes, "x.php", give the
  // match.
  zarp_cur_php_fname_len = 100000;
  EXPECT_EQ(zarp_precheck_script_ext(&r), 1);
}

// A suffix text stored at the end of readable memory with a length beyond its
// NUL: the comparison stops at that NUL and never touches the next page.
TEST_F(Heuristics, ScriptTestStopsAtTheSuffixText) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void *map = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto *pages = static_cast<char *>(map);
  // The second page is made inaccessible, so reading even one byte past the first page crashes the
  // test instead of going unnoticed.
  ASSERT_EQ(::mprotect(pages + page, page, PROT_NONE), 0);
  // sizeof counts the NUL, so the six bytes end exactly at the page boundary and the NUL is the
  // last readable byte.
  char *text = pages + page - sizeof "x.php";
  std::memcpy(text, "x.php", sizeof "x.php");
  zarp_rule r{};
  r.script_test.kind = zarp_test_text;
  r.script_test.text = text;
  // With length 8, the last 8 bytes of "/a/x.phpabc" are "x.phpabc": five bytes agree with the
  // text, then 'a' meets the NUL and the comparison must stop, since the two bytes after it lie in
  // the closed page. In the last case '/' already differs from 'x' at the first byte.
  struct Case {
    const char *script;
    uint64_t text_len;
    int expected;
  } cases[] = {
      {"/a/x.php", 5, 1},
      {"/a/x.phpabc", 8, 0},  // 3 bytes past the text's NUL
      {"/a/x.php", 8, 0},
  };
  for (const Case &c : cases) {
    r.script_test.text_len = c.text_len;
    set_script("", c.script);
    EXPECT_EQ(zarp_precheck_script_ext(&r), c.expected) << c.script << " " << c.text_len;
  }
  ::munmap(map, 2 * page);
}

// ---- host name -----------------------------------------------------------------

TEST(DomainName, HostNameOfUrlLikeTexts) {
  const std::string long_host(300, 'a');
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"https://www.example.com:8080/path?q=1", "example.com"},
      {"http://example.com/x", "example.com"},
      {"example.com/x", "example.com"},
      {"example.com", "example.com"},
      {"www.example.com", "example.com"},
      {"http://www.x", "x"},
      {"user@host:22", "user@host"},
      {"", ""},
      {"abc", "abc"},
      {"a:/", "a:/"},
      {"ftp://ab", "ab"},
      {"ftp://www", "www"},
      {"ftp://", ""},
      {"x://y://www.z.org/", "y"},
      {"http://" + long_host, long_host.substr(0, 255)},
  };
  for (const Case &c : cases) {
    char out[ZARP_DOMAIN_NAME_SIZE];
    // The buffer starts full of 'Z' so that a byte the function leaves unwritten shows up in the
    // check of the tail.
    std::memset(out, 'Z', sizeof out);
    zarp_extract_domain_name(c.text.c_str(), out);
    EXPECT_EQ(std::string(out), c.expected) << c.text;
    for (size_t i = c.expected.size(); i < sizeof out; ++i)
      ASSERT_EQ(out[i], '\0') << c.text << " at " << i;
  }
  char out[ZARP_DOMAIN_NAME_SIZE];
  std::memset(out, 'Z', sizeof out);
  zarp_extract_domain_name(nullptr, out);
  EXPECT_EQ(out[0], '\0');
}

// The host-name extraction as first written (a length pass, a search for
// "://" over the whole text, then the name's end), kept as the reference.
void reference_domain_name(const char *text, char *out) {
  // Cutting n to one less than the buffer size leaves room for at least one zero, and clearing the
  // whole tail makes every output byte defined for the comparison by memcmp.
  auto put = [out](const char *from, size_t n) {
    if (n > ZARP_DOMAIN_NAME_SIZE - 1) n = ZARP_DOMAIN_NAME_SIZE - 1;
    std::memcpy(out, from, n);
    std::memset(out + n, 0, ZARP_DOMAIN_NAME_SIZE - n);
  };
  const size_t n = std::strlen(text);
  if (n <= 3) return put(text, n);
  const char *scheme_end = std::strstr(text, "://");
  const char *name = scheme_end == nullptr ? text : scheme_end + 3;
  const size_t rest = n - static_cast<size_t>(name - text);
  if (rest <= 3) return put(name, rest);
  if (std::strncmp(name, "www.", 4) == 0) name += 4;
  put(name, std::strcspn(name, ":/"));
}

TEST(DomainName, SameBytesAsTheReferenceOnGeneratedTexts) {
  // Texts built from pieces that steer every branch: separators, partial and
  // whole schemes, "www." prefixes, short tails and (the last piece stands
  // for 130 bytes) names past 255 bytes.
  const char *const pieces[] = {":",  "/", "//",   "://",  ":/", "w", "www.",
                                "ww", "a", "xy.z", "http", "?",  "@", "<long>"};
  const std::string long_piece(130, 'h');
  // The fixed seed makes a failure repeatable. It must not be 0, because the shifts and XORs below
  // would then yield 0 forever.
  uint64_t s = 0x243f6a8885a308d3ull;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    // Zero to seven pieces, so the empty text is covered too.
    const int parts = static_cast<int>(next() % 8);
    for (int i = 0; i < parts; ++i) {
      const size_t k = next() % std::size(pieces);
      // The last index stands for the long piece, not for the literal "<long>"; two of them
      // already make 260 bytes, past the 255 that fit.
      text += k + 1 == std::size(pieces) ? long_piece : std::string(pieces[k]);
    }
    char got[ZARP_DOMAIN_NAME_SIZE];
    char want[ZARP_DOMAIN_NAME_SIZE];
    // Only got needs the fill: the reference writes its whole buffer, so want has no stale bytes.
    std::memset(got, 'Z', sizeof got);
    zarp_extract_domain_name(text.c_str(), got);
    reference_domain_name(text.c_str(), want);
    // The full buffers are compared, not just the strings, so a tail that is not zeroed fails as
    // well.
    ASSERT_EQ(std::memcmp(got, want, sizeof got), 0) << text;
  }
}

}  // namespace
