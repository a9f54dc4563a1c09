/*
 * Request context: what the library knows about the request a PHP worker is
 * serving. The tenant and script identity with the compiled exclusion
 * pattern, the hooked call's parameters, the server-variables snapshot, the
 * internal configuration file with the sanitising environment lookup, the
 * prepared buffer and the operation-code queue.
 *
 * All of it is process-wide static storage for one thread; nothing here takes
 * a lock. Functions that hand out heap memory say so; the caller frees it.
 */
#ifndef ZARP_REQUEST_H
#define ZARP_REQUEST_H

#include <time.h>

#include "common.h"
#include "map.h"
#include "rules.h"

ZARP_BEGIN_DECLS

/* ---- Tenant and script identity ------------------------------------------ */

#define ZARP_TENANT_SIZE 256 /* tenant ids are at most 255 characters */
#define ZARP_PATH_SIZE 4096  /* path buffers, terminating NUL included */

/* Current tenant id, empty when none. */
extern ZARP_API char zarp_cur_tenant[ZARP_TENANT_SIZE];
/* Current script path as the host gave it, cleaned; empty when none. */
extern ZARP_API char zarp_cur_php_fname[ZARP_PATH_SIZE];
extern ZARP_API uint64_t zarp_cur_php_fname_len;
/* "/" + tenant + script path, or empty when that cannot be made. */
extern ZARP_API char zarp_cur_php_fname_prefixed[ZARP_PATH_SIZE];
/* The host's pointer last given to zarp_set_cur_php_fname; compared, never read. */
extern ZARP_API const char *zarp_cur_php_fname_raw;
/* The current script's whitelist entry, or null. */
extern ZARP_API zarp_wl_ids zarp_cur_wl_ids;

/* Compiled exclusion pattern (a PCRE image on the heap) or null, and the
 * modification time of the file it came from (0 at start). */
extern ZARP_API void *zarp_exclude_pattern;
extern ZARP_API struct timespec zarp_exclude_mtime;
/* 0 switches the exclusion-list check off; 1 at start. */
extern ZARP_API int zarp_exclude_list_opt;
/* Test-environment flag; always 0. */
extern ZARP_API int zarp_test_env;

/* Value of APPLICATION_ID when it is 1 to 255 letters, digits, "_" or "-",
 * else "-1". Heap text the caller frees; null when memory is short. */
ZARP_API char *zarp_read_application_id(void);
/* id when it is usable as a tenant (non-empty, not "-1", at most 255
 * characters), else null. */
ZARP_API const char *zarp_tenant_of(const char *id);
/* The per-application whitelist path
 * "/usr/share/zarp-php-opts/applications/<app_id>_rules_whitelist", formatted
 * into buffer (size bytes) and returned when app_id is usable and it fits;
 * else the constant "/usr/share/zarp-php-opts/rules_whitelist". Never null;
 * reads no file. app_id may be null (not usable). */
ZARP_API const char *zarp_whitelist_path(char *buffer, size_t size, const char *app_id);
/* Copies a usable id into zarp_cur_tenant; any other id, null included,
 * empties it. */
ZARP_API void zarp_set_tenant(const char *id);
/* zarp_cur_tenant, a static buffer; its text changes with the next
 * zarp_set_tenant or rules load. */
ZARP_API const char *zarp_get_cur_tenant(void);
/* Sets the current script: cleans the name, builds the prefixed name and looks
 * the script up in whitelist_map (null: the loaded root record's whitelist).
 * A null name clears the script; a name beginning with "[" is ignored unless
 * force is non-zero, which clears it; the same name again with force 0 changes
 * nothing. The map is only read. */
ZARP_API void zarp_set_cur_php_fname(const char *name, const map_base *whitelist_map, int force);
/* zarp_cur_php_fname and zarp_cur_php_fname_prefixed, static buffers; their
 * texts change with the next zarp_set_cur_php_fname or
 * zarp_free_cur_php_fname. */
ZARP_API const char *zarp_get_cur_php_fname(void);
ZARP_API const char *zarp_get_cur_php_fname_prefixed(void);
/* Empties the script names; keeps zarp_cur_wl_ids. */
ZARP_API void zarp_free_cur_php_fname(void);
/* Cleans a script name in place: cuts it at the first ":" and, when the part
 * before ends in a "(digits)" run such as "x.php(12) ", at that "(". */
ZARP_API void zarp_extract_correct_php_script_name(char *name);
/* Loads the compiled exclusion pattern from the fixed path
 * "/usr/share/zarp-php-opts/pd-combined-compiled" when that file's
 * modification time has moved forward since the last attempt. dir is not read
 * (may be null). A file that cannot be read or is not a whole pattern image
 * leaves no pattern loaded. */
ZARP_API void zarp_load_exclude_list(const char *dir);
ZARP_API void zarp_free_exclude_list(void);
ZARP_API void zarp_set_exclude_list_opt(int opt);
/* Test environment: switched off by zarp_check_test_enabled, never on. */
ZARP_API void zarp_check_test_enabled(void);
ZARP_API int zarp_is_test_env_enabled(void);

