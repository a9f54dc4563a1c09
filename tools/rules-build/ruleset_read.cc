// Reading a ruleset document into the records of ruleset.h. yaml-cpp parses
// the text (JSON is a subset of what it reads); its one exception, a parse
// error, is caught right at the call and turned into a problem with its line.
// Everything after that walks the node tree with checks that do not throw:
// every key is known, every value has the type its key needs, and each
// problem carries the file, the line of the offending node and the rule.
//
// Cost: one pass over the tree; a document nested deeper than kMaxDepth, or
// larger than kMaxNodes, is refused before it is walked.
#include <dirent.h>
#include <sys/stat.h>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "tools/rules-build/ruleset.h"

namespace zarp::rules_build {

namespace {

// ---- node helpers -------------------------------------------------------------

const char *node_type_name(const YAML::Node &n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Null:
      return "null";
    default:
      return "nothing";
  }
}

// The depth of n, counting down *budget for every node visited; stops early
// once the depth passes kMaxDepth or the budget runs out.
int depth_of(const YAML::Node &n, int depth, long *budget) {
  // The budget is charged before the children are looked at, so it bounds the time of the walk.
  // Visit number kMaxNodes leaves it at 0, and the next one takes it to -1 and stops. The root has
  // depth 0, so the first depth refused is 33.
  if (depth > kMaxDepth || --*budget < 0) return depth;
  int deepest = depth;
  if (n.IsSequence() || n.IsMap()) {
    for (const auto &it : n) {
      // yaml-cpp's iterator yields a node for a list but a key and value pair for a mapping, where
      // the child is the value.
      const YAML::Node child = n.IsMap() ? it.second : it;
      deepest = std::max(deepest, depth_of(child, depth + 1, budget));
      // Leaves the remaining siblings unvisited once a limit is passed. The caller tells the two
      // limits apart by the returned depth and the sign of the budget.
      if (deepest > kMaxDepth || *budget < 0) break;
    }
  }
  return deepest;
}

// Walks one document, adding to the ruleset. ctx_ names the part being read
// ("rule 2001: "), so that every message about it says which one.
class reader {
 public:
  reader(const std::string &file, ruleset *rs, problems *out) : file_(file), rs_(rs), out_(out) {}

  void document(const YAML::Node &root);

 private:
  source_pos pos(const YAML::Node &n) const {
    const YAML::Mark m = n.Mark();
    return {file_, m.line >= 0 ? m.line + 1 : 0};
  }
  // The reader reports through this method alone, so errors_ counts all its problems and only
  // grows. Section methods save the count before a part and compare it afterwards, which also
  // catches problems in nested calls whose results they ignore.
  void problem(const YAML::Node &n, const std::string &what) {
    out_->add(pos(n), ctx_ + what);
    ++errors_;
  }

  // True when n is a mapping whose keys are all among allowed.
  bool keys_ok(const YAML::Node &n, std::initializer_list<std::string_view> allowed,
               const char *what);
  bool want(const YAML::Node &n, YAML::NodeType::value type, const std::string &key);

  // The readers that take a key share one contract. An absent optional key returns true and leaves
  // *out untouched, so the caller's initial value is the default. An absent required key or a
  // wrong value reports a problem and returns false.
  bool text(const YAML::Node &map, const char *key, std::string *out, bool required = false);
  bool letter(const YAML::Node &map, const char *key, char *out, bool required = false);
  bool integer(const YAML::Node &map, const char *key, int64_t lo, int64_t hi, int64_t *out,
               bool required = false);
  bool boolean(const YAML::Node &map, const char *key, bool *out);
  bool text_list(const YAML::Node &map, const char *key, std::vector<std::string> *out);
  bool scalar_integer(const YAML::Node &n, int64_t lo, int64_t hi, int64_t *out);

  bool text_test_at(const YAML::Node &map, const char *key,
                    std::initializer_list<text_test::kind_t> kinds, text_test *out);
  bool sig_match_list(const YAML::Node &map, std::vector<sig_match> *out);
  bool evidence_list(const YAML::Node &map, std::vector<evidence> *out);

  void settings(const YAML::Node &n);
  void groups(const YAML::Node &n);
  void functions(const YAML::Node &n);
  void sig_rules(const YAML::Node &n);
  void sig_exclusions(const YAML::Node &n);
  bool region_rule_at(const YAML::Node &n, bool in_script_set, region_rule *r);
  void region_rules(const YAML::Node &n);
  void script_rules(const YAML::Node &n);
  void fp_indexes(const YAML::Node &n);
  void param_patterns(const YAML::Node &n);
  void whitelists(const YAML::Node &n);
  void string_list(const YAML::Node &n, const char *what, std::vector<std::string> *out,
                   std::vector<source_pos> *where);

  // Held by reference, so the string given to the constructor must outlive the reader.
  const std::string &file_;
  ruleset *rs_;
  problems *out_;
  // Left over from the previous part until it is set again, so each section sets it before its
  // first check of an item, and again once the id or name is known.
  std::string ctx_;
  int errors_ = 0;
};

bool reader::want(const YAML::Node &n, YAML::NodeType::value type, const std::string &key) {
  // A key written with nothing after it has the type Null, not Scalar, so "name:" alone is refused
  // here instead of reading as an empty text.
  if (n.Type() == type) return true;
  const char *need = type == YAML::NodeType::Map        ? "a mapping"
                     : type == YAML::NodeType::Sequence ? "a list"
                                                        : "a scalar";
  problem(n, "\"" + key + "\" must be " + need + ", not " + node_type_name(n));
  return false;
}

bool reader::keys_ok(const YAML::Node &n, std::initializer_list<std::string_view> allowed,
                     const char *what) {
  if (!want(n, YAML::NodeType::Map, what)) return false;
  // The loop goes on after a bad key so that each one gets its own message. An unknown key is an
  // error because ignoring it would drop a condition from a rule: with "paterns" for "pattern" the
  // test would silently be gone.
  bool ok = true;
  for (const auto &it : n) {
    if (!it.first.IsScalar()) {
      problem(it.first, "a key must be a scalar");
      ok = false;
      continue;
    }
    const std::string &k = it.first.Scalar();
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
      problem(it.first, "unknown key \"" + k + "\"");
      ok = false;
    }
  }
  return ok;
}

