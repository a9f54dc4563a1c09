/*
 * zarp-host-demo: drives libzarp the way the PHP-side module does over one
 * worker's life: start-up (marker set, malware directory, exclusion pattern,
 * timing), one request with a hooked call, the SQL statements the site sends,
 * and the end. It prints what the library answers at each step.
 *
 * Usage: zarp-host-demo MARKERS_FILE MALWARE_DIR LOG_BASE STATEMENTS_FILE
 * STATEMENTS_FILE holds one SQL statement per line.
 */
#include <zarp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *const kScript = "/home/user1/public_html/wp-admin/admin-ajax.php";

/* One hooked call: stores the parameters, checks each path parameter
 * against the danger markers and times the check as rule `rule_id`. */
static void hooked_call(const char *func, const char *const *params, int count, uint32_t rule_id,
                        const char *log_base) {
  int i;
  uint64_t start = 0;
  /* The parameters live in the library, not in this function, so those of the previous call are
     released first. Otherwise the two of "fopen" would be added to the one left by "include". */
  zarp_free_func_params_new();
  for (i = 0; i < count; i++) zarp_add_func_param_new(params[i], strlen(params[i]), NULL);
  printf("hooked call %s with %d parameter(s)\n", func, zarp_get_params_new_numb());

  /* The span runs from here to zarp_counter_saver_add_rule, so it covers the checks of all
     parameters together with their printing. */
  zarp_counter_saver_savetimer(&start);
  for (i = 0; i < zarp_get_params_new_numb(); i++) {
    /* The index is passed by address, so a copy goes in and the loop counter cannot be changed by
       the call. */
    int index = i, len = 0;
    const char *value = zarp_get_params_index_new(&index, &len);
    int marked = zarp_check_if_file_marked_as_danger(value, zarp_get_cur_php_fname(),
                                                     zarp_malware_dir_fd, zarp_get_cur_tenant());
    printf("  parameter %d: %s -> %s\n", i, value, marked ? "marked dangerous" : "not marked");
  }
  zarp_counter_saver_add_rule(rule_id, start);
  zarp_print_params_new(func, log_base);
}

/* Classifies one statement and searches it for markers. */
static void sql_statement(const char *sql, size_t len) {
  zarp_marker_hit hit;
  uint64_t start = 0, length = 0;
  int write = zarp_sql_is_write(sql, len);
  int owned = zarp_sql_is_owned_option_write(sql, len);
  /* The search runs only for writes that are not exempt. When it is skipped or finds nothing, hit
     is not filled in, so it must not be read before the returns below have ruled those cases out. */
  int found = write && !owned && zarp_sql_find_marker(sql, len, &hit);

  printf("  %.60s%s\n", sql, len > 60 ? "..." : "");
  if (!write) {
    printf("    not a write: passed\n");
    return;
  }
  if (owned) {
    printf("    write of an owned option row: exempt\n");
    return;
  }
  if (!found) {
    printf("    write, no marker\n");
    return;
  }
  /* start and length are filled in here and describe a part of sql. That part has no terminator of
     its own, hence the explicit length in the print. */
  zarp_sql_capture_window(len, 48, &hit, &start, &length);
  printf("    write, marker \"%.*s\" at byte %llu; capture [%llu, +%llu): \"%.*s\"\n",
         (int)hit.length, sql + hit.offset, (unsigned long long)hit.offset,
         (unsigned long long)start, (unsigned long long)length, (int)length, sql + start);
}

int main(int argc, char **argv) {
  const char *markers, *malware_dir, *log_base;
  zarp_markers_info info;
  FILE *statements;
  char line[65536];
  int status, cursor = 0;
  const zarp_counter_item *item;
  const char *include_params[] = {"../wp-content/uploads/2026/12/cache.php"};
  /* The mode "r" is stored like the path, and hooked_call checks every stored parameter, so it
     gets a result line too. */
  const char *open_params[] = {"/home/user1/public_html/wp-config.php", "r"};

  if (argc != 5) {
    fprintf(stderr, "usage: %s MARKERS_FILE MALWARE_DIR LOG_BASE STATEMENTS_FILE\n", argv[0]);
    return 2;
  }
  markers = argv[1];
  malware_dir = argv[2];
  log_base = argv[3];

  printf("== worker start\n");
  /* Comes before the info call and the SQL statements, which both rely on the active marker set. A
     status other than success does not end the run; it is printed with the set that is in use. */
  status = zarp_db_markers_startup(markers);
  zarp_db_markers_info(&info);
  printf("markers file: status %d (%s); active set: %s, %u literals, %u exclude entries\n", status,
         zarp_db_markers_status_str(status),
         info.source == 2   ? "from file"
         : info.source == 1 ? "built-in"
                            : "none",
         info.literal_count, info.exclude_count);
  /* Sets up zarp_malware_dir_fd, which hooked_call passes to each check, so it has to precede the
     request. A negative descriptor is reported and the run goes on. */
  zarp_set_malware_directory_config(malware_dir);
  printf("malware directory: %s\n", zarp_malware_dir_fd >= 0 ? "open" : "not available");
  zarp_load_exclude_list(NULL);
  printf("exclusion pattern: %s\n", zarp_exclude_pattern ? "loaded" : "none");
  /* Timing is switched on ahead of the hooked calls, whose figures are read back near the end. */
  zarp_counter_saver_set_active(1, 1);

  printf("== request\n");
  /* hooked_call reads the tenant and the script name back through their getters, so both are set
     before the first call. */
  zarp_set_tenant("user1");
  zarp_set_cur_php_fname(kScript, NULL, 0);
  printf("tenant %s, script %s\n", zarp_get_cur_tenant(), zarp_get_cur_php_fname());
  zarp_write_debug_log(log_base, 1, "request start: %s", zarp_get_cur_php_fname());
  /* The two calls use different rule ids, 1001 and 1002, so their times are kept apart in the
     timing list. */
  hooked_call("include", include_params, 1, 1001, log_base);
  hooked_call("fopen", open_params, 2, 1002, log_base);

  printf("== SQL statements\n");
  statements = fopen(argv[4], "r");
  if (statements == NULL) {
    perror(argv[4]);
    return 1;
  }
  while (fgets(line, sizeof line, statements) != NULL) {
    /* The length stops before the newline, or at the terminator when the last line has none. Empty
       lines give 0 and are skipped. */
    size_t len = strcspn(line, "\n");
    if (len > 0) sql_statement(line, len);
  }
  fclose(statements);
  if (zarp_db_markers_take_warning()) printf("markers file warning raised\n");

  printf("== timing\n");
  /* The cursor holds the position between calls and must start at 0; a NULL item ends the list. */
  while ((item = zarp_counter_saver_iterate(&cursor)) != NULL)
    printf("rule %u: %s\n", item->rule_id, item->total_ns > 0 ? "timed" : "no time");

  printf("== worker end\n");
  /* Undoes the set-up: the parameters, script name, exclusion pattern, malware directory and
     marker set are each released. Nothing after this point may use them, and the last line prints
     only log_base, which comes from argv. */
  zarp_free_func_params_new();
  zarp_free_cur_php_fname();
  zarp_free_exclude_list();
  zarp_set_malware_directory_config(NULL);
  zarp_db_markers_shutdown();
  printf("debug log: %s.<pid>\n", log_base);
  return 0;
}
