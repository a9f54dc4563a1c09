/*
 * Hooked internal functions: the configured list and the SQL query
 * functions. At module start each function's handler in the function table
 * is replaced by a trampoline of its own (one per slot, so a call finds its
 * hook by the slot number and looks nothing up, also through copies of the
 * function record that inheritance makes); names of functions that are not
 * loaded are passed over. A hooked call stores its parameters (strings as
 * their bytes, other types in a printed form, at most ten), runs the
 * parameter pre-check and the check chain, and in block mode refuses the call
 * when a rule fires: the function returns false with a warning naming the
 * rule. A query function runs the write guard over its statement instead.
 *
 * Cost of a call that no rule fires on: one copy of each parameter (at most
 * 1024 bytes each), one copy of the subject and the library's checks.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <ctype.h>

#include "php_zarp.h"

/* ---- the lists ---------------------------------------------------------------------- */

/* The SQL query functions and where their statement is among the arguments. */
static const struct {
  const char *class_name; /* null: a plain function */
  const char *name;
  int sql_arg;
} kSqlFunctions[] = {
    {NULL, "mysqli_query", 1},
    {NULL, "mysqli_real_query", 1},
    {NULL, "mysqli_multi_query", 1},
    {"mysqli", "query", 0},
    {"mysqli", "real_query", 0},
    {"mysqli", "multi_query", 0},
    {"PDO", "exec", 0},
    {"PDO", "query", 0},
    {"PDO", "prepare", 0},
};

/* The include family shares one entry of the signature database. */
static const char *const kIncludeAliases[] = {"include_once", "require", "require_once"};

/* Slots; each has its own trampoline below. */
#define ZARP_MAX_HOOKS 64
static zarp_hook hooks[ZARP_MAX_HOOKS];
static int hook_count;

zarp_hook zarp_include_hook = {.name = "include", .kind = zarp_hook_include};
zarp_hook zarp_require_hook = {.name = "require", .kind = zarp_hook_include};
zarp_hook zarp_eval_hook = {.name = "eval", .kind = zarp_hook_eval};

/* Largest printed form of a parameter that is not a string. */
#define ZARP_PRINT_MAX ZARP_PARAM_VALUE_MAX

/* ---- parameters ------------------------------------------------------------------- */

/* Appends up to the room left in out (size bytes, NUL kept) and returns the new length. */
static size_t append_bytes(char *out, size_t len, size_t size, const char *text, size_t n) {
  if (len + 1 >= size) return len;
  if (n > size - 1 - len) n = size - 1 - len;
  memcpy(out + len, text, n);
  out[len + n] = '\0';
  return len + n;
}

/* The printed form of a value that is not a string, as PHP would print it
 * where it can do so without running code: numbers, booleans, null; an array
 * as its scalar elements joined by spaces (proc_open's command list reads as
 * its command line); an object as its class name. */
static size_t print_value(zval *value, char *out, size_t size, int depth) {
  char num[64];
  size_t len = 0;
  out[0] = '\0';
  ZVAL_DEREF(value);
  switch (Z_TYPE_P(value)) {
    case IS_STRING:
      return append_bytes(out, 0, size, Z_STRVAL_P(value), Z_STRLEN_P(value));
    case IS_LONG:
      return append_bytes(out, 0, size, num,
                          (size_t)snprintf(num, sizeof num, ZEND_LONG_FMT, Z_LVAL_P(value)));
    case IS_DOUBLE:
      return append_bytes(out, 0, size, num,
                          (size_t)snprintf(num, sizeof num, "%.*G", 17, Z_DVAL_P(value)));
    case IS_TRUE:
      return append_bytes(out, 0, size, "1", 1);
    case IS_ARRAY: {
      if (depth > 0) return append_bytes(out, 0, size, "Array", 5);
      zval *item;
      char part[ZARP_PRINT_MAX + 1];
      ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(value), item) {
        const size_t n = print_value(item, part, sizeof part, depth + 1);
        if (len > 0) len = append_bytes(out, len, size, " ", 1);
        len = append_bytes(out, len, size, part, n);
        if (len + 1 >= size) break;
      }
      ZEND_HASH_FOREACH_END();
      return len;
    }
    case IS_OBJECT: {
      const zend_string *name = Z_OBJCE_P(value)->name;
      return append_bytes(out, 0, size, ZSTR_VAL(name), ZSTR_LEN(name));
    }
    case IS_RESOURCE:
      return append_bytes(out, 0, size, num,
                          (size_t)snprintf(num, sizeof num, "Resource id #" ZEND_LONG_FMT,
                                           (zend_long)Z_RES_HANDLE_P(value)));
    default: /* null, false, undefined */
      return 0;
  }
}

