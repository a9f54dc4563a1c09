// From a checked ruleset to the builder library's descriptions.
//
// Signature rules become bits of the match bitset: every pattern of a rule or
// an exclusion gets a bit of its own from bit 16 up (the bits below have fixed
// meanings in the engine), heuristic evidence uses its fixed bit, and a rule
// that an exclusion can switch off gets an "enabled" bit, set in the template,
// which the exclusion record clears. A rule's mask is all of its bits, so it
// fires when every pattern matched and every piece of evidence is present.
// A pattern with a confirmation gets a Hyperscan id from first_confirm_id up,
// whose confirm entry sets the pattern's bit; the others report the bit as
// their id. Each function gets one database per scanned text, holding the
// patterns of its rules and exclusions for that text; equal databases are
// stored once.
#include "tools/rules-build/compile.h"

#include <pcre.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "zarp/pd_database.h"

namespace zarp::rules_build {

namespace rb = zarp::rulesbuild;

namespace {

// ---- records ----------------------------------------------------------------------

constexpr int kFirstFreeBit = 16;

// Fixed bits of word 0 and the function flags that produce them.
constexpr int kBitPerScriptRules = 1;
constexpr int kBitExcludedParam = 7;
constexpr int kBitNoExcludedParam = 8;
constexpr int kBitScriptNotExcluded = 9;
constexpr int kBitDomain = 10;
constexpr int kBitMail = 11;
constexpr int kBitNotReadOnly = 12;
constexpr int kBitDanger = 13;
constexpr int kBitFileEvidence = 14;

constexpr uint64_t kFlagSecondSet = 0x1;
constexpr uint64_t kFlagDatabase = 0x8000;

struct evidence_bits {
  int bit;
  uint64_t flag;
};

evidence_bits bits_of(evidence e) {
  switch (e) {
    case evidence::mail:
      return {kBitMail, 0x800};
    case evidence::danger_file:
      return {kBitDanger, 0x2000};
    case evidence::file_evidence:
      return {kBitFileEvidence, 0x4000};
    case evidence::blacklisted_domain:
      return {kBitDomain, 0x400};
    case evidence::not_read_only_open:
      return {kBitNotReadOnly, 0x1000};
    case evidence::excluded_param:
      return {kBitExcludedParam, 0x80};
    case evidence::no_excluded_param:
      return {kBitNoExcludedParam, 0x80};
    case evidence::script_not_excluded:
      return {kBitScriptNotExcluded, 0x200};
  }
  return {0, 0};
}

uint64_t scan_flag(scan_target t) {
  switch (t) {
    case scan_target::subject:
      return 0x4;
    case scan_target::params:
      return 0x8;
    case scan_target::script:
      return 0x10;
    case scan_target::param0:
      return 0x20;
    case scan_target::param1:
      return 0x40;
  }
  return 0;
}

// A pattern with the bit it sets and the Hyperscan id that reports it.
struct placed_match {
  const sig_match *m;
  int bit;
  unsigned hs_id;
};

// A rule or an exclusion with its patterns placed.
struct placed {
  std::vector<placed_match> matches;
  std::vector<int> bits;  // every bit of its mask
  uint64_t flags = 0;     // function flags it needs
};

// ---- private helpers --------------------------------------------------------------

void set_bit(std::vector<uint64_t> *mask, int b) {
  (*mask)[size_t(b) / 64] |= uint64_t{1} << (b % 64);
}

// A literal host name as an anchored Hyperscan expression.
std::string hs_literal(const std::string &s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "^";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += char(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "$";
}

rb::regex regex_of(const std::string &source, bool caseless) {
  return {.source = source, .options = caseless ? PCRE_CASELESS : 0};
}

rb::value_test_desc value_test_of(const text_test &t) {
  rb::value_test_desc v;
  if (t.kind == text_test::prefix) {
    v.kind = zarp_test_text;
    v.text = t.text;
  } else if (t.kind == text_test::pattern) {
    v.kind = zarp_test_pattern;
    v.pattern = regex_of(t.text, t.caseless);
  }
  return v;
}

rb::index_desc index_of(const std::vector<const fp_index *> &parts) {
  rb::index_desc d;
  for (const fp_index *x : parts) {
    for (const fp_entry &e : x->entries) {
      rb::index_entry ie{.name = e.script, .chain = {}};
      for (const fp_rule &fr : e.rules) {
        rb::rule_desc r;
        if (fr.empty_subject) {
          r.mode = "A";
        } else {
          r.mode = "P";
          r.pattern = regex_of(fr.pattern, fr.caseless);
        }
        ie.chain.push_back(std::move(r));
      }
      d.entries.push_back(std::move(ie));
    }
  }
  return d;
}

rb::rule_desc rule_of(const region_rule &r, const std::map<std::string, rb::index_desc> &indexes) {
  rb::rule_desc d;
  d.id = r.id;
  d.name = r.name;
  d.level = r.level;
  d.action = r.action;
  d.kind = r.kind;
  d.mail_check = r.mail_check ? 1 : 0;
  d.no_fp_check = r.no_fp_check;
  switch (r.subject.kind) {
    case text_test::prefix:
      d.match_mode = zarp_match_prefix;
      d.prefix = r.subject.text;
      break;
    case text_test::first_char:
      d.match_mode = 2;
      d.first_char = r.subject.text.empty() ? '\0' : r.subject.text[0];
      break;
    default:
      d.match_mode = zarp_match_pattern;
      d.pattern = regex_of(r.subject.text, r.subject.caseless);
      break;
  }
  if (r.script.kind == text_test::suffix) {
    d.script_test.kind = zarp_test_text;
    d.script_test.text = r.script.text;
  } else if (r.script.kind == text_test::pattern) {
    d.script_test.kind = zarp_test_pattern;
    d.script_test.pattern = regex_of(r.script.text, r.script.caseless);
  }
  if (!r.param_suffix.empty()) d.value_suffix = r.param_suffix;
  d.param_test = value_test_of(r.params);
  d.param0_test = value_test_of(r.param0);
  d.param1_test = value_test_of(r.param1);
  if (!r.functions.empty()) d.func_names = r.functions;
  if (!r.arg_suffixes.empty()) d.arg_set = r.arg_suffixes;
  d.flags = int32_t(r.fp_paths) | (r.request_start ? zarp_rule_flag_rinit : 0);
  if (!r.fp_index.empty() && r.fp_index != "default") d.index = indexes.at(r.fp_index);
  return d;
}

// A rule set's file name follows from the scripts it is for, not from its
// place in the ruleset: a worker that still holds the list of an earlier
// build then finds, under each name, rules meant for the scripts it lists.
std::string set_base_name(const script_rule_set &s) {
  std::vector<std::string> keys;
  for (const script_key &k : s.keys) keys.push_back(k.key);
  std::sort(keys.begin(), keys.end());
  uint64_t h = 0xcbf29ce484222325u;  // FNV-1a, 64 bits
  for (const std::string &k : keys) {
    for (unsigned char c : k) h = (h ^ c) * 0x100000001b3u;
    h = (h ^ 0u) * 0x100000001b3u;  // the key's end
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "set-";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(h >> shift) & 15];
  return name;
}

// ---- signature database ------------------------------------------------------------

class sigdb_compiler {
 public:
  explicit sigdb_compiler(const ruleset &rs) : rs_(rs) {}
  rb::sigdb_description build();

 private:
  void place(const std::vector<sig_match> &ms, const std::vector<evidence> &ev, placed *p);
  int database_for(const std::vector<rb::sigdb_pattern> &patterns);
  rb::sigdb_function function(const std::string &name, char code, uint64_t extra_flags,
                              bool request_start);

  const ruleset &rs_;
  int next_bit_ = kFirstFreeBit;
  std::vector<const sig_match *> confirmed_;  // in confirm-table order
  std::vector<std::pair<const sig_rule *, placed>> rules_;
  std::vector<std::pair<const sig_exclusion *, placed>> exclusions_;
  std::map<uint32_t, int> enable_bit_;
  int words_ = 1;
  rb::sigdb_description d_;
  std::map<std::vector<std::tuple<std::string, unsigned, unsigned>>, int> db_index_;
};

void sigdb_compiler::place(const std::vector<sig_match> &ms, const std::vector<evidence> &ev,
                           placed *p) {
  for (const sig_match &m : ms) {
    const int b = next_bit_++;
    unsigned id = unsigned(b);
    if (m.confirm) {
      id = unsigned(confirmed_.size());  // offset from first_confirm_id, fixed up later
      confirmed_.push_back(&m);
    }
    p->matches.push_back({&m, b, id});
    p->bits.push_back(b);
    p->flags |= scan_flag(m.in);
  }
  for (evidence e : ev) {
    p->bits.push_back(bits_of(e).bit);
    p->flags |= bits_of(e).flag;
  }
}

int sigdb_compiler::database_for(const std::vector<rb::sigdb_pattern> &patterns) {
  std::vector<std::tuple<std::string, unsigned, unsigned>> key;
  for (const rb::sigdb_pattern &p : patterns) key.emplace_back(p.expression, p.id, p.flags);
  const auto [it, fresh] = db_index_.emplace(key, int(d_.databases.size()));
  if (fresh) d_.databases.push_back(patterns);
  return it->second;
}

rb::sigdb_function sigdb_compiler::function(const std::string &name, char code,
                                            uint64_t extra_flags, bool request_start) {
  rb::sigdb_function f;
  f.name = name;
  f.code = uint8_t(code);
  f.flags = extra_flags;
  std::map<scan_target, std::vector<rb::sigdb_pattern>> per_target;
  auto applies = [&](const std::vector<std::string> &fns, bool rinit) {
    if (request_start) return rinit;
    for (const std::string &fn : fns)
      if (fn == name) return true;
    return false;
  };
  auto mask_of = [&](const placed &p) {
    std::vector<uint64_t> mask(size_t(words_), 0);
    for (int b : p.bits) set_bit(&mask, b);
    return mask;
  };
  auto add_patterns = [&](const placed &p) {
    f.flags |= p.flags;
    for (const placed_match &pm : p.matches)
      per_target[pm.m->in].push_back(
          {.expression = pm.m->hs, .id = pm.hs_id, .flags = hs_flags_for(pm.m->caseless)});
  };
  for (const auto &[x, p] : exclusions_) {
    if (!applies(x->functions, x->request_start)) continue;
    add_patterns(p);
    std::vector<uint64_t> mask = mask_of(p);
    bool any = false;
    for (uint32_t id : x->disables) {
      const auto &rule = *std::find_if(rules_.begin(), rules_.end(),
                                       [&](const auto &r) { return r.first->id == id; });
      if (!applies(rule.first->functions, rule.first->request_start)) continue;
      f.exclusions.push_back({.bit = enable_bit_.at(id), .mask = mask});
      any = true;
    }
    if (!any) f.exclusions.push_back({.bit = kBitPerScriptRules, .mask = mask});
  }
  for (const auto &[r, p] : rules_) {
    if (!applies(r->functions, r->request_start)) continue;
    add_patterns(p);
    rb::sigdb_rule sr{.id = r->id,
                      .action = r->action,
                      .level = r->level,
                      .keys = r->group ? rb::sigdb_keys{.key = *r->group, .all_keys = 0}
                                       : rb::sigdb_keys{.key = 0, .all_keys = 1},
                      .name = r->name,
                      .mask = mask_of(p)};
    f.rules.push_back(std::move(sr));
  }
  auto db = [&](scan_target t) {
    const auto it = per_target.find(t);
    return it == per_target.end() ? rb::kNoDatabase : database_for(it->second);
  };
  f.value_db = db(scan_target::subject);
  f.params_db = db(scan_target::params);
  f.script_db = db(scan_target::script);
  f.param0_db = db(scan_target::param0);
  f.param1_db = db(scan_target::param1);
  return f;
}

rb::sigdb_description sigdb_compiler::build() {
  std::set<uint32_t> disabled;
  for (const sig_exclusion &x : rs_.sig_exclusions)
    disabled.insert(x.disables.begin(), x.disables.end());
  for (const sig_rule &r : rs_.sig_rules) {
    placed p;
    place(r.match, r.requires_evidence, &p);
    if (disabled.contains(r.id)) {
      enable_bit_[r.id] = next_bit_;
      p.bits.push_back(next_bit_++);
    }
    rules_.emplace_back(&r, std::move(p));
  }
  for (const sig_exclusion &x : rs_.sig_exclusions) {
    placed p;
    place(x.match, x.requires_evidence, &p);
    exclusions_.emplace_back(&x, std::move(p));
  }
  words_ = (next_bit_ + 63) / 64;
  d_.db_signature = int(rs_.db_signature);
  d_.bitset_words = words_;
  d_.first_confirm_id = uint32_t(64 * words_);
  auto fix_ids = [&](placed &p) {
    for (placed_match &pm : p.matches)
      if (pm.m->confirm) pm.hs_id += d_.first_confirm_id;
  };
  for (auto &r : rules_) fix_ids(r.second);
  for (auto &x : exclusions_) fix_ids(x.second);
  d_.confirms.resize(confirmed_.size());
  auto fill_confirms = [&](const placed &p) {
    for (const placed_match &pm : p.matches)
      if (pm.m->confirm)
        d_.confirms[pm.hs_id - d_.first_confirm_id] =
            rb::sigdb_confirm{.bit = pm.bit,
                              .pattern = *pm.m->confirm,
                              .options = pm.m->caseless ? PCRE_CASELESS : 0,
                              .match_limit = {}};
  };
  for (const auto &r : rules_) fill_confirms(r.second);
  for (const auto &x : exclusions_) fill_confirms(x.second);

  // Bits that evidence only clears, the per-script bit, and the enabled bits start set.
  d_.bitset_template.assign(size_t(words_), 0);
  for (int b : {kBitPerScriptRules, kBitNoExcludedParam, kBitScriptNotExcluded, kBitNotReadOnly})
    set_bit(&d_.bitset_template, b);
  for (const auto &[id, b] : enable_bit_) set_bit(&d_.bitset_template, b);

  if (!rs_.path_exclusions.empty()) {
    std::vector<rb::sigdb_pattern> ps;
    for (const std::string &p : rs_.path_exclusions)
      ps.push_back({.expression = p, .id = 0, .flags = hs_flags_for(false)});
    d_.exclusion_db = database_for(ps);
  }
  if (!rs_.domain_blacklist.empty()) {
    std::vector<rb::sigdb_pattern> ps;
    for (const std::string &name : rs_.domain_blacklist)
      ps.push_back({.expression = hs_literal(name), .id = 0, .flags = hs_flags_for(true)});
    d_.domain_db = database_for(ps);
  }
  for (const function_def &fd : rs_.functions) {
    const uint64_t extra = (fd.second_set ? kFlagSecondSet : 0) | (fd.database ? kFlagDatabase : 0);
    rb::sigdb_function f = function(fd.name, fd.group, extra, false);
    if (fd.name == "fopen")
      d_.fopen_entry = std::move(f);
    else
      d_.functions.push_back(std::move(f));
  }
  bool rinit = false;
  for (const sig_rule &r : rs_.sig_rules) rinit = rinit || r.request_start;
  if (rinit) d_.rinit_entry = function("rinit", 0, 0, true);
  return d_;
}

}  // namespace

// ---- public functions -------------------------------------------------------------

bool compile_ruleset(const ruleset &rs, build_outputs *o, problems *out) {
  *o = build_outputs{};
  o->whitelist_version = rs.whitelist_version;
  // Every pattern and every rule an exclusion switches off takes a match bit;
  // the library refuses a database whose bitset is larger than it allows.
  std::set<uint32_t> disabled;
  for (const sig_exclusion &x : rs.sig_exclusions)
    disabled.insert(x.disables.begin(), x.disables.end());
  size_t bits = kFirstFreeBit;
  for (const sig_rule &r : rs.sig_rules) bits += r.match.size() + (disabled.contains(r.id) ? 1 : 0);
  for (const sig_exclusion &x : rs.sig_exclusions) bits += x.match.size();
  constexpr size_t kMaxBits = 64 * size_t{ZARP_PD_MAX_BITSET_WORDS};
  if (!rs.sig_rules.empty() && bits > kMaxBits) {
    out->add({"signature database", 0},
             "needs " + std::to_string(bits) +
                 " match bits (one a pattern); the library reads at most " +
                 std::to_string(kMaxBits));
    return false;
  }
  if (!rs.sig_rules.empty()) o->sigdb = sigdb_compiler(rs).build();

  // False-positive indexes by name; "default" may be written in several places.
  std::map<std::string, std::vector<const fp_index *>> parts;
  for (const fp_index &x : rs.fp_indexes) parts[x.name].push_back(&x);
  std::map<std::string, rb::index_desc> indexes;
  for (const auto &[name, list] : parts) indexes[name] = index_of(list);

  rb::rules_region_desc &r = o->region;
  for (const param_pattern &p : rs.param_patterns)
    r.param_patterns.push_back(
        {.pattern = regex_of(p.pattern, p.caseless), .rce_log_mode = p.rce_log ? 1u : 0u});
  for (const function_def &f : rs.functions) {
    const rb::func_entry e{
        .name = f.name,
        .info = {f.group, f.host_byte,
                 char('0' + (f.check_patterns ? 4 : 0) + (f.check_domains ? 2 : 0))}};
    r.func_dict.push_back(e);
    if (f.second_set) r.func_dict2.push_back(e);
  }
  r.domain_black_list = rs.domain_blacklist;
  for (const region_rule &rule : rs.rules) r.rules.push_back(rule_of(rule, indexes));
  for (const group_def &g : rs.groups) {
    rb::group_desc gd{
        .id = uint8_t(g.letter), .name = g.name, .always = g.always ? 1u : 0u, .members = {}};
    for (size_t i = 0; i < rs.rules.size(); ++i)
      for (char letter : rs.rules[i].groups)
        if (letter == g.letter) gd.members.push_back(i);
    r.groups.push_back(std::move(gd));
    if (!g.name.empty()) r.group_names.push_back({std::string(1, g.letter), g.name});
  }
  if (indexes.contains("default")) r.default_index = indexes["default"];
  r.db_signature = uint64_t(rs.db_signature);
  r.fp_targets = rs.fp_paths;

  std::set<std::string> base_names;
  for (size_t i = 0; i < rs.script_rules.size(); ++i) {
    const script_rule_set &s = rs.script_rules[i];
    script_set_out so;
    so.base_name = set_base_name(s);
    if (!base_names.insert(so.base_name).second) so.base_name += "-" + std::to_string(i + 1);
    for (const region_rule &rule : s.rules) so.desc.rules.push_back(rule_of(rule, indexes));
    for (const script_key &k : s.keys) o->autorules.entries.push_back({k.key, so.base_name});
    o->script_sets.push_back(std::move(so));
  }

  o->whitelists.push_back({});  // the common whitelist, empty unless given
  for (const whitelist_def &w : rs.whitelists) {
    whitelist_out wo{.application = w.application, .entries = {}};
    for (const wl_script &s : w.scripts)
      wo.entries.push_back({s.script, s.all_rules ? std::vector<uint32_t>{0} : s.ids});
    if (w.application.empty())
      o->whitelists[0] = std::move(wo);
    else
      o->whitelists.push_back(std::move(wo));
  }

  // Build every image once, so that whatever the library's builders refuse is
  // reported before anything is written.
  bool ok = true;
  if (o->sigdb) {
    rb::sigdb_image image;
    std::string error;
    if (rb::build_sigdb(*o->sigdb, &image, &error) != 0) {
      out->add({"signature database", 0}, error);
      ok = false;
    }
  }
  const rb::region_image main = rb::build_image(o->region);
  if (!main) {
    out->add({"rules region", 0}, main.error());
    ok = false;
  }
  for (const script_set_out &s : o->script_sets) {
    const rb::region_image img = rb::build_image(s.desc);
    if (!img) {
      out->add({"script rules " + s.base_name, 0}, img.error());
      ok = false;
    }
  }
  const rb::region_image autorules = rb::build_image(o->autorules);
  if (!autorules) {
    out->add({"autorules list", 0}, autorules.error());
    ok = false;
  }
  return ok;
}

}  // namespace zarp::rules_build
