// The check chain on hostile calls: one fixed rules region (pattern, prefix,
// first-byte, parameter-test, suffix-set, function-map, mail, marker and
// request-start rules, false-positive indexes and targets, parameter patterns,
// a domain blacklist) installed as the loaded root, and one fixed signature
// database, both built once. Each input stores up to ten parameters, a script
// name and a subject, then runs the per-call chain, the signature check for
// every function of the database, the parameter pre-check and both
// request-start entries, with the database mapped or not.
//
// Input: a control byte (bit 0 log_clean, bit 1 database mapped, bit 2 RCE
// log mode on at the start, bits 3-4 min_level, bit 5 the first parameter as
// the request-start target path), a byte choosing the group key and the
// function name, a parameter-check byte (flags in bits 1-2, the operation
// code's letter above), the number of parameters (mod 11), then
// length-prefixed fields (u16, little endian, cut to what is left): subject,
// script name, parameters.
//
// Traps when the subject changes anywhere but in its first byte or there
// other than by upper-casing, when an operation code changes other than by
// upper-casing, or when a result record is inconsistent: a recognizer other
// than 0, 2, 4 or 5, a recognizer name not that of its code, a detected flag
// that disagrees with the recognizer, a log record that names a rule, or a
// fired rule whose id and name are not those of one rule of the fixed files.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/dump_file_fuzz.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/region.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;

// ---- the fixed files ----------------------------------------------------------

// Names of every rule that may fire, by id; an absent name is "".
std::map<uint32_t, std::string> g_names;

rb::rule_desc rule(uint32_t id, const char *name) {
  rb::rule_desc r;
  r.id = id;
  if (name != nullptr) r.name = name;
  g_names[id] = name != nullptr ? name : "";
  return r;
}

rb::rule_desc fp_rule(const char *pattern, const char *mode = nullptr) {
  rb::rule_desc r;
  r.pattern = rb::regex{pattern, 0, false};
  if (mode != nullptr) r.mode = mode;
  return r;
}

rb::rules_region_desc region_desc() {
  std::vector<rb::rule_desc> rules;
  rb::rule_desc r = rule(101, "eval call");
  r.pattern = rb::regex{"eval\\s*\\(", 0, true};
  r.no_fp_check = 1;
  r.level = 1;
  rules.push_back(r);

  r = rule(102, "php open tag");
  r.match_mode = zarp_match_prefix;
  r.prefix = "<?php";
  r.param_test = {zarp_test_pattern, std::nullopt, rb::regex{"\\.php$", 0, false}};
  r.index.entries = {{"a.php", {fp_rule("<\\?php.*safe")}}, {"b.php", {fp_rule("", "A")}}};
  rules.push_back(r);

  r = rule(103, "phtml include");
  r.match_mode = 2;
  r.first_char = 'b';
  r.value_suffix = ".phtml";
  r.func_names = std::vector<std::string>{"include", "fopen", "file_get_contents"};
  r.action = 1;
  rules.push_back(r);

  r = rule(104, "marked upload");
  r.match_mode = 2;
  r.first_char = 'm';
  r.kind = zarp_rule_kind_marker;
  r.func_names = std::vector<std::string>{"move_uploaded_file"};
  r.arg_set = std::vector<std::string>{"/uploads/", ".php"};
  rules.push_back(r);

  r = rule(105, "mailer");
  r.match_mode = 2;
  r.first_char = 'M';
  r.mail_check = 1;
  rules.push_back(r);

  r = rule(90001, "shell upload");
  r.match_mode = 2;
  r.first_char = 's';
  r.arg_set = std::vector<std::string>{"shell.php", ".suspected"};
  r.flags = 2;
  rules.push_back(r);

  r = rule(106, nullptr);
  r.match_mode = zarp_match_prefix;
  r.prefix = "x";
  r.script_test = {zarp_test_pattern, std::nullopt, rb::regex{"/uploads/", 0, false}};
  r.param0_test = {zarp_test_text, "php://", std::nullopt};
  r.param1_test = {zarp_test_pattern, std::nullopt, rb::regex{"^w", 0, false}};
  r.flags = 1;
  rules.push_back(r);

  r = rule(150000, "internal probe");
  r.match_mode = zarp_match_prefix;
  r.prefix = "<?=";
  r.kind = zarp_rule_kind_marker_or_exclusion;
  rules.push_back(r);

  r = rule(107, "any byte");
  r.match_mode = 2;
  r.first_char = 'q';
  r.param_test = {zarp_test_text, "/tmp/", std::nullopt};
  r.flags = 4;
  r.action = 4;
  rules.push_back(r);

  r = rule(201, "rinit script");
  r.flags = zarp_rule_flag_rinit;
  r.script_test = {zarp_test_text, ".suspected.php", std::nullopt};
  r.no_fp_check = 1;
  rules.push_back(r);

  r = rule(202, "rinit level");
  r.flags = zarp_rule_flag_rinit | 2;
  r.level = 2;
  r.script_test = {zarp_test_pattern, std::nullopt, rb::regex{"/wp-admin/", 0, false}};
  rules.push_back(r);

  rb::rules_region_desc d;
  d.rules = rules;
  d.groups = {{'E', "eval", 0, {0, 1, 2, 7}},
              {'F', "files", 0, {2, 3, 5, 6, 8}},
              {'M', "mail", 0, {4}},
              {0, "always", 1, {9, 10, 0}}};
  d.param_patterns = {{rb::regex{"union\\s+select", 0, false}, 1},
                      {rb::regex{"\\.\\./", 0, false}, 0}};
  d.domain_black_list = {"evil.example", "bad.test"};
  d.default_index.entries = {{"index.php", {fp_rule("<\\?php echo")}},
                             {"***", {fp_rule("x+"), fp_rule("", "A")}}};
  d.fp_targets = {"/cache/", ".tmp"};
  return d;
}