bool reader::text(const YAML::Node &map, const char *key, std::string *out, bool required) {
  // Indexing through a const Node does not add the key to the tree. A missing key gives an
  // undefined node on which Type() and Scalar() throw, so IsDefined() has to be asked first.
  const YAML::Node n = map[key];
  if (!n.IsDefined()) {
    // The missing key has no node of its own, so the problem is placed at the mapping that should
    // hold it.
    if (required) problem(map, std::string("missing \"") + key + "\"");
    return !required;
  }
  if (!want(n, YAML::NodeType::Scalar, key)) return false;
  *out = n.Scalar();
  return true;
}

bool reader::letter(const YAML::Node &map, const char *key, char *out, bool required) {
  std::string s;
  const YAML::Node n = map[key];
  if (!text(map, key, &s, required)) return false;
  // text() also returns true for an absent optional key. Without this test the empty s would fail
  // the length check below, and the default in *out could not stand.
  if (!n.IsDefined()) return true;
  // Accepts '!' to '~'. Bytes of 0x80 and above are refused whether char is signed, when they are
  // negative and fall below the space, or unsigned, when they lie above '~'. A letter in UTF-8 of
  // two bytes already fails the size test.
  if (s.size() != 1 || s[0] <= ' ' || s[0] > '~') {
    problem(n, std::string("\"") + key + "\" must be one printable character, not \"" + s + "\"");
    return false;
  }
  *out = s[0];
  return true;
}

bool reader::scalar_integer(const YAML::Node &n, int64_t lo, int64_t hi, int64_t *out) {
  if (!n.IsScalar()) {
    problem(n, std::string("expected an integer, not ") + node_type_name(n));
    return false;
  }
  const std::string &s = n.Scalar();
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
  // refuse a good number.
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // An empty string must be tested by itself, since strtoll stops at its end just as after a whole
  // number. In "12x" the end is left at the x, a number past 64 bits gives ERANGE, and base 10
  // reads "010" as ten and stops at the x of "0x10".
  if (s.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
    problem(n, "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
                   ", not \"" + s + "\"");
    return false;
  }
  *out = v;
  return true;
}

bool reader::integer(const YAML::Node &map, const char *key, int64_t lo, int64_t hi, int64_t *out,
                     bool required) {
  const YAML::Node n = map[key];
  if (!n.IsDefined()) {
    if (required) problem(map, std::string("missing \"") + key + "\"");
    return !required;
  }
  return scalar_integer(n, lo, hi, out);
}

bool reader::boolean(const YAML::Node &map, const char *key, bool *out) {
  const YAML::Node n = map[key];
  if (!n.IsDefined()) return true;
  // Only these two spellings count. Other YAML forms such as yes, on or True are refused rather
  // than guessed at.
  if (n.IsScalar() && (n.Scalar() == "true" || n.Scalar() == "false")) {
    *out = n.Scalar() == "true";
    return true;
  }
  problem(n, std::string("\"") + key + "\" must be true or false");
  return false;
}

bool reader::text_list(const YAML::Node &map, const char *key, std::vector<std::string> *out) {
  const YAML::Node n = map[key];
  if (!n.IsDefined()) return true;
  if (n.IsScalar()) {  // a single value stands for a list of one
    out->push_back(n.Scalar());
    return true;
  }
  if (!want(n, YAML::NodeType::Sequence, key)) return false;
  // A bad item does not end the loop, so each is reported. The good ones still reach *out, and the
  // caller has to drop the part when this returns false or the error count has moved.
  bool ok = true;
  for (const auto &item : n) {
    if (!item.IsScalar()) {
      problem(item, std::string("items of \"") + key + "\" must be scalars");
      ok = false;
    } else {
      out->push_back(item.Scalar());
    }
  }
  return ok;
}

// A test written as {prefix: ...}, {suffix: ...}, {pattern: ..., caseless: ...}
// or {first_char: ...}, limited to the kinds the field has.
bool reader::text_test_at(const YAML::Node &map, const char *key,
                          std::initializer_list<text_test::kind_t> kinds, text_test *out) {
  const YAML::Node n = map[key];
  if (!n.IsDefined()) return true;
  // All four test names are allowed here, whatever the field supports. A suffix test on "params"
  // thus gets the clearer "cannot test a suffix" below instead of "unknown key".
  if (!keys_ok(n, {"prefix", "suffix", "pattern", "first_char", "caseless"}, key)) return false;
  static constexpr struct {
    const char *name;
    text_test::kind_t kind;
  } kKinds[] = {{"prefix", text_test::prefix},
                {"suffix", text_test::suffix},
                {"pattern", text_test::pattern},
                {"first_char", text_test::first_char}};
  // Counts the tests present. The loop does not stop at the first, since {prefix: a, pattern: b}
  // must be refused and not settled by the order of the table. The count is then 2, and for
  // {caseless: true} it is 0.
  int found = 0;
  for (const auto &k : kKinds) {
    if (!n[k.name].IsDefined()) continue;
    ++found;
    if (std::find(kinds.begin(), kinds.end(), k.kind) == kinds.end()) {
      problem(n[k.name], std::string("\"") + key + "\" cannot test a " + k.name);
      return false;
    }
    if (!text(n, k.name, &out->text)) return false;
    out->kind = k.kind;
  }
  if (found != 1) {
    problem(n, std::string("\"") + key + "\" needs exactly one test");
    return false;
  }
  // An empty first_char is accepted and is the only test whose text check_text_test does not look
  // at.
  if (out->kind == text_test::first_char && out->text.size() > 1) {
    problem(n, "\"first_char\" must be at most one character");
    return false;
  }
  // The presence of the key is what counts, so even "caseless: false" beside a prefix is refused.
  if (out->kind != text_test::pattern && n["caseless"].IsDefined()) {
    problem(n["caseless"], "\"caseless\" applies to patterns only");
    return false;
  }
  out->pos = pos(n);
  return boolean(n, "caseless", &out->caseless);
}