/* Stores the call's arguments as the library's parameters; the first one's
 * text is the subject (a string's whole bytes, else its printed form). */
static void store_params(zend_execute_data *execute_data, const char **subject, size_t *subject_len,
                         char *first_printed) {
  const uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
  char printed[ZARP_PRINT_MAX + 1];
  zarp_free_func_params_new();
  *subject = "";
  *subject_len = 0;
  for (uint32_t i = 0; i < argc && i < ZARP_PARAM_MAX; ++i) {
    zval *arg = ZEND_CALL_ARG(execute_data, i + 1);
    ZVAL_DEREF(arg);
    if (Z_TYPE_P(arg) == IS_STRING) {
      zarp_add_func_param_new(Z_STRVAL_P(arg), Z_STRLEN_P(arg), NULL);
      if (i == 0) {
        *subject = Z_STRVAL_P(arg);
        *subject_len = Z_STRLEN_P(arg);
      }
      continue;
    }
    char *buf = i == 0 ? first_printed : printed;
    const size_t n = print_value(arg, buf, sizeof printed, 0);
    zarp_add_func_param_new(buf, n, NULL);
    if (i == 0) {
      *subject = buf;
      *subject_len = n;
    }
  }
}

/* ---- checks ------------------------------------------------------------------------ */

int zarp_run_check(const zarp_hook *hook, const char *subject, size_t subject_len,
                   zarp_check_result *result) {
  // The subject is the host's writable text; the library may change its first byte.
  if (subject_len + 1 > zarp_state.subject_cap) {
    size_t cap = zarp_state.subject_cap < 256 ? 256 : zarp_state.subject_cap;
    while (cap < subject_len + 1) cap *= 2;
    char *grown = realloc(zarp_state.subject, cap);
    if (grown == NULL) {
      memset(result, 0, sizeof *result);
      return 0;
    }
    zarp_state.subject = grown;
    zarp_state.subject_cap = cap;
  }
  memcpy(zarp_state.subject, subject, subject_len);
  zarp_state.subject[subject_len] = '\0';

  // The pre-check runs when the function's information selects one of its checks.
  const int flags = hook->hooked ? zarp_get_params_flags(hook->info) &
                                       (zarp_param_check_domains | zarp_param_check_patterns)
                                 : 0;
  char op = !hook->hooked ? '\0' : zarp_state.pd ? hook->info[0] : hook->info[1];
  if (flags != 0) zarp_param_check(&op, NULL, flags);
  if (op != '\0') {
    zarp_queue_buffer_anyop();
    zarp_queue_buffer_add(op);
  }
  // On the rules region the function's group letter selects the rule groups
  // that take part; signature rules without a group key take part for 0.
  const int group_key = hook->hooked && !zarp_state.pd ? (unsigned char)hook->info[0] : 0;
  if (zarp_state.pd)
    zarp_pd_database_check(result, hook->entry, zarp_state.subject, subject_len, 0, 0, group_key);
  else
    zarp_check_chain(NULL, result, 0, hook->name, zarp_state.subject, subject_len, 0, group_key);
  if (!result->detected || result->rule_id == 0) return 0;
  return zarp_ini.mode == zarp_mode_block && zarp_result_action(result, 1) != 0;
}

