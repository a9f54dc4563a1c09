// Checking a ruleset as a whole, after every file was read: ids unique across
// all rule kinds, every reference resolved (groups, functions, rules, indexes),
// lists without duplicates where the files store them as map keys or set
// members, whitelist entries within their format's limits, and every pattern
// compiled by the engine that will run it. Each problem names the part and
// where it was written.
//
// Cost: one compile per pattern (PCRE, or Hyperscan in block mode for one
// expression), plus hash lookups for the references.
#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "tools/rules-build/ruleset.h"
#include "tools/rulesbuild/whitelist_writer.h"

namespace zarp::rules_build {

namespace {

// ---- private helpers --------------------------------------------------------------

std::string where(const source_pos &pos) {
  return pos.line > 0 ? pos.file + ":" + std::to_string(pos.line) : pos.file;
}

std::string rule_ctx(uint32_t id) { return "rule " + std::to_string(id) + ": "; }

// A double-quoted YAML scalar can hold "\0", and a std::string keeps it, but a C string ends
// there.
bool has_nul(const std::string &s) { return s.find('\0') != std::string::npos; }

void check_pcre(const std::string &pattern, bool caseless, const source_pos &pos,
                const std::string &ctx, bool compile, problems *out) {
  // pcre_compile takes a C string, so a pattern with a NUL byte inside would be compiled only up
  // to that byte. The test stands before the compile switch, so it also runs when patterns are not
  // compiled.
  if (has_nul(pattern)) {
    out->add(pos, ctx + "pattern contains a NUL byte");
    return;
  }
  if (!compile) return;
  const char *err = nullptr;
  int off = 0;
  // The compile is only a trial: the result is freed at once. On failure err points to PCRE's
  // static text, which must not be freed, and off is the offset in the pattern where it gave up.
  pcre *re = pcre_compile(pattern.c_str(), caseless ? PCRE_CASELESS : 0, &err, &off, nullptr);
  if (re == nullptr) {
    out->add(pos, ctx + "PCRE refuses pattern \"" + pattern + "\": " + (err ? err : "?") +
                      " at offset " + std::to_string(off));
    return;
  }
  pcre_free(re);
}

void check_hs(const std::string &pattern, unsigned flags, const source_pos &pos,
              const std::string &ctx, bool compile, problems *out) {
  if (has_nul(pattern)) {
    out->add(pos, ctx + "pattern contains a NUL byte");
    return;
  }
  if (!compile) return;
  hs_database_t *db = nullptr;
  hs_compile_error_t *err = nullptr;
  // Block mode with a null platform, which means the machine running the tool, compiles the
  // expression into a database of its own. The call yields either db or err, and each path frees
  // the one it got.
  if (hs_compile(pattern.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
    out->add(pos, ctx + "Hyperscan refuses pattern \"" + pattern +
                      "\": " + (err != nullptr && err->message ? err->message : "?"));
    // The error object owns its message, so it is freed only after the problem text was built from
    // it.
    hs_free_compile_error(err);
    return;
  }
  hs_free_database(db);
}

void check_text_test(const text_test &t, const std::string &field, const std::string &ctx,
                     bool compile, problems *out) {
  // Patterns go to PCRE, while prefix and suffix are plain text. An empty prefix or suffix would
  // fit every text and so test nothing, hence the refusal. first_char is passed over because the
  // reader allows an empty text there.
  if (t.kind == text_test::pattern) {
    check_pcre(t.text, t.caseless, t.pos, ctx + field + ": ", compile, out);
  } else if (t.kind != text_test::none && t.kind != text_test::first_char) {
    if (t.text.empty()) out->add(t.pos, ctx + field + ": the text is empty");
    if (has_nul(t.text)) out->add(t.pos, ctx + field + ": the text contains a NUL byte");
  }
}

// Reports items listed twice; they become map keys or set members.
// where holds the position of each item, or is empty: then pos is used.
void check_unique(const std::vector<std::string> &items, const source_pos &pos,
                  const std::string &ctx, problems *out,
                  const std::vector<source_pos> &where = {}) {
  std::set<std::string> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string &s = items[i];
    // where may be shorter than items, so the index is tested first and pos stands in for the
    // rest.
    const source_pos &at = i < where.size() ? where[i] : pos;
    // For the items a, b, a the third insert fails, and the problem is placed at the third item,
    // not at the first.
    if (!seen.insert(s).second) out->add(at, ctx + "\"" + s + "\" is listed twice");
    if (has_nul(s)) out->add(at, ctx + "\"" + s + "\" contains a NUL byte");
  }
}

}  // namespace

// ---- public functions -------------------------------------------------------------

unsigned hs_flags_for(bool caseless) {
  return HS_FLAG_SINGLEMATCH | (caseless ? HS_FLAG_CASELESS : 0u);
}

// Works in passes, since later ones look up what earlier ones collected: groups, functions, rule
// ids and index names come first, then the rules, exclusions and whitelists that refer to them. A
// part may therefore refer to something written further down or in another file. rs is only read,
// and no problem ends the run, so one call covers every part.
void check_ruleset(const ruleset &rs, bool compile, problems *out) {
  // Groups and functions.
  std::map<char, source_pos> groups;
  for (const group_def &g : rs.groups) {
    // emplace leaves the first entry in place when the letter is taken, so the lookup for "first
    // at" finds the earlier definition and inserts nothing.
    if (!groups.emplace(g.letter, g.pos).second)
      out->add(g.pos, std::string("group ") + g.letter + ": defined twice (first at " +
                          where(groups[g.letter]) + ")");
    if (has_nul(g.name))
      out->add(g.pos, std::string("group ") + g.letter + ": name contains a NUL byte");
  }
  // The values point into rs.functions, which does not change while the check runs.
  std::map<std::string, const function_def *> functions;
  for (const function_def &f : rs.functions) {
    const std::string ctx = "function " + f.name + ": ";
    if (!functions.emplace(f.name, &f).second)
      out->add(f.pos, ctx + "defined twice (first at " + where(functions[f.name]->pos) + ")");
    if (!groups.contains(f.group))
      out->add(f.pos, ctx + "group " + std::string(1, f.group) + " is not defined");
    if (has_nul(f.name)) out->add(f.pos, ctx + "name contains a NUL byte");
  }
  // An empty list passes here. For a region rule it means every function, and for signature rules
  // and exclusions the reader has already demanded request_start in its place.
  auto check_functions = [&](const std::vector<std::string> &names, const source_pos &pos,
                             const std::string &ctx) {
    for (const std::string &fn : names)
      if (!functions.contains(fn)) out->add(pos, ctx + "function \"" + fn + "\" is not defined");
    check_unique(names, pos, ctx + "functions: ", out);
  };

  // Rule ids across every kind.
  std::map<uint32_t, source_pos> ids;
  auto claim_id = [&](uint32_t id, const source_pos &pos) {
    auto [it, fresh] = ids.emplace(id, pos);
    if (!fresh)
      out->add(pos, rule_ctx(id) + "duplicate rule id (first at " + where(it->second) + ")");
  };
  // Kept apart from ids because an exclusion can disable signature rules only. After a duplicate
  // id the first rule stays in the map.
  std::map<uint32_t, const sig_rule *> sig_by_id;
  for (const sig_rule &r : rs.sig_rules) {
    claim_id(r.id, r.pos);
    sig_by_id.emplace(r.id, &r);
  }
  for (const region_rule &r : rs.rules) claim_id(r.id, r.pos);
  for (const script_rule_set &s : rs.script_rules)
    for (const region_rule &r : s.rules) claim_id(r.id, r.pos);

  // "default" is put in beforehand, so a rule may name it even when no file defines that index.
  std::set<std::string> fp_names = {"default"};
  for (const fp_index &x : rs.fp_indexes) {
    if (x.name != "default" && !fp_names.insert(x.name).second)
      out->add(x.pos, "false positives " + x.name + ": index defined twice");
  }
  std::set<std::string> default_scripts;  // "default" may be written in several files
  for (const fp_index &x : rs.fp_indexes) {
    const std::string ctx = "false positives " + x.name + ": ";
    std::set<std::string> local;
    for (const fp_entry &e : x.entries) {
      // Scripts of the default index are compared over all its parts, those of a named index only
      // within that part. Two different indexes may list the same script.
      std::set<std::string> &seen = x.name == "default" ? default_scripts : local;
      if (!seen.insert(e.script).second)
        out->add(e.pos, ctx + "script \"" + e.script + "\" is listed twice");
      if (has_nul(e.script)) out->add(e.pos, ctx + "script contains a NUL byte");
      // An entry for the empty subject carries no pattern, so there is nothing to compile.
      for (const fp_rule &fr : e.rules)
        if (!fr.empty_subject) check_pcre(fr.pattern, fr.caseless, fr.pos, ctx, compile, out);
    }
  }

  // Signature rules and exclusions.
  const bool have_exclusions = !rs.path_exclusions.empty();
  const bool have_domains = !rs.domain_blacklist.empty();
  auto check_evidence = [&](const std::vector<evidence> &ev, const std::vector<std::string> &fns,
                            const source_pos &pos, const std::string &ctx) {
    for (evidence e : ev) {
      // Without path exclusions excluded_param could never hold, and the two negative kinds would
      // hold for every call, so such evidence would decide nothing.
      if ((e == evidence::excluded_param || e == evidence::no_excluded_param ||
           e == evidence::script_not_excluded) &&
          !have_exclusions)
        out->add(pos, ctx + "path exclusion evidence needs \"path_exclusions\"");
      if (e == evidence::blacklisted_domain && !have_domains)
        out->add(pos, ctx + "blacklisted_domain evidence needs \"domain_blacklist\"");
      // The size is tested first so that fns[0] is not read for a part that has request_start and
      // no functions. A list of fopen and a second function is refused as well.
      if (e == evidence::not_read_only_open && (fns.size() != 1 || fns[0] != "fopen"))
        out->add(pos, ctx + "not_read_only_open applies to the function fopen alone");
    }
  };
  auto check_matches = [&](const std::vector<sig_match> &ms, const std::string &ctx) {
    for (const sig_match &m : ms) {
      check_hs(m.hs, hs_flags_for(m.caseless), m.pos, ctx, compile, out);
      // The confirming pattern shares the caseless setting of the Hyperscan pattern it belongs to.
      if (m.confirm) check_pcre(*m.confirm, m.caseless, m.pos, ctx + "confirm: ", compile, out);
    }
  };
  for (const sig_rule &r : rs.sig_rules) {
    const std::string ctx = rule_ctx(r.id);
    check_functions(r.functions, r.pos, ctx);
    if (r.group && !groups.contains(*r.group))
      out->add(r.pos, ctx + "group " + std::string(1, *r.group) + " is not defined");
    check_evidence(r.requires_evidence, r.functions, r.pos, ctx);
    check_matches(r.match, ctx);
    if (has_nul(r.name)) out->add(r.pos, ctx + "name contains a NUL byte");
  }
  for (const sig_exclusion &x : rs.sig_exclusions) {
    const std::string ctx = "exclusion " + x.name + ": ";
    check_functions(x.functions, x.pos, ctx);
    check_evidence(x.requires_evidence, x.functions, x.pos, ctx);
    check_matches(x.match, ctx);
    for (uint32_t id : x.disables) {
      const auto it = sig_by_id.find(id);
      if (it == sig_by_id.end()) {
        out->add(x.pos,
                 ctx + "disables rule " + std::to_string(id) + ", which is not a signature rule");
        continue;
      }
      // An exclusion can only switch off a rule that is considered on the same occasion: both at
      // request start, or both for a common function. An exclusion for exec and system reaches a
      // rule for system, but not one for mail alone, which is reported as a likely slip in the id.
      bool shared = x.request_start && it->second->request_start;
      for (const std::string &fn : x.functions)
        for (const std::string &rf : it->second->functions) shared = shared || fn == rf;
      if (!shared)
        out->add(x.pos, ctx + "disables rule " + std::to_string(id) +
                            ", which applies to none of its functions");
    }
  }
  // These have no caseless setting and are compiled case-sensitive. Positions are found by index,
  // so both vectors must have the same length.
  for (size_t i = 0; i < rs.path_exclusions.size(); ++i)
    check_hs(rs.path_exclusions[i], hs_flags_for(false), rs.path_exclusions_pos[i],
             "path_exclusions: ", compile, out);
  check_unique(rs.domain_blacklist, {}, "domain_blacklist: ", out, rs.domain_blacklist_pos);
  for (size_t i = 0; i < rs.domain_blacklist.size(); ++i) {
    const std::string &d = rs.domain_blacklist[i];
    // Only the ASCII letters A to Z are refused, so "Mail.example" is reported and "mail.example"
    // passes.
    if (std::any_of(d.begin(), d.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      out->add(rs.domain_blacklist_pos[i], "domain_blacklist: write \"" + d + "\" in lower case");
  }
  check_unique(rs.fp_paths, {}, "false_positive_paths: ", out, rs.fp_paths_pos);
  for (const param_pattern &p : rs.param_patterns)
    check_pcre(p.pattern, p.caseless, p.pos, "parameter pattern: ", compile, out);

  // Rules of the region and of the per-script sets.
  auto check_region_rule = [&](const region_rule &r) {
    const std::string ctx = rule_ctx(r.id);
    for (char g : r.groups)
      if (!groups.contains(g))
        out->add(r.pos, ctx + "group " + std::string(1, g) + " is not defined");
    check_functions(r.functions, r.pos, ctx);
    check_text_test(r.subject, "subject", ctx, compile, out);
    check_text_test(r.script, "script", ctx, compile, out);
    check_text_test(r.params, "params", ctx, compile, out);
    check_text_test(r.param0, "param0", ctx, compile, out);
    check_text_test(r.param1, "param1", ctx, compile, out);
    check_unique(r.arg_suffixes, r.pos, ctx + "arg_suffixes: ", out);
    // An empty name stands for the default index and needs no lookup.
    if (!r.fp_index.empty() && !fp_names.contains(r.fp_index))
      out->add(r.pos, ctx + "false-positive index \"" + r.fp_index + "\" is not defined");
    if (has_nul(r.name) || has_nul(r.param_suffix))
      out->add(r.pos, ctx + "a text contains a NUL byte");
  };
  for (const region_rule &r : rs.rules) check_region_rule(r);
  // Keys are compared over all sets together, in the form the reader built. The script "/t1/a.php"
  // and the tenant t1 with "/a.php" give the same key and are reported as a clash.
  std::map<std::string, source_pos> keys;
  for (const script_rule_set &s : rs.script_rules) {
    for (const region_rule &r : s.rules) check_region_rule(r);
    for (const script_key &k : s.keys) {
      auto [it, fresh] = keys.emplace(k.key, k.pos);
      if (!fresh)
        out->add(k.pos, "script rules: \"" + k.key + "\" already has rules (at " +
                            where(it->second) + ")");
      if (has_nul(k.key)) out->add(k.pos, "script rules: a script contains a NUL byte");
    }
  }

  // Whitelists.
  std::set<std::string> apps;
  for (const whitelist_def &w : rs.whitelists) {
    const std::string ctx =
        w.application.empty() ? "whitelist: " : "whitelist " + w.application + ": ";
    if (!apps.insert(w.application).second)
      out->add(w.pos, ctx + (w.application.empty() ? "the common whitelist is given twice"
                                                   : "given twice"));
    // Started afresh for each whitelist, so two applications may list the same script. The empty
    // string is the entry for all scripts.
    std::set<std::string> scripts;
    for (const wl_script &s : w.scripts) {
      if (!scripts.insert(s.script).second)
        out->add(s.pos, ctx + (s.script.empty() ? std::string("all_scripts is given twice")
                                                : "script \"" + s.script + "\" is listed twice"));
      // ids holds every rule kind by now, so a whitelist may name a signature rule, a region rule
      // or a per-script rule.
      for (uint32_t id : s.ids)
        if (!ids.contains(id))
          out->add(s.pos, ctx + "rule " + std::to_string(id) + " is not defined");
      // "rules: all" is expressed as the single id 0. The reader accepts ids from 1 upward, so 0
      // cannot be mistaken for a rule.
      rulesbuild::whitelist_entry e{s.script, s.all_rules ? std::vector<uint32_t>{0} : s.ids};
      if (!rulesbuild::whitelist_entry_fits(e, rs.whitelist_version))
        out->add(s.pos,
                 ctx + "entry does not fit whitelist version " +
                     std::to_string(rs.whitelist_version) +
                     (rs.whitelist_version == 3 ? " (at most 32 rules, names below 4096 bytes)"
                                                : " (at most 255 rules, names below 65535 bytes)"));
    }
  }
}

}  // namespace zarp::rules_build