bool reader::sig_match_list(const YAML::Node &map, std::vector<sig_match> *out) {
  const YAML::Node n = map["match"];
  if (!n.IsDefined()) return true;
  if (!want(n, YAML::NodeType::Sequence, "match")) return false;
  static constexpr struct {
    const char *name;
    scan_target target;
  } kTargets[] = {{"subject", scan_target::subject},
                  {"params", scan_target::params},
                  {"param0", scan_target::param0},
                  {"param1", scan_target::param1},
                  {"script", scan_target::script}};
  bool ok = true;
  for (const auto &item : n) {
    if (!keys_ok(item, {"in", "hs", "caseless", "confirm"}, "match")) {
      ok = false;
      continue;
    }
    sig_match m;
    m.pos = pos(item);
    // text() leaves this value alone when "in" is absent, so a match without it scans the subject.
    std::string in = "subject";
    std::string confirm;
    if (!text(item, "in", &in) || !text(item, "hs", &m.hs, true) ||
        !boolean(item, "caseless", &m.caseless) || !text(item, "confirm", &confirm)) {
      ok = false;
      continue;
    }
    // Set by presence, not by content, so an empty confirm pattern that was written down stays
    // distinct from no confirmation at all.
    if (item["confirm"].IsDefined()) m.confirm = confirm;
    bool known = false;
    for (const auto &t : kTargets) {
      if (in == t.name) {
        m.in = t.target;
        known = true;
      }
    }
    // The default "subject" is in the table, so an unknown name can only come from a written "in",
    // and item["in"] is a real node to point at.
    if (!known) {
      problem(item["in"],
              "\"in\" must be subject, params, param0, param1 or script, not \"" + in + "\"");
      ok = false;
      continue;
    }
    out->push_back(std::move(m));
  }
  return ok;
}

bool reader::evidence_list(const YAML::Node &map, std::vector<evidence> *out) {
  static constexpr struct {
    const char *name;
    evidence value;
  } kEvidence[] = {{"mail", evidence::mail},
                   {"danger_file", evidence::danger_file},
                   {"file_evidence", evidence::file_evidence},
                   {"blacklisted_domain", evidence::blacklisted_domain},
                   {"not_read_only_open", evidence::not_read_only_open},
                   {"excluded_param", evidence::excluded_param},
                   {"no_excluded_param", evidence::no_excluded_param},
                   {"script_not_excluded", evidence::script_not_excluded}};
  std::vector<std::string> names;
  // A single name without a list is accepted as well, so "evidence: mail" works like "evidence:
  // [mail]".
  if (!text_list(map, "evidence", &names)) return false;
  bool ok = true;
  for (const std::string &name : names) {
    bool known = false;
    for (const auto &e : kEvidence) {
      if (name == e.name) {
        out->push_back(e.value);
        known = true;
      }
    }
    if (!known) {
      // names keeps no positions, so the problem is placed at the evidence list as a whole.
      problem(map["evidence"], "unknown evidence \"" + name + "\"");
      ok = false;
    }
  }
  return ok;
}

// ---- sections -------------------------------------------------------------------

void reader::settings(const YAML::Node &n) {
  ctx_ = "settings: ";
  if (!keys_ok(n, {"db_signature", "whitelist_version"}, "settings")) return;
  // The flag lives in the ruleset, not in the reader, so a second settings part is also refused
  // when it stands in another file. Otherwise the order of file names would decide which value
  // wins.
  if (rs_->have_settings) {
    problem(n, "given more than once");
    return;
  }
  rs_->have_settings = true;
  // The 64-bit holders start from the current values, so an absent key writes back what was there.
  // With only "db_signature" given, whitelist_version stays at 4.
  int64_t sig = rs_->db_signature, ver = rs_->whitelist_version;
  if (integer(n, "db_signature", INT32_MIN, INT32_MAX, &sig)) rs_->db_signature = sig;
  if (integer(n, "whitelist_version", 3, 4, &ver)) rs_->whitelist_version = uint32_t(ver);
}

void reader::groups(const YAML::Node &n) {
  if (!want(n, YAML::NodeType::Sequence, "groups")) return;
  for (const auto &item : n) {
    // Set back for each item, or a problem in this group would carry the letter of the one before.
    ctx_ = "group: ";
    if (!keys_ok(item, {"id", "name", "always"}, "group")) continue;
    group_def g;
    g.pos = pos(item);
    if (!letter(item, "id", &g.letter, true)) continue;
    ctx_ = std::string("group ") + g.letter + ": ";
    if (!text(item, "name", &g.name) || !boolean(item, "always", &g.always)) continue;
    rs_->groups.push_back(std::move(g));
  }
}

