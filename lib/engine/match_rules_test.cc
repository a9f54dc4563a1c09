// Signature matching: each evidence step, PCRE confirmation, exclusion
// records, rule selection by key, level and mask with and without the index
// of records by key bit, the whitelist, the word handed back when nothing
// fires, and damaged confirmation entries.
#include <gtest/gtest.h>
#include <hs/hs.h>
#include <pcre.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/rules/pd_func_index.h"
#include "lib/util/byte_reader.h"
#include "lib/util/failing_alloc.h"
#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/danger.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

using namespace zarp::rulesbuild;

// b must lie between 0 and 63, since shifting a 64-bit value by 64 or more is undefined. Code
// holding a wider index splits it first: bit 70 is word 70 / 64 = 1, bit 70 % 64 = 6.
constexpr uint64_t bit(int b) { return uint64_t{1} << b; }

// Database ids below this are final and name the bit they set. An id from here on is an index into
// the confirmation table, at id - 200: id 201 reads entry 1, whose pattern must also match before
// bit 26 is set.
constexpr uint32_t kFirstConfirm = 200;
// Template: bit 1 (per-script rules), and the bits only ever cleared: 8, 9, 12.
constexpr uint64_t kTemplate = bit(1) | bit(8) | bit(9) | bit(12);

// Indexes of the databases of evidence_db().
enum { kValueDb, kParamsDb, kScriptDb, kParam0Db, kParam1Db, kExclusionDb, kDomainDb, kConfirmDb };

// Fills in a name and flags and leaves the other fields at their defaults, so a test adds just the
// databases, exclusions and rules its function needs.
sigdb_function function(const char *name, uint64_t flags) {
  sigdb_function f;
  f.name = name;
  f.flags = flags;
  return f;
}

// One function per evidence step, each with its own database; final ids
// 20 to 24 and 70 (word 1), confirmations for ids 200 and 201.
sigdb_description evidence_db() {
  sigdb_description d;
  // Two words hold bits 0 to 127. Id 70 therefore fits, while the confirmed bit 5000 lies outside
  // and must be ignored.
  d.bitset_words = 2;
  d.first_confirm_id = kFirstConfirm;
  d.bitset_template = {kTemplate, 0};
  // The order here must follow the enum above, because its enumerators are used as positions in
  // this list.
  d.databases = {
      {{"eval\\(", 20, 0}, {"hidden", 70, 0}},
      {{"passthru", 21, 0}},
      {{"/uploads/", 22, 0}},
      {{"^http", 23, 0}},
      {{"^w", 24, 0}},
      {{"/c/", 30, 0}, {"/cc/", 201, 0}},
      {{"evil\\.example", 31, 0}},
      {{"base64", 200, 0}, {"gz", 201, 0}, {"zz", 202, 0}, {"huge", 203, 0}},
  };
  // The exclusion and domain databases belong to the whole image rather than to one function,
  // which is why the functions that use them below carry flags alone.
  d.exclusion_db = kExclusionDb;
  d.domain_db = kDomainDb;
  // 200 sets bit 25 when the text starts with base64_decode(; 201 sets bit 26
  // when it starts with "gz" or "/cc/"; 202 has no entry; 203 names bit 5000.
  d.confirms = {sigdb_confirm{25, "base64_decode\\(", 0, std::nullopt},
                sigdb_confirm{26, "(gz|/cc/)", 0, 1000ul}, std::nullopt,
                sigdb_confirm{5000, "huge", 0, std::nullopt}};
  // Takes the function by value and sets the one database field that the member pointer selects,
  // so each entry below can be written as a single expression.
  auto with_db = [](sigdb_function f, int sigdb_function::*field, int db) {
    f.*field = db;
    return f;
  };
  // The test tables address these functions by position, from 0 for "value" to 14 for "domain".
  // Inserting one anywhere but at the end shifts the numbers those tables use.
  d.functions = {
      with_db(function("value", 0x4), &sigdb_function::value_db, kValueDb),
      with_db(function("params", 0x8), &sigdb_function::params_db, kParamsDb),
      with_db(function("script", 0x10), &sigdb_function::script_db, kScriptDb),
      with_db(function("param0", 0x20), &sigdb_function::param0_db, kParam0Db),
      with_db(function("param1", 0x40), &sigdb_function::param1_db, kParam1Db),
      function("exclude_args", 0x100),
      function("exclude_script", 0x200),
      with_db(function("no_flags", 0), &sigdb_function::value_db, kValueDb),
      function("open_mode_elsewhere", 0x1000),
      with_db(function("confirmed", 0x4), &sigdb_function::value_db, kConfirmDb),
      function("danger", 0x2000),
      function("danger_and_list", 0x4000),
      function("mail", 0x800),
      function("fsockopen", 0x800),
      function("domain", 0x400),
  };
  // Carries the same flag as "open_mode_elsewhere" but is reached through its own header field.
  // The pair shows that the open-mode test depends on which entry is passed, not on the flag
  // alone.
  d.fopen_entry = function("fopen", 0x1000);
  return d;
}

// ---- fixture -------------------------------------------------------------

class MatchRules : public ::testing::Test {
 protected:
  // The engine keeps its database, parameters, script name and whitelist in process-wide
  // variables, so each test starts by putting them in a known state. The primary path names the
  // file that load() writes; the secondary path names a file these tests do not create.
  void SetUp() override {
    zarp_pd_database_deinit();
    zarp_pd_set_v2_database_paths(primary_.c_str(), secondary_.c_str());
    set_params({});
    set_script("");
    zarp_cur_tenant[0] = '\0';
    zarp_cur_wl_ids = nullptr;
    zarp_wl_global = nullptr;
    zarp_wl_api_ver = 3;
  }
  // Some tests point these globals at their own local arrays and directories. Clearing them here
  // keeps a later test from following a pointer to something that has gone.
  void TearDown() override {
    zarp_pd_database_deinit();
    zarp_set_malware_directory_config(nullptr);
    zarp_cur_wl_ids = nullptr;
    zarp_wl_global = nullptr;
    zarp_wl_api_ver = 3;
  }

