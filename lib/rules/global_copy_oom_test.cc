// Loads of the global copy with an allocation failure at every call in turn,
// for each kind of source (plain dump, mapped dump, signature database) with
// a version 3 or 4 whitelist and a per-script rules list: each load gives its
// designed result, and its teardown leaves no memory, mapping or descriptor.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/rules/global_copy_test_support.h"
#include "lib/rules/loaded_map_index.h"
#include "lib/util/fixed_paths.h"
#include "tests/support/allocation_sweep.h"
#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "tools/rulesbuild/whitelist_writer.h"
#include "zarp/dump.h"
#include "zarp/pd_database.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
using zarp::testing::make_dirs;
using zarp::testing::process_resources;
using zarp::testing::region;
using zarp::testing::scratch_dir;
using zarp::testing::sweep_allocations;
using zarp::testing::sweep_mode;
using zarp::testing::sweep_step;
using zarp::testing::write_mapped;
using zarp::testing::write_plain;
using zarp::testing::write_sigdb;

const std::string kOpts = zarp_path_opts_dir;

// Whitelist names; a file of 300 of them takes the heap buffer and the
// reader's table of names, one of 5 neither.
std::vector<rb::whitelist_entry> whitelist_entries(int n) {
  std::vector<rb::whitelist_entry> out;
  for (int i = 0; i < n; ++i)
    out.push_back({"/home/u/public_html/" + std::string(300, 'p') + std::to_string(i) + ".php",
                   {static_cast<uint32_t>(i + 1)}});
  out.push_back({"", {9}});
  return out;
}

bool copy_is_empty() {
  return zarp_global_root == nullptr && zarp_rules_region == nullptr &&
         zarp_rules_release == nullptr && zarp_func_dict == nullptr &&
         zarp_domain_list == nullptr && zarp_func_dict2 == nullptr &&
         zarp_default_index == nullptr && zarp_fp_targets == nullptr && zarp_pd_db == nullptr &&
         zarp_autorules == nullptr && zarp_autorules_region == nullptr &&
         zarp_wl_global == nullptr && zarp::loaded_whitelist_index().map == nullptr;
}

// The whitelist entry of name (the global entry for the empty name) as an
// offset into the whitelist buffer, or -1 when the name is not in the loaded
// map. Looked up through the index when one is built, so that an index that
// disagrees with its map shows (-2).
intptr_t entry_offset(const std::string &name) {
  if (zarp_global_root == nullptr) return -1;
  if (name.empty())
    return zarp_wl_global ? static_cast<const uint8_t *>(zarp_wl_global) - zarp_wl_buffer : -1;
  const map_base *map = &zarp_global_root->whitelist.base;
  const void *slot = zarp::whitelist_lookup(map, name.c_str());
  if (slot != map_get_(map, name.c_str())) return -2;
  if (slot == nullptr) return -1;
  const uint8_t *ids;
  std::memcpy(&ids, slot, sizeof ids);
  return ids - zarp_wl_buffer;
}

enum class source { plain_given, plain_usual, mapped, signature_database };

struct load_case {
  const char *name;
  source from;
  uint32_t whitelist_version;
  int names;
};

void PrintTo(const load_case &c, std::ostream *os) { *os << c.name; }

class GlobalCopyOutOfMemory : public ::testing::TestWithParam<load_case> {
 public:
  void SetUp() override {
    reset();
    scratch_dir::remove_tree(kOpts);
    for (const char *dir :
         {zarp_path_opts_dir, zarp_path_applications_dir, zarp_path_script_rules_dir})
      make_dirs(dir);
    make_dirs(std::string(zarp_path_rules_primary)
                  .substr(0, std::string(zarp_path_rules_primary).rfind('/') + 1));
    std::ofstream(zarp_path_rules_lock).put('\0');
  }
  void TearDown() override {
    reset();
    scratch_dir::remove_tree(kOpts);
  }
  static void reset() {
    zarp_free_global_copy();
    zarp_free_wl_buffer();  // a kept heap buffer would spare the next load an allocation
    zarp_set_cur_php_fname(nullptr, nullptr, 0);
  }

  scratch_dir scratch_{"copy_oom"};
};