void reader::functions(const YAML::Node &n) {
  if (!want(n, YAML::NodeType::Sequence, "functions")) return;
  for (const auto &item : n) {
    ctx_ = "function: ";
    if (!keys_ok(item,
                 {"name", "group", "host_byte", "check_patterns", "check_domains", "second_set",
                  "database"},
                 "function"))
      continue;
    function_def f;
    f.pos = pos(item);
    // The name is read ahead of the other fields so that their problems can name the function.
    if (!text(item, "name", &f.name, true)) continue;
    ctx_ = "function " + f.name + ": ";
    if (!letter(item, "group", &f.group, true) || !letter(item, "host_byte", &f.host_byte) ||
        !boolean(item, "check_patterns", &f.check_patterns) ||
        !boolean(item, "check_domains", &f.check_domains) ||
        !boolean(item, "second_set", &f.second_set) || !boolean(item, "database", &f.database))
      continue;
    if (f.name.empty()) {
      problem(item, "the name is empty");
      continue;
    }
    rs_->functions.push_back(std::move(f));
  }
}

void reader::sig_rules(const YAML::Node &n) {
  if (!want(n, YAML::NodeType::Sequence, "signature_rules")) return;
  for (const auto &item : n) {
    ctx_ = "signature rule: ";
    if (!keys_ok(item,
                 {"id", "name", "level", "action", "functions", "request_start", "group", "match",
                  "evidence"},
                 "signature rule"))
      continue;
    sig_rule r;
    r.pos = pos(item);
    int64_t id = 0, level = 0, action = 0;
    // The id comes first because the messages that follow need it, and without one the item is
    // left at once. The range is checked in 64 bits, so the cast below cannot cut the number.
    if (!integer(item, "id", 1, kMaxRuleId, &id, true)) continue;
    r.id = uint32_t(id);
    ctx_ = "rule " + std::to_string(r.id) + ": ";
    // From here the results of the field readers are ignored on purpose. Every field is read, each
    // problem is reported, and the comparison after the last one drops the rule if the count has
    // moved.
    const int before = errors_;
    char g = 0;
    text(item, "name", &r.name, true);
    integer(item, "level", INT32_MIN, INT32_MAX, &level);
    integer(item, "action", INT32_MIN, INT32_MAX, &action);
    text_list(item, "functions", &r.functions);
    boolean(item, "request_start", &r.request_start);
    // letter() is also true when the key is absent. Without the second test r.group would then
    // hold the character 0 instead of staying empty, which means every group.
    if (letter(item, "group", &g) && item["group"].IsDefined()) r.group = g;
    sig_match_list(item, &r.match);
    evidence_list(item, &r.requires_evidence);
    if (errors_ != before) continue;
    r.level = int32_t(level);
    r.action = int32_t(action);
    // True for both wrong cases: no functions and no request_start, or functions together with
    // request_start. Exactly one of them must say when the rule applies.
    if (r.functions.empty() != r.request_start) {
      problem(item, "needs either \"functions\" or \"request_start: true\"");
      continue;
    }
    // Without a pattern or evidence there would be no condition left to test.
    if (r.match.empty() && r.requires_evidence.empty()) {
      problem(item, "needs \"match\" or \"evidence\"");
      continue;
    }
    rs_->sig_rules.push_back(std::move(r));
  }
}

void reader::sig_exclusions(const YAML::Node &n) {
  if (!want(n, YAML::NodeType::Sequence, "signature_exclusions")) return;
  for (const auto &item : n) {
    ctx_ = "signature exclusion: ";
    if (!keys_ok(item, {"name", "functions", "request_start", "match", "evidence", "disables"},
                 "signature exclusion"))
      continue;
    sig_exclusion x;
    x.pos = pos(item);
    if (!text(item, "name", &x.name, true)) continue;
    ctx_ = "exclusion " + x.name + ": ";
    const int before = errors_;
    text_list(item, "functions", &x.functions);
    boolean(item, "request_start", &x.request_start);
    sig_match_list(item, &x.match);
    evidence_list(item, &x.requires_evidence);
    // Read by hand because the list holds integers, which text_list would only collect as text. An
    // empty list is accepted. Whether the ids belong to signature rules is left to check_ruleset,
    // when all files are known.
    const YAML::Node d = item["disables"];
    if (!d.IsDefined()) {
      problem(item, "missing \"disables\"");
    } else if (want(d, YAML::NodeType::Sequence, "disables")) {
      for (const auto &idn : d) {
        int64_t id = 0;
        if (scalar_integer(idn, 1, kMaxRuleId, &id)) x.disables.push_back(uint32_t(id));
      }
    }
    // Covers every reader since before, the ids of "disables" included, so an exclusion with one
    // bad id is dropped whole and not applied to the rest.
    if (errors_ != before) continue;
    if (x.functions.empty() != x.request_start) {
      problem(item, "needs either \"functions\" or \"request_start: true\"");
      continue;
    }
    if (x.match.empty() && x.requires_evidence.empty()) {
      problem(item, "needs \"match\" or \"evidence\"");
      continue;
    }
    rs_->sig_exclusions.push_back(std::move(x));
  }
}

