/*
 * Signature database: one file, used in place, that holds the Hyperscan
 * databases, the table of hooked functions with the databases each is scanned
 * with, and the signature rules that turn scan results into a verdict.
 *
 * Inside the file every reference is a u64 offset from the start of the file;
 * 0 and 0xFFFFFFFFFFFFFFFF both mean "no reference". Integers are
 * little-endian. The records below are laid out byte for byte as stored
 * (offsets and sizes checked below); fields named reserved* are not read.
 * zarp_pd_database_init checks at load that every record reachable from the
 * header lies inside the file. The format places the records below at any
 * offset, so their fields are read by copying them out (memcpy), never
 * through a typed pointer into the mapping; only the Hyperscan databases are
 * aligned as their runtime needs. The library is used from one thread.
 */
#ifndef ZARP_PD_DATABASE_H
#define ZARP_PD_DATABASE_H

#include "common.h"

ZARP_BEGIN_DECLS

struct hs_scratch; /* Hyperscan's scratch space (hs_scratch_t) */

/* ---- File records -------------------------------------------------------- */

#define ZARP_PD_MAGIC 0x5D2A5D2A5D2A5D2AULL
#define ZARP_PD_FORMAT 0x700ULL
/* The two values of a null reference. */
#define ZARP_PD_NULL_REF 0ULL
#define ZARP_PD_NULL_REF_ALL_ONES 0xFFFFFFFFFFFFFFFFULL
/* Largest bitset_words a database may declare: the per-check match bitset
 * (8 bytes a word) lives on the stack of the check. */
#define ZARP_PD_MAX_BITSET_WORDS 4096

/* The file header (0x60 bytes). The inline list func_entries follows it:
 * references to zarp_pd_func records, ended by a null reference. */
typedef struct zarp_pd_header {
  uint64_t magic;            /* ZARP_PD_MAGIC */
  uint64_t format;           /* ZARP_PD_FORMAT */
  int db_signature;          /* the database's signature number */
  int bitset_words;          /* u64 words of the match bitset */
  uint32_t first_confirm_id; /* match ids from here on are confirmed with PCRE */
  uint8_t reserved28[4];
  uint64_t bitset_template; /* -> bitset_words u64 words: the initial bitset */
  uint8_t reserved40[8];
  uint64_t confirm_table; /* -> references to zarp_pd_confirm, by id - first_confirm_id */
  uint64_t scratch_dbs;   /* -> references to every Hyperscan database, null-ended */
  uint64_t exclusion_db;  /* -> Hyperscan database of the exclusion patterns */
  uint64_t domain_db;     /* -> Hyperscan database of blacklisted domain names */
  uint64_t rinit_entry;   /* -> zarp_pd_func checked at request start */
  uint64_t fopen_entry;   /* -> zarp_pd_func of the file-open call */
} zarp_pd_header;

/* One hooked function (0x40 bytes). Two inline lists follow it: the
 * references to its zarp_pd_exclusion records, ended by a null reference,
 * immediately followed by the references to its zarp_pd_rule records, ended
 * by a null reference. */
typedef struct zarp_pd_func {
  uint64_t name; /* -> zero-terminated function name */
  uint8_t code;  /* one-letter code, 0 when none */
  uint8_t reserved9[7];
  uint64_t flags;    /* bit 0: second function set; bit 15: database function */
  uint64_t value_db; /* -> Hyperscan databases, each may be null */
  uint64_t params_db;
  uint64_t script_db;
  uint64_t param0_db;
  uint64_t param1_db;
} zarp_pd_func;

/* Clears bit `bit` when every bit of its mask is present (8 bytes; the
 * mask, bitset_words u64 words, follows). */
typedef struct zarp_pd_exclusion {
  int bit;
  uint8_t reserved4[4];
} zarp_pd_exclusion;

