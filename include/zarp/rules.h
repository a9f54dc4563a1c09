/*
 * Rules database: the records of a rules region and the process-wide pointers
 * through which the loaded rules are read, and the rules whitelist entries.
 *
 * The records lie in region dump files and are used in place after the region
 * is restored, so their layout (offsets and sizes, checked below) is part of
 * the file format. Fields named reserved* are bytes this library neither reads
 * nor changes. Pointers are 8 bytes; a null pointer means absent. While no
 * rules database is loaded every root pointer below is null.
 */
#ifndef ZARP_RULES_H
#define ZARP_RULES_H

#include "common.h"
#include "dump.h"
#include "map.h"
#include "rev_set.h"

ZARP_BEGIN_DECLS

/* ---- Rules region records ------------------------------------------------ */

/* Number of the pointers-table slot (brp_get_pointer_with_number) that holds
 * the root record of a main rules region, and the first rule of a per-script
 * rule set. */
enum { zarp_rules_root_number = 0 };

/* A func_dict value: three information bytes stored inline in the map node. */
enum {
  zarp_func_info_size = 3,
  zarp_func_info_group = 0, /* the function's group letter */
  zarp_func_info_host = 1,  /* a byte passed on to the host */
  zarp_func_info_flags = 2  /* '0' plus the parameter-check flags */
};

/* kind of a zarp_value_test (1: the value begins with text) and of a
 * zarp_script_test (1: the script name ends with text); any other value
 * means no test. */
enum { zarp_test_text = 1, zarp_test_pattern = 2 };

/* zarp_rule.kind; any other value makes a parameter rule. */
enum { zarp_rule_kind_marker = 1, zarp_rule_kind_marker_or_exclusion = 2 };

/* zarp_rule.match_mode; any other value tests first_char. */
enum { zarp_match_pattern = 0, zarp_match_prefix = 1 };

/* zarp_rule.flags bit 3: a request-start rule. Bits 0 to 2 choose how file
 * evidence is weighed. */
enum { zarp_rule_flag_rinit = 8 };

struct zarp_rule;

/* An index from name suffixes to chains of rules (40 bytes). */
typedef struct zarp_suffix_index {
  zarp_rev_ordered_set names; /* the indexed names, reversed */
  struct zarp_rule **chains;  /* chains[i]: rules of member i of names, by next */
  int32_t count;              /* number of chains; 0 or less: empty */
  uint8_t reserved36[4];
} zarp_suffix_index;

/* Test on a parameter (56 bytes). kind 1: the parameter begins with text;
 * 2: pattern matches it; other: no test. */
typedef struct zarp_value_test {
  uint32_t kind;
  int32_t text_len;
  const char *text;
  int32_t pattern_size; /* > 0 when pattern is present */
  uint8_t reserved20[4];
  void *pattern; /* compiled PCRE pattern */
  uint8_t reserved32[8];
  void *pattern_extra; /* pcre_extra or null */
  uint8_t reserved48[8];
} zarp_value_test;

/* Test on the current script's name (64 bytes). kind 1: the name ends with
 * text; 2: pattern matches it; other: no test. */
typedef struct zarp_script_test {
  uint32_t kind;
  uint8_t reserved4[4];
  const char *text;
  uint64_t text_len;
  int32_t pattern_size;
  uint8_t reserved28[4];
  void *pattern;
  uint8_t reserved40[24];
} zarp_script_test;

/* One rule. Only the first 460 bytes are read; a stored record may be longer
 * and its bytes beyond offset 460 belong to the writer. */
