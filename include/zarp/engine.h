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
#include "pd_database.h"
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

/* ---- Signature matching -------------------------------------------------- */

/* What each Hyperscan scan of match_rules hands its match handler: the match
 * bitset of the check in progress with its number of words, and the scanned
 * text with its length in bytes. A handler sets or clears only bits below
 * 64 * bitset_words; any other bit number is passed over. */
typedef struct zarp_pd_scan_context {
  uint64_t *bitset;
  int bitset_words;
  const char *text;
  uint64_t text_len;
} zarp_pd_scan_context;

/* Signature matching of one hooked call over the mapped signature database:
 * scans the subject text, the stored parameters and the current script name
 * with the entry's Hyperscan databases, adds the heuristic bits, applies the
 * entry's exclusion records and returns its first rule whose key, level and
 * required bits fit and whose id is not whitelisted for the current script.
 * The rule lies in the mapping (valid until it is released); null when none
 * fires, and then word 0 of the match bitset is stored in *out_word0 (may be
 * null); when a rule fires *out_word0 is left as it was. entry is a function
 * record of the mapped database. With no database mapped nothing fires and
 * word 0 is 0. subject may be null (the empty text); scans take at most
 * 0xFFFFFFFF bytes of it. Allocates nothing; one call at a time. */
ZARP_API const zarp_pd_rule *match_rules(const zarp_pd_func *entry, const char *subject,
                                         uint64_t subject_len, int min_level, int group_key,
                                         uint64_t *out_word0);

/* The Hyperscan match handlers of match_rules; context is a
 * zarp_pd_scan_context. A match id below the database's first_confirm_id is
 * final; a larger one is confirmed when its confirmation pattern matches the
 * whole scanned text anchored at offset 0, and an id without a usable
 * confirmation entry counts as unconfirmed. Only the id and the context are
 * read. An unconfirmed match changes nothing and returns 0. On a final or
 * confirmed match:
 *   match_set_index sets the match's bit (the id, or the confirmation's bit)
 *     and returns 0 (the scan goes on);
 *   match_set_index_exclude_list_args sets bit 7 and clears bit 8, returns -3
 *     (the scan stops);
 *   match_set_index_exclude_list_script clears bit 9, returns 0;
 *   match_set_index_domain_blak_list_args sets bit 10, returns -3. */
ZARP_API int match_set_index(unsigned int id, unsigned long long from, unsigned long long to,
                             unsigned int flags, void *context);
ZARP_API int match_set_index_exclude_list_args(unsigned int id, unsigned long long from,
                                               unsigned long long to, unsigned int flags,
                                               void *context);
ZARP_API int match_set_index_exclude_list_script(unsigned int id, unsigned long long from,
                                                 unsigned long long to, unsigned int flags,
                                                 void *context);
ZARP_API int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from,
                                                   unsigned long long to, unsigned int flags,
                                                   void *context);

/* ---- Check result -------------------------------------------------------- */

/* Who produced a verdict (zarp_check_result.recognizer); 0 when none. */
enum {
  zarp_recognizer_log = 2,     /* no rule fired, a record was asked for */
  zarp_recognizer_common = 4,  /* a rule fired */
  zarp_recognizer_internal = 5 /* an internal rule fired, or one fired in RCE log mode */
};

/* zarp_check_result.rule_class. */
enum {
  zarp_rule_class_ordinary = 0,
  zarp_rule_class_special = 1,      /* action 1, or an id in 80000 to 119999 */
  zarp_rule_class_file_evidence = 2 /* action not 4, and the rule rests on file evidence */
};

/* Rule id for which zarp_result_action never applies the host's action. */
#define ZARP_RULE_ID_NO_ACTION 127510

/* The outcome of a check, filled by the check entries; the caller owns it.
 * rule_name points into the loaded database (valid until it is released),
 * recognizer_name at a static text; both null when absent. */
typedef struct zarp_check_result {
  int detected;   /* 1: a rule fired, or a log record was asked for */
  int recognizer; /* zarp_recognizer_*, 0 when no verdict */
  int rule_id;    /* the fired rule's id; 0 for a log record or none */
  int reserved;   /* never set by the checks; 0 after every clearing entry */
  const char *rule_name;
  const char *recognizer_name; /* "Common recognizer", "Internal recognizer", "Log recognizer" */
  int rule_class;              /* zarp_rule_class_* */
} zarp_check_result;

/* Whether the host's configured action applies to result: 0 when its
 * recognizer is internal or its rule id is ZARP_RULE_ID_NO_ACTION (or result
 * is null), else action unchanged. */
ZARP_API int zarp_result_action(const zarp_check_result *result, int action);

/* ---- RCE-logger log mode -------------------------------------------------- */

/* A per-thread mode, off at thread start, under which every verdict of a
 * fired rule is reported as internal. Nothing in the library turns it off. */
ZARP_API void zarp_set_logger_rce(void);
ZARP_API void zarp_reset_logger_rce(void);
/* 1 when this thread's mode is on, else 0. */
ZARP_API int zarp_is_rce_logger_log_mode(void);

/* ---- Check chain ---------------------------------------------------------- */

/* Each entry runs the rules of the loaded database for one hooked call, stops
 * at the first rule that fires and fills *result (which it clears first).
 * subject is a writable NUL-terminated text of subject_len bytes; its first
 * byte may be upper-cased. With log_clean non-zero, a call where no rule
 * fires gives a "Log recognizer" record. min_level and group_key select
 * rules. With no database loaded nothing fires; a null result does nothing.
 * Nothing is allocated. */

/* The rules region's rule groups (request-start rules passed over), then the
 * per-script rules. context is not read. */
ZARP_API void zarp_check_chain(void *context, zarp_check_result *result, int log_clean,
                               const char *func_name, char *subject, uint64_t subject_len,
                               int min_level, int group_key);

/* Signature matching for entry (a function record of the mapped signature
 * database), then the per-script rules when the match asks for them. A rule
 * resting on parameter evidence also upper-cases the most recent code of the
 * operation queue. entry (may be null) is read only while a database is
 * mapped. */
ZARP_API void zarp_pd_database_check(zarp_check_result *result, const zarp_pd_func *entry,
                                     char *subject, uint64_t subject_len, int log_clean,
                                     int min_level, int group_key);

/* The signature database's request-start check: 0 when no signature database
 * is mapped (result untouched); else 1, and result (not cleared first) is
 * filled only when a rule fires. */
ZARP_API int zarp_pd_database_check_rinit(zarp_check_result *result, int min_level, int group_key,
                                          char *subject, uint64_t subject_len);

/* The request-start check: the signature database's request-start function
 * when one is mapped, else the request-start rules of the rule groups, whose
 * false-positive path test is applied to target_path (may be null). */
ZARP_API void zarp_check_chain_rinit(zarp_check_result *result, int log_clean, int min_level,
                                     int group_key, const char *target_path);

/* ---- Parameter pre-check -------------------------------------------------- */

/* zarp_param_check flags. */
enum {
  zarp_param_check_domains = 2, /* look the parameters' host names up in the blacklist */
  zarp_param_check_patterns = 4 /* run the parameter patterns over the parameters */
};

/* Tests the stored parameters against the rules region's parameter patterns
 * (flag 4) and the domain blacklist (flag 2); on the first hit upper-cases
 * *op_code (toupper) and returns. A matching pattern with rce_log_mode 1 also
 * turns this thread's RCE-logger log mode on. ignored is not read; a null
 * op_code does nothing. */
ZARP_API void zarp_param_check(char *op_code, void *ignored, int flags);

ZARP_END_DECLS

#endif