/* The group a rule belongs to (12 bytes). */
typedef struct zarp_pd_keys {
  int key;
  uint8_t reserved4[4];
  int all_keys; /* non-zero: the rule is in every group */
} zarp_pd_keys;

/* One signature rule (0x20 bytes; its mask of required bits, bitset_words
 * u64 words, follows). */
typedef struct zarp_pd_rule {
  uint32_t id;
  int action;
  int level;
  uint8_t reserved12[4];
  uint64_t keys; /* -> zarp_pd_keys, or null */
  uint64_t name; /* -> zero-terminated text reported with a verdict */
} zarp_pd_rule;

/* A PCRE confirmation (16 bytes; the compiled pattern `code` follows inline,
 * in the host's byte order). */
typedef struct zarp_pd_confirm {
  int bit; /* the bit a confirmed match sets */
  uint8_t reserved4[4];
  uint64_t extra; /* -> pcre_extra passed to pcre_exec, or null */
} zarp_pd_confirm;

ZARP_STATIC_ASSERT(sizeof(zarp_pd_header) == 0x60, "zarp_pd_header is 0x60 bytes");
ZARP_CHECK_FIELD(zarp_pd_header, magic, 0x00);
ZARP_CHECK_FIELD(zarp_pd_header, format, 0x08);
ZARP_CHECK_FIELD(zarp_pd_header, db_signature, 0x10);
ZARP_CHECK_FIELD(zarp_pd_header, bitset_words, 0x14);
ZARP_CHECK_FIELD(zarp_pd_header, first_confirm_id, 0x18);
ZARP_CHECK_FIELD(zarp_pd_header, bitset_template, 0x20);
ZARP_CHECK_FIELD(zarp_pd_header, confirm_table, 0x30);
ZARP_CHECK_FIELD(zarp_pd_header, scratch_dbs, 0x38);
ZARP_CHECK_FIELD(zarp_pd_header, exclusion_db, 0x40);
ZARP_CHECK_FIELD(zarp_pd_header, domain_db, 0x48);
ZARP_CHECK_FIELD(zarp_pd_header, rinit_entry, 0x50);
ZARP_CHECK_FIELD(zarp_pd_header, fopen_entry, 0x58);

ZARP_STATIC_ASSERT(sizeof(zarp_pd_func) == 0x40, "zarp_pd_func is 0x40 bytes");
ZARP_CHECK_FIELD(zarp_pd_func, name, 0x00);
ZARP_CHECK_FIELD(zarp_pd_func, code, 0x08);
ZARP_CHECK_FIELD(zarp_pd_func, flags, 0x10);
ZARP_CHECK_FIELD(zarp_pd_func, value_db, 0x18);
ZARP_CHECK_FIELD(zarp_pd_func, params_db, 0x20);
ZARP_CHECK_FIELD(zarp_pd_func, script_db, 0x28);
ZARP_CHECK_FIELD(zarp_pd_func, param0_db, 0x30);
ZARP_CHECK_FIELD(zarp_pd_func, param1_db, 0x38);

ZARP_STATIC_ASSERT(sizeof(zarp_pd_exclusion) == 8, "zarp_pd_exclusion is 8 bytes");
ZARP_CHECK_FIELD(zarp_pd_exclusion, bit, 0);

ZARP_STATIC_ASSERT(sizeof(zarp_pd_keys) == 12, "zarp_pd_keys is 12 bytes");
ZARP_CHECK_FIELD(zarp_pd_keys, key, 0);
ZARP_CHECK_FIELD(zarp_pd_keys, all_keys, 8);

ZARP_STATIC_ASSERT(sizeof(zarp_pd_rule) == 0x20, "zarp_pd_rule is 0x20 bytes");
ZARP_CHECK_FIELD(zarp_pd_rule, id, 0x00);
ZARP_CHECK_FIELD(zarp_pd_rule, action, 0x04);
ZARP_CHECK_FIELD(zarp_pd_rule, level, 0x08);
ZARP_CHECK_FIELD(zarp_pd_rule, keys, 0x10);
ZARP_CHECK_FIELD(zarp_pd_rule, name, 0x18);