TEST_P(GlobalCopyOutOfMemory, EveryFailedAllocationGivesTheDesignedLoad) {
  const load_case &c = GetParam();
  std::string given = scratch_.file("given.rules");
  switch (c.from) {
    case source::plain_given:
      write_plain(region(5), given);
      break;
    case source::plain_usual:
      write_plain(region(5), zarp_path_rules_primary);
      break;
    case source::mapped:
      write_plain(region(4), zarp_path_rules_primary);
      write_mapped(region(5), zarp_path_rulesdump_primary);
      break;
    case source::signature_database:
      write_sigdb(zarp_path_pd_db_primary);
      break;
  }
  std::vector<rb::whitelist_entry> entries = whitelist_entries(c.names);
  ASSERT_EQ(rb::write_whitelist(zarp_path_rules_whitelist, entries, c.whitelist_version), 0);
  std::string error;
  ASSERT_EQ(
      rb::write_plain_dump(rb::autorules_desc{{{"k", "set"}}},
                           std::string(zarp_path_script_rules_dir) + "autorules.slist", &error),
      0)
      << error;
  zarp_copy_options given_options = {given.c_str(), nullptr};
  const zarp_copy_options *options = c.from == source::plain_given ? &given_options : nullptr;

  // What a load with all the memory it asks for gives.
  ASSERT_EQ(zarp_make_global_copy(options), zarp_copy_loaded);
  // A mapped dump is used only where it can be placed at its address; the
  // plain file is the fallback, and its heap copy can then fail the load.
  const brp_free_fn release = zarp_rules_release;
  const uint64_t signature = zarp_rules_region ? zarp_global_root->db_signature : 0;
  if (c.from == source::mapped && release != mmapdumpfile_free)
    std::printf("%s: the mapped dump could not be placed\n", c.name);
  std::vector<intptr_t> want;
  for (const rb::whitelist_entry &e : entries) want.push_back(entry_offset(e.name));
  ASSERT_EQ(std::count(want.begin(), want.end(), -1), 0);
  ASSERT_NE(zarp_autorules, nullptr);
  reset();
  const std::multiset<std::string> before = process_resources();

  for (sweep_mode mode : {sweep_mode::fail_rest, sweep_mode::fail_one}) {
    SCOPED_TRACE(mode == sweep_mode::fail_rest ? "fail_rest" : "fail_one");
    int result = -1, failed_loads = 0;
    zarp::testing::sweep_result r = sweep_allocations(
        mode, reset, [&] { result = zarp_make_global_copy(options); },
        [&](const sweep_step &step) {
          if (result == zarp_copy_failed) {
            ++failed_loads;
            EXPECT_TRUE(copy_is_empty());
          } else {
            ASSERT_EQ(result, zarp_copy_loaded);
            ASSERT_NE(zarp_global_root, nullptr);
            EXPECT_EQ(zarp_rules_region ? zarp_global_root->db_signature : 0, signature);
            // Names that could not be stored are missing; every name stored
            // has its own entry, and the index agrees with the map.
            size_t missing = 0;
            for (size_t i = 0; i < entries.size(); ++i) {
              intptr_t got = entry_offset(entries[i].name);
              if (got == -1) {
                ++missing;
                continue;
              }
              EXPECT_EQ(got, want[i]) << entries[i].name;
            }
            if (!step.failed) {
              EXPECT_EQ(missing, 0u);
              EXPECT_NE(zarp_autorules, nullptr);
            } else if (mode == sweep_mode::fail_one) {
              // One failed allocation costs one name, or the whole file when
              // it was the file's buffer: the reading goes on after it.
              EXPECT_TRUE(missing <= 1 || missing == entries.size()) << missing << " missing";
            }
          }
          zarp_free_global_copy();
          EXPECT_TRUE(copy_is_empty());
          EXPECT_EQ(process_resources(), before);
        });
    EXPECT_TRUE(r.completed);
    // Only the first allocation fails the load: the heap copy of a plain dump,
    // or the table the signature database's check sorts (a database that
    // cannot be checked is not used, and no rules file is there to fall back
    // to). The whitelist and the per-script list only lose what they cannot
    // store.
    EXPECT_EQ(failed_loads, release == mmapdumpfile_free ? 0 : 1);
    std::printf("%s %s: %d allocation sites, %d failed loads\n", c.name,
                mode == sweep_mode::fail_rest ? "fail_rest" : "fail_one", r.sites, failed_loads);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, GlobalCopyOutOfMemory,
    ::testing::Values(load_case{"plain_given_v4_small", source::plain_given, 4, 5},
                      load_case{"plain_given_v4_large", source::plain_given, 4, 300},
                      load_case{"plain_given_v3_large", source::plain_given, 3, 300},
                      load_case{"plain_usual_v3_small", source::plain_usual, 3, 5},
                      load_case{"mapped_v4_small", source::mapped, 4, 5},
                      load_case{"mapped_v3_small", source::mapped, 3, 5},
                      load_case{"signature_database_v4_small", source::signature_database, 4, 5},
                      load_case{"signature_database_v3_small", source::signature_database, 3, 5}),
    [](const ::testing::TestParamInfo<load_case> &info) { return std::string(info.param.name); });

}  // namespace
