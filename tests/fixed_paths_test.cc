// The fixed paths of a default build (empty root) are the system's own texts,
// and a private root is prepended to every one of them.
#define ZARP_PATH_ROOT_H  // stand in for the generated header: a default build
#define ZARP_PATH_ROOT ""
#include "lib/util/fixed_paths.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(FixedPaths, DefaultBuildUsesTheSystemPaths) {
  struct {
    const char *path;
    const char *expected;
  } cases[] = {
      {zarp_path_exclude_source,
       "/etc/sysconfig/tessarine/malware-filters-admin-conf/pd-combined.txt"},
      {zarp_path_exclude_compiled, "/usr/share/zarp-php-opts/pd-combined-compiled"},
      {zarp_path_opts_dir, "/usr/share/zarp-php-opts/"},
      {zarp_path_rules_primary, "/usr/share/zarp-php-opts/sigs/PA_RULES_VERSION/.rules"},
      {zarp_path_rulesdump_primary, "/usr/share/zarp-php-opts/sigs/PA_RULES_VERSION/.rulesdump"},
      {zarp_path_rules_secondary, "/usr/share/zarp-php-opts/.rules"},
      {zarp_path_rulesdump_secondary, "/usr/share/zarp-php-opts/.rulesdump"},
      {zarp_path_pd_db_primary, "/usr/share/zarp-php-opts/sigs/PA_RULES_VERSION/.rules.v2"},
      {zarp_path_pd_db_secondary, "/usr/share/zarp-php-opts/.rules.v2"},
      {zarp_path_rules_lock, "/usr/share/zarp-php-opts/.zarp-lock"},
      {zarp_path_applications_dir, "/usr/share/zarp-php-opts/applications/"},
      {zarp_path_rules_whitelist, "/usr/share/zarp-php-opts/rules_whitelist"},
      {zarp_path_script_rules_dir, "/usr/share/zarp-php-opts/phpcorvane.compiled.rules/"},
      {zarp_path_proc_environ, "/proc/self/environ"},
  };
  for (const auto &c : cases) EXPECT_STREQ(c.path, c.expected);
  EXPECT_STREQ(zarp_whitelist_app_format, "%s%s_rules_whitelist");
}

}  // namespace