ZARP_STATIC_ASSERT(sizeof(zarp_pd_confirm) == 16, "zarp_pd_confirm is 16 bytes");
ZARP_CHECK_FIELD(zarp_pd_confirm, bit, 0);
ZARP_CHECK_FIELD(zarp_pd_confirm, extra, 8);

/* ---- Process-wide state -------------------------------------------------- */

/* The candidate files, primary then secondary, kept by reference. */
extern ZARP_API const char *zarp_pd_db_paths[2];
/* Start of the mapped file, or null when no signature database is in use. */
extern ZARP_API const uint8_t *zarp_pd_db;
/* Length of the mapping (the file size); 0 when none. */
extern ZARP_API size_t zarp_pd_db_len;
/* The mapped file's descriptor, open while mapped; -1 when none. */
extern ZARP_API int zarp_pd_db_fd;
/* The Hyperscan scratch space that fits every database of the file, or null. */
extern ZARP_API struct hs_scratch *zarp_pd_scratch;
/* Path of the database file chosen last (empty until one was chosen). */
extern ZARP_API char zarp_current_db_path[4096];

/* ---- Functions ----------------------------------------------------------- */

/* Replaces each candidate path whose argument is not null. The strings are
 * kept by reference and must stay valid while they are used. */
ZARP_API void zarp_pd_set_v2_database_paths(const char *primary, const char *secondary);

/* Chooses a candidate (the secondary when it exists and its modification
 * second is later than the primary's, or is the only one), releases what an
 * earlier call mapped, and maps the file read-only. 1 when a database is
 * mapped (zarp_pd_scratch may still be null when Hyperscan could not allocate
 * it); 0 when none is in use: no candidate, an unsupported platform, a file
 * that cannot be opened or mapped, a header that does not match, or a damaged
 * file (a reference outside the file, a name without its zero byte, a
 * Hyperscan database that is misplaced or not valid for this runtime). After
 * 0 nothing of the file stays mapped or open. */
ZARP_API int zarp_pd_database_init(void);

/* Frees the scratch space, unmaps and closes the file; all handles cleared. */
ZARP_API void zarp_pd_database_deinit(void);

/* zarp_current_db_path. */
ZARP_API const char *zarp_get_current_db_path(void);

/* The mapped database's db_signature, else the rules region root's
 * db_signature when one is loaded, else 0. */
ZARP_API long zarp_get_current_db_sig(void);

/* 1 when bit 15 of the entry's flags is set; 0 otherwise and for null. */
ZARP_API int zarp_pd_database_is_db_func(const zarp_pd_func *entry);

/* Writes the entry's three information bytes to out: code; 'd' when flags
 * is non-zero, else '0'; 0x30, 0x40 or 0x50 by the second-set bit and the
 * scan bits 0x7de8. Writes nothing for a null entry or out. */
ZARP_API void zarp_pd_database_make_info(const zarp_pd_func *entry, char *out);

/* Callback of the function walks: (name, dictionary value, hooked, second
 * set, entry). name and value stay owned by the database; entry is the
 * signature database's record (at any alignment: copy its fields out), or
 * null for the rules region. */
typedef void (*zarp_func_foreach_cb)(const char *name, const char *value, int hooked,
                                     int second_set, const zarp_pd_func *entry);

/* With a mapped database calls callback for fopen_entry (when present) and
 * for every entry of func_entries in order, and returns 1; otherwise 0. */
ZARP_API int zarp_pd_database_func_foreach(zarp_func_foreach_cb callback);

/* Walks the signature database's functions and returns 1 when one is mapped;
 * otherwise walks the rules region's function dictionary and second function
 * set (nothing when no region is loaded) and returns 0. */
ZARP_API int zarp_func_foreach(zarp_func_foreach_cb callback);

ZARP_END_DECLS

#endif
