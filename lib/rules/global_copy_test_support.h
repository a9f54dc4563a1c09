// Helpers for the global copy tests: the source files a load reads (a small
// rules region as plain or mapped dump, a signature database) and the file
// mappings and descriptors of the process, to show a teardown left none.
#ifndef ZARP_LIB_RULES_GLOBAL_COPY_TEST_SUPPORT_H
#define ZARP_LIB_RULES_GLOBAL_COPY_TEST_SUPPORT_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"

namespace zarp::testing {

// Makes every directory above dir's last component.
inline void make_dirs(const std::string &dir) {
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
    mkdir(dir.substr(0, at).c_str(), 0755);
}

// A rules region told apart from others by its db_signature.
inline zarp::rulesbuild::rules_region_desc region(uint64_t signature) {
  zarp::rulesbuild::rules_region_desc d;
  d.db_signature = signature;
  d.rules.push_back(zarp::rulesbuild::rule_desc{
      .id = 1, .pattern = zarp::rulesbuild::regex{.source = "eval\\("}});
  return d;
}

inline void write_plain(const zarp::rulesbuild::rules_region_desc &d, const std::string &path) {
  std::string error;
  ASSERT_EQ(zarp::rulesbuild::write_plain_dump(d, path, &error), 0) << error;
}

// A mapped dump made from its own plain dump (staged beside it).
inline void write_mapped(const zarp::rulesbuild::rules_region_desc &d, const std::string &path) {
  std::string staged = path + ".staged";
  write_plain(d, staged);
  ASSERT_EQ(zarp::rulesbuild::write_mapped_dump(staged, path), 0);
  unlink(staged.c_str());
}

// A signature database of one function, eval, with one pattern.
inline void write_sigdb(const std::string &path) {
  zarp::rulesbuild::sigdb_description d;
  d.db_signature = 77;
  d.databases = {{{"eval\\(", 5, 0}}};
  zarp::rulesbuild::sigdb_function eval;
  eval.name = "eval";
  eval.code = 'e';
  eval.value_db = 0;
  d.functions = {eval};
  std::string error;
  ASSERT_EQ(zarp::rulesbuild::write_sigdb(path, d, &error), 0) << error;
}

// File mappings and open descriptors of this process. Anonymous memory is
// left out: allocators grow it as they like, and the leak checker of the
// sanitizer build accounts for the heap.
inline std::multiset<std::string> process_resources() {
  std::multiset<std::string> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(" /") != std::string::npos) out.insert(line);
  DIR *d = opendir("/proc/self/fd");
  int own = dirfd(d);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    char target[4096] = {};
    if (readlinkat(own, e->d_name, target, sizeof target - 1) < 0) target[0] = '\0';
    out.insert(std::string("fd ") + e->d_name + " " + target);
  }
  closedir(d);
  return out;
}

}  // namespace zarp::testing

#endif  // ZARP_LIB_RULES_GLOBAL_COPY_TEST_SUPPORT_H
