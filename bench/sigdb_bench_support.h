// Writes a signature database for a benchmark, maps it as the library's only
// database and returns its first function; a benchmark that cannot get one
// aborts (its figures would mean nothing).
#ifndef ZARP_BENCH_SIGDB_BENCH_SUPPORT_H
#define ZARP_BENCH_SIGDB_BENCH_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/util/byte_reader.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/pd_database.h"

namespace zarp::bench {

// The database is written to <binary dir>/bench-scratch/<name>.v2; the
// secondary path names a file that does not exist.
inline const zarp_pd_func *map_first_function(const std::string &name,
                                              const zarp::rulesbuild::sigdb_description &desc) {
  static std::string path, none;
  const std::string dir = std::string(ZARP_TEST_BINARY_DIR) + "/bench-scratch";
  path = dir + "/" + name + ".v2";
  none = dir + "/" + name + ".none";
  std::filesystem::create_directories(dir);
  std::filesystem::remove(none);
  std::string err;
  if (zarp::rulesbuild::write_sigdb(path, desc, &err) != 0) {
    std::fprintf(stderr, "cannot build the database: %s\n", err.c_str());
    std::abort();
  }
  zarp_pd_set_v2_database_paths(path.c_str(), none.c_str());
  if (zarp_pd_database_init() != 1 || zarp_pd_scratch == nullptr) {
    std::fprintf(stderr, "cannot map the database\n");
    std::abort();
  }
  const uint64_t ref = zarp::load_le<uint64_t>(zarp_pd_db + sizeof(zarp_pd_header));
  return reinterpret_cast<const zarp_pd_func *>(zarp_pd_db + ref);
}

}  // namespace zarp::bench

#endif