typedef struct zarp_rule {
  uint32_t id; /* rule id, for whitelists and counters */
  uint8_t reserved4[4];
  const char *name;     /* text reported with a verdict */
  const char *mode;     /* "A...": applies to an empty value only */
  int32_t pattern_size; /* > 0 when pattern is present */
  uint8_t reserved28[4];
  void *pattern; /* compiled PCRE pattern of the main test */
  uint8_t reserved40[8];
  void *pattern_extra; /* pcre_extra of pattern, or null */
  uint8_t reserved56[8];
  uint32_t no_fp_check; /* non-zero: upper-case the value's first byte on a
                         * match; 1: the match is then final */
  uint8_t reserved68[4];
  zarp_value_test param_test;
  zarp_value_test param0_test;
  zarp_value_test param1_test;
  const char *value_suffix;
  uint64_t value_suffix_len;
  zarp_script_test script_test;
  uint32_t mail_check; /* 1: the mail heuristic decides instead of the value tests */
  int32_t level;       /* skipped when below the level the caller asks for */
  uint8_t reserved328[8];
  zarp_ptr_map *func_names;     /* functions the rule is limited to */
  uint32_t has_func_names;      /* non-zero: func_names applies */
  uint32_t action;              /* verdict class */
  uint32_t kind;                /* zarp_rule_kind_*, or a parameter rule */
  uint32_t use_arg_set;         /* non-zero: arg_set applies */
  zarp_rev_ordered_set arg_set; /* parameter suffixes the rule refers to */
  zarp_suffix_index index;      /* the rule's own index; empty when count <= 0 */
  struct zarp_rule *next;
  int32_t flags; /* bit 3: request-start rule */
  char first_char;
  uint8_t reserved437[3];
  const char *prefix;
  uint64_t prefix_len;
  uint32_t match_mode;    /* 0: pattern; 1: prefix; other: first_char */
  uint8_t reserved460[4]; /* alignment padding, beyond the record's read part */
} zarp_rule;

/* A member of a rule group. */
typedef struct zarp_rule_ref {
  zarp_rule *rule;
  struct zarp_rule_ref *next;
} zarp_rule_ref;

/* A rule group, chained by next. */
typedef struct zarp_rule_group {
  uint32_t id; /* group key the caller asks for */
  uint8_t reserved4[4];
  const char *name;
  uint8_t reserved16[4];
  uint32_t always; /* non-zero: run whatever key is asked for */
  zarp_rule_ref *members;
  struct zarp_rule_group *next;
} zarp_rule_group;

/* A pattern run over the hooked call's parameters, chained by next. */
typedef struct zarp_param_pattern {
  uint8_t reserved0[8];
  void *pattern;
  uint8_t reserved16[8];
  void *pattern_extra;
  uint8_t reserved32[8];
  int32_t pattern_size;  /* > 0 when pattern is present */
  uint32_t rce_log_mode; /* 1: a match switches the RCE logger to log mode */
  struct zarp_param_pattern *next;
} zarp_param_pattern;

/* The root record of the main rules region (pointer number 0), 2392 bytes. */
typedef struct zarp_global_data {
  zarp_param_pattern *param_patterns;
  zarp_ptr_map func_dict; /* function name -> 3 inline information bytes */
  zarp_ptr_map domain_black_list;
  uint8_t reserved72[24];
  zarp_rule *rules; /* every rule, chained by next */
  zarp_rule_group *groups;
  zarp_ptr_map group_names; /* group letter -> display name, inline */
  zarp_ptr_map whitelist;   /* script path -> zarp_wl_ids, filled at load */
  uint8_t reserved176[64];
  zarp_ptr_map func_dict2;
  zarp_suffix_index default_index;
  uint8_t reserved312[2048];
  uint64_t db_signature;
  zarp_rev_ordered_set fp_targets;
} zarp_global_data;

ZARP_STATIC_ASSERT(sizeof(zarp_suffix_index) == 40, "zarp_suffix_index is 40 bytes");
ZARP_CHECK_FIELD(zarp_suffix_index, names, 0);
ZARP_CHECK_FIELD(zarp_suffix_index, chains, 24);
ZARP_CHECK_FIELD(zarp_suffix_index, count, 32);
ZARP_CHECK_FIELD(zarp_suffix_index, reserved36, 36);

