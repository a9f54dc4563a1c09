/*
 * Module entry of the zarp extension: the php.ini settings, the worker start
 * (module start: marker set, malware directory, exclusion pattern, rules
 * database, hooks), the request start (tenant, script, server variables,
 * request-start checks) and the worker end. A worker whose rules cannot be
 * loaded keeps running without them and says so once, with a startup warning
 * and one log line.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <pwd.h>
#include <sys/stat.h>

#include "SAPI.h"
#include "ext/standard/info.h"
#include "php_ini.h"
#include "php_zarp.h"

// Control enters through the module callbacks near the end. Module start registers the settings,
// whose handlers check each text and store it in zarp_ini, then installs the hooks and lets
// start_worker fill zarp_state, setting running last. While running is set, each request start
// hands the library the server variables, the tenant and a stable script name, in that order,
// before the request checks run; a refusal is left in zarp_state with its rule's id and name.
// Module end releases the settings table last, because zarp_ini points into its texts.
zarp_settings zarp_ini;
zarp_worker zarp_state = {.copy_status = -1};

/* ---- settings ----------------------------------------------------------------------- */

static void refuse_setting(const zend_ini_entry *entry, const zend_string *value, const char *why) {
  // Only warns; the handler must still return FAILURE itself. PHP then calls the same handler
  // again with the default from the settings table, so each default there has to pass its own
  // handler.
  php_error_docref(NULL, E_WARNING, "%s: value \"%s\" refused (%s); using the default",
                   ZSTR_VAL(entry->name), ZSTR_VAL(value), why);
}

/* on/off, yes/no, true/false, 1/0, or empty (off). */
static int parse_switch(const zend_string *value, bool *out) {
  static const char *const on[] = {"1", "on", "yes", "true"};
  static const char *const off[] = {"", "0", "off", "no", "false"};
  // The comma operator stores the value before 1 is returned. *out is written only on a match, so
  // after a return of 0 the caller must not read it.
  for (size_t i = 0; i < sizeof on / sizeof on[0]; ++i)
    if (strcasecmp(ZSTR_VAL(value), on[i]) == 0) return *out = true, 1;
  for (size_t i = 0; i < sizeof off / sizeof off[0]; ++i)
    if (strcasecmp(ZSTR_VAL(value), off[i]) == 0) return *out = false, 1;
  return 0;
}

// mh_arg1 is the address given in the settings table, which lets one handler serve several
// switches. The target must be a bool, and a refused value leaves it unchanged.
static ZEND_INI_MH(on_update_switch) {
  bool value;
  if (!parse_switch(new_value, &value)) {
    refuse_setting(entry, new_value, "expected on or off");
    return FAILURE;
  }
  *(bool *)mh_arg1 = value;
  return SUCCESS;
}

static ZEND_INI_MH(on_update_mode) {
  if (strcasecmp(ZSTR_VAL(new_value), "log") == 0)
    zarp_ini.mode = zarp_mode_log;
  else if (strcasecmp(ZSTR_VAL(new_value), "block") == 0)
    zarp_ini.mode = zarp_mode_block;
  else {
    refuse_setting(entry, new_value, "expected log or block");
    return FAILURE;
  }
  return SUCCESS;
}

/* A path: empty or absolute, without NUL bytes. */
static ZEND_INI_MH(on_update_path) {
  const char *text = ZSTR_VAL(new_value);
  // Comparing strlen with the stored length finds an embedded NUL: "/var/log", a NUL and "x" give
  // 8 against 10 and are refused. The last test keeps room for the terminator in buffers of
  // ZARP_PATH_SIZE.
  if (text[0] != '\0' && (text[0] != '/' || strlen(text) != ZSTR_LEN(new_value) ||
                          ZSTR_LEN(new_value) >= ZARP_PATH_SIZE)) {
    refuse_setting(entry, new_value, "expected an absolute path");
    return FAILURE;
  }
  *(const char **)mh_arg1 = text;
  return SUCCESS;
}

