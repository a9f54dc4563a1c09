/*
 * The zarp PHP extension: protects a PHP site through libzarp. At worker start
 * it loads the rules and the marker set; at each request start it gives the
 * library the request's identity and runs the request-start checks; it hooks
 * include/require/eval, a configured list of internal functions and the SQL
 * query functions, runs the library's checks on every hooked call and, in
 * block mode, refuses a call that a rule fires on. Every verdict becomes one
 * JSON line in the log file.
 *
 * The library keeps process-wide state and is used from one thread, so the
 * extension supports non-thread-safe PHP only and keeps its own state in
 * plain process-wide records.
 */
#ifndef PHP_ZARP_H
#define PHP_ZARP_H

#include <stdbool.h>
#include <stddef.h>

#include "php.h"
#include "zarp.h"

#ifdef ZTS
#error "the zarp extension supports non-thread-safe PHP only (the library is used from one thread)"
#endif

#define PHP_ZARP_VERSION "0.1.0"

extern zend_module_entry zarp_module_entry;
#define phpext_zarp_ptr &zarp_module_entry

/* ---- settings --------------------------------------------------------------------- */

enum zarp_mode { zarp_mode_log = 0, zarp_mode_block = 1 };

/* The php.ini settings, as checked by their update handlers. Texts are
 * owned by PHP's settings table and live as long as the process. */
typedef struct zarp_settings {
  bool enabled;
  int mode;
  bool timing;
  const char *log_file;         /* empty: PHP's error log */
  const char *markers_file;     /* empty: the built-in marker set */
  const char *malware_dir;      /* empty: no malware directory */
  const char *rules_file;       /* empty: the library's fixed paths */
  const char *tenant;           /* empty: the owner of the document root */
  const char *hooked_functions; /* the configured list, already checked */
} zarp_settings;

extern zarp_settings zarp_ini;

/* ---- hooked calls ------------------------------------------------------------------ */

enum zarp_hook_kind {
  zarp_hook_call = 0,    /* an internal function: the check chain */
  zarp_hook_sql = 1,     /* a query function: the write guard */
  zarp_hook_include = 2, /* include/require (compile hook) */
  zarp_hook_eval = 3     /* eval (compile hook) */
};

/* One hooked name with what the loaded rules say about it, resolved once at
 * worker start so that a hooked call looks nothing up. */
typedef struct zarp_hook {
  char name[64]; /* the name the rules know: "fopen", "include", "PDO::exec" */
  int kind;
  int sql_arg;         /* SQL: position (0-based) of the statement among the arguments */
  zend_function *func; /* the replaced function, null when not installed */
  zif_handler original;
  /* From the rules, at worker start. */
  const zarp_pd_func *entry; /* signature-database entry, or null */
  bool hooked;               /* in the loaded database's function list */
  char info[zarp_func_info_size];
} zarp_hook;

/* ---- worker state ------------------------------------------------------------------ */

typedef struct zarp_worker {
  bool running;    /* the worker start ran and the extension is active */
  bool pd;         /* the signature database is in use */
  int copy_status; /* zarp_make_global_copy's status */
  bool rules_ok;   /* a rules database is loaded */
  char *app_id;    /* heap text of zarp_read_application_id, or null */
  char script[ZARP_PATH_SIZE];
  /* A rule fired at request start in block mode: the primary script is refused. */
  bool refuse_request;
  int refuse_rule_id;
  const char *refuse_rule_name; /* in the loaded database */
  /* The writable subject of the check in progress; grows, never shrinks. */
  char *subject;
  size_t subject_cap;
} zarp_worker;

extern zarp_worker zarp_state;

/* ---- between the files ------------------------------------------------------------- */

/* zarp_hooks.c: installs the configured functions and the SQL functions. */
void zarp_hooks_install(const char *list);
void zarp_hooks_uninstall(void);
/* Resolves every hook's entry and information from the loaded rules. */
void zarp_hooks_resolve(void);
/* 1 when the list (comma or space separated) holds only well-formed names. */
int zarp_hooks_list_ok(const char *list);
/* The functions hooked when zarp.hooked_functions is not set. */
#define ZARP_DEFAULT_HOOKED_FUNCTIONS                                           \
  "fopen,file_put_contents,file_get_contents,unlink,rename,move_uploaded_file," \
  "system,exec,shell_exec,passthru,proc_open,popen,mail,fsockopen,pfsockopen,"  \
  "stream_socket_client,curl_exec,unserialize,assert"
/* The compile hooks' records. */
extern zarp_hook zarp_include_hook, zarp_require_hook, zarp_eval_hook;

/* Whether a hooked call needs the library at all: with no rules nothing can
 * fire, and a function the signature database has no entry for has no rules. */
static inline bool zarp_hook_checked(const zarp_hook *hook) {
  return zarp_state.running && zarp_state.rules_ok && (!zarp_state.pd || hook->entry != NULL);
}

/* Runs the parameter pre-check and the check chain for one hooked call whose
 * parameters are stored; subject is copied. Fills *result; returns 1 when the
 * call is to be refused (block mode and the action applies). */
int zarp_run_check(const zarp_hook *hook, const char *subject, size_t subject_len,
                   zarp_check_result *result);

/* zarp_compile.c: the include/require/eval hooks, installed at the first request. */
void zarp_compile_install(void);
void zarp_compile_uninstall(void);

/* zarp_log.c: verdict lines. */
typedef struct zarp_verdict {
  const char *kind;     /* "call", "include", "eval", "sql", "request", "worker" */
  const char *function; /* may be null */
  const char *subject;  /* may be null */
  size_t subject_len;
  const zarp_check_result *result; /* may be null */
  const char *action;              /* "logged", "blocked" */
  /* SQL: the captured part of the statement and the marker found. */
  const char *sql;
  size_t sql_len;
  uint64_t marker_offset, marker_length, window_start;
  const char *message; /* worker events: the text, else null */
} zarp_verdict;
void zarp_log_verdict(const zarp_verdict *v);
void zarp_log_message(const char *kind, const char *message);

#endif