ZARP_STATIC_ASSERT(sizeof(zarp_value_test) == 56, "zarp_value_test is 56 bytes");
ZARP_CHECK_FIELD(zarp_value_test, kind, 0);
ZARP_CHECK_FIELD(zarp_value_test, text_len, 4);
ZARP_CHECK_FIELD(zarp_value_test, text, 8);
ZARP_CHECK_FIELD(zarp_value_test, pattern_size, 16);
ZARP_CHECK_FIELD(zarp_value_test, pattern, 24);
ZARP_CHECK_FIELD(zarp_value_test, pattern_extra, 40);
ZARP_CHECK_FIELD(zarp_value_test, reserved20, 20);
ZARP_CHECK_FIELD(zarp_value_test, reserved32, 32);
ZARP_CHECK_FIELD(zarp_value_test, reserved48, 48);

ZARP_STATIC_ASSERT(sizeof(zarp_script_test) == 64, "zarp_script_test is 64 bytes");
ZARP_CHECK_FIELD(zarp_script_test, kind, 0);
ZARP_CHECK_FIELD(zarp_script_test, text, 8);
ZARP_CHECK_FIELD(zarp_script_test, text_len, 16);
ZARP_CHECK_FIELD(zarp_script_test, pattern_size, 24);
ZARP_CHECK_FIELD(zarp_script_test, pattern, 32);
ZARP_CHECK_FIELD(zarp_script_test, reserved4, 4);
ZARP_CHECK_FIELD(zarp_script_test, reserved28, 28);
ZARP_CHECK_FIELD(zarp_script_test, reserved40, 40);

ZARP_STATIC_ASSERT(sizeof(zarp_rule) == 464, "zarp_rule: 460 bytes read, padded to 8");
ZARP_CHECK_FIELD(zarp_rule, id, 0);
ZARP_CHECK_FIELD(zarp_rule, name, 8);
ZARP_CHECK_FIELD(zarp_rule, mode, 16);
ZARP_CHECK_FIELD(zarp_rule, pattern_size, 24);
ZARP_CHECK_FIELD(zarp_rule, pattern, 32);
ZARP_CHECK_FIELD(zarp_rule, pattern_extra, 48);
ZARP_CHECK_FIELD(zarp_rule, no_fp_check, 64);
ZARP_CHECK_FIELD(zarp_rule, param_test, 72);
ZARP_CHECK_FIELD(zarp_rule, param0_test, 128);
ZARP_CHECK_FIELD(zarp_rule, param1_test, 184);
ZARP_CHECK_FIELD(zarp_rule, value_suffix, 240);
ZARP_CHECK_FIELD(zarp_rule, value_suffix_len, 248);
ZARP_CHECK_FIELD(zarp_rule, script_test, 256);
ZARP_CHECK_FIELD(zarp_rule, mail_check, 320);
ZARP_CHECK_FIELD(zarp_rule, level, 324);
ZARP_CHECK_FIELD(zarp_rule, func_names, 336);
ZARP_CHECK_FIELD(zarp_rule, has_func_names, 344);
ZARP_CHECK_FIELD(zarp_rule, action, 348);
ZARP_CHECK_FIELD(zarp_rule, kind, 352);
ZARP_CHECK_FIELD(zarp_rule, use_arg_set, 356);
ZARP_CHECK_FIELD(zarp_rule, arg_set, 360);
ZARP_CHECK_FIELD(zarp_rule, index, 384);
ZARP_CHECK_FIELD(zarp_rule, next, 424);
ZARP_CHECK_FIELD(zarp_rule, flags, 432);
ZARP_CHECK_FIELD(zarp_rule, first_char, 436);
ZARP_CHECK_FIELD(zarp_rule, prefix, 440);
ZARP_CHECK_FIELD(zarp_rule, prefix_len, 448);
ZARP_CHECK_FIELD(zarp_rule, match_mode, 456);
ZARP_CHECK_FIELD(zarp_rule, reserved4, 4);
ZARP_CHECK_FIELD(zarp_rule, reserved28, 28);
ZARP_CHECK_FIELD(zarp_rule, reserved40, 40);
ZARP_CHECK_FIELD(zarp_rule, reserved56, 56);
ZARP_CHECK_FIELD(zarp_rule, reserved68, 68);
ZARP_CHECK_FIELD(zarp_rule, reserved328, 328);
ZARP_CHECK_FIELD(zarp_rule, reserved437, 437);