static ZEND_INI_MH(on_update_tenant) {
  const char *text = ZSTR_VAL(new_value);
  // zarp_tenant_of serves only as a test here; the text itself is stored, not the function's
  // result. Empty passes untested because it selects the fallbacks in start_request.
  if (text[0] != '\0' && zarp_tenant_of(text) == NULL) {
    refuse_setting(entry, new_value, "not a usable tenant id");
    return FAILURE;
  }
  zarp_ini.tenant = text;
  return SUCCESS;
}

static ZEND_INI_MH(on_update_functions) {
  if (!zarp_hooks_list_ok(ZSTR_VAL(new_value))) {
    refuse_setting(entry, new_value, "expected function names separated by commas");
    return FAILURE;
  }
  zarp_ini.hooked_functions = ZSTR_VAL(new_value);
  return SUCCESS;
}

// PHP_INI_SYSTEM keeps scripts from changing these with ini_set, so the pointers taken by the
// handlers are not replaced during a request. The last argument of an ENTRY1 line must match its
// handler: a bool for on_update_switch, a const char pointer for on_update_path.
PHP_INI_BEGIN()
ZEND_INI_ENTRY1("zarp.enabled", "1", PHP_INI_SYSTEM, on_update_switch, &zarp_ini.enabled)
ZEND_INI_ENTRY("zarp.mode", "log", PHP_INI_SYSTEM, on_update_mode)
ZEND_INI_ENTRY1("zarp.timing", "0", PHP_INI_SYSTEM, on_update_switch, &zarp_ini.timing)
ZEND_INI_ENTRY1("zarp.log_file", "", PHP_INI_SYSTEM, on_update_path, &zarp_ini.log_file)
ZEND_INI_ENTRY1("zarp.markers_file", "", PHP_INI_SYSTEM, on_update_path, &zarp_ini.markers_file)
ZEND_INI_ENTRY1("zarp.malware_dir", "", PHP_INI_SYSTEM, on_update_path, &zarp_ini.malware_dir)
ZEND_INI_ENTRY1("zarp.rules_file", "", PHP_INI_SYSTEM, on_update_path, &zarp_ini.rules_file)
ZEND_INI_ENTRY("zarp.tenant", "", PHP_INI_SYSTEM, on_update_tenant)
ZEND_INI_ENTRY("zarp.hooked_functions", ZARP_DEFAULT_HOOKED_FUNCTIONS, PHP_INI_SYSTEM,
               on_update_functions)
PHP_INI_END()

static const char *opt_text(const char *text) { return text != NULL && text[0] ? text : NULL; }

static void free_script_names(void);

/* ---- worker ------------------------------------------------------------------------- */

static const char *copy_status_text(int status) {
  // The default case also covers the -1 that copy_status holds before start_worker has run.
  switch (status) {
    case zarp_copy_loaded:
      return "loaded";
    case zarp_copy_no_lock_file:
      return "the rules lock file cannot be opened";
    case zarp_copy_no_root:
      return "the rules hold no root record";
    case zarp_copy_no_lock:
      return "the rules lock cannot be taken";
    default:
      return "no rules file, or the rules file is damaged";
  }
}

static void start_worker(void) {
  zarp_counter_saver_set_active(zarp_ini.timing, zarp_ini.timing);
  const char *markers = opt_text(zarp_ini.markers_file);
  const int markers_status = zarp_db_markers_startup(markers);
  zarp_db_markers_take_warning();  // reported here, not again at the first request
  if (markers != NULL && markers_status != ZARP_MARKERS_OK) {
    char text[512];
    snprintf(text, sizeof text, "markers file %s: %s; using the built-in markers", markers,
             zarp_db_markers_status_str(markers_status));
    php_error_docref(NULL, E_WARNING, "%s", text);
    zarp_log_message("worker", text);
  }
  // The library keeps the malware directory's pointer: the setting's text lives on.
  zarp_set_malware_directory_config(opt_text(zarp_ini.malware_dir));
  zarp_load_exclude_list(NULL);
  // Must come before the options are built: the id is passed to the rules load and later serves as
  // the last choice of tenant.
  zarp_state.app_id = zarp_read_application_id();
  const zarp_copy_options options = {.rules_path = opt_text(zarp_ini.rules_file),
                                     .app_id = zarp_state.app_id};
  zarp_state.copy_status = zarp_make_global_copy(&options);
  zarp_state.rules_ok = zarp_state.copy_status == zarp_copy_loaded;
  if (!zarp_state.rules_ok) {
    char text[512];
    snprintf(text, sizeof text, "rules not loaded (%s); running without rules",
             copy_status_text(zarp_state.copy_status));
    php_error_docref(NULL, E_WARNING, "%s", text);
    zarp_log_message("worker", text);
  }
  // Both flags must be set before the hooks are resolved and running turns true, since
  // zarp_hook_checked reads them. With pd set, a hook without an entry is skipped; with rules but
  // no signature database, every hook is checked.
  zarp_state.pd = zarp_state.rules_ok && zarp_get_database_version() == 1;
  zarp_hooks_resolve();
  zarp_state.running = true;
}