// Reads a rule for both region_rules and script_rules, in stages: keys and id, then all fields,
// then the names that become codes, and last the combinations that make no sense. Each stage
// starts only if the one before found no problem. *r may be partly filled on false, so the callers
// use it only on true.
bool reader::region_rule_at(const YAML::Node &item, bool in_script_set, region_rule *r) {
  ctx_ = "rule: ";
  // The list is a named variable so that the array behind it lasts until keys_ok has used it. Both
  // kinds of rule share it, and keys that do not suit per-script rules are refused further down
  // with a message that says why.
  const std::initializer_list<std::string_view> keys = {
      "id",           "name",          "level",  "action",     "groups",
      "functions",    "subject",       "kind",   "mail_check", "script",
      "param_suffix", "params",        "param0", "param1",     "arg_suffixes",
      "fp_paths",     "request_start", "mark",   "fp_index"};
  if (!keys_ok(item, keys, "rule")) return false;
  r->pos = pos(item);
  int64_t id = 0, level = 0, action = 0;
  if (!integer(item, "id", 1, kMaxRuleId, &id, true)) return false;
  r->id = uint32_t(id);
  ctx_ = "rule " + std::to_string(r->id) + ": ";
  const int before = errors_;
  text(item, "name", &r->name, true);
  integer(item, "level", INT32_MIN, INT32_MAX, &level);
  // This action is unsigned, unlike that of a signature rule. An int64_t holds the whole range up
  // to UINT32_MAX, so the cast after the error check keeps the value.
  integer(item, "action", 0, UINT32_MAX, &action);
  std::vector<std::string> groups;
  text_list(item, "groups", &groups);
  // Only the length is checked here; check_ruleset finds out whether the group is defined.
  for (const std::string &g : groups) {
    if (g.size() != 1)
      problem(item["groups"], "a group is one character, not \"" + g + "\"");
    else
      r->groups.push_back(g[0]);
  }
  text_list(item, "functions", &r->functions);
  text_test_at(item, "subject", {text_test::prefix, text_test::pattern, text_test::first_char},
               &r->subject);
  // These names are defaults that the tables below know. An unknown name must therefore have been
  // written, and the problem can point at its own node.
  std::string kind = "parameter", fp = "none", mark = "none";
  text(item, "kind", &kind);
  boolean(item, "mail_check", &r->mail_check);
  text_test_at(item, "script", {text_test::suffix, text_test::pattern}, &r->script);
  text(item, "param_suffix", &r->param_suffix);
  text_test_at(item, "params", {text_test::prefix, text_test::pattern}, &r->params);
  text_test_at(item, "param0", {text_test::prefix, text_test::pattern}, &r->param0);
  text_test_at(item, "param1", {text_test::prefix, text_test::pattern}, &r->param1);
  text_list(item, "arg_suffixes", &r->arg_suffixes);
  text(item, "fp_paths", &fp);
  boolean(item, "request_start", &r->request_start);
  text(item, "mark", &mark);
  text(item, "fp_index", &r->fp_index);
  // Stops before the names are translated, so later stages do not add misleading messages about
  // fields that failed to read.
  if (errors_ != before) return false;
  r->level = int32_t(level);
  r->action = uint32_t(action);

  if (kind == "parameter")
    r->kind = 0;
  else if (kind == "file_marker")
    r->kind = 1;
  else if (kind == "file_marker_or_excluded")
    r->kind = 2;
  else
    problem(item["kind"], "\"kind\" must be parameter, file_marker or file_marker_or_excluded");
  if (fp == "none")
    r->fp_paths = fp_path_mode::none;
  else if (fp == "params_unless_script")
    r->fp_paths = fp_path_mode::params_unless_script;
  else if (fp == "params")
    r->fp_paths = fp_path_mode::params;
  else if (fp == "write_params")
    r->fp_paths = fp_path_mode::write_params;
  else
    problem(item["fp_paths"],
            "\"fp_paths\" must be none, params, write_params or params_unless_script");
  if (mark == "none")
    r->no_fp_check = 0;
  else if (mark == "final")
    r->no_fp_check = 1;
  else if (mark == "then_fp_index")
    r->no_fp_check = 2;
  else
    problem(item["mark"], "\"mark\" must be none, final or then_fp_index");
  // Compares with the same starting count as above, which is known to have been unchanged there,
  // so only the three translations can have moved it.
  if (errors_ != before) return false;

  // A per-script rule is chosen by its script key, so a group would have no effect. For a region
  // rule the reverse holds, and the next test demands at least one group.
  if (in_script_set && !r->groups.empty()) {
    problem(item["groups"], "per-script rules belong to no group");
    return false;
  }
  if (!in_script_set && r->groups.empty()) {
    problem(item, "belongs to no group (\"groups\"), so it would never run");
    return false;
  }
  if (r->request_start && in_script_set) {
    problem(item["request_start"], "per-script rules are not run at request start");
    return false;
  }
  // From here on a subject always has a kind. The position is borrowed from the rule, since the
  // test was not written and a later problem still needs a place.
  if (r->subject.kind == text_test::none) {  // the empty pattern accepts every subject
    r->subject.kind = text_test::pattern;
    r->subject.pos = r->pos;
  }
  // A marker rule looks at none of these fields. A value in one of them is refused, because the
  // author would otherwise believe in a condition that is not tested.
  if (r->kind != 0 &&
      (r->mail_check || r->script.kind != text_test::none || !r->param_suffix.empty() ||
       r->params.kind != text_test::none || r->param0.kind != text_test::none ||
       r->param1.kind != text_test::none || r->fp_paths != fp_path_mode::none)) {
    problem(item, "a file_marker rule tests only its subject, functions and arg_suffixes");
    return false;
  }
  if (r->mail_check && (r->script.kind != text_test::none || !r->param_suffix.empty() ||
                        r->params.kind != text_test::none || !r->arg_suffixes.empty())) {
    problem(item, "a mail_check rule is decided by the mail test alone");
    return false;
  }
  return true;
}