static void check_call(zarp_hook *hook, INTERNAL_FUNCTION_PARAMETERS) {
  const char *subject;
  size_t subject_len;
  char first_printed[ZARP_PRINT_MAX + 1];
  zarp_check_result result;
  store_params(execute_data, &subject, &subject_len, first_printed);
  const int refuse = zarp_run_check(hook, subject, subject_len, &result);
  if (result.detected && result.rule_id != 0) {
    zarp_verdict v = {.kind = "call",
                      .function = hook->name,
                      .subject = subject,
                      .subject_len = subject_len,
                      .result = &result,
                      .action = refuse ? "blocked" : "logged"};
    zarp_log_verdict(&v);
  }
  if (refuse) {
    php_error_docref(NULL, E_WARNING, "refused by rule %d (%s)", result.rule_id,
                     result.rule_name ? result.rule_name : "");
    RETURN_FALSE;
  }
  hook->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static void check_sql(zarp_hook *hook, INTERNAL_FUNCTION_PARAMETERS) {
  const uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
  if ((uint32_t)hook->sql_arg < argc) {
    zval *arg = ZEND_CALL_ARG(execute_data, hook->sql_arg + 1);
    // A Stringable statement is converted here, once, and the function gets
    // the text that was checked (under strict types it refuses the object
    // itself). Only the call's own copy is replaced, never a reference.
    if (Z_TYPE_P(arg) == IS_OBJECT && !ZEND_CALL_USES_STRICT_TYPES(execute_data)) {
      zend_string *text = zval_try_get_string(arg);
      if (text == NULL) return;  // __toString threw: the exception stands
      zval_ptr_dtor(arg);
      ZVAL_STR(arg, text);
    }
    ZVAL_DEREF(arg);
    if (Z_TYPE_P(arg) == IS_STRING) {
      const char *sql = Z_STRVAL_P(arg);
      const size_t len = Z_STRLEN_P(arg);
      zarp_marker_hit hit;
      // The package's own option rows are exempt; every other write is searched.
      if (zarp_sql_is_write(sql, len) && !zarp_sql_is_owned_option_write(sql, len) &&
          zarp_sql_find_marker(sql, len, &hit)) {
        uint64_t start = 0, length = 0;
        zarp_sql_capture_window(len, 256, &hit, &start, &length);
        const bool refuse = zarp_ini.mode == zarp_mode_block;
        zarp_verdict v = {.kind = "sql",
                          .function = hook->name,
                          .action = refuse ? "blocked" : "logged",
                          .sql = sql + start,
                          .sql_len = (size_t)length,
                          .marker_offset = hit.offset,
                          .marker_length = hit.length,
                          .window_start = start};
        zarp_log_verdict(&v);
        if (refuse) {
          php_error_docref(NULL, E_WARNING, "SQL write refused: dangerous marker at byte %llu",
                           (unsigned long long)hit.offset);
          RETURN_FALSE;
        }
      }
    }
  }
  hook->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static void run_hook(int slot, INTERNAL_FUNCTION_PARAMETERS) {
  zarp_hook *hook = &hooks[slot];
  if (hook->kind == zarp_hook_sql ? !zarp_state.running : !zarp_hook_checked(hook)) {
    hook->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
    return;
  }
  if (hook->kind == zarp_hook_sql)
    check_sql(hook, INTERNAL_FUNCTION_PARAM_PASSTHRU);
  else
    check_call(hook, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* ---- trampolines ------------------------------------------------------------------- */

#define ZARP_TRAMPOLINE(n) \
  static ZEND_NAMED_FUNCTION(zarp_trampoline_##n) { run_hook(n, INTERNAL_FUNCTION_PARAM_PASSTHRU); }
ZARP_TRAMPOLINE(0)
ZARP_TRAMPOLINE(1)
ZARP_TRAMPOLINE(2)
ZARP_TRAMPOLINE(3)
ZARP_TRAMPOLINE(4)
ZARP_TRAMPOLINE(5)
ZARP_TRAMPOLINE(6)
ZARP_TRAMPOLINE(7)
ZARP_TRAMPOLINE(8)
ZARP_TRAMPOLINE(9)
ZARP_TRAMPOLINE(10)
ZARP_TRAMPOLINE(11)
ZARP_TRAMPOLINE(12)
ZARP_TRAMPOLINE(13)
ZARP_TRAMPOLINE(14)
ZARP_TRAMPOLINE(15)
ZARP_TRAMPOLINE(16)
ZARP_TRAMPOLINE(17)
ZARP_TRAMPOLINE(18)
ZARP_TRAMPOLINE(19)
ZARP_TRAMPOLINE(20)
ZARP_TRAMPOLINE(21)
ZARP_TRAMPOLINE(22)
ZARP_TRAMPOLINE(23)
ZARP_TRAMPOLINE(24)
ZARP_TRAMPOLINE(25)
ZARP_TRAMPOLINE(26)
ZARP_TRAMPOLINE(27)
ZARP_TRAMPOLINE(28)
ZARP_TRAMPOLINE(29)
ZARP_TRAMPOLINE(30)
ZARP_TRAMPOLINE(31)
ZARP_TRAMPOLINE(32)
ZARP_TRAMPOLINE(33)
ZARP_TRAMPOLINE(34)
ZARP_TRAMPOLINE(35)
ZARP_TRAMPOLINE(36)
ZARP_TRAMPOLINE(37)
ZARP_TRAMPOLINE(38)
ZARP_TRAMPOLINE(39)
ZARP_TRAMPOLINE(40)
ZARP_TRAMPOLINE(41)
ZARP_TRAMPOLINE(42)
ZARP_TRAMPOLINE(43)
ZARP_TRAMPOLINE(44)
ZARP_TRAMPOLINE(45)
ZARP_TRAMPOLINE(46)
ZARP_TRAMPOLINE(47)
ZARP_TRAMPOLINE(48)
ZARP_TRAMPOLINE(49)
ZARP_TRAMPOLINE(50)
ZARP_TRAMPOLINE(51)
ZARP_TRAMPOLINE(52)
ZARP_TRAMPOLINE(53)
ZARP_TRAMPOLINE(54)
ZARP_TRAMPOLINE(55)
ZARP_TRAMPOLINE(56)
ZARP_TRAMPOLINE(57)
ZARP_TRAMPOLINE(58)
ZARP_TRAMPOLINE(59)
ZARP_TRAMPOLINE(60)
ZARP_TRAMPOLINE(61)
ZARP_TRAMPOLINE(62)
ZARP_TRAMPOLINE(63)

static const zif_handler kTrampolines[ZARP_MAX_HOOKS] = {
    zarp_trampoline_0,  zarp_trampoline_1,  zarp_trampoline_2,  zarp_trampoline_3,
    zarp_trampoline_4,  zarp_trampoline_5,  zarp_trampoline_6,  zarp_trampoline_7,
    zarp_trampoline_8,  zarp_trampoline_9,  zarp_trampoline_10, zarp_trampoline_11,
    zarp_trampoline_12, zarp_trampoline_13, zarp_trampoline_14, zarp_trampoline_15,
    zarp_trampoline_16, zarp_trampoline_17, zarp_trampoline_18, zarp_trampoline_19,
    zarp_trampoline_20, zarp_trampoline_21, zarp_trampoline_22, zarp_trampoline_23,
    zarp_trampoline_24, zarp_trampoline_25, zarp_trampoline_26, zarp_trampoline_27,
    zarp_trampoline_28, zarp_trampoline_29, zarp_trampoline_30, zarp_trampoline_31,
    zarp_trampoline_32, zarp_trampoline_33, zarp_trampoline_34, zarp_trampoline_35,
    zarp_trampoline_36, zarp_trampoline_37, zarp_trampoline_38, zarp_trampoline_39,
    zarp_trampoline_40, zarp_trampoline_41, zarp_trampoline_42, zarp_trampoline_43,
    zarp_trampoline_44, zarp_trampoline_45, zarp_trampoline_46, zarp_trampoline_47,
    zarp_trampoline_48, zarp_trampoline_49, zarp_trampoline_50, zarp_trampoline_51,
    zarp_trampoline_52, zarp_trampoline_53, zarp_trampoline_54, zarp_trampoline_55,
    zarp_trampoline_56, zarp_trampoline_57, zarp_trampoline_58, zarp_trampoline_59,
    zarp_trampoline_60, zarp_trampoline_61, zarp_trampoline_62, zarp_trampoline_63};

/* ---- installing -------------------------------------------------------------------- */

static bool name_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

int zarp_hooks_list_ok(const char *list) {
  for (const char *p = list; *p != '\0'; ++p)
    if (!name_char(*p) && *p != ',' && *p != ' ' && *p != '\t') return 0;
  return 1;
}

static void install(const char *display, zend_function *fn, int kind, int sql_arg) {
  if (fn == NULL || fn->type != ZEND_INTERNAL_FUNCTION) return;
  for (int i = 0; i < hook_count; ++i)
    if (hooks[i].func == fn) return;  // named twice in the list
  if (hook_count >= ZARP_MAX_HOOKS) {
    php_error_docref(NULL, E_WARNING, "zarp.hooked_functions: %s not hooked (at most %d functions)",
                     display, ZARP_MAX_HOOKS);
    return;
  }
  zarp_hook *hook = &hooks[hook_count];
  memset(hook, 0, sizeof *hook);
  snprintf(hook->name, sizeof hook->name, "%s", display);
  hook->kind = kind;
  hook->sql_arg = sql_arg;
  hook->func = fn;
  hook->original = fn->internal_function.handler;
  fn->internal_function.handler = kTrampolines[hook_count];
  ++hook_count;
}

static zend_function *find_function(const char *class_name, const char *name) {
  HashTable *table = CG(function_table);
  if (class_name != NULL) {
    zend_class_entry *ce =
        zend_hash_str_find_ptr_lc(CG(class_table), class_name, strlen(class_name));
    if (ce == NULL) return NULL;
    table = &ce->function_table;
  }
  return zend_hash_str_find_ptr(table, name, strlen(name));
}

void zarp_hooks_install(const char *list) {
  // The query functions first: a long configured list cannot push the write guard out.
  for (size_t i = 0; i < sizeof kSqlFunctions / sizeof kSqlFunctions[0]; ++i) {
    char display[64];
    if (kSqlFunctions[i].class_name != NULL)
      snprintf(display, sizeof display, "%s::%s", kSqlFunctions[i].class_name,
               kSqlFunctions[i].name);
    else
      snprintf(display, sizeof display, "%s", kSqlFunctions[i].name);
    install(display, find_function(kSqlFunctions[i].class_name, kSqlFunctions[i].name),
            zarp_hook_sql, kSqlFunctions[i].sql_arg);
  }
  char name[64];
  const char *p = list;
  while (*p != '\0') {
    while (*p != '\0' && !name_char(*p)) ++p;
    size_t n = 0;
    while (name_char(p[n])) ++n;
    if (n > 0 && n < sizeof name) {
      for (size_t i = 0; i < n; ++i) name[i] = (char)tolower((unsigned char)p[i]);
      name[n] = '\0';
      install(name, find_function(NULL, name), zarp_hook_call, 0);
    }
    p += n;
  }
}

void zarp_hooks_uninstall(void) {
  for (int i = 0; i < hook_count; ++i) hooks[i].func->internal_function.handler = hooks[i].original;
  hook_count = 0;
}

/* ---- resolving from the rules ------------------------------------------------------ */

static const zarp_pd_func *include_entry;

static void set_entry(zarp_hook *hook, const char *name, const zarp_pd_func *entry) {
  if (strcmp(hook->name, name) != 0) return;
  hook->entry = entry;
  hook->hooked = true;
  zarp_pd_database_make_info(entry, hook->info);
}

/* The function walk's callback carries no context: it fills the hooks directly. */
static void collect_entry(const char *name, const char *value, int hooked, int second_set,
                          const zarp_pd_func *entry) {
  (void)value;
  (void)hooked;
  (void)second_set;
  if (name == NULL || entry == NULL) return;
  if (strcmp(name, "include") == 0) include_entry = entry;
  for (int i = 0; i < hook_count; ++i) set_entry(&hooks[i], name, entry);
  set_entry(&zarp_include_hook, name, entry);
  set_entry(&zarp_require_hook, name, entry);
  set_entry(&zarp_eval_hook, name, entry);
}

static void resolve_one(zarp_hook *hook) {
  if (zarp_state.pd) {
    if (hook->hooked || include_entry == NULL) return;
    for (size_t i = 0; i < sizeof kIncludeAliases / sizeof kIncludeAliases[0]; ++i)
      if (strcmp(hook->name, kIncludeAliases[i]) == 0) {
        hook->entry = include_entry;
        hook->hooked = true;
        zarp_pd_database_make_info(include_entry, hook->info);
      }
    return;
  }
  hook->hooked = zarp_is_function_hooked(hook->name, hook->info) != NULL;
}

static void clear_one(zarp_hook *hook) {
  hook->entry = NULL;
  hook->hooked = false;
  memset(hook->info, 0, sizeof hook->info);
}

void zarp_hooks_resolve(void) {
  zarp_hook *fixed[] = {&zarp_include_hook, &zarp_require_hook, &zarp_eval_hook};
  for (int i = 0; i < hook_count; ++i) clear_one(&hooks[i]);
  for (size_t i = 0; i < 3; ++i) clear_one(fixed[i]);
  include_entry = NULL;
  if (zarp_state.pd) zarp_pd_database_func_foreach(collect_entry);
  for (int i = 0; i < hook_count; ++i) resolve_one(&hooks[i]);
  for (size_t i = 0; i < 3; ++i) resolve_one(fixed[i]);
}
