// Every fixed path the library and the tool use, in one place.
//
// A default build uses the real system paths. The build setting ZARP_PATH_ROOT
// (empty by default) is prepended to each of them, so that the project's tests
// and the demo run the real code against a private directory tree.
#ifndef ZARP_UTIL_FIXED_PATHS_H
#define ZARP_UTIL_FIXED_PATHS_H

#include "zarp_path_root.h"

// Directory of the package's data files; many files are named relative to it.
#define ZARP_OPTS_DIR ZARP_PATH_ROOT "/usr/share/zarp-php-opts/"

// Administrator's exclusion list and its compiled image.
inline constexpr char zarp_path_exclude_source[] =
    ZARP_PATH_ROOT "/etc/sysconfig/tessarine/malware-filters-admin-conf/pd-combined.txt";
inline constexpr char zarp_path_exclude_compiled[] =
    ZARP_PATH_ROOT "/usr/share/zarp-php-opts/pd-combined-compiled";

inline constexpr char zarp_path_opts_dir[] = ZARP_OPTS_DIR;

// Rules region dumps, primary (versioned directory, kept literally) and secondary.
inline constexpr char zarp_path_rules_primary[] =
    ZARP_PATH_ROOT "/usr/share/zarp-php-opts/sigs/PA_RULES_VERSION/.rules";
inline constexpr char zarp_path_rulesdump_primary[] =
    ZARP_PATH_ROOT "/usr/share/zarp-php-opts/sigs/PA_RULES_VERSION/.rulesdump";
inline constexpr char zarp_path_rules_secondary[] =
    ZARP_PATH_ROOT "/usr/share/zarp-php-opts/.rules";
inline constexpr char zarp_path_rulesdump_secondary[] =
    ZARP_PATH_ROOT "/usr/share/zarp-php-opts/.rulesdump";

// Signature databases, primary and secondary.
inline constexpr char zarp_path_pd_db_primary[] =
    ZARP_PATH_ROOT "/usr/share/zarp-php-opts/sigs/PA_RULES_VERSION/.rules.v2";
inline constexpr char zarp_path_pd_db_secondary[] =
    ZARP_PATH_ROOT "/usr/share/zarp-php-opts/.rules.v2";

// Lock file between the rules builder and readers of a plain rules dump.
inline constexpr char zarp_path_rules_lock[] = ZARP_PATH_ROOT "/usr/share/zarp-php-opts/.zarp-lock";

// Whitelists: per application ("%s%s_rules_whitelist" with the directory and
// the application id), and the one used when no application applies.
inline constexpr char zarp_path_applications_dir[] =
    ZARP_PATH_ROOT "/usr/share/zarp-php-opts/applications/";
inline constexpr char zarp_whitelist_app_format[] = "%s%s_rules_whitelist";
inline constexpr char zarp_path_rules_whitelist[] =
    ZARP_PATH_ROOT "/usr/share/zarp-php-opts/rules_whitelist";

// Per-script rules directory; file names inside it are appended to it.
inline constexpr char zarp_path_script_rules_dir[] =
    ZARP_PATH_ROOT "/usr/share/zarp-php-opts/phpcorvane.compiled.rules/";

// Environment of the process when `environ` is not available.
inline constexpr char zarp_path_proc_environ[] = ZARP_PATH_ROOT "/proc/self/environ";

#endif