  // Builds the image, lets damage change it, writes and maps it.
  template <typename Damage>
  void load(const sigdb_description &d, Damage damage) {
    zarp_pd_database_deinit();  // the file is rewritten in place below
    sigdb_image img;
    std::string err;
    // The ASSERT macros return from the enclosing function on failure, so load() has to keep
    // returning void.
    ASSERT_EQ(build_sigdb(d, &img, &err), 0) << err;
    // Damage is applied between building and writing: the builder sees a valid description, and
    // the loader sees the changed bytes.
    damage(img);
    dir_.write("db", std::string(img.bytes.begin(), img.bytes.end()));
    ASSERT_EQ(zarp_pd_database_init(), 1);
    ASSERT_NE(zarp_pd_scratch, nullptr);
  }
  void load(const sigdb_description &d) {
    load(d, [](sigdb_image &) {});
  }

  // Entry i of func_entries, or the fopen entry for -1.
  static const zarp_pd_func *entry(int i) {
    // References are offsets from the start of the mapped file. Their table follows the header
    // with 8 bytes each, so entry 3 is read at sizeof(zarp_pd_header) + 24. A database must be
    // loaded, i is not checked against the number of functions, and the pointer returned goes
    // stale at the next load or deinit.
    uint64_t ref = i < 0
                       ? zarp::load_le<uint64_t>(zarp_pd_db + offsetof(zarp_pd_header, fopen_entry))
                       : zarp::load_le<uint64_t>(zarp_pd_db + sizeof(zarp_pd_header) + 8 * i);
    return reinterpret_cast<const zarp_pd_func *>(zarp_pd_db + ref);
  }

  // Replaces the recorded parameters: the old ones are released before the new ones are added in
  // order, so an empty list leaves a call with no parameters.
  static void set_params(std::initializer_list<std::string> values) {
    zarp_free_func_params_new();
    for (const std::string &v : values) zarp_add_func_param_new(v.data(), v.size(), nullptr);
  }
  // The name must fit the buffer, because the length recorded is that of the whole name. An empty
  // name stands for a request without a script.
  static void set_script(const std::string &name) {
    std::snprintf(zarp_cur_php_fname, sizeof zarp_cur_php_fname, "%s", name.c_str());
    zarp_cur_php_fname_len = name.size();
  }

  // Word 0 after a call that fires nothing (checked).
  static uint64_t word0(int fn, const std::string &subject = "") {
    // The starting value differs from the words the tests expect, so a call that fails to write
    // the word is noticed. That covers a fired rule too, since it leaves the word as it was.
    uint64_t w = 0xA5A5;
    EXPECT_EQ(match_rules(entry(fn), subject.data(), subject.size(), 0, 0, &w), nullptr);
    return w;
  }

  // Must stay declared before the two paths: members are initialised in declaration order, and
  // both paths are made from this directory.
  zarp::testing::scratch_dir dir_{"match"};
  const std::string primary_ = dir_.file("db");
  const std::string secondary_ = dir_.file("none");
};

// Offset of the first record of a part in an image.
uint64_t offset_of(const sigdb_image &img, sigdb_part part) {
  // Records are searched in their stored order and the first of the wanted part wins. When there
  // is none, the test is marked failed but goes on with offset 0.
  for (const sigdb_record &r : img.records)
    if (r.part == part) return r.offset;
  ADD_FAILURE() << "no " << sigdb_part_name(part);
  return 0;
}

// ---- evidence ------------------------------------------------------------

TEST_F(MatchRules, EachEvidenceStepSetsOrClearsItsBit) {
  // None of the functions in this database has rules, so each call ends without a verdict and
  // hands back word 0, which is what the table compares.
  load(evidence_db());
  const int kFopen = -1;
  // The template is 0x1302. The value, params and script flags show up in word 0 even without a
  // match, so "value benign" gives 0x1306 and "value match" adds bit 20 for 0x101306. The param0
  // and param1 flags leave no such trace. An excluded parameter sets bit 7 and clears bit 8,
  // giving 0x1282. In the host rows, 243 letters plus the 12 of evil.example make exactly 255
  // bytes; with 244 the cut drops the final "e" and the pattern no longer matches.
  struct {
    const char *what;
    int fn;
    std::string subject;
    std::initializer_list<std::string> params;
    std::string script;
    uint64_t want;
  } const cases[] = {
      {"value match", 0, "x=eval(1)", {}, "", kTemplate | 0x4 | bit(20)},
      {"value benign", 0, "evaluate", {}, "", kTemplate | 0x4},
      {"params: any of them", 1, "", {"a", "b", "passthru x"}, "", kTemplate | 0x8 | bit(21)},
      {"params: the subject is not a parameter", 1, "passthru", {"a"}, "", kTemplate | 0x8},
      {"script", 2, "", {}, "/var/www/uploads/x.php", kTemplate | 0x10 | bit(22)},
      {"script: none", 2, "", {}, "", kTemplate | 0x10},
      {"param0", 3, "", {"http://a"}, "", kTemplate | bit(23)},
      {"param0: only the first", 3, "", {"x", "http://a"}, "", kTemplate},
      {"param1", 4, "", {"a", "wb"}, "", kTemplate | bit(24)},
      {"param1: needs two", 4, "", {"wb"}, "", kTemplate},
      {"exclusion list: a parameter", 5, "", {"abc", "xx/c/"}, "", (kTemplate | bit(7)) & ~bit(8)},
      {"exclusion list: under 5 bytes not scanned", 5, "", {"/c/", "a/c/"}, "", kTemplate},
      {"exclusion list: confirmed id", 5, "", {"/cc/yy"}, "", (kTemplate | bit(7)) & ~bit(8)},
      {"exclusion list: unconfirmed id", 5, "", {"x/cc/yy"}, "", kTemplate},
      {"exclusion list: script", 6, "", {}, "/a/c/x.php", kTemplate & ~bit(9)},
      {"exclusion list: script under 5 bytes", 6, "", {}, "/c/", kTemplate},
      {"flags 0 scan nothing", 7, "eval(", {"eval("}, "/uploads/", kTemplate},
      {"open mode r", kFopen, "", {"f", "r"}, "", kTemplate & ~bit(12)},
      {"open mode rb", kFopen, "", {"f", "rb"}, "", kTemplate & ~bit(12)},
      {"open mode rt", kFopen, "", {"f", "rt"}, "", kTemplate},
      {"open mode r+", kFopen, "", {"f", "r+"}, "", kTemplate},
      {"open mode w", kFopen, "", {"f", "w"}, "", kTemplate},
      {"open mode missing", kFopen, "", {"r"}, "", kTemplate},
      {"open mode on another function", 8, "", {"f", "r"}, "", kTemplate},
      {"confirmed: its own bit", 9, "base64_decode($x)", {}, "", kTemplate | 0x4 | bit(25)},
      {"confirmed: over the whole text, anchored",
       9,
       "x = base64_decode($x)",
       {},
       "",
       kTemplate | 0x4},
      {"confirmed with a pcre_extra", 9, "gzinflate", {}, "", kTemplate | 0x4 | bit(26)},
      {"no confirmation entry", 9, "zz", {}, "", kTemplate | 0x4},
      {"confirmed bit outside the bitset", 9, "huge", {}, "", kTemplate | 0x4},
      {"mail", 12, "", {}, "", kTemplate | bit(11)},
      {"mail port", 13, "", {"smtp.example", "587"}, "", kTemplate | bit(11)},
      {"no mail port", 13, "", {"smtp.example", "80"}, "", kTemplate},
      {"host name", 14, "", {"abc", "http://www.evil.example:80/x"}, "", kTemplate | bit(10)},
      {"host name only", 14, "", {"http://good.example/evil.example"}, "", kTemplate},
      {"host name: its first 255 bytes",
       14,
       "",
       {"http://" + std::string(243, 'a') + "evil.example/x"},
       "",
       kTemplate | bit(10)},
      {"host name: nothing past 255 bytes",
       14,
       "",
       {"http://" + std::string(244, 'a') + "evil.example/x"},
       "",
       kTemplate},
  };
  // Parameters and script are replaced for each row, so no evidence carries over from the row
  // before. The expectation does not stop the loop, and the label tells which rows failed.
  for (const auto &c : cases) {
    set_params(c.params);
    set_script(c.script);
    EXPECT_EQ(word0(c.fn, c.subject), c.want) << c.what;
  }
}