ZARP_STATIC_ASSERT(sizeof(zarp_rule_ref) == 16, "zarp_rule_ref is 16 bytes");
ZARP_CHECK_FIELD(zarp_rule_ref, rule, 0);
ZARP_CHECK_FIELD(zarp_rule_ref, next, 8);

ZARP_STATIC_ASSERT(sizeof(zarp_rule_group) == 40, "zarp_rule_group is 40 bytes");
ZARP_CHECK_FIELD(zarp_rule_group, id, 0);
ZARP_CHECK_FIELD(zarp_rule_group, name, 8);
ZARP_CHECK_FIELD(zarp_rule_group, always, 20);
ZARP_CHECK_FIELD(zarp_rule_group, members, 24);
ZARP_CHECK_FIELD(zarp_rule_group, next, 32);
ZARP_CHECK_FIELD(zarp_rule_group, reserved4, 4);
ZARP_CHECK_FIELD(zarp_rule_group, reserved16, 16);

ZARP_STATIC_ASSERT(sizeof(zarp_param_pattern) == 56, "zarp_param_pattern is 56 bytes");
ZARP_CHECK_FIELD(zarp_param_pattern, pattern, 8);
ZARP_CHECK_FIELD(zarp_param_pattern, pattern_extra, 24);
ZARP_CHECK_FIELD(zarp_param_pattern, pattern_size, 40);
ZARP_CHECK_FIELD(zarp_param_pattern, rce_log_mode, 44);
ZARP_CHECK_FIELD(zarp_param_pattern, next, 48);
ZARP_CHECK_FIELD(zarp_param_pattern, reserved0, 0);
ZARP_CHECK_FIELD(zarp_param_pattern, reserved16, 16);
ZARP_CHECK_FIELD(zarp_param_pattern, reserved32, 32);

ZARP_STATIC_ASSERT(sizeof(zarp_global_data) == 2392, "zarp_global_data is 2392 bytes");
ZARP_CHECK_FIELD(zarp_global_data, param_patterns, 0);
ZARP_CHECK_FIELD(zarp_global_data, func_dict, 8);
ZARP_CHECK_FIELD(zarp_global_data, domain_black_list, 40);
ZARP_CHECK_FIELD(zarp_global_data, rules, 96);
ZARP_CHECK_FIELD(zarp_global_data, groups, 104);
ZARP_CHECK_FIELD(zarp_global_data, group_names, 112);
ZARP_CHECK_FIELD(zarp_global_data, whitelist, 144);
ZARP_CHECK_FIELD(zarp_global_data, func_dict2, 240);
ZARP_CHECK_FIELD(zarp_global_data, default_index, 272);
ZARP_CHECK_FIELD(zarp_global_data, db_signature, 2360);
ZARP_CHECK_FIELD(zarp_global_data, fp_targets, 2368);
ZARP_CHECK_FIELD(zarp_global_data, reserved72, 72);
ZARP_CHECK_FIELD(zarp_global_data, reserved176, 176);
ZARP_CHECK_FIELD(zarp_global_data, reserved312, 312);

/* ---- Process-wide root pointers ------------------------------------------ */

/* The loaded root record, or null when no rules database is loaded. */
extern ZARP_API zarp_global_data *zarp_global_root;
/* Parts of the root record, each null when absent. */
extern ZARP_API zarp_ptr_map *zarp_func_dict;
extern ZARP_API zarp_ptr_map *zarp_domain_list;
extern ZARP_API zarp_ptr_map *zarp_func_dict2;
extern ZARP_API zarp_suffix_index *zarp_default_index;
extern ZARP_API zarp_rev_ordered_set *zarp_fp_targets;