rb::sigdb_description sigdb_desc() {
  rb::sigdb_description d;
  d.db_signature = 5;
  d.bitset_words = 2;
  d.first_confirm_id = 100;
  d.bitset_template = {0x1302, 0};
  d.databases = {{{"eval\\(", 5, 0}, {"base64_decode", 100, 0}, {"gzinflate", 101, 0}},
                 {{"/cache/", 1, 0}, {"\\.\\./", 6, 0}},
                 {{"/uploads/", 20, 0}, {"^php://", 21, 0}},
                 {{"evil\\.example", 2, 0}}};
  d.exclusion_db = 1;
  d.domain_db = 3;
  rb::sigdb_function eval;
  eval.name = "eval";
  eval.code = 'e';
  eval.flags = 0x8004 | 0x200;
  eval.value_db = 0;
  eval.exclusions = {{40, {0x4}}, {41, {0x8, 1}}};
  eval.rules = {{1001, 1, 2, rb::sigdb_keys{'E', 0}, "eval injection", {0x4 | (1 << 5), 0}},
                {1003, 1, 0, std::nullopt, std::nullopt, {0x24, 0}},
                {150001, 0, 0, rb::sigdb_keys{0, 1}, "internal sig", {0x4, uint64_t{1} << 40}}};
  rb::sigdb_function mail;
  mail.name = "mail";
  mail.flags = 0x801 | 0x8;
  mail.params_db = 1;
  mail.rules = {{1002, 0, 0, rb::sigdb_keys{0, 1}, "mail", {0x800}}};
  rb::sigdb_function files;
  files.name = "file_get_contents";
  files.code = 'g';
  files.flags = 0x10 | 0x20 | 0x40 | 0x80 | 0x400 | 0x2000 | 0x4000;
  files.script_db = 2;
  files.param0_db = 2;
  files.param1_db = 1;
  files.rules = {{1004, 4, 0, rb::sigdb_keys{'F', 0}, "file sig", {0x400}},
                 {85000, 0, 1, rb::sigdb_keys{0, 1}, "special sig", {1 << 20, 0}}};
  rb::sigdb_function nameless;
  nameless.code = 'n';
  nameless.flags = 0x4;
  nameless.value_db = 0;
  nameless.rules = {{1005, 0, 0, rb::sigdb_keys{0, 1}, "nameless", {1 << 5}}};
  d.functions = {eval, mail, files, nameless};
  rb::sigdb_function fopen;
  fopen.name = "fopen";
  fopen.code = 'f';
  fopen.flags = 0x1001;
  d.fopen_entry = fopen;
  rb::sigdb_function rinit;
  rinit.name = "rinit";
  rinit.flags = 0x10 | 0x8;
  rinit.script_db = 2;
  rinit.params_db = 1;
  rinit.rules = {{1006, 0, 0, rb::sigdb_keys{0, 1}, "rinit sig", {1 << 20}}};
  d.rinit_entry = rinit;
  d.confirms = {rb::sigdb_confirm{40, "base64_decode\\(", 0, std::nullopt},
                rb::sigdb_confirm{41, "gz", 0, 1000ul}};
  d.record_skew = 3;
  for (const rb::sigdb_function &f : {eval, mail, files, nameless, rinit})
    for (const auto &sr : f.rules) g_names[sr.id] = sr.name.value_or("");
  return d;
}