TEST_F(MatchRules, AParameterCountAboveTenReadsTenParameters) {
  load(evidence_db());
  // The token sits in the tenth and last parameter, so bit 21 proves that all ten are read.
  set_params({"1", "2", "3", "4", "5", "6", "7", "8", "9", "passthru"});
  EXPECT_EQ(word0(1), kTemplate | 0x8 | bit(21));
  // The count now claims far more parameters than were stored. The result must stay that of the
  // ten real ones.
  zarp_param_count = 1000;
  zarp_param_lens[0] = 1 << 20;  // a recorded length past the buffer reads the buffer only
  EXPECT_EQ(word0(1), kTemplate | 0x8 | bit(21));
  // A negative count reads as no parameters: the token is still stored, but bit 21 stays clear and
  // just the flag bit 0x8 remains.
  zarp_param_count = -3;
  EXPECT_EQ(word0(1), kTemplate | 0x8);
  set_params({});
}

TEST_F(MatchRules, DangerMarkedParameterSetsFileEvidence) {
  load(evidence_db());
  zarp::testing::scratch_dir markers("markers");
  // A SHA-256 digest in hex takes 64 characters, plus one for the terminating zero.
  char hex[65] = {};
  const std::string marked = "/var/www/evil.php";
  // A marker is an empty file named by the hash of the path text. The marked script itself need
  // not exist, since neither its content nor its presence plays a part here.
  zarp_make_sha256_ex(marked.data(), marked.size(), hex);
  markers.write(hex, "");
  set_script("/var/www/index.php");
  // The marked path comes second, after an empty parameter, so the step has to look past the first
  // one to find it.
  set_params({"", "/var/www/evil.php"});

  EXPECT_EQ(word0(10), kTemplate) << "no malware directory set";
  zarp_set_malware_directory_config(markers.path().c_str());
  EXPECT_EQ(word0(10), kTemplate | bit(13));
  // Function 11 has flag 0x4000 instead of 0x2000, and a marked parameter sets both file bits for
  // it, whereas function 10 gets bit 13 alone.
  EXPECT_EQ(word0(11), kTemplate | bit(13) | bit(14));
  set_params({"/var/www/clean.php"});
  EXPECT_EQ(word0(10), kTemplate);
  set_params({"/var/www/evil.php"});
  set_script("");
  EXPECT_EQ(word0(10), kTemplate) << "no script name";
  // Drops the configured directory while it still exists; the scratch directory is a local of this
  // test and goes away when the test ends.
  zarp_set_malware_directory_config(nullptr);
}

TEST_F(MatchRules, ExclusionListMatchSetsFileEvidence) {
  load(evidence_db());
  const char *err = nullptr;
  int off = 0;
  pcre *re = pcre_compile("/excluded/", 0, &err, &off, nullptr);
  ASSERT_NE(re, nullptr);
  // The engine reads this global pattern but the test owns it, so the pointer must be cleared
  // again before the pattern is freed.
  zarp_exclude_pattern = re;
  set_script("/var/www/index.php");
  set_params({"x", "/var/www/excluded/a.php"});
  // No malware directory is configured here, so bit 14 can come from the exclusion pattern alone
  // and bit 13 stays clear.
  EXPECT_EQ(word0(11), kTemplate | bit(14));
  EXPECT_EQ(word0(10), kTemplate) << "only its own flag runs the exclusion-list test";
  zarp_exclude_list_opt = 0;
  EXPECT_EQ(word0(11), kTemplate);
  // The fixture does not reset this option, so the test has to put it back for those that follow.
  zarp_exclude_list_opt = 1;
  zarp_exclude_pattern = nullptr;
  pcre_free(re);
}

TEST_F(MatchRules, WithoutScratchSpaceHeuristicsAndRulesStillRun) {
  sigdb_description d = evidence_db();
  // 0x1004 joins the value scan (0x4) with the open-mode test (0x1000), and the function is
  // installed as the fopen entry because that test runs for no other. The single rule needs just
  // bit 12, which the template supplies and mode "r" clears.
  sigdb_function f = function("both", 0x1004);
  f.value_db = kValueDb;
  f.rules = {{7, 0, 0, sigdb_keys{0, 1}, "template rule", {bit(12)}}};
  d.fopen_entry = f;
  load(d);
  // The scratch pointer is set aside rather than freed and is put back at the end, so the loaded
  // state is whole again when the fixture unloads it.
  hs_scratch *scratch = zarp_pd_scratch;
  zarp_pd_scratch = nullptr;
  set_params({"f", "w"});
  // Mode "w" leaves bit 12 in place, so rule 7 fires although nothing could be scanned. With mode
  // "r" below, the bit is cleared and the same rule no longer fires.
  const zarp_pd_rule *r = match_rules(entry(-1), "eval(", 5, 0, 0, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 7u);
  set_params({"f", "r"});
  uint64_t w = 0;
  EXPECT_EQ(match_rules(entry(-1), "eval(", 5, 0, 0, &w), nullptr);
  EXPECT_EQ(w, (kTemplate | 0x4) & ~bit(12)) << "the scan found nothing, the mode test ran";
  zarp_pd_scratch = scratch;
}