/* zarp_global_root. */
ZARP_API zarp_global_data *zarp_get_global_data(void);

/* ---- Rules whitelist entries --------------------------------------------- */

/* A whitelist entry, the value of a whitelist map: for format version 3 it
 * points to 32 u32 rule ids, for version 4 to a count byte followed by that
 * many u32 ids (unaligned). Ids are in descending order. */
typedef const void *zarp_wl_ids;

/* Whitelist file layout. A file is a u32 format version, then records:
 * version 3: fixed records of ZARP_WL_V3_RECORD_SIZE bytes (reserved u32, name
 * of ZARP_WL_V3_NAME_SIZE bytes zero-padded, ZARP_WL_V3_IDS u32 ids, 0 marking
 * an unused slot); version 4: records packed back to back, each a u16 name
 * length (with the terminating zero), the name, a u8 id count and that many
 * u32 ids. All integers little-endian. */
#define ZARP_WL_V3_NAME_SIZE 4096
#define ZARP_WL_V3_IDS 32
#define ZARP_WL_V3_RECORD_SIZE 4228
#define ZARP_WL_STATIC_CAPACITY 100000

typedef struct zarp_wl_record_v3 {
  uint32_t reserved;
  char name[ZARP_WL_V3_NAME_SIZE];
  uint32_t ids[ZARP_WL_V3_IDS];
} zarp_wl_record_v3;

ZARP_STATIC_ASSERT(sizeof(zarp_wl_record_v3) == ZARP_WL_V3_RECORD_SIZE,
                   "zarp_wl_record_v3 is 4228 bytes");
ZARP_CHECK_FIELD(zarp_wl_record_v3, reserved, 0);
ZARP_CHECK_FIELD(zarp_wl_record_v3, name, 4);
ZARP_CHECK_FIELD(zarp_wl_record_v3, ids, 4100);

/* The entry that applies to every script, or null. */
extern ZARP_API zarp_wl_ids zarp_wl_global;
/* Format version of the last whitelist file whose first four bytes were read;
 * 3 at start. Every entry is read by this version. */
extern ZARP_API uint32_t zarp_wl_api_ver;
/* Image of the last whitelist file read, into which every entry points: a
 * static area of ZARP_WL_STATIC_CAPACITY bytes at start, a heap buffer of
 * exactly the file size once a file of at least zarp_wl_capacity bytes came. */
extern ZARP_API uint8_t *zarp_wl_buffer;
/* Size of zarp_wl_buffer in bytes. */
extern ZARP_API size_t zarp_wl_capacity;

/* Reads the whitelist file at path into map (adding names, never clearing it)
 * and sets zarp_wl_global if it is null and the file has a global entry. When
 * dump_fd is 0 or more, writes a readable dump of the file to it. A file that
 * cannot be opened, read or parsed leaves the map as it was (a damaged
 * version 4 file loads the records before the damage); anything but a regular
 * file reads as empty, and a record whose name has no zero byte inside its
 * name field is dumped but not stored. Map values point into
 * zarp_wl_buffer: empty the map before the next read. A null map or path
 * does nothing. Nothing is reported. */
ZARP_API void zarp_read_whitelist_from_file2(zarp_ptr_map *map, const char *path, int dump_fd);

/* zarp_read_whitelist_from_file2 without a dump. Returns the status of
 * closing the file (0, or -1 if close failed), and 0 when the file could not
 * be opened. */
ZARP_API int zarp_read_whitelist_from_file(zarp_ptr_map *map, const char *path);

/* Frees every node of map and zeroes the map object, and forgets
 * zarp_wl_global. A null map changes nothing; an all-zero map object is left
 * as it is (the global entry is still forgotten). */