static void end_worker(void) {
  // Cleared first, so that zarp_hook_checked answers false for any hooked call made while the
  // rules and names below are being freed.
  zarp_state.running = false;
  zarp_free_global_copy();
  zarp_free_exclude_list();
  zarp_db_markers_shutdown();
  zarp_set_malware_directory_config(NULL);
  // The library lets go of the current script name before free_script_names releases the copy it
  // was given.
  zarp_set_cur_php_fname(NULL, NULL, 1);
  free_script_names();
  zarp_set_tenant(NULL);
  zarp_free_func_params_new();
  zarp_reset_logger_rce();
  // Freed only after the tenant is cleared, because start_request may have derived the tenant from
  // this text.
  free(zarp_state.app_id);
  free(zarp_state.subject);
  zarp_state.app_id = NULL;
  zarp_state.subject = NULL;
  // The capacity goes back to zero together with the pointer; a stale size would claim room in a
  // buffer that is gone.
  zarp_state.subject_cap = 0;
}

/* ---- request ------------------------------------------------------------------------ */

/* The owner of the document root, remembered for the last root and owner. */
static const char *document_root_owner(const char *root) {
  static char last_root[ZARP_PATH_SIZE];
  static uid_t last_uid = (uid_t)-1;
  static char name[ZARP_TENANT_SIZE];
  struct stat st;
  if (root == NULL || root[0] == '\0' || stat(root, &st) != 0) return NULL;
  // The stat runs on every call, so a changed owner is noticed under the same path; only the user
  // lookup is saved. A failed lookup is remembered too, as an empty name, and answers null until
  // the root or its owner changes. The returned text is a static buffer that the next lookup
  // overwrites.
  if (st.st_uid == last_uid && strcmp(root, last_root) == 0) return name[0] ? name : NULL;
  struct passwd pw, *found = NULL;
  char buf[4096];
  name[0] = '\0';
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != NULL)
    snprintf(name, sizeof name, "%s", found->pw_name);
  snprintf(last_root, sizeof last_root, "%s", root);
  last_uid = st.st_uid;
  return name[0] ? name : NULL;
}

/* The library tells scripts apart by the address of the name the host
 * passes (its per-script rules memo), so every distinct tenant and script
 * keeps one stable copy of the name for the worker's life. A worker that has
 * seen very many starts afresh, and then drops the library's per-script
 * cache with the memo, so no address is ever taken for another script. */
#define ZARP_MAX_SCRIPT_NAMES 4096
static HashTable script_names;
static bool script_names_ready;

static void free_script_name(zval *value) { pefree(Z_PTR_P(value), 1); }