// A subject longer than Hyperscan's 32-bit length is scanned over its first
// 2^32 - 1 bytes, not over its length modulo 2^32.
TEST_F(MatchRules, SubjectLongerThanFourGigabytesIsScannedFromItsStart) {
  load(evidence_db());
  // Cut to 32 bits this length would be 5, and the token written at offset 10 would lie beyond it.
  // Finding bit 20 therefore shows that the length was capped instead of wrapped.
  const size_t len = (size_t{1} << 32) + 5;
  // An anonymous mapping reads as zeros, and without a swap reservation a region over 4 GiB can be
  // mapped while just the page holding the token is written.
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::memcpy(static_cast<char *>(p) + 10, "eval(", 5);
  uint64_t w = 0;
  EXPECT_EQ(match_rules(entry(0), static_cast<const char *>(p), len, 0, 0, &w), nullptr);
  EXPECT_EQ(w, kTemplate | 0x4 | bit(20));
  munmap(p, len);
}

// ---- handlers ------------------------------------------------------------

TEST_F(MatchRules, HandlersActOnFinalAndConfirmedMatchesOnly) {
  load(evidence_db());
  using handler = int (*)(unsigned, unsigned long long, unsigned long long, unsigned, void *);
  // Hyperscan stops a scan when its callback returns a nonzero value. The argument and domain
  // handlers return -3 on a hit, as one is enough, while the others return 0 and let the scan go
  // on. Id 199 would need word 3 of a two-word bitset, and id 900 would be entry 700 of a table of
  // four; both change nothing.
  struct {
    const char *what;
    handler h;
    unsigned id;
    const char *text;
    int want_rc;
    uint64_t want;  // word 0, starting from kTemplate
  } const cases[] = {
      {"set: final id", match_set_index, 5, "", 0, kTemplate | bit(5)},
      {"set: final id outside the bitset", match_set_index, 199, "", 0, kTemplate},
      {"set: confirmed", match_set_index, 200, "base64_decode(", 0, kTemplate | bit(25)},
      {"set: unconfirmed", match_set_index, 200, "base64", 0, kTemplate},
      {"args: final", match_set_index_exclude_list_args, 30, "", -3,
       (kTemplate | bit(7)) & ~bit(8)},
      {"args: unconfirmed", match_set_index_exclude_list_args, 201, "x", 0, kTemplate},
      {"args: no entry", match_set_index_exclude_list_args, 202, "zz", 0, kTemplate},
      {"script: final", match_set_index_exclude_list_script, 30, "", 0, kTemplate & ~bit(9)},
      {"script: confirmed", match_set_index_exclude_list_script, 201, "gz", 0, kTemplate & ~bit(9)},
      {"domain: final", match_set_index_domain_blak_list_args, 31, "", -3, kTemplate | bit(10)},
      {"domain: id past the table", match_set_index_domain_blak_list_args, 900, "", 0, kTemplate},
  };
  for (const auto &c : cases) {
    uint64_t bits[2] = {kTemplate, 0};
    // The handlers get the bitset, its size in words and the scanned text through this context.
    // The match offsets passed below are zeros, and confirmation still works because it runs over
    // the whole text from its start.
    zarp_pd_scan_context ctx{bits, 2, c.text, std::strlen(c.text)};
    EXPECT_EQ(c.h(c.id, 0, 0, 0, &ctx), c.want_rc) << c.what;
    EXPECT_EQ(bits[0], c.want) << c.what;
    EXPECT_EQ(bits[1], 0u) << c.what;
  }
  uint64_t bits[2] = {0, 0};
  zarp_pd_scan_context ctx{bits, 2, "", 0};
  // Id 70 lands in the second word, as bit 70 - 64 = 6.
  match_set_index(70, 0, 0, 0, &ctx);
  EXPECT_EQ(bits[1], bit(6));
}

// The confirmation table and its entries are not checked at load: a damaged
// entry is met only when a match reaches it, and counts as unconfirmed.
TEST_F(MatchRules, DamagedConfirmationEntryIsUnconfirmed) {
  // Each damage function receives the image, the offset of the confirmation table and the offset
  // of the entry for id 200. None of them captures anything, which is what lets the lambdas
  // convert to plain function pointers.
  struct {
    const char *what;
    void (*damage)(sigdb_image &img, uint64_t table, uint64_t entry);
  } const cases[] = {
      {"table outside the file",
       [](sigdb_image &img, uint64_t, uint64_t) {
         zarp::store_le<uint64_t>(img.bytes.data() + offsetof(zarp_pd_header, confirm_table),
                                  img.bytes.size() + 8);
       }},
      {"entry outside the file",
       [](sigdb_image &img, uint64_t table, uint64_t) {
         // The entry starts 4 bytes before the end of the file, so its offset is within bounds but
         // its content is not.
         zarp::store_le<uint64_t>(img.bytes.data() + table, img.bytes.size() - 4);
       }},
      {"entry at a huge offset",
       [](sigdb_image &img, uint64_t table, uint64_t) {
         // The offset is 2^64 - 8. Adding the size of an entry wraps round to a small number, so a
         // bounds check written as offset + size would let it through.
         zarp::store_le<uint64_t>(img.bytes.data() + table, ~uint64_t{0} - 7);
       }},
      {"pattern with a wrong magic",
       [](sigdb_image &img, uint64_t, uint64_t entry) {
         // The compiled pattern directly follows the fixed part of the entry, and its magic number
         // comes first, so flipping one byte here is enough to spoil it.
         img.bytes[entry + sizeof(zarp_pd_confirm)] ^= 0xff;
       }},
      {"pattern larger than the file",
       [](sigdb_image &img, uint64_t, uint64_t entry) {
         zarp::store_le<uint32_t>(img.bytes.data() + entry + sizeof(zarp_pd_confirm) + 4,
                                  0x7fffffff);
       }},
      {"pattern whose code starts past its end (name table)",
       [](sigdb_image &img, uint64_t, uint64_t entry) {
         // name_count and name_entry_size: the code would start 4 GiB on.
         zarp::store_le<uint16_t>(img.bytes.data() + entry + sizeof(zarp_pd_confirm) + 36, 0xffff);
         // 65535 names of 65535 bytes each come to 4,294,836,225 bytes, far more than the image
         // holds.
         zarp::store_le<uint16_t>(img.bytes.data() + entry + sizeof(zarp_pd_confirm) + 38, 0xffff);
       }},
      {"pcre_extra outside the file",
       [](sigdb_image &img, uint64_t, uint64_t entry) {
         // The entry for id 200 is built without a pcre_extra. This gives it one that starts
         // exactly at the end of the file, the first offset that is out of bounds.
         zarp::store_le<uint64_t>(img.bytes.data() + entry + offsetof(zarp_pd_confirm, extra),
                                  img.bytes.size());
       }},
  };
  for (const auto &c : cases) {
    zarp_pd_database_deinit();
    load(evidence_db(), [&](sigdb_image &img) {
      // The first slot of the table belongs to id 200 and holds the offset of its entry, which the
      // damage functions need to reach the pattern behind it.
      const uint64_t table = offset_of(img, sigdb_part::confirm_table);
      c.damage(img, table, zarp::load_le<uint64_t>(img.bytes.data() + table));
    });
    // On an undamaged image this text sets bit 25. Its absence, with the scan flag still present,
    // shows that the load succeeded and the match was dropped at confirmation.
    EXPECT_EQ(word0(9, "base64_decode("), kTemplate | 0x4) << c.what;
  }
}

