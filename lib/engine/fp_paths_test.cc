// False-positive paths and the exclusion list over real files, symbolic links and missing paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/engine/engine_test_support.h"
#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/region_builder.h"
#include "zarp/engine.h"
#include "zarp/region.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
using zarp::engine::testing::compile;
using zarp::engine::testing::compiled;
using zarp::engine::testing::set_params;
using zarp::engine::testing::set_script;

// A tree of real files:
//   cache/known.php, listeddir/f.php, listeddir/sub/g.php, other/plain.php,
//   link.php -> cache/known.php, linkdir -> listeddir, script/ (the script's
//   directory; the script itself need not exist).
class PathChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so "listeddir" has to come before "listeddir/sub" in this
    // list.
    for (const char *d : {"cache", "listeddir", "listeddir/sub", "other", "script"})
      ASSERT_EQ(::mkdir(dir_.file(d).c_str(), 0755), 0) << d;
    for (const char *f :
         {"cache/known.php", "listeddir/f.php", "listeddir/sub/g.php", "other/plain.php"})
      dir_.write(f, "<?php");
    ASSERT_EQ(::symlink(dir_.file("cache/known.php").c_str(), dir_.file("link.php").c_str()), 0);
    // This link's target is relative and is resolved from the directory that holds the link,
    // unlike the absolute target of link.php.
    ASSERT_EQ(::symlink("listeddir", dir_.file("linkdir").c_str()), 0);
    // Canonicalising the root keeps links in the scratch location itself out of the paths built by
    // at(), so link.php and linkdir are the links under test.
    char canonical[ZARP_PATH_SIZE];
    ASSERT_NE(::realpath(dir_.path().c_str(), canonical), nullptr);
    root_ = canonical;

    rb::rules_region_desc d;
    // Entries are matched as suffixes of a path or of its directory. "/q" is short on purpose: it
    // lets a 4-byte and a 5-byte parameter that both end in it show the length limit.
    d.fp_targets = {"/cache/known.php", "/listeddir", "/q"};
    image_ = rb::build_image(d);
    ASSERT_TRUE(image_) << image_.error();
    // Both globals set below are taken from image_, so they must not be used once the fixture is
    // gone; TearDown resets them while image_ is still alive.
    auto *root = static_cast<zarp_global_data *>(
        brp_get_pointer_with_number(image_.data(), zarp_rules_root_number));
    zarp_global_root = root;
    zarp_fp_targets = &root->fp_targets;
    set_script("", (root_ + "/script/index.php").c_str());
  }
  // Tests hand their compiled pattern over to the global, so it is freed here unless the test has
  // already freed and nulled it. The option goes back to 1 because a test switches it off.
  void TearDown() override {
    zarp::engine::testing::clear_request();
    zarp_global_root = nullptr;
    zarp_fp_targets = nullptr;
    if (zarp_exclude_pattern != nullptr) pcre_free(zarp_exclude_pattern);
    zarp_exclude_pattern = nullptr;
    zarp_exclude_list_opt = 1;
  }
  std::string at(const char *rel) const { return root_ + "/" + rel; }

  zarp::testing::scratch_dir dir_{"fp_paths"};
  std::string root_;  // canonical path of dir_
  rb::region_image image_;
};

TEST_F(PathChecks, TargetAgainstTheFalsePositiveSet) {
  // Without its leading slash this path resolves only from "/", so a hit proves that the base
  // directory was the root.
  const std::string no_lead = at("link.php").substr(1);  // relative to "/"
  // linkdir matches by its whole resolved path, which ends in "/listeddir"; the files in it match
  // by their directory. For listeddir/sub/g.php the two searches see ".../sub/g.php" and
  // ".../listeddir/sub", and neither ends in a listed entry. A missing file cannot be resolved, so
  // its own text goes through the same two searches.
  struct Case {
    const char *what;
    std::string script;  // empty: the default script in script/
    std::string target;
    int expected;
  } cases[] = {
      {"listed file", "", at("cache/known.php"), 1},
      {"link to a listed file", "", at("link.php"), 1},
      {"relative to the script's directory", "", "../cache/known.php", 1},
      {"file in a listed directory", "", at("listeddir/f.php"), 1},
      {"through a linked directory", "", at("linkdir/f.php"), 1},
      {"missing file in a listed directory", "", at("listeddir/missing.php"), 1},
      {"missing path matched by its own text", "", "/nowhere/cache/known.php", 1},
      {"only the immediate directory counts", "", at("listeddir/sub/g.php"), 0},
      {"unlisted file", "", at("other/plain.php"), 0},
      {"a linked directory resolves to the listed one", "", at("linkdir"), 1},
      {"script in the root directory", "/index.php", no_lead, 1},
      {"script name without a slash resolves against /", "index.php", no_lead, 1},
  };
  for (const Case &c : cases) {
    set_script("", c.script.empty() ? at("script/index.php").c_str() : c.script.c_str());
    EXPECT_EQ(zarp_target_detection_by_map_reverse(c.target.c_str(), zarp_fp_targets), c.expected)
        << c.what << ": " << c.target;
  }
  EXPECT_EQ(zarp_target_detection_by_map_reverse(nullptr, zarp_fp_targets), 0);
  EXPECT_EQ(zarp_target_detection_by_map_reverse(at("cache/known.php").c_str(), nullptr), 0);
}