ZARP_API void zarp_free_rules_whitelist(zarp_ptr_map *map);

/* Releases a heap zarp_wl_buffer and returns to the static area with
 * zarp_wl_capacity ZARP_WL_STATIC_CAPACITY; nothing when the static area is
 * in use. Call only once no map value or global entry points into it. */
ZARP_API void zarp_free_wl_buffer(void);

/* qsort comparator over two u32 rule ids (read unaligned): 1 when the first is
 * smaller, -1 when larger, 0 when equal, so lists sort in descending order. */
ZARP_API int zarp_wl_item_comp(const void *a, const void *b);

/* ---- Per-script rules ---------------------------------------------------- */

/* Rule sets that apply to one script, one script of one tenant, or every
 * script ("*"), each a region dump in the per-script rules directory, plus the
 * autorules list that names each script key's rule set. Sets are loaded on
 * first demand and cached per key, negative answers included, until a reset.
 * One thread per process; nothing here writes a message. */

/* One loaded rule set, on the heap: its first rule (the rest follow by next),
 * the region holding it and the function that releases that region. */
typedef struct zarp_script_rules {
  zarp_rule *rules;
  void *region;
  brp_free_fn release;
} zarp_script_rules;

/* Cache value (and memo result) that records a key without a usable rule set:
 * every bit set. */
#define ZARP_SCRIPT_RULES_NONE ((zarp_script_rules *)~(uintptr_t)0)

/* The cache: script key -> zarp_script_rules pointer or ZARP_SCRIPT_RULES_NONE. */
typedef ZARP_MAP_T(zarp_script_rules *) zarp_script_rules_map;

/* A memo slot: the identity of the last request of one key kind and the
 * answer given then (an entry, null, or ZARP_SCRIPT_RULES_NONE). */
typedef struct zarp_script_rules_memo_slot {
  const void *identity;
  zarp_script_rules *result;
} zarp_script_rules_memo_slot;

/* The region holding the autorules list and its release function (the mapped
 * dump release, or free for a plain dump); both null while none is loaded. */
extern ZARP_API void *zarp_autorules_region;
extern ZARP_API brp_free_fn zarp_autorules_release;
/* The autorules list (pointer number 0 of that region): script key -> pointer
 * to the base name of the key's rule set files, null for none. Null when no
 * list is loaded, which means no per-script rules at all. */
extern ZARP_API zarp_ptr_map *zarp_autorules;
/* Every answer given so far, by script key; owned by this module. */
extern ZARP_API zarp_script_rules_map zarp_script_rules_cache;
/* One memo slot per key kind 0, 1, 2. */
extern ZARP_API zarp_script_rules_memo_slot zarp_script_rules_memo[3];

/* Loads the autorules list: "autorules.slistdump" mapped, else
 * "autorules.slist" read; a list already loaded is kept when the mapped dump
 * cannot be had at all. A missing or broken list leaves zarp_autorules null. */
ZARP_API void zarp_load_script_rules(void);

/* The rule set of script_key, loaded on first demand (mapped dump first, plain
 * dump second) and owned by the cache, or null when the key has none or its
 * files are missing or broken (remembered until a reset). identity names the
 * current script and is only compared: a repeated identity for the same kind
 * (0, 1 or 2) gets the slot's last answer without a lookup. Null also for no
 * list, a null identity, a null or empty key and any other kind. */
ZARP_API zarp_script_rules *zarp_get_script_rules(const char *script_key, const void *identity,
                                                  int kind);

/* Releases every cached rule set and entry, empties the cache and clears the
 * memo; the autorules list stays loaded. Every pointer that
 * zarp_get_script_rules returned is invalid afterwards. */
ZARP_API void zarp_reset_script_rules(void);
/* The host's name for zarp_reset_script_rules. */
ZARP_API void zarp_free_queue(void);

/* ---- Loading the rules database ------------------------------------------ */