// A pcre_extra stored as studied carries the producer's pointers to its study
// data and JIT code; an anchored run without start optimisation uses
// neither, so the confirmation still counts.
TEST_F(MatchRules, StoredStudyDataDoesNotPreventConfirmation) {
  load(evidence_db(), [](sigdb_image &img) {
    uint8_t *x = img.bytes.data() + offset_of(img, sigdb_part::pcre_extra);
    pcre_extra extra;
    // The structure is copied out, changed and copied back, because a byte buffer gives no promise
    // of the alignment a pcre_extra needs.
    std::memcpy(&extra, x, sizeof extra);
    // The new flags are added to those already stored, so the settings the entry was built with
    // stay in force.
    extra.flags |= PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_EXECUTABLE_JIT | PCRE_EXTRA_MARK;
    // Address 0x10 is not a usable pointer, so following any of these would crash the test instead
    // of passing unnoticed.
    extra.study_data = extra.executable_jit = reinterpret_cast<void *>(0x10);
    extra.mark = reinterpret_cast<unsigned char **>(0x10);
    std::memcpy(x, &extra, sizeof extra);
  });
  EXPECT_EQ(word0(9, "gzinflate"), kTemplate | 0x4 | bit(26));
}

// ---- exclusions and rules --------------------------------------------------

// value_db finds eval( (bit 20) and hidden (bit 70, word 1).
sigdb_description rules_db(int bitset_words = 2) {
  sigdb_description d;
  d.bitset_words = bitset_words;
  d.first_confirm_id = kFirstConfirm;
  d.bitset_template = {kTemplate, 0};
  d.databases = {{{"eval\\(", 20, 0}, {"hidden", 70, 0}, {"drop", 21, 0}}};
  sigdb_function f = function("f", 0x4);
  // A rule lists its level, its keys and the mask it needs. Rule 3 has no keys, and rule 4 has key
  // 0 without the all-keys mark; neither can fire, although their empty masks are present in any
  // bitset. Rule 5 depends on word 1, so it fires just when that word is examined.
  f.value_db = 0;
  f.rules = {
      {1, 0, 3, sigdb_keys{5, 0}, "key 5", {bit(20)}},
      {2, 0, 10, sigdb_keys{0, 1}, "all keys", {bit(20)}},
      {3, 0, 0, std::nullopt, "no keys", {}},
      {4, 0, 0, sigdb_keys{0, 0}, "key 0", {}},
      {5, 0, 0, sigdb_keys{7, 0}, "word 1", {0, bit(6)}},
  };
  // An exclusion record names the bit to clear and the mask that must be present. When it fires,
  // it clears bit 1 as well as its own bit.
  sigdb_function x = function("exclusions", 0x4);
  x.value_db = 0;
  // "drop" clears bit 20 and with it the second record's precondition.
  x.exclusions = {{20, {bit(21)}}, {8, {bit(20) | bit(21)}}, {9999, {0, bit(6)}}};
  x.rules = {{6, 0, 0, sigdb_keys{0, 1}, "needs 20", {bit(20)}}};
  d.functions = {f, x};
  return d;
}

TEST_F(MatchRules, RuleSelectionByKeyLevelAndMask) {
  load(rules_db());
  // Rules are tried in record order. Key 5 with level 4 skips rule 1, whose level is 3, and
  // reaches rule 2 at level 10; level 11 leaves none. Key 0 matches no rule by key, not even rule
  // 4, so "hidden" with key 0 gives nothing while "eval(" still gets the all-keys rule 2.
  struct {
    int group_key;
    int min_level;
    const char *subject;
    uint32_t want;  // 0: none fires
  } const cases[] = {
      {5, 0, "eval(", 1}, {5, 3, "eval(", 1},  {5, 4, "eval(", 2},   {0, 0, "eval(", 2},
      {6, 0, "eval(", 2}, {5, 11, "eval(", 0}, {-5, -1, "eval(", 2}, {7, 0, "hidden", 5},
      {7, 0, "eval(", 2}, {5, 0, "benign", 0}, {0, 0, "hidden", 0},  {0, 0, "", 0},
  };
  for (const auto &c : cases) {
    // A marker value the engine would not produce here, so the checks below can tell whether the
    // word was written.
    uint64_t w = 0xFEED;
    const zarp_pd_rule *r =
        match_rules(entry(0), c.subject, std::strlen(c.subject), c.min_level, c.group_key, &w);
    const std::string what = std::string(c.subject) + " key " + std::to_string(c.group_key) +
                             " level " + std::to_string(c.min_level);
    if (c.want == 0) {
      EXPECT_EQ(r, nullptr) << what;
      EXPECT_NE(w, 0xFEEDu) << what;
    } else {
      ASSERT_NE(r, nullptr) << what;
      EXPECT_EQ(r->id, c.want) << what;
      EXPECT_EQ(w, 0xFEEDu) << what << ": a fired rule leaves the word alone";
    }
  }
  const zarp_pd_rule *r = match_rules(entry(0), "eval(", 5, 0, 5, nullptr);
  ASSERT_NE(r, nullptr);
  // The name is stored as an offset from the start of the file, so it has to be added to the
  // mapping's base before use.
  EXPECT_STREQ(reinterpret_cast<const char *>(zarp_pd_db + r->name), "key 5");
}

