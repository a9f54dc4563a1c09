/*
 * Compile hooks: include and require (zend_compile_file) and eval
 * (zend_compile_string). The hooks are installed at the first request
 * start, when every other extension (an opcode cache among them) has set its
 * own, so that every include is checked whether or not its code comes from a
 * cache. The included path (as
 * the script wrote it) or the evaluated code is the subject and the one
 * stored parameter. In block mode a refused include or eval compiles to
 * nothing with a warning (include and eval return false) and a refused
 * require ends the script with a compile error, as a require of a missing
 * file does. The primary script is not checked here: the request-start
 * checks cover it, and a request they refused in block mode is stopped here
 * before its first line runs (or the first line of an auto_prepend_file).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "SAPI.h"
#include "php_zarp.h"

static zend_op_array *(*original_compile_file)(zend_file_handle *file_handle, int type);
static zend_op_array *(*original_compile_string)(zend_string *source, const char *filename,
                                                 zend_compile_position position);
static bool installed;

/* Checks one include or eval; 1 when it is refused. */
static int check_code(zarp_hook *hook, const char *kind, const char *text, size_t len,
                      zarp_check_result *result) {
  zarp_free_func_params_new();
  zarp_add_func_param_new(text, len, NULL);
  const int refuse = zarp_run_check(hook, text, len, result);
  if (result->detected && result->rule_id != 0) {
    zarp_verdict v = {.kind = kind,
                      .function = hook->name,
                      .subject = text,
                      .subject_len = len,
                      .result = result,
                      .action = refuse ? "blocked" : "logged"};
    zarp_log_verdict(&v);
  }
  return refuse;
}

static zend_op_array *zarp_compile_file(zend_file_handle *file_handle, int type) {
  if (zarp_state.running) {
    if (zarp_state.refuse_request) {
      // The first file of a refused request is the primary script or an
      // auto_prepend_file; refusing it ends the request before any code runs.
      SG(sapi_headers).http_response_code = 403;
      zend_error(E_WARNING, "request refused by rule %d (%s)", zarp_state.refuse_rule_id,
                 zarp_state.refuse_rule_name ? zarp_state.refuse_rule_name : "");
      return NULL;
    }
    if (!file_handle->primary_script && file_handle->filename != NULL &&
        zarp_hook_checked(type == ZEND_REQUIRE ? &zarp_require_hook : &zarp_include_hook)) {
      zarp_hook *hook = type == ZEND_REQUIRE ? &zarp_require_hook : &zarp_include_hook;
      zarp_check_result result;
      const zend_string *name = file_handle->filename;
      if (check_code(hook, "include", ZSTR_VAL(name), ZSTR_LEN(name), &result)) {
        if (type == ZEND_REQUIRE) {
          char message[ZARP_PATH_SIZE + 256];
          snprintf(message, sizeof message, "%s of %s refused by rule %d (%s)", hook->name,
                   ZSTR_VAL(name), result.rule_id, result.rule_name ? result.rule_name : "");
          // The compile error does not return to the caller, which would
          // otherwise release the handle (and close a file require_once opened).
          zend_destroy_file_handle(file_handle);
          zend_error_noreturn(E_COMPILE_ERROR, "%s", message);
        }
        php_error_docref(NULL, E_WARNING, "%s of %s refused by rule %d (%s)", hook->name,
                         ZSTR_VAL(name), result.rule_id, result.rule_name ? result.rule_name : "");
        return NULL;
      }
    }
  }
  return original_compile_file(file_handle, type);
}

static zend_op_array *zarp_compile_string(zend_string *source, const char *filename,
                                          zend_compile_position position) {
  if (zarp_hook_checked(&zarp_eval_hook)) {
    zarp_check_result result;
    if (check_code(&zarp_eval_hook, "eval", ZSTR_VAL(source), ZSTR_LEN(source), &result)) {
      php_error_docref(NULL, E_WARNING, "eval refused by rule %d (%s)", result.rule_id,
                       result.rule_name ? result.rule_name : "");
      return NULL;
    }
  }
  return original_compile_string(source, filename, position);
}

void zarp_compile_install(void) {
  if (installed) return;
  original_compile_file = zend_compile_file;
  original_compile_string = zend_compile_string;
  zend_compile_file = zarp_compile_file;
  zend_compile_string = zarp_compile_string;
  installed = true;
}

void zarp_compile_uninstall(void) {
  if (!installed) return;
  zend_compile_file = original_compile_file;
  zend_compile_string = original_compile_string;
  installed = false;
}