/* The rules database a worker process loads into its global copy: the
 * signature database (zarp/pd_database.h) when one is present, otherwise a
 * rules region from its mapped dump, or from its plain dump read under a
 * shared fcntl lock on "/usr/share/zarp-php-opts/.zarp-lock" (held only while
 * the plain file is read), plus in both cases the rules whitelist and the
 * per-script rules list. One thread per process; nothing here writes a
 * message. */

/* Results of zarp_make_global_copy. */
typedef enum zarp_copy_status {
  zarp_copy_loaded = 0,       /* loaded: signature database or rules region */
  zarp_copy_no_lock_file = 1, /* rules_path given, lock file not opened; copy unchanged */
  zarp_copy_failed = 2,       /* no rules file, no lock on the usual files, or the
                               * region unreadable; the copy is torn down */
  zarp_copy_no_root = 3,      /* the region holds no root record; torn down */
  zarp_copy_no_lock = 4       /* rules_path given, lock not taken; copy unchanged */
} zarp_copy_status;

/* The loader's optional argument. */
typedef struct zarp_copy_options {
  const char *rules_path; /* plain rules dump to load instead of the usual
                           * files (no signature database then), or null */
  const char *app_id;     /* application (tenant) id, "-1" for none, or null */
} zarp_copy_options;

/* Root record used while the signature database is loaded: all zero apart
 * from its whitelist map. */
extern ZARP_API zarp_global_data zarp_empty_root;
/* The loaded rules region and the function that releases it (free for a
 * plain dump, mmapdumpfile_free for a mapped one); null when none is held. */
extern ZARP_API void *zarp_rules_region;
extern ZARP_API brp_free_fn zarp_rules_release;
/* 0 while the rules region is in use, 1 while the signature database is. */
extern ZARP_API int zarp_database_version;

/* Loads the rules database into the global copy and returns a
 * zarp_copy_status. Sets the tenant from options->app_id (empty without a
 * usable id) and zarp_database_version to 0 first. With options->rules_path
 * it reads that plain dump under the lock. Otherwise it tries the signature
 * database, then the usual rules files "/usr/share/zarp-php-opts/sigs/
 * PA_RULES_VERSION/.rules" and "/usr/share/zarp-php-opts/.rules" (the newer
 * by modification second, the primary on a tie), each with its mapped dump
 * ".rulesdump" beside it, mapped when at least as new as the plain file.
 * The whitelist comes from "/usr/share/zarp-php-opts/applications/<app_id>_
 * rules_whitelist" for a usable app id, else from "/usr/share/zarp-php-opts/
 * rules_whitelist"; the per-script rules list from "/usr/share/zarp-php-opts/
 * phpcorvane.compiled.rules/". A missing or broken whitelist or list still
 * gives zarp_copy_loaded. A wait for the lock cut short by a signal fails
 * (not retried). options may be null. Does not release an earlier copy: call
 * zarp_free_global_copy before each new load. */
ZARP_API int zarp_make_global_copy(const zarp_copy_options *options);

/* Tears the global copy down: empties the whitelist, zeroes the root record,
 * clears the root pointers, releases the rules region, the per-script rules
 * and the signature database. zarp_database_version, the current database
 * path, the tenant and the whitelist buffer stay. The current script's
 * whitelist entry zarp_cur_wl_ids is forgotten (it pointed into the freed
 * whitelist); after the next load set the script with force to look it up
 * again. Safe when nothing is loaded. Every pointer into the rules database
 * is invalid afterwards. */
ZARP_API void zarp_free_global_copy(void);

/* zarp_current_db_path: the rules file chosen last, plain rules file or
 * signature database (also declared in zarp/pd_database.h); empty until one
 * was chosen. A static buffer, changed by the next load. */
ZARP_API const char *zarp_get_current_db_path(void);

/* Sets and returns zarp_database_version. */
ZARP_API void zarp_set_database_version(int version);
ZARP_API int zarp_get_database_version(void);

ZARP_END_DECLS

#endif