TEST_F(MatchRules, ExclusionRecordsApplyInOrder) {
  load(rules_db());
  uint64_t w = 0;
  // No record's mask is present: bit 1 stays and the rule fires.
  EXPECT_EQ(match_rules(entry(1), "eval(", 5, 0, 0, &w)->id, 6u);
  // "drop": the first record clears 20 and bit 1; the second then does not fire.
  EXPECT_EQ(match_rules(entry(1), "eval( drop", 10, 0, 0, &w), nullptr);
  // The word starts as 0x1306 with bits 20 and 21 set, and ends as 0x201304. Bit 8 survives
  // because the second record needs bit 20, which the first has just cleared; in the opposite
  // order both would fire.
  EXPECT_EQ(w, (kTemplate | 0x4 | bit(21)) & ~bit(1) & ~bit(20));
  // A word-1 mask fires its record; its bit lies outside the bitset.
  EXPECT_EQ(match_rules(entry(1), "hidden", 6, 0, 0, &w), nullptr);
  // Bit 9999 would be in word 156 of a two-word bitset, so the record's own bit is ignored, but
  // firing still clears bit 1.
  EXPECT_EQ(w, (kTemplate | 0x4) & ~bit(1));
}

// With no mask words every mask is present: every exclusion record fires and
// the first candidate rule is the verdict.
TEST_F(MatchRules, ZeroBitsetWordsMakesEveryMaskPresent) {
  load(rules_db(0));
  // The subject holds no token, yet rule 1, which normally needs bit 20, fires for key 5. With key
  // 0 further down it is rule 2, as keys still count when masks do not.
  const zarp_pd_rule *r = match_rules(entry(0), "benign", 6, 0, 5, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 1u);
  uint64_t w = 0;
  EXPECT_EQ(match_rules(entry(1), "eval(", 5, 0, 0, &w)->id, 6u);
  w = 7;
  EXPECT_EQ(match_rules(entry(0), "benign", 6, 0, 0, &w)->id, 2u);
  EXPECT_EQ(w, 7u);
}

// A random function of exclusion and rule records over a pool of bits (each
// set by its own token: in every word, at the word edges) and word 0's fixed
// bits, with random keys and levels, some empty masks and some masks of
// template bits alone; and a plain model of the walks over it.
struct random_walks {
  int words;
  std::vector<int> pool;
  sigdb_description d;
  // State of the generator. Each draw advances it, so the same starting seed and the same order of
  // calls reproduce the same function and subjects.
  uint64_t seed;

  // A linear congruential step that relies on unsigned wraparound modulo 2^64. The low bits of
  // such a generator repeat quickly, so the upper 31 are used. The result runs from 0 to n - 1,
  // and n must not be 0.
  uint64_t next(uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  }

  random_walks(int w, uint64_t s) : words(w), seed(s) {
    // These bits of word 0 keep clear of the template's bits and of flag bit 2. Each further word
    // adds its first, middle and last bit: for two words 64, 95 and 127.
    pool = {16, 40, 63};
    for (int i = 1; i < words; ++i)
      for (int b : {0, 31, 63}) pool.push_back(64 * i + b);
    std::vector<int> required = pool;
    for (int b : {1, 2, 8, 9, 5}) required.push_back(b);  // 5 is never set
    auto mask_of = [&](int bits) {
      std::vector<uint64_t> m(words, 0);
      // Bits are drawn with repetition, so a mask can end up with fewer distinct bits than asked
      // for, but has at least one.
      for (int i = 0; i < bits; ++i) {
        const int b = required[next(required.size())];
        m[b / 64] |= bit(b % 64);
      }
      return m;
    };
    d.bitset_words = words;
    // Lies above the highest pool bit, 447 for seven words, so every id is final and no
    // confirmation takes part.
    d.first_confirm_id = 100000;
    d.bitset_template = {kTemplate};
    d.databases.emplace_back();
    for (int b : pool)
      d.databases[0].push_back({"<" + std::to_string(b) + ">", static_cast<unsigned>(b), 0});
    sigdb_function f = function("f", 0x4);
    f.value_db = 0;
    // From 0 to 5 records, a quarter of them on average aimed at bit 1. The calls to next() sit in
    // braced lists, which evaluate left to right, so a seed yields the same records with any
    // compiler.
    const int exclusions = static_cast<int>(next(6));
    for (int i = 0; i < exclusions; ++i)
      f.exclusions.push_back({next(4) == 0 ? 1 : pool[next(pool.size())],
                              next(8) == 0 ? std::vector<uint64_t>(words, 0) : mask_of(1 + i % 2)});
    const int rules = 1 + static_cast<int>(next(60));
    for (int i = 0; i < rules; ++i) {
      std::vector<uint64_t> m =
          next(10) == 0 ? std::vector<uint64_t>(words, 0) : mask_of(1 + i % 3);
      if (next(10) == 0) {  // template bits alone
        m.assign(words, 0);
        // Both masks are present at the start, but bit 1 can be lost to an exclusion, while bits 8
        // and 9 are in no exclusion drawn here and so remain.
        m[0] = next(2) ? bit(1) : bit(8) | bit(9);
      }
      // Ids count up from 1 in record order, so the lowest id that qualifies is the expected
      // verdict. About a third of the rules accept all keys; the rest take key 1 or 2.
      f.rules.push_back(
          {static_cast<uint32_t>(1 + i), 0, static_cast<int>(next(3)),
           next(3) == 0 ? sigdb_keys{0, 1} : sigdb_keys{1 + static_cast<int>(next(2)), 0}, "r", m});
    }
    d.functions = {f};
  }

  const sigdb_function &fn() const { return d.functions[0]; }

  bool present(const std::vector<uint64_t> &m, const std::vector<uint64_t> &bits) const {
    // A mask is present when it has no bit that the bitset lacks. An empty mask passes for any
    // bitset.
    for (int w = 0; w < words; ++w)
      if ((m[w] & ~bits[w]) != 0) return false;
    return true;
  }