void reader::region_rules(const YAML::Node &n) {
  if (!want(n, YAML::NodeType::Sequence, "rules")) return;
  for (const auto &item : n) {
    region_rule r;
    if (region_rule_at(item, false, &r)) rs_->rules.push_back(std::move(r));
  }
}

void reader::script_rules(const YAML::Node &n) {
  if (!want(n, YAML::NodeType::Sequence, "script_rules")) return;
  for (const auto &item : n) {
    ctx_ = "script rules: ";
    if (!keys_ok(item, {"scripts", "tenant_scripts", "all_scripts", "rules"}, "script rules"))
      continue;
    script_rule_set s;
    s.pos = pos(item);
    std::vector<std::string> scripts;
    bool all = false;
    if (!text_list(item, "scripts", &scripts) || !boolean(item, "all_scripts", &all)) continue;
    for (const std::string &p : scripts) {
      // The test for an empty path comes first, so p[0] is read only when there is a character.
      // The leading slash also keeps a script path from being mistaken for the key "*".
      if (p.empty() || p[0] != '/')
        problem(item["scripts"], "a script path begins with /: \"" + p + "\"");
      else
        s.keys.push_back({p, pos(item["scripts"])});
    }
    const YAML::Node ts = item["tenant_scripts"];
    if (ts.IsDefined() && want(ts, YAML::NodeType::Sequence, "tenant_scripts")) {
      // The tenant is put in front of the path, so tenant t1 with script "/a.php" becomes the key
      // "/t1/a.php". Both must be non-empty, or the key would look like a plain script path.
      for (const auto &t : ts) {
        std::string tenant, script;
        if (!keys_ok(t, {"tenant", "script"}, "tenant script") ||
            !text(t, "tenant", &tenant, true) || !text(t, "script", &script, true))
          continue;
        if (tenant.empty() || script.empty() || script[0] != '/')
          problem(t, "needs a tenant and a script path that begins with /");
        else
          s.keys.push_back({"/" + tenant + script, pos(t)});
      }
    }
    // The three spellings can be combined in one set, and its rules then belong to every key
    // collected.
    if (all) s.keys.push_back({"*", pos(item["all_scripts"])});
    // Also reached when every script that was named has been refused above.
    if (s.keys.empty()) {
      problem(item, "names no script (\"scripts\", \"tenant_scripts\" or \"all_scripts\")");
      continue;
    }
    const YAML::Node rules = item["rules"];
    if (!rules.IsDefined()) {
      problem(item, "missing \"rules\"");
      continue;
    }
    if (!want(rules, YAML::NodeType::Sequence, "rules")) continue;
    // All rules are read even after one failed, so that each reports its problems, but the set is
    // kept only if all of them are good. Half a set would look complete to whatever reads the
    // ruleset next.
    bool ok = true;
    for (const auto &ritem : rules) {
      region_rule r;
      if (region_rule_at(ritem, true, &r))
        s.rules.push_back(std::move(r));
      else
        ok = false;
    }
    if (ok) rs_->script_rules.push_back(std::move(s));
  }
}

void reader::fp_indexes(const YAML::Node &n) {
  if (!want(n, YAML::NodeType::Sequence, "false_positives")) return;
  for (const auto &item : n) {
    ctx_ = "false positives: ";
    if (!keys_ok(item, {"index", "scripts"}, "false positives")) continue;
    fp_index x;
    x.pos = pos(item);
    // Stays when "index" is absent, so a part without a name adds to the default index.
    x.name = "default";
    if (!text(item, "index", &x.name)) continue;
    ctx_ = "false positives " + x.name + ": ";
    const YAML::Node scripts = item["scripts"];
    if (!scripts.IsDefined()) {
      problem(item, "missing \"scripts\"");
      continue;
    }
    if (!want(scripts, YAML::NodeType::Sequence, "scripts")) continue;
    // A problem in one script only skips that script, but the count then differs and the whole
    // index is left out at the end. Going on meanwhile reports the other scripts too.
    const int before = errors_;
    for (const auto &s : scripts) {
      fp_entry e;
      e.pos = pos(s);
      if (!keys_ok(s, {"script", "accept"}, "script") || !text(s, "script", &e.script, true))
        continue;
      if (e.script.empty()) {
        problem(s, "the script is empty");
        continue;
      }
      const YAML::Node acc = s["accept"];
      if (!acc.IsDefined()) {
        problem(s, "missing \"accept\"");
        continue;
      }
      if (!want(acc, YAML::NodeType::Sequence, "accept")) continue;
      for (const auto &a : acc) {
        fp_rule fr;
        fr.pos = pos(a);
        if (!keys_ok(a, {"pattern", "caseless", "empty_subject"}, "accept") ||
            !text(a, "pattern", &fr.pattern) || !boolean(a, "caseless", &fr.caseless) ||
            !boolean(a, "empty_subject", &fr.empty_subject))
          continue;
        // Equal values are the two wrong cases: both true means a pattern beside empty_subject,
        // both false means neither. Presence counts, so an empty pattern that was written is
        // accepted.
        if (fr.empty_subject == a["pattern"].IsDefined()) {
          problem(a, "needs either \"pattern\" or \"empty_subject: true\"");
          continue;
        }
        e.rules.push_back(std::move(fr));
      }
      x.entries.push_back(std::move(e));
    }
    if (errors_ == before) rs_->fp_indexes.push_back(std::move(x));
  }
}