static const char *stable_script_name(const char *tenant, const char *script) {
  char key[ZARP_TENANT_SIZE + ZARP_PATH_SIZE];
  const size_t tenant_len = tenant ? strlen(tenant) : 0;
  const size_t script_len = strlen(script);
  if (tenant_len >= ZARP_TENANT_SIZE || script_len >= ZARP_PATH_SIZE) return script;
  memcpy(key, tenant ? tenant : "", tenant_len);
  // The zero byte keeps tenant and script apart: "ab" with "/c" gives a key of 2 + 1 + 2 = 5 bytes
  // and cannot equal "a" with "b/c". Both lengths are below their limits here, so the key fits. A
  // null tenant is stored like an empty one.
  key[tenant_len] = '\0';
  memcpy(key + tenant_len + 1, script, script_len);
  const size_t key_len = tenant_len + 1 + script_len;
  if (!script_names_ready) {
    // The last argument makes the table persistent. It has to outlive the request, as do the
    // copies made with pestrndup, which free_script_name releases with the matching persistent
    // flag.
    zend_hash_init(&script_names, 64, NULL, free_script_name, 1);
    script_names_ready = true;
  }
  const char *name = zend_hash_str_find_ptr(&script_names, key, key_len);
  if (name != NULL) return name;
  // Reached only for a name not yet in the table, so known scripts still get their old address
  // when it is full. The library's cache is reset before the names are freed, since a later copy
  // may be allocated at an address just released.
  if (zend_hash_num_elements(&script_names) >= ZARP_MAX_SCRIPT_NAMES) {
    zarp_reset_script_rules();
    zend_hash_clean(&script_names);
  }
  char *copy = pestrndup(script, script_len, 1);
  zend_hash_str_add_new_ptr(&script_names, key, key_len, copy);
  return copy;
}

static void free_script_names(void) {
  if (script_names_ready) zend_hash_destroy(&script_names);
  script_names_ready = false;
}

/* Gives the library the request's server variables ("NAME=value"): every
 * one as request data, the library's selected names in the snapshot. */
static const char *load_server_variables(void) {
  const char *document_root = NULL;
  zarp_clear_prepared_buffer();
  zarp_init_global_server_no_env();
  // With auto_globals_jit PHP builds $_SERVER on first use. This call triggers that, so it must
  // come before the array's type is tested.
  if (zend_is_auto_global_str(ZEND_STRL("_SERVER")) &&
      Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) == IS_ARRAY) {
    zend_string *key;
    zval *value;
    char entry[ZARP_PREPARED_SLOT_SIZE];
    ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL(PG(http_globals)[TRACK_VARS_SERVER]), key, value) {
      // Integer keys have no name, and values such as the argv array or the integer REQUEST_TIME
      // are not text; both are passed over.
      if (key == NULL || Z_TYPE_P(value) != IS_STRING) continue;
      if (zend_string_equals_literal(key, "DOCUMENT_ROOT")) document_root = Z_STRVAL_P(value);
      // Long entries are cut to the slot size, and a value ends at its first NUL. The length given
      // to the snapshot is therefore measured on entry, not taken from the value.
      snprintf(entry, sizeof entry, "%s=%s", ZSTR_VAL(key), Z_STRVAL_P(value));
      zarp_add_prepared_buffer_req_data(entry);
      if (zarp_env_filter_check(ZSTR_VAL(key), ZSTR_LEN(key)) != NULL)
        zarp_add_value_to_global_server(entry, strlen(entry));
    }
    ZEND_HASH_FOREACH_END();
  }
  // Runs after the last entry was added, and also when there was no $_SERVER array at all.
  zarp_fix_prepared_buffer();
  return document_root;
}

static void start_request(void) {
  // The worker serves many requests; without this, a refusal from an earlier one would carry over.
  zarp_state.refuse_request = false;
  // The markers file is read again when it changed; a new failure is logged once.
  const char *markers = opt_text(zarp_ini.markers_file);
  if (markers != NULL) {
    const int status = zarp_db_markers_reload(markers);
    // Tests the warning and not the status, so a file that stays broken does not add a log line on
    // every request.
    if (zarp_db_markers_take_warning()) {
      char text[512];
      snprintf(text, sizeof text, "markers file %s: %s; the markers in use stay active", markers,
               zarp_db_markers_status_str(status));
      zarp_log_message("worker", text);
    }
  }

  const char *document_root = load_server_variables();
  // The setting, else the owner of the document root, else the application id.
  const char *tenant = opt_text(zarp_ini.tenant);
  if (tenant == NULL) tenant = document_root_owner(document_root);
  if (tenant == NULL && zarp_state.app_id != NULL) tenant = zarp_tenant_of(zarp_state.app_id);
  zarp_set_tenant(tenant);
  const char *script = SG(request_info).path_translated;
  // A request without a script file gets an empty name. Cutting to the buffer also keeps the
  // script within the length stable_script_name accepts.
  snprintf(zarp_state.script, sizeof zarp_state.script, "%s", script ? script : "");
  const char *name = stable_script_name(tenant, zarp_state.script);
  zarp_set_cur_php_fname(name, NULL, 1);
  zarp_queue_buffer_init(0);
  zarp_packets_stats_rinit();
  // The RCE-logger mode a parameter pattern turned on belongs to the request it fired in.
  zarp_reset_logger_rce();

  zarp_check_result result;
  // Comes after the tenant, script and server variables are set, so the checks see this request's
  // data and not the previous one's.
  zarp_check_chain_rinit(&result, 0, 0, 0, name);
  if (result.detected && result.rule_id != 0) {
    // In log mode the action is not asked for at all. In block mode a detection whose action is
    // zero is still logged, but the request goes on.
    const bool refuse = zarp_ini.mode == zarp_mode_block && zarp_result_action(&result, 1) != 0;
    zarp_verdict v = {
        .kind = "request", .result = &result, .action = refuse ? "blocked" : "logged"};
    zarp_log_verdict(&v);
    zarp_state.refuse_request = refuse;
    zarp_state.refuse_rule_id = result.rule_id;
    zarp_state.refuse_rule_name = result.rule_name;
  }
}