  // A random subject, and the bitset its tokens make.
  std::string subject(std::vector<uint64_t> *bits) {
    // Each token is included with a chance of one in three and its bit is set alongside. The
    // bitset is thus what the scan should produce, worked out without the engine.
    std::string out;
    bits->assign(words, 0);
    (*bits)[0] = kTemplate | 0x4;
    for (int b : pool)
      if (next(3) == 0) {
        out += "<" + std::to_string(b) + "> ";
        (*bits)[b / 64] |= bit(b % 64);
      }
    return out;
  }

  // The id of the first rule that fires (0: none) and word 0 after the
  // exclusions.
  uint32_t want(std::vector<uint64_t> bits, int min_level, int group_key, uint64_t *w0) const {
    // The bitset is a copy, changed record by record, so an exclusion sees what earlier ones
    // cleared. Rules are tested after all exclusions, against what is left. Reading r.keys without
    // a check relies on the constructor giving keys to every rule.
    for (const sigdb_exclusion &x : fn().exclusions)
      if (present(x.mask, bits)) {
        bits[0] &= ~bit(1);
        bits[x.bit / 64] &= ~bit(x.bit % 64);
      }
    *w0 = bits[0];
    for (const sigdb_rule &r : fn().rules)
      if (present(r.mask, bits) && r.level >= min_level &&
          ((r.keys->key == group_key && group_key != 0) || r.keys->all_keys != 0))
        return r.id;
    return 0;
  }
};

// The walks take shortcuts by bitset size, by whether any bit past word 0 is
// set, and through the index of records by key bit built at load; for every
// size, with and without the index, the verdict and word 0 must be those of
// a plain walk.
TEST_F(MatchRules, WalksAgreeWithAPlainWalkWithAndWithoutTheIndex) {
  for (int words : {1, 2, 3, 4, 5, 7})
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      // Sizes run up to 7, so seed * 7 + words is different for each of the 36 combinations.
      random_walks m(words, seed * 7 + words);
      load(m.d);
      ASSERT_NE(zarp::pd_loaded_index, nullptr);
      struct call {
        std::string subject;
        int min_level, group_key;
        uint32_t want;
        uint64_t word0;
      };
      // Subjects and expected results are drawn once and kept, because drawing advances the seed.
      // Both passes below then see identical calls.
      std::vector<call> calls;
      for (int round = 0; round < 48; ++round) {
        std::vector<uint64_t> bits;
        call c;
        c.subject = m.subject(&bits);
        c.min_level = static_cast<int>(m.next(3));
        c.group_key = static_cast<int>(m.next(3));
        c.want = m.want(bits, c.min_level, c.group_key, &c.word0);
        calls.push_back(c);
      }
      // The indexed pass has to come first, as the index exists from the load and is thrown away
      // for the second pass.
      for (bool indexed : {true, false}) {
        if (!indexed) {
          zarp::pd_free_index(zarp::pd_loaded_index);
          // Clearing the pointer makes the matcher walk the records directly and keeps the later
          // unload from freeing the index a second time.
          zarp::pd_loaded_index = nullptr;
        }
        for (const call &c : calls) {
          uint64_t w = 0xFEED;
          const zarp_pd_rule *r = match_rules(entry(0), c.subject.data(), c.subject.size(),
                                              c.min_level, c.group_key, &w);
          const std::string what = std::to_string(words) + " words, seed " + std::to_string(seed) +
                                   (indexed ? ", index" : ", no index") + ", subject " + c.subject;
          // The word is compared just when no rule fires, since a fired rule leaves it unwritten.
          if (c.want == 0) {
            EXPECT_EQ(r, nullptr) << what;
            EXPECT_EQ(w, c.word0) << what;
          } else {
            ASSERT_NE(r, nullptr) << what;
            EXPECT_EQ(r->id, c.want) << what;
          }
        }
      }
    }
}

// A damaged file may list one function record many times: the index holds
// its records once (no larger than for the file as built, where the other
// references are empty functions), and every reference finds them.
TEST_F(MatchRules, AFunctionListedManyTimesIsIndexedOnce) {
  random_walks m(2, 5);
  constexpr int kReferences = 64;
  // Sixty-three functions without records give the reference table its full length, so the damage
  // below overwrites existing slots and the file keeps its size.
  for (int i = 1; i < kReferences; ++i) m.d.functions.push_back(function("empty", 0));
  load(m.d);
  ASSERT_NE(zarp::pd_loaded_index, nullptr);
  const size_t as_built = zarp::pd_loaded_index->bytes;
  // Copies the reference in slot 0 over slots 1 to 63, so all 64 lead to the same function record.
  load(m.d, [](sigdb_image &img) {
    for (int i = 1; i < kReferences; ++i)
      std::memcpy(&img.bytes[sizeof(zarp_pd_header) + 8 * i], &img.bytes[sizeof(zarp_pd_header)],
                  8);
  });
  ASSERT_NE(zarp::pd_loaded_index, nullptr);
  EXPECT_LE(zarp::pd_loaded_index->bytes, as_built);
  for (int round = 0; round < 16; ++round) {
    std::vector<uint64_t> bits;
    const std::string s = m.subject(&bits);
    uint64_t word0 = 0;
    const uint32_t want = m.want(bits, 0, 1, &word0);
    // Sixteen rounds go through references 0 to 15. All but the first named an empty function
    // before the damage, so a verdict from them proves the redirected reference works.
    const zarp_pd_rule *r =
        match_rules(entry(round % kReferences), s.data(), s.size(), 0, 1, nullptr);
    EXPECT_EQ(r != nullptr ? r->id : 0u, want) << s;
  }
}

// Number of allocations made by one undisturbed load, which bounds the loop that fails them one at
// a time.
int g_allocations;
void count_allocation(size_t) { ++g_allocations; }