TEST_F(PathChecks, CallParametersAgainstTheFalsePositiveSet) {
  // "/x/q" ends in the listed "/q" but is skipped at 4 bytes before any lookup, while "/xx/q"
  // takes part at 5. In the three-parameter case "w" is skipped and plain.php misses, so the hit
  // shows that the loop goes on to the last parameter.
  struct Case {
    const char *what;
    std::vector<std::string> params;
    int expected;
  } cases[] = {
      {"no parameters", {}, 0},
      {"listed path", {at("cache/known.php")}, 1},
      {"second parameter", {"w", at("other/plain.php"), at("link.php")}, 1},
      {"4 bytes are too short", {"/x/q"}, 0},
      {"5 bytes take part", {"/xx/q"}, 1},
      {"nothing listed", {at("other/plain.php"), "hello world"}, 0},
  };
  for (const Case &c : cases) {
    set_params(c.params);
    EXPECT_EQ(zarp_target_fpa_postivie_detection_by_map_reverse(), c.expected) << c.what;
  }
  // This parameter matched above, so the 0 can come only from the null set.
  set_params({at("cache/known.php")});
  zarp_fp_targets = nullptr;
  EXPECT_EQ(zarp_target_fpa_postivie_detection_by_map_reverse(), 0);
}

TEST_F(PathChecks, ExclusionListMatchesRealPaths) {
  // release() passes ownership to the global; whoever clears the global must free the pattern
  // first.
  zarp_exclude_pattern = compile("^/.*/listeddir/[a-z]+\\.php$").release();
  // The pattern demands a leading slash. "../listeddir/missing.php" cannot be resolved and keeps
  // its leading dot, so it fails, while the existing "../listeddir/f.php" becomes absolute and
  // matches. In the last case "listeddir/f.php" would have to lie under script/, where there is no
  // such file.
  struct Case {
    const char *what;
    std::vector<std::string> params;
    int expected;
  } cases[] = {
      {"no parameters", {}, 0},
      {"real path", {at("listeddir/f.php")}, 1},
      {"through a linked directory", {at("linkdir/f.php")}, 1},
      {"relative, resolved first", {"../listeddir/f.php"}, 1},
      {"missing path matched by its own text", {"/nowhere/listeddir/x.php"}, 1},
      {"relative missing path stays relative", {"../listeddir/missing.php"}, 0},
      {"empty parameter skipped", {"", at("listeddir/f.php")}, 1},
      {"no match", {at("other/plain.php"), "listeddir/f.php"}, 0},
  };
  for (const Case &c : cases) {
    set_params(c.params);
    EXPECT_EQ(zarp_check_exclude_list(), c.expected) << c.what;
  }
  set_params({at("listeddir/f.php")});
  zarp_exclude_list_opt = 0;
  EXPECT_EQ(zarp_check_exclude_list(), 0);
  // The option is on again, so the next 0 depends on the missing pattern alone.
  zarp_exclude_list_opt = 1;
  pcre_free(zarp_exclude_pattern);
  // Nulling the pointer after the free keeps TearDown from freeing the pattern twice.
  zarp_exclude_pattern = nullptr;
  EXPECT_EQ(zarp_check_exclude_list(), 0);
}

TEST_F(PathChecks, UnanchoredExclusionPattern) {
  // The name link.php does not contain "cache" but its target cache/known.php does, so the hit
  // comes from the resolved path.
  zarp_exclude_pattern = compile("cache").release();
  set_params({"x", at("link.php")});
  EXPECT_EQ(zarp_check_exclude_list(), 1);
}

}  // namespace