/* ---- module ------------------------------------------------------------------------- */

static PHP_MINIT_FUNCTION(zarp) {
  (void)type;
  REGISTER_INI_ENTRIES();
  // Returning here leaves running false, so request start does nothing and module end skips
  // end_worker. The settings stay registered and show in phpinfo.
  if (!zarp_ini.enabled) return SUCCESS;
  // The hooks must exist before start_worker, which resolves them against the loaded rules. Calls
  // made in between go unchecked because running is still false.
  zarp_hooks_install(zarp_ini.hooked_functions);
  start_worker();
  return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(zarp) {
  (void)type;
  // The worker ends while the settings still exist: the library holds the malware directory's
  // pointer into them until end_worker clears it.
  if (zarp_state.running) end_worker();
  zarp_compile_uninstall();
  zarp_hooks_uninstall();
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

static PHP_RINIT_FUNCTION(zarp) {
  (void)type;
  // Success is returned even when the request checks refuse: the decision is only recorded, and
  // PHP's own request start goes on.
  if (!zarp_state.running) return SUCCESS;
  zarp_compile_install();
  start_request();
  return SUCCESS;
}

static PHP_MINFO_FUNCTION(zarp) {
  php_info_print_table_start();
  php_info_print_table_row(2, "zarp protection", zarp_state.running ? "active" : "off");
  php_info_print_table_row(2, "Extension version", PHP_ZARP_VERSION);
  php_info_print_table_row(2, "Library version", zarp_version());
  php_info_print_table_row(2, "Rules", copy_status_text(zarp_state.copy_status));
  // rules_ok is tested first because pd is false both without rules and with a rules region.
  php_info_print_table_row(2, "Database",
                           !zarp_state.rules_ok ? "none"
                           : zarp_state.pd      ? "signature database"
                                                : "rules region");
  php_info_print_table_end();
  DISPLAY_INI_ENTRIES();
}

/* Started after the extensions whose functions it hooks, so they are in the tables. */
static const zend_module_dep zarp_deps[] = {ZEND_MOD_OPTIONAL("standard") ZEND_MOD_OPTIONAL(
    "mysqli") ZEND_MOD_OPTIONAL("pdo") ZEND_MOD_OPTIONAL("curl") ZEND_MOD_END};

// There is no function table and no request-end callback: scripts get no new functions, and
// per-request state is reset at the next request start.
zend_module_entry zarp_module_entry = {STANDARD_MODULE_HEADER_EX,
                                       NULL,
                                       zarp_deps,
                                       "zarp",
                                       NULL,
                                       PHP_MINIT(zarp),
                                       PHP_MSHUTDOWN(zarp),
                                       PHP_RINIT(zarp),
                                       NULL,
                                       PHP_MINFO(zarp),
                                       PHP_ZARP_VERSION,
                                       STANDARD_MODULE_PROPERTIES};

#ifdef COMPILE_DL_ZARP
ZEND_GET_MODULE(zarp)
#endif