// Every allocation of a load failed in turn: a load that succeeds without
// memory for the index gives every check the verdict and word 0 of a load
// with it.
TEST_F(MatchRules, LoadWithoutMemoryForTheIndexWalksTheRecords) {
  random_walks m(3, 11);
  sigdb_image img;
  std::string err;
  ASSERT_EQ(build_sigdb(m.d, &img, &err), 0) << err;
  // The file is written here and not through load(), because the test has to wrap the database
  // initialisation alone in its allocation hooks.
  dir_.write("db", std::string(img.bytes.begin(), img.bytes.end()));
  std::vector<std::string> subjects;
  for (int i = 0; i < 48; ++i) {
    std::vector<uint64_t> bits;
    subjects.push_back(m.subject(&bits));
  }
  // Folds each outcome into one number: the rule id, or word 0 when nothing fires. The two cannot
  // be confused, as ids go up to 60 while bits 2, 8, 9 and 12 are never cleared here and keep the
  // word at 4868 or more.
  auto verdicts = [&] {
    std::vector<uint64_t> out;
    for (const std::string &s : subjects) {
      uint64_t w = 0xFEED;
      const zarp_pd_rule *r = match_rules(entry(0), s.data(), s.size(), 0, 1, &w);
      out.push_back(r != nullptr ? r->id : w);
    }
    return out;
  };
  g_allocations = 0;
  {
    // The hook covers just the load, so memory used by the test itself is not counted.
    zarp::testing::allocation_hook_scope hook(count_allocation);
    ASSERT_EQ(zarp_pd_database_init(), 1);
  }
  ASSERT_NE(zarp::pd_loaded_index, nullptr);
  const std::vector<uint64_t> want = verdicts();
  int without_index = 0;
  for (int k = 0; k < g_allocations; ++k) {
    zarp_pd_database_deinit();
    int loaded = 0;
    {
      // The failure is confined to this scope as well; the verdicts further down run with memory
      // available again.
      zarp::testing::failing_allocations fail(k);
      loaded = zarp_pd_database_init();
    }
    // Some allocations are essential and the load reports failure without them. There is then no
    // database to compare, so the round is skipped.
    if (loaded == 0) continue;
    if (zarp::pd_loaded_index == nullptr) ++without_index;
    EXPECT_EQ(verdicts(), want) << "allocation " << k << " failed";
  }
  // At least one round must have loaded without an index, or the loop would have compared indexed
  // loads with each other and shown nothing.
  EXPECT_GT(without_index, 0);
}

TEST_F(MatchRules, WhitelistedRulesArePassedOver) {
  load(rules_db());
  // Version 3 entries: 32 slots in descending order, 0 for unused.
  uint32_t v3_all[32] = {0};
  uint32_t v3_one[32] = {1};
  uint32_t v3_many[32] = {900, 40, 2, 1};
  // Version 4 entries: a count byte and that many ids, unaligned.
  auto v4 = [](std::initializer_list<uint32_t> ids) {
    // The ids begin at byte 1 and then at 5, 9 and so on, so they must be stored bytewise. One
    // count byte limits an entry to 255 ids.
    std::vector<uint8_t> e(1 + 4 * ids.size());
    e[0] = static_cast<uint8_t>(ids.size());
    size_t i = 0;
    for (uint32_t id : ids) zarp::store_le(e.data() + 1 + 4 * i++, id);
    return e;
  };
  const std::vector<uint8_t> v4_none = v4({}), v4_all = v4({0}), v4_one = v4({1}),
                             v4_many = v4({900, 40, 2, 1});
  // The calls use key 5 on "eval(", for which just rules 1 and 2 are candidates. A result of 2
  // means rule 1 was passed over, and 0 that both were. An id of 0 in first place covers every
  // rule in the current list but has no such meaning in the global one. The two lists add up, and
  // an unknown version ignores both.
  struct {
    const char *what;
    uint32_t version;
    const void *cur;
    const void *global;
    uint32_t want;  // 0: none fires
  } const cases[] = {
      {"v3 nothing", 3, nullptr, nullptr, 1},
      {"v3 current: every rule", 3, v3_all, nullptr, 0},
      {"v3 current: rule 1", 3, v3_one, nullptr, 2},
      {"v3 current: rules 1 and 2", 3, v3_many, nullptr, 0},
      {"v3 global: first id 0 is not every rule", 3, nullptr, v3_all, 1},
      {"v3 global: rule 1", 3, nullptr, v3_one, 2},
      {"v3 current 1, global 2", 3, v3_one, v3_many, 0},
      {"v4 current: no ids", 4, v4_none.data(), nullptr, 1},
      {"v4 current: no ids, global rule 1", 4, v4_none.data(), v4_one.data(), 2},
      {"v4 current: every rule", 4, v4_all.data(), nullptr, 0},
      {"v4 global: first id 0 is not every rule", 4, nullptr, v4_all.data(), 1},
      {"v4 current: rules 1 and 2", 4, v4_many.data(), nullptr, 0},
      {"v4 current: rule 1", 4, v4_one.data(), nullptr, 2},
      {"other version", 5, v3_all, v3_all, 1},
  };
  for (const auto &c : cases) {
    zarp_wl_api_ver = c.version;
    // The globals refer to this test's local arrays without copying them here, so the arrays must
    // outlive the loop; TearDown clears the pointers afterwards.
    zarp_cur_wl_ids = c.cur;
    zarp_wl_global = c.global;
    uint64_t w = 0;
    const zarp_pd_rule *r = match_rules(entry(0), "eval(", 5, 0, 5, &w);
    if (c.want == 0) {
      EXPECT_EQ(r, nullptr) << c.what;
      // Bit 20 is still reported although whitelisting suppressed the rules: the evidence is
      // handed back as it was found.
      EXPECT_EQ(w, kTemplate | 0x4 | bit(20)) << c.what;
    } else {
      ASSERT_NE(r, nullptr) << c.what;
      EXPECT_EQ(r->id, c.want) << c.what;
    }
  }
}

TEST_F(MatchRules, NoDatabaseOrEntryFiresNothing) {
  // Begins with a nonzero value to show that the word is really written, here as 0, when no
  // database is loaded.
  uint64_t w = 9;
  EXPECT_EQ(match_rules(nullptr, "eval(", 5, 0, 0, &w), nullptr);
  EXPECT_EQ(w, 0u);
  load(rules_db());
  w = 9;
  EXPECT_EQ(match_rules(nullptr, "eval(", 5, 0, 0, &w), nullptr);
  EXPECT_EQ(w, 0u);
  // A null subject is not scanned even though its stated length is 100. The function still runs,
  // so the template and its flag bit are handed back instead of 0.
  EXPECT_EQ(match_rules(entry(0), nullptr, 100, 0, 0, &w), nullptr);
  EXPECT_EQ(w, kTemplate | 0x4);
}

}  // namespace
