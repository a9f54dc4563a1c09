// zarp-rules-build [--check] [--out DIR] RULESET
// zarp-rules-build --help | --version
//
// Compiles a ruleset (a YAML or JSON file, or a directory of them) into every
// file the library loads, in the library's data directory or below DIR. With
// --check it reads, checks and compiles everything in memory and writes
// nothing. Problems go to standard error, one a line, naming the file, the
// line and the rule.
//
// Exit status: 0 built (or checked); 1 the ruleset has problems; 2 the
// outputs could not be written (nothing changed);
// 255 a usage error.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "lib/util/fixed_paths.h"
#include "tools/rules-build/compile.h"
#include "tools/rules-build/ruleset.h"

namespace {

namespace rules_build = zarp::rules_build;

constexpr int kExitOk = 0;
constexpr int kExitBadRuleset = 1;
constexpr int kExitWriteFailed = 2;
constexpr int kExitUsage = 255;

// ---- private helpers --------------------------------------------------------

void print_usage(FILE *to) {
  std::fprintf(to,
               "usage: zarp-rules-build [--check] [--out DIR] RULESET\n"
               "       zarp-rules-build --help | --version\n"
               "Compiles RULESET (a .yaml, .yml or .json file, or a directory of them)\n"
               "into the rules files of %s\n"
               "(or of DIR, laid out the same way).\n"
               "  --check    check and compile only; write nothing\n"
               "  --out DIR  write below DIR instead\n"
               "Exit status: 0 done, 1 problems in the ruleset, 2 outputs not written,\n"
               "255 usage error.\n",
               zarp_path_opts_dir);
}

int usage_error(const char *what, const char *arg) {
  std::fprintf(stderr, "zarp-rules-build: %s%s\n", what, arg);
  print_usage(stderr);
  return kExitUsage;
}

void report(const rules_build::problems &p) {
  for (const std::string &m : p.messages) std::fprintf(stderr, "%s\n", m.c_str());
}

// The library prefers the files of the versioned directory (when no newer
// file of the same kind was written here); this tool neither writes nor
// removes them, so their presence is worth a warning.
void warn_about_primary_files(const std::string &out_dir) {
  const std::string dir = out_dir.back() == '/' ? out_dir : out_dir + "/";
  const std::string_view opts = zarp_path_opts_dir;
  for (std::string_view path :
       {std::string_view(zarp_path_pd_db_primary), std::string_view(zarp_path_rules_primary)}) {
    const std::string p = dir + std::string(path.substr(opts.size()));
    struct stat st;
    if (::stat(p.c_str(), &st) == 0)
      std::fprintf(stderr,
                   "zarp-rules-build: warning: %s exists; the library may load it instead of "
                   "the files written\n",
                   p.c_str());
  }
}

// The library reads an application's whitelist by the worker's application
// id alone: one an earlier build wrote, or someone else put there, stays in
// force although this ruleset no longer gives it.
void warn_about_other_whitelists(const std::string &out_dir,
                                 const rules_build::build_outputs &outputs) {
  const std::string dir =
      (out_dir.back() == '/' ? out_dir : out_dir + "/") + rules_build::kApplicationsDir + "/";
  std::set<std::string> written;
  for (const rules_build::whitelist_out &w : outputs.whitelists)
    written.insert(w.application + "_rules_whitelist");
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::set<std::string> others;  // sorted, for a stable report
  constexpr std::string_view kSuffix = "_rules_whitelist";
  while (const dirent *e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix) && !written.contains(e->d_name))
      others.insert(e->d_name);
  }
  ::closedir(d);
  for (const std::string &name : others)
    std::fprintf(stderr,
                 "zarp-rules-build: warning: %s%s is not part of this ruleset but stays in "
                 "force for its application\n",
                 dir.c_str(), name.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  bool check_only = false;
  std::string out_dir = zarp_path_opts_dir;
  const char *input = nullptr;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (!options_done && std::strcmp(a, "--help") == 0) {
      print_usage(stdout);
      return kExitOk;
    }
    if (!options_done && std::strcmp(a, "--version") == 0) {
      std::printf("zarp-rules-build %s\n", ZARP_VERSION);
      return kExitOk;
    }
    if (!options_done && std::strcmp(a, "--check") == 0) {
      check_only = true;
    } else if (!options_done && std::strcmp(a, "--out") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0')
        return usage_error("--out needs a directory", "");
      out_dir = argv[++i];
    } else if (!options_done && std::strcmp(a, "--") == 0) {
      options_done = true;
    } else if (!options_done && std::strncmp(a, "-", 1) == 0 && a[1] != '\0') {
      return usage_error("unknown option ", a);
    } else if (input != nullptr) {
      return usage_error("more than one ruleset: ", a);
    } else {
      input = a;
    }
  }
  if (input == nullptr) return usage_error("no ruleset given", "");

  rules_build::ruleset rs;
  rules_build::problems problems;
  rules_build::read_ruleset_path(input, &rs, &problems);
  if (problems.empty()) rules_build::check_ruleset(rs, true, &problems);
  rules_build::build_outputs outputs;
  if (problems.empty()) rules_build::compile_ruleset(rs, &outputs, &problems);
  if (!problems.empty()) {
    report(problems);
    std::fprintf(stderr, "zarp-rules-build: %zu problem%s; nothing written\n",
                 problems.messages.size(), problems.messages.size() == 1 ? "" : "s");
    return kExitBadRuleset;
  }
  if (check_only) return kExitOk;
  if (!rules_build::write_outputs(outputs, out_dir, &problems)) {
    report(problems);
    return kExitWriteFailed;
  }
  warn_about_primary_files(out_dir);
  warn_about_other_whitelists(out_dir, outputs);
  return kExitOk;
}