rb::region_image g_region;
std::string g_sigdb_path;
std::string g_absent_path;
std::vector<const zarp_pd_func *> g_functions;  // of the current mapping

void collect(const char *, const char *, int, int, const zarp_pd_func *entry) {
  g_functions.push_back(entry);
}

void set_mapped(bool mapped) {
  if (mapped == (zarp_pd_db != nullptr)) return;
  g_functions.clear();
  if (!mapped) {
    zarp_pd_database_deinit();
    return;
  }
  zarp_pd_set_v2_database_paths(g_sigdb_path.c_str(), g_absent_path.c_str());
  if (zarp_pd_database_init() != 1) __builtin_trap();
  zarp_pd_database_func_foreach(collect);
  if (g_functions.empty()) __builtin_trap();
}

// ---- checks of the outcome ------------------------------------------------------

void check_result(const zarp_check_result &r, bool clearing) {
  if (clearing && r.reserved != 0) __builtin_trap();
  switch (r.recognizer) {
    case 0:
      if (r.detected != 0 || r.rule_id != 0 || r.rule_name != nullptr ||
          r.recognizer_name != nullptr || r.rule_class != 0)
        __builtin_trap();
      return;
    case zarp_recognizer_log:
      if (r.detected != 1 || r.rule_id != 0 || r.rule_name != nullptr || r.rule_class != 0 ||
          r.recognizer_name == nullptr || std::strcmp(r.recognizer_name, "Log recognizer") != 0)
        __builtin_trap();
      return;
    case zarp_recognizer_common:
    case zarp_recognizer_internal: {
      const char *want =
          r.recognizer == zarp_recognizer_common ? "Common recognizer" : "Internal recognizer";
      if (r.detected != 1 || r.recognizer_name == nullptr ||
          std::strcmp(r.recognizer_name, want) != 0)
        __builtin_trap();
      if (r.rule_id > 119999 && r.recognizer != zarp_recognizer_internal) __builtin_trap();
      if (r.rule_class < zarp_rule_class_ordinary || r.rule_class > zarp_rule_class_file_evidence)
        __builtin_trap();
      const auto it = g_names.find(static_cast<uint32_t>(r.rule_id));
      if (it == g_names.end()) __builtin_trap();
      if (it->second.empty() ? r.rule_name != nullptr
                             : (r.rule_name == nullptr || it->second != r.rule_name))
        __builtin_trap();
      return;
    }
    default:
      __builtin_trap();
  }
}

// The subject may differ from the input only by an upper-cased first byte.
void check_subject(const std::string &subject, const std::string &original) {
  if (subject.size() != original.size() || subject.c_str()[subject.size()] != '\0')
    __builtin_trap();
  if (subject.empty()) return;
  const auto first = static_cast<unsigned char>(original[0]);
  const auto now = static_cast<unsigned char>(subject[0]);
  if (now != first && now != std::toupper(first)) __builtin_trap();
  if (subject.compare(1, std::string::npos, original, 1, std::string::npos) != 0) __builtin_trap();
}

// ---- input ------------------------------------------------------------------------

struct reader {
  const uint8_t *p;
  size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  std::string field() {
    size_t n = byte();
    n |= static_cast<size_t>(byte()) << 8;
    if (n > left) n = left;
    std::string s(reinterpret_cast<const char *>(p), n);
    p += n;
    left -= n;
    return s;
  }
};

const char *const kFuncNames[] = {
    "eval", "include", "fopen", "file_get_contents", "mail", "fsockopen", "move_uploaded_file",
    nullptr};