/* ---- Hooked-function parameters ------------------------------------------ */

#define ZARP_PARAM_MAX 10 /* parameters kept per hooked call */
#define ZARP_PARAM_BUFFER_SIZE 1035
#define ZARP_PARAM_NAME_LEN 8     /* "PHPFP_A=" ... "PHPFP_J=" */
#define ZARP_PARAM_VALUE_MAX 1024 /* longest value kept, in bytes */

/* One node of the older, caller-owned parameter list (heap). */
typedef struct zarp_func_param {
  char *value; /* heap copy, NUL-terminated */
  char *name;  /* heap copy or null */
  int index;   /* position in the list, from 1 */
  struct zarp_func_param *next;
  int max_len; /* length limit the value was copied with */
} zarp_func_param;
ZARP_STATIC_ASSERT(sizeof(zarp_func_param) == 40, "zarp_func_param is 40 bytes");

/* The older list; zero it before first use. */
typedef struct zarp_func_params {
  zarp_func_param *head;
  zarp_func_param *tail;
  int count;
  uint32_t error; /* 1 once an append ran out of memory */
} zarp_func_params;

/* Appends a copy of the first min(strlen(value), max_len) bytes of value (null
 * is the empty text; max_len is clamped to 1024). 0, or -1 when memory runs
 * out: then list->error is 1 and the list is unchanged. */
ZARP_API int zarp_add_func_param(zarp_func_params *list, const char *value, size_t max_len);
/* The same; ignored is not read (may be null). */
ZARP_API int zarp_add_func_param_value(zarp_func_params *list, const char *value,
                                       const char *ignored, size_t max_len);
/* The same, and keeps a heap copy of name when it is not null. */
ZARP_API int zarp_add_func_param_value_add(zarp_func_params *list, const char *value,
                                           const char *name, size_t max_len);
/* Frees every node with its texts; the list is empty (error is kept). */
ZARP_API void zarp_free_func_params(zarp_func_params *list);

/* Ten static buffers, each "PHPFP_A=" ... "PHPFP_J=" followed by the value
 * area (a NUL-terminated text of at most 1024 bytes), so that a whole buffer
 * reads as an environment entry. */
extern ZARP_API char zarp_param_buffers[ZARP_PARAM_MAX][ZARP_PARAM_BUFFER_SIZE];
/* Recorded length of each stored value. */
extern ZARP_API int zarp_param_lens[ZARP_PARAM_MAX];
/* Number of parameters stored, 0 to 10. */
extern ZARP_API int zarp_param_count;

/* Stores value (len bytes, up to its first NUL) as the next parameter. A value
 * longer than 1024 bytes is cut to 1024 and recorded with length 1024. 0, or
 * -1 when ten parameters are already stored. No allocation; ignored is not
 * read (may be null). */
ZARP_API int zarp_add_func_param_new(const char *value, size_t len, const char *ignored);
ZARP_API int zarp_add_func_param_value_new(const char *value, size_t len, const char *ignored);
ZARP_API int zarp_add_func_param_value_add_new(const char *value, size_t len, const char *ignored);
/* Forgets the stored parameters (the buffers keep their texts). */
ZARP_API void zarp_free_func_params_new(void);
ZARP_API int zarp_get_params_new_numb(void);
/* Iterator: for 0 <= *cursor < zarp_param_count returns the value area of that
 * parameter, stores its length in *len_out and advances *cursor; otherwise sets
 * *cursor to -1, *len_out to 0 and returns null. The value area is part of the
 * static zarp_param_buffers: its text changes when a parameter is stored at
 * that position again (after zarp_free_func_params_new). The same holds for the
 * two functions below. */
ZARP_API const char *zarp_get_params_new(int *cursor, int *len_out);
/* The same for parameter *index, without advancing. */
ZARP_API const char *zarp_get_params_index_new(int *index, int *len_out);
/* The whole buffer i ("PHPFP_x=" and the value), or null when i is not a
 * stored parameter. */
ZARP_API const char *zarp_get_params_new_raw(int i);

/* Looks name up in the loaded function dictionary; when found copies its three
 * information bytes into out (3 bytes) and returns out, else null (also when
 * no rules are loaded). */
ZARP_API char *zarp_is_function_hooked(const char *name, char *out);
/* info[2] - '0': the parameter-check flags of a function's information. */
ZARP_API int zarp_get_params_flags(const char *info);
/* 1 when no function dictionary is loaded or "eval" is in it, else 0. */
ZARP_API int zarp_is_eval_in_func_list(void);
/* (b & 0xFF) << 24 | (a & 0xFF) << 16 | 1. */
ZARP_API int zarp_make_anyop_old(int a, int b);

/* ---- Server variables snapshot ------------------------------------------- */

/* The set's own constant text when the len bytes at name are exactly one of
 * the 21 saved server-variable names, else null. */