void reader::param_patterns(const YAML::Node &n) {
  if (!want(n, YAML::NodeType::Sequence, "parameter_patterns")) return;
  for (const auto &item : n) {
    ctx_ = "parameter pattern: ";
    param_pattern p;
    p.pos = pos(item);
    // The position is taken before these checks, and the pattern is only read as text here;
    // check_ruleset compiles it.
    if (!keys_ok(item, {"pattern", "caseless", "rce_log"}, "parameter pattern") ||
        !text(item, "pattern", &p.pattern, true) || !boolean(item, "caseless", &p.caseless) ||
        !boolean(item, "rce_log", &p.rce_log))
      continue;
    rs_->param_patterns.push_back(std::move(p));
  }
}

void reader::whitelists(const YAML::Node &n) {
  if (!want(n, YAML::NodeType::Sequence, "whitelists")) return;
  for (const auto &item : n) {
    ctx_ = "whitelist: ";
    whitelist_def w;
    w.pos = pos(item);
    if (!keys_ok(item, {"application", "scripts"}, "whitelist") ||
        !text(item, "application", &w.application))
      continue;
    // The id becomes part of a file name, which rules out '/', NUL and more than 239 bytes (255
    // less the 16 of "_rules_whitelist"). The view needs its length of 2, or it would end before
    // the NUL. An id that is written but empty is refused, since an empty application stands for
    // the common whitelist.
    if (item["application"].IsDefined() &&
        (w.application.empty() || w.application == "-1" ||
         w.application.size() > kMaxApplicationId ||
         w.application.find_first_of(std::string_view("/\0", 2)) != std::string::npos)) {
      problem(item["application"], "an application id is 1 to " +
                                       std::to_string(kMaxApplicationId) +
                                       " characters, not \"-1\", without '/'");
      continue;
    }
    if (!w.application.empty()) ctx_ = "whitelist " + w.application + ": ";
    const YAML::Node scripts = item["scripts"];
    if (!scripts.IsDefined()) {
      problem(item, "missing \"scripts\"");
      continue;
    }
    if (!want(scripts, YAML::NodeType::Sequence, "scripts")) continue;
    const int before = errors_;
    for (const auto &s : scripts) {
      wl_script e;
      e.pos = pos(s);
      bool every = false;
      if (!keys_ok(s, {"script", "all_scripts", "rules"}, "script") ||
          !text(s, "script", &e.script) || !boolean(s, "all_scripts", &every))
        continue;
      // The first half refuses a script together with all_scripts, and neither of them. The second
      // refuses an empty script, because the record uses the empty string for every script and a
      // slip would widen the entry to all of them.
      if (every == s["script"].IsDefined() || (!every && e.script.empty())) {
        problem(s, "needs either a non-empty \"script\" or \"all_scripts: true\"");
        continue;
      }
      const YAML::Node rules = s["rules"];
      if (!rules.IsDefined()) {
        problem(s, "missing \"rules\"");
        continue;
      }
      // The scalar "all" is looked at before the list check, which would refuse any scalar.
      // Together with all_scripts it would switch every rule off everywhere, so that pair is a
      // problem.
      if (rules.IsScalar() && rules.Scalar() == "all") {
        if (every) {
          problem(rules, "\"rules: all\" cannot apply to every script");
          continue;
        }
        e.all_rules = true;
      } else if (want(rules, YAML::NodeType::Sequence, "rules")) {
        // A version 3 record with no id reads as "every rule".
        if (rules.size() == 0) problem(rules, "\"rules\" is empty (\"all\" names every rule)");
        // Ids start at 1, which keeps 0 free: check_ruleset uses it to express "all" for such an
        // entry.
        for (const auto &idn : rules) {
          int64_t id = 0;
          if (scalar_integer(idn, 1, kMaxRuleId, &id)) e.ids.push_back(uint32_t(id));
        }
      }
      w.scripts.push_back(std::move(e));
    }
    // Any problem inside drops the whole whitelist for this application, not just the entry that
    // caused it.
    if (errors_ == before) rs_->whitelists.push_back(std::move(w));
  }
}

void reader::string_list(const YAML::Node &n, const char *what, std::vector<std::string> *out,
                         std::vector<source_pos> *where) {
  ctx_ = std::string(what) + ": ";
  if (!want(n, YAML::NodeType::Sequence, what)) return;
  for (const auto &item : n) {
    // The type is tested first, so Scalar() is asked only of a scalar. An empty item is refused
    // because as a pattern, path or domain it would name nothing in particular.
    if (!item.IsScalar() || item.Scalar().empty()) {
      problem(item, "items must be non-empty scalars");
      continue;
    }
    // Text and position are added together and skipped together, so index i means the same item in
    // both vectors. check_ruleset relies on this when it looks up positions. Further files append
    // to the same vectors.
    out->push_back(item.Scalar());
    where->push_back(pos(item));
  }
}

