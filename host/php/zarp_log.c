/*
 * Verdict log: one JSON object a line, appended to the configured log file
 * (or PHP's error log when none is set or the file cannot be opened). The
 * file is opened, written with one write and closed for each line, so the
 * lines of several workers do not mix and a rotated file is picked up at
 * once. Texts from the request (script names, parameters, SQL) may hold any
 * bytes: quotes, backslashes and control bytes are escaped, and every byte
 * from 0x7f up is written as \u00XX, so each line is valid JSON and gives
 * back the exact bytes.
 *
 * The log may live in a directory that site users can write to, so it is
 * opened without following a symbolic link and without waiting on a FIFO,
 * and used only when it is a regular file with one link, owned by the
 * worker's user or by root; anything else sends the line to PHP's error log.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "php_zarp.h"
#include "zend_smart_str.h"

/* Longest subject text kept in a line; the rest is cut. */
#define ZARP_LOG_SUBJECT_MAX 1024

/* ---- JSON texts -------------------------------------------------------------------- */

static void append_json_text(smart_str *out, const char *text, size_t len) {
  static const char hex[] = "0123456789abcdef";
  smart_str_appendc(out, '"');
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = (unsigned char)text[i];
    switch (c) {
      case '"':
        smart_str_appendl(out, "\\\"", 2);
        break;
      case '\\':
        smart_str_appendl(out, "\\\\", 2);
        break;
      case '\n':
        smart_str_appendl(out, "\\n", 2);
        break;
      case '\r':
        smart_str_appendl(out, "\\r", 2);
        break;
      case '\t':
        smart_str_appendl(out, "\\t", 2);
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          smart_str_appendl(out, esc, sizeof esc);
        } else {
          smart_str_appendc(out, (char)c);
        }
    }
  }
  smart_str_appendc(out, '"');
}

static void append_field_text(smart_str *out, const char *name, const char *text, size_t len) {
  smart_str_appendc(out, ',');
  append_json_text(out, name, strlen(name));
  smart_str_appendc(out, ':');
  append_json_text(out, text, len);
}

static void append_field_long(smart_str *out, const char *name, zend_long value) {
  smart_str_appendc(out, ',');
  append_json_text(out, name, strlen(name));
  smart_str_appendc(out, ':');
  smart_str_append_long(out, value);
}

static void append_head(smart_str *out, const char *kind) {
  struct timeval tv;
  struct tm tm;
  char stamp[40];
  gettimeofday(&tv, NULL);
  gmtime_r(&tv.tv_sec, &tm);
  const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(stamp + n, sizeof stamp - n, ".%03dZ", (int)(tv.tv_usec / 1000));
  smart_str_appends(out, "{\"time\":\"");
  smart_str_appends(out, stamp);
  smart_str_appendc(out, '"');
  append_field_long(out, "pid", (zend_long)getpid());
  append_field_text(out, "kind", kind, strlen(kind));
  append_field_text(out, "script", zarp_state.script, strlen(zarp_state.script));
  const char *tenant = zarp_get_cur_tenant();
  if (tenant[0] != '\0') append_field_text(out, "tenant", tenant, strlen(tenant));
}

/* ---- output ------------------------------------------------------------------------ */

static void write_line(smart_str *out) {
  smart_str_0(out);
  if (zarp_ini.log_file == NULL || zarp_ini.log_file[0] == '\0') {
    php_log_err_with_severity(ZSTR_VAL(out->s), LOG_NOTICE);
    return;
  }
  smart_str_appendc(out, '\n');
  int fd =
      open(zarp_ini.log_file,
           O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                  (st.st_uid != geteuid() && st.st_uid != 0))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // A verdict is not lost: it goes to PHP's error log instead.
    ZSTR_LEN(out->s) -= 1;
    smart_str_0(out);
    php_log_err_with_severity(ZSTR_VAL(out->s), LOG_NOTICE);
    return;
  }
  const char *p = ZSTR_VAL(out->s);
  size_t left = ZSTR_LEN(out->s);
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= (size_t)n;
  }
  close(fd);
}

void zarp_log_verdict(const zarp_verdict *v) {
  smart_str out = {0};
  append_head(&out, v->kind);
  if (v->function != NULL) append_field_text(&out, "function", v->function, strlen(v->function));
  if (v->subject != NULL)
    append_field_text(
        &out, "subject", v->subject,
        v->subject_len > ZARP_LOG_SUBJECT_MAX ? ZARP_LOG_SUBJECT_MAX : v->subject_len);
  if (v->result != NULL) {
    const zarp_check_result *r = v->result;
    append_field_long(&out, "rule_id", r->rule_id);
    if (r->rule_name != NULL) append_field_text(&out, "rule", r->rule_name, strlen(r->rule_name));
    if (r->recognizer_name != NULL)
      append_field_text(&out, "recognizer", r->recognizer_name, strlen(r->recognizer_name));
  }
  if (v->sql != NULL) {
    append_field_text(&out, "recognizer", "write guard", strlen("write guard"));
    append_field_text(&out, "sql", v->sql, v->sql_len);
    append_field_long(&out, "window_start", (zend_long)v->window_start);
    append_field_long(&out, "marker_offset", (zend_long)v->marker_offset);
    append_field_long(&out, "marker_length", (zend_long)v->marker_length);
  }
  if (v->message != NULL) append_field_text(&out, "message", v->message, strlen(v->message));
  if (v->action != NULL) append_field_text(&out, "action", v->action, strlen(v->action));
  smart_str_appendc(&out, '}');
  write_line(&out);
  smart_str_free(&out);
}

void zarp_log_message(const char *kind, const char *message) {
  zarp_verdict v = {.kind = kind, .message = message};
  zarp_log_verdict(&v);
}
