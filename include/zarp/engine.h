/*
 * Detection engine: the checks that decide, for each hooked PHP call, whether
 * a rule fires, and the small tests they are built from.
 *
 * Everything here reads process-wide state (the loaded rules region, the
 * whitelist, the exclusion pattern and the request context) as it is at the
 * moment of the call, from the one thread that serves the request; nothing
 * takes a lock, reports an error or allocates. Records of the rules region are
 * read in place and may lie at any address.
 */
#ifndef ZARP_ENGINE_H
#define ZARP_ENGINE_H

#include "common.h"
#include "rules.h"

ZARP_BEGIN_DECLS

/* ---- Rule-id whitelist test ---------------------------------------------- */

/* 1 when rule id is whitelisted for the current script: its entry
 * (zarp_cur_wl_ids) exempts every rule (first id 0) or lists id, or the
 * global entry (zarp_wl_global) lists id; else 0. Entries are read by
 * zarp_wl_api_ver (3 or 4; any other version whitelists nothing). */
ZARP_API int zarp_is_file_white_listed(uint32_t id);

/* ---- False-positive index test ------------------------------------------- */

/* Walks the false-positive rules chained from chain (may be null) by next:
 * the first rule that applies decides. An empty-subject rule (mode "A...")
 * applies, when mode_a is non-zero, to a present, empty subject and gives
 * mode_a; a pattern rule applies when its pattern matches the len bytes of
 * subject anchored and gives 1. 0 when none applies. */
ZARP_API int zarp_fp_rules_match(const zarp_rule *chain, const char *subject, int len, int mode_a);

/* 1 when index (may be null or empty) holds false-positive rules that accept
 * the subject for the current script: the chain of the prefixed script name,
 * then that of a suffix of the script name, then, with use_wildcard, that of
 * the name "***" (without empty-subject rules); else 0. */
ZARP_API int zarp_check_fp_inner(const char *subject, int len, int use_wildcard,
                                 const zarp_suffix_index *index);

/* zarp_check_fp_inner over the loaded root's default index (zarp_default_index);
 * 0 while no rules region is loaded. */
ZARP_API int zarp_check_fp(const char *subject, int len, int use_wildcard);

/* ---- False-positive path test -------------------------------------------- */

/* 1 when a member of set (may be null) is a suffix of the real path of target
 * (resolved against the current script's directory; the text itself when it
 * cannot be resolved), or of that path's directory; else 0, also for a null
 * target. Touches the file system (realpath). */
ZARP_API int zarp_target_detection_by_map_reverse(const char *target,
                                                  const zarp_rev_ordered_set *set);

/* 1 when some stored parameter of at least 5 bytes names a path found by
 * zarp_target_detection_by_map_reverse in the loaded zarp_fp_targets; else 0
 * (also with no rules loaded or no parameters). */
ZARP_API int zarp_target_fpa_postivie_detection_by_map_reverse(void);

/* ---- Exclusion-list test ------------------------------------------------- */

/* 1 when the exclusion-list option is on, an exclusion pattern is loaded and
 * the real path of some non-empty stored parameter (its own text when it
 * cannot be resolved) matches the pattern, unanchored; else 0. */
ZARP_API int zarp_check_exclude_list(void);

/* ---- Mail heuristic ------------------------------------------------------ */

/* 1 when the hooked call sends mail: function name "mail", or "fsockopen",
 * "pfsockopen", "stream_socket_client" or "socket_connect" whose port
 * parameter reads (strtol, base 10) as 25, 587 or 465; else 0, also for a null
 * name. */
ZARP_API int zarp_check_mail_heuristic(const char *name);

/* ---- Rule pre-checks ----------------------------------------------------- */

/* 1 when stored parameter i (0-based) passes test (begins with its text, or
 * its pattern matches unanchored), or when test is null or its kind is no
 * test; 0 when the parameter fails or is not stored. */
ZARP_API int zarp_precheck_param_fop(const zarp_value_test *test, int i);

/* 1 when the current script name passes the rule's script test (ends with its
 * text, or its pattern matches unanchored), or when rule is null or its test's
 * kind is no test; else 0. */
ZARP_API int zarp_precheck_script_ext(const zarp_rule *rule);

/* ---- Default recognizer -------------------------------------------------- */

/* 1 when rule (a rules-region record, any alignment) matches the hooked call,
 * else 0 (also for a null rule or subject). subject is the host's writable,
 * NUL-terminated text of subject_len bytes; a rule that gets as far as its
 * false-positive step may upper-case its first byte in place (never any other
 * byte). func_name is the hooked function's name or null (then function-map
 * tests and the mail heuristic fail). Reads the stored parameters, the script
 * identity and the loaded rules' false-positive data; may touch the file
 * system (danger markers, real paths). Allocates nothing. */
ZARP_API int zarp_default_recognizer_rule_match(const zarp_rule *rule, char *subject,
                                                uint64_t subject_len, const char *func_name);

/* The first per-script rule that matches, trying the rule sets of the
 * prefixed script name, the script name and "*" in this order (memo slots 0,
 * 1, 2 of zarp_get_script_rules), each rule timed under its id; null when
 * none matches or there is no current script. The rule lives in a cached rule
 * set: valid until zarp_reset_script_rules. Arguments as for
 * zarp_default_recognizer_rule_match. */
ZARP_API const zarp_rule *zarp_script_default_recognizer(const char *func_name, char *subject,
                                                         uint64_t subject_len);

/* ---- Host name of a URL -------------------------------------------------- */

#define ZARP_DOMAIN_NAME_SIZE 256 /* out buffer of zarp_extract_domain_name */

/* Writes into out (ZARP_DOMAIN_NAME_SIZE bytes, zero-filled behind the name)
 * the host name of text: after the first "://", without a leading "www.", up
 * to the first ':' or '/', at most 255 bytes. A text of 3 bytes or fewer (or 3
 * or fewer after the "://") is copied as it is. A null text gives "". */
ZARP_API void zarp_extract_domain_name(const char *text, char *out);

/* ---- File tests at request level ----------------------------------------- */

/* 1 when path (resolved against its own directory) names a file marked as
 * dangerous in the malware directory; 0 when it is not, when no malware
 * directory is set, path is null, or path contains "index.php". */
ZARP_API int zarp_precheck_params_for_inclusion_rinit(const char *path);

/* 1 when path is null or empty, or the file it names (resolved against the
 * current script's directory; the text itself when it cannot be resolved)
 * cannot be stat'ed or is empty; 0 for a file with content. */
ZARP_API int zarp_check_null_file_size(const char *path);

ZARP_END_DECLS

#endif