constexpr int kGroupKeys[] = {0, 'E', 'F', 'M', -1, 7};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_region = rb::build_image(region_desc());
  if (!g_region) {
    std::fprintf(stderr, "cannot build the region: %s\n", g_region.error().c_str());
    std::abort();
  }
  auto *root = static_cast<zarp_global_data *>(
      brp_get_pointer_with_number(g_region.data(), zarp_rules_root_number));
  zarp_global_root = root;
  zarp_default_index = &root->default_index;
  zarp_fp_targets = &root->fp_targets;

  g_sigdb_path = zarp_fuzz::scratch_path("engine_check_chain.v2");
  g_absent_path = g_sigdb_path + ".absent";
  std::string error;
  if (rb::write_sigdb(g_sigdb_path, sigdb_desc(), &error) != 0) {
    std::fprintf(stderr, "cannot write the signature database: %s\n", error.c_str());
    std::abort();
  }
  zarp_queue_buffer_init(0);
  zarp_set_tenant("");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader in{data, size};
  const uint8_t control = in.byte();
  const int log_clean = control & 1;
  const int min_level = (control >> 3) & 3;
  const uint8_t key_byte = in.byte();
  const int group_key = key_byte < 0xc0 ? kGroupKeys[key_byte % std::size(kGroupKeys)] : key_byte;
  const uint8_t check_byte = in.byte();
  const int nparams = in.byte() % (ZARP_PARAM_MAX + 1);
  const std::string original = in.field();
  const std::string script = in.field();

  set_mapped((control & 2) != 0);
  if ((control & 4) != 0)
    zarp_set_logger_rce();
  else
    zarp_reset_logger_rce();
  zarp_set_cur_php_fname(script.c_str(), nullptr, 1);
  zarp_free_func_params_new();
  std::string first_param;
  for (int i = 0; i < nparams; ++i) {
    const std::string v = in.field();
    if (i == 0) first_param = v;
    switch (i % 3) {
      case 0:
        zarp_add_func_param_new(v.data(), v.size(), nullptr);
        break;
      case 1:
        zarp_add_func_param_value_new(v.data(), v.size(), nullptr);
        break;
      default:
        zarp_add_func_param_value_add_new(v.data(), v.size(), nullptr);
        break;
    }
  }
  zarp_queue_buffer_add(static_cast<char>('a' + check_byte % 26));

  std::string subject = original;
  zarp_check_result r;
  const char *func_name = kFuncNames[key_byte % std::size(kFuncNames)];
  std::memset(&r, 0xA5, sizeof r);
  zarp_check_chain(nullptr, &r, log_clean, func_name, subject.data(), subject.size(), min_level,
                   group_key);
  check_result(r, log_clean != 0);
  check_subject(subject, original);

  for (const zarp_pd_func *entry : g_functions) {
    std::memset(&r, 0xA5, sizeof r);
    zarp_pd_database_check(&r, entry, subject.data(), subject.size(), log_clean, min_level,
                           group_key);
    check_result(r, log_clean != 0);
    check_subject(subject, original);
  }
  std::memset(&r, 0xA5, sizeof r);
  zarp_pd_database_check(&r, nullptr, subject.data(), subject.size(), log_clean, min_level,
                         group_key);
  check_result(r, log_clean != 0);

  char op = static_cast<char>('a' + (check_byte >> 3) % 26);  // a letter, so a hit shows
  const char op_before = op;
  zarp_param_check(&op, nullptr, check_byte & 6);
  if (op != op_before &&
      op != static_cast<char>(std::toupper(static_cast<unsigned char>(op_before))))
    __builtin_trap();

  std::memset(&r, 0xA5, sizeof r);
  zarp_check_chain_rinit(&r, log_clean, min_level, group_key,
                         nparams > 0 && (control & 0x20) ? first_param.c_str() : nullptr);
  check_result(r, log_clean != 0);

  zarp_check_result pr{};
  const int mapped =
      zarp_pd_database_check_rinit(&pr, min_level, group_key, subject.data(), subject.size());
  if (mapped != (zarp_pd_db != nullptr ? 1 : 0)) __builtin_trap();
  check_result(pr, false);
  check_subject(subject, original);
  return 0;
}