ZARP_API const char *zarp_env_filter_check(const char *name, size_t len);
/* 1 when the name part of an environment entry (the bytes before the first
 * "=" within len bytes, else the first len bytes) is a saved name, else 0.
 * A NUL before that end makes the answer 0; nothing past it is read. */
ZARP_API int zarp_need_save_env_variable(const char *entry, int len);
/* Empties the snapshot and fills it from environ or, when that is null, from
 * the fixed path "/proc/self/environ". Failures leave it empty. */
ZARP_API void zarp_init_global_server(void);
/* Both empty the snapshot (its error flag is kept). */
ZARP_API void zarp_init_global_server_no_env(void);
ZARP_API void zarp_clean_global_server(void);
/* Appends text (null: empty), at most max bytes (clamped to 1024). 0, or -1
 * when memory runs out (the snapshot's error flag is then set). */
ZARP_API int zarp_add_value_to_global_server(const char *text, size_t max);
/* The snapshot list, a static record owned by the library; its nodes stay
 * valid until the snapshot is emptied or filled again. */
ZARP_API zarp_func_params *zarp_get_global_server(void);
/* CRC-8 (polynomial 0x31, initial 0xFF, no reflection, no final XOR) of a
 * NUL-terminated text; only the low 8 bits are meaningful. */
ZARP_API int zarp_env_gencrc(const char *text);
/* 1 when a rule of action 4 with an id from 80000 to 119999 fired on a
 * read-only open: file_get_contents, or fopen whose second parameter is a mode
 * "r", "rb", "rt" (any case) without "+". unused is not read (may be null). */
ZARP_API int zarp_check_open_read(const char *func_name, const void *unused, uint32_t action,
                                  uint32_t rule_id);

/* ---- Internal configuration and environment ------------------------------ */

/* Reads "key = value" lines from path into the process-wide configuration
 * (starting empty; call zarp_free_internal_config before reading again). Lines
 * without "=" are ignored; later keys replace earlier ones; an unreadable file
 * gives an empty configuration. */
ZARP_API void zarp_read_internal_config(const char *path);
/* The value of key (owned by the configuration, valid until
 * zarp_free_internal_config), or null. */
ZARP_API const char *zarp_get_config_key(const char *key);
ZARP_API void zarp_free_internal_config(void);
/* Heap copy of the environment variable name when its value is non-empty and
 * only letters, digits, "_" and "-"; else a copy of fallback when that is
 * non-empty; else null. The caller frees it. */
ZARP_API char *zarp_getenv(const char *name, const char *fallback);

/* ---- Prepared buffer ----------------------------------------------------- */

#define ZARP_PREPARED_SLOTS 100      /* slots in all */
#define ZARP_PREPARED_REQ_SLOTS 80   /* slots for request data */
#define ZARP_PREPARED_SLOT_SIZE 4096 /* a text is at most 4095 bytes */

/* Zeroes every slot; no texts, not fixed. */
ZARP_API void zarp_clear_prepared_buffer(void);
/* Adds a request text (cut to 4095 bytes): 1, 0 for a null text, -1 when 80
 * slots are in use. */
ZARP_API int zarp_add_prepared_buffer_req_data(const char *text);
/* Marks the texts added so far as the fixed part. */
ZARP_API void zarp_fix_prepared_buffer(void);
/* Adds a dynamic text: as the request-data add, with the limit of 100 slots. */
ZARP_API int zarp_add_prepared_buffer_dyn_data(const char *text);
/* Drops the texts added after the fixed part. */
ZARP_API void zarp_restore_buffer_for_dynamic(void);
ZARP_API int zarp_is_prepared_buffer_fixed(void);
ZARP_API int zarp_prepared_buffer_length(void);
/* Slot i when it holds a text, else null. The slot is static: its text stays
 * until zarp_clear_prepared_buffer, or, past the fixed part, until an add
 * after zarp_restore_buffer_for_dynamic reuses it. */
ZARP_API const char *zarp_prepared_buffer_get(int i);

/* ---- Operation-code queue ------------------------------------------------ */

#define ZARP_QUEUE_AREA_SIZE 4048
#define ZARP_QUEUE_MAX_ITEMS 512

/* Empties the queue; a code equal to the most recent one is recorded again
 * only after repeat_limit zarp_queue_buffer_anyop calls. */
ZARP_API void zarp_queue_buffer_init(uint64_t repeat_limit);
/* Counts one operation. */
ZARP_API void zarp_queue_buffer_anyop(void);
/* Offers one code; the oldest of 512 codes is dropped to make room. */
ZARP_API void zarp_queue_buffer_add(char code);
/* The queue text, most recent first ("f|e|b|"), in a static area owned by the
 * library and valid until the next zarp_queue_buffer_add or
 * zarp_queue_buffer_init; null before initialisation. */
ZARP_API const char *zarp_queue_buffer_string(void);
ZARP_API uint64_t zarp_queue_buffer_string_len(void);
/* Upper-cases the most recent code; an empty queue is unchanged. */
ZARP_API void zarp_queue_buffer_uppercase_last(void);

ZARP_END_DECLS

#endif