void reader::document(const YAML::Node &root) {
  if (root.IsNull() || !root.IsDefined()) return;  // an empty file adds nothing
  // The limits are checked before any section is read. Both tests are needed: a wide document can
  // spend the budget at a small depth, and a narrow one can pass the depth with most of the budget
  // left. Each use of an alias is walked again, so a short text that expands enormously is caught
  // by the budget.
  long budget = kMaxNodes;
  if (depth_of(root, 0, &budget) > kMaxDepth) {
    problem(root, "nested more than " + std::to_string(kMaxDepth) + " levels deep");
    return;
  }
  if (budget < 0) {
    problem(root, "more than " + std::to_string(kMaxNodes) + " nodes");
    return;
  }
  // One unknown section name refuses the whole document, so a misspelt "rulez" cannot quietly
  // leave its rules out. Afterwards root is known to be a mapping with scalar keys, which the loop
  // depends on.
  if (!keys_ok(root,
               {"settings", "groups", "functions", "signature_rules", "signature_exclusions",
                "path_exclusions", "rules", "script_rules", "false_positives",
                "false_positive_paths", "domain_blacklist", "parameter_patterns", "whitelists"},
               "the document"))
    return;
  // Sections are read in the order they are written. None of them looks up what another has read,
  // so the order does not matter.
  for (const auto &it : root) {
    const std::string &k = it.first.Scalar();
    const YAML::Node &v = it.second;
    // Without this, the message for a section of the wrong type would carry the context of the
    // last item of the section before.
    ctx_.clear();
    if (k == "settings")
      settings(v);
    else if (k == "groups")
      groups(v);
    else if (k == "functions")
      functions(v);
    else if (k == "signature_rules")
      sig_rules(v);
    else if (k == "signature_exclusions")
      sig_exclusions(v);
    else if (k == "path_exclusions")
      string_list(v, "path_exclusions", &rs_->path_exclusions, &rs_->path_exclusions_pos);
    else if (k == "rules")
      region_rules(v);
    else if (k == "script_rules")
      script_rules(v);
    else if (k == "false_positives")
      fp_indexes(v);
    else if (k == "false_positive_paths")
      string_list(v, "false_positive_paths", &rs_->fp_paths, &rs_->fp_paths_pos);
    else if (k == "domain_blacklist")
      string_list(v, "domain_blacklist", &rs_->domain_blacklist, &rs_->domain_blacklist_pos);
    else if (k == "parameter_patterns")
      param_patterns(v);
    else if (k == "whitelists")
      whitelists(v);
  }
}

bool ends_with(const std::string &s, std::string_view suffix) {
  // The length is tested first because the subtraction is unsigned and would wrap for a shorter
  // name. For "rules.yaml" and ".yaml" the comparison starts at 10 - 5 = 5.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
}

bool read_file(const std::string &path, std::string *out, problems *p) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    p->add({path, 0}, std::string("cannot read: ") + std::strerror(errno));
    return false;
  }
  // The whole file is copied byte for byte. An empty file gives an empty text, which is not an
  // error and later adds nothing to the ruleset.
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  if (out->size() > kMaxInputBytes) {
    p->add({path, 0}, "larger than " + std::to_string(kMaxInputBytes) + " bytes");
    return false;
  }
  return true;
}

}  // namespace

// ---- public functions -------------------------------------------------------------

void problems::add(const source_pos &pos, std::string_view what) {
  std::string m = pos.file;
  // The file name alone is used for problems of a whole file, such as one that cannot be opened,
  // where the line is 0.
  if (pos.line > 0) m += ":" + std::to_string(pos.line);
  m += ": ";
  m.append(what);
  messages.push_back(std::move(m));
}

void read_ruleset_text(std::string_view text, const std::string &file, ruleset *rs, problems *out) {
  // Repeated here although read_file has the same limit, because this function can be called
  // directly with a text that came from no file.
  if (text.size() > kMaxInputBytes) {
    out->add({file, 0}, "larger than " + std::to_string(kMaxInputBytes) + " bytes");
    return;
  }
  YAML::Node root;
  try {
    // The one call that is expected to throw. DeepRecursion derives from Exception, so its handler
    // has to stand first, or a document nested too deeply would be reported as invalid YAML.
    root = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion &e) {  // the parser's own guard, far above kMaxDepth
    out->add({file, e.mark.line >= 0 ? e.mark.line + 1 : 0},
             "nested more than " + std::to_string(kMaxDepth) + " levels deep");
    return;
  } catch (const YAML::Exception &e) {
    out->add({file, e.mark.line >= 0 ? e.mark.line + 1 : 0}, "not valid YAML: " + e.msg);
    return;
  }
  // The reader lives for this statement only, so its reference to file stays valid. What it adds
  // to rs is a copy that does not depend on the node tree.
  reader(file, rs, out).document(root);
}

bool read_ruleset_path(const std::string &path, ruleset *rs, problems *out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    out->add({path, 0}, std::string("cannot read: ") + std::strerror(errno));
    return false;
  }
  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    DIR *d = ::opendir(path.c_str());
    if (d == nullptr) {
      out->add({path, 0}, std::string("cannot read: ") + std::strerror(errno));
      return false;
    }
    while (const dirent *e = ::readdir(d)) {
      // Copied at once, since the next readdir may overwrite the entry.
      const std::string name = e->d_name;
      // Skips "." and ".." and also hidden files, such as those some editors leave beside the file
      // being edited.
      if (name[0] == '.') continue;
      if (ends_with(name, ".yaml") || ends_with(name, ".yml") || ends_with(name, ".json"))
        files.push_back(path + (ends_with(path, "/") ? "" : "/") + name);
    }
    ::closedir(d);
    // readdir gives no fixed order. Sorting makes the ruleset and its messages the same on every
    // run, including which of two duplicate definitions counts as the first.
    std::sort(files.begin(), files.end());
    // A directory without rule files is a failure, so a mistyped path does not pass for an empty
    // ruleset.
    if (files.empty()) {
      out->add({path, 0}, "holds no *.yaml, *.yml or *.json file");
      return false;
    }
  } else {
    // A path given directly is read whatever its extension; the filter on names applies to
    // directories only.
    files.push_back(path);
  }
  bool ok = true;
  for (const std::string &f : files) {
    std::string text;
    if (!read_file(f, &text, out)) {
      // One unreadable file does not stop the others, so their problems still come out in the same
      // run.
      ok = false;
      continue;
    }
    // Has no result to pass on. Invalid YAML or a bad rule leaves ok true, so the caller must look
    // at out as well as at the returned value.
    read_ruleset_text(text, f, rs, out);
  }
  return ok;
}

}  // namespace zarp::rules_build
