/*
 * Diagnostics: per-rule timing tables, time totals and event counters, and
 * the per-process debug log with the parameter dumps, and the dictionary
 * dumps of the loaded rules on standard output.
 *
 * All counters are process-wide static storage, zero at process start, used
 * from one thread at a time without locks. Times are nanoseconds of
 * CLOCK_MONOTONIC. Timing is switched on by the host with
 * zarp_counter_saver_set_active(); while it is off, the timing calls do
 * nothing and read no clock (except the two "_alltime"/"_differ" helpers).
 */
#ifndef ZARP_DIAG_H
#define ZARP_DIAG_H

#include "common.h"
#include "request.h" /* zarp_func_params */

ZARP_BEGIN_DECLS

/* ---- Rule timing ------------------------------------------------------ */

/* One rule's accumulated timing. rule_id 0 marks a free slot. */
typedef struct zarp_counter_item {
  uint32_t rule_id;
  uint64_t total_ns;
} zarp_counter_item;

ZARP_STATIC_ASSERT(sizeof(zarp_counter_item) == 16, "zarp_counter_item size");
ZARP_CHECK_FIELD(zarp_counter_item, rule_id, 0);
ZARP_CHECK_FIELD(zarp_counter_item, total_ns, 8);

/* Stores both activation values; timing is active when both are non-zero. */
ZARP_API void zarp_counter_saver_set_active(int a, int b);

/* 1 when timing is active, else 0. */
ZARP_API int zarp_counter_saver_is_active(void);

/* Active: *t = now (ns). Inactive or t null: *t is left untouched and no
 * clock is read. */
ZARP_API void zarp_counter_saver_savetimer(uint64_t *t);

/* Adds now minus start to the rule's total in the rule timing table (a start
 * later than now adds 0). Returns 1 when recorded and also when timing is
 * inactive (nothing recorded, no clock read); 0 when the table already holds
 * 1024 rules, or when rule_id is 0 (not a rule id): nothing is recorded. */
ZARP_API int zarp_counter_saver_add_rule(uint32_t rule_id, uint64_t start);

/* The same on the separate debug rule timing table. */
ZARP_API int zarp_dbgcounter_saver_add_rule(uint32_t rule_id, uint64_t start);

/* Active and t not null: adds now minus *t to the protection-database total
 * (or the script total) and moves *t to now, so consecutive calls add
 * consecutive intervals. Inactive: nothing. */
ZARP_API void zarp_counter_saver_add_pd(uint64_t *t);
ZARP_API void zarp_counter_saver_add_script(uint64_t *t);

/* The protection-database total and the script total, in ns. */
ZARP_API uint64_t zarp_counter_saver_global_counter_in_pd_get(void);
ZARP_API uint64_t zarp_counter_saver_global_counter_get(void);

/* Number of rules in the rule timing table (debug table), also while
 * inactive. */
ZARP_API int zarp_counter_saver_get_items(void);
ZARP_API int zarp_dbgcounter_saver_get_items(void);

/* Iteration in the order rules were first recorded. Active, cursor not null
 * and 0 <= *cursor < items: returns item *cursor and advances *cursor;
 * otherwise null. The item stays owned by the library and is valid until
 * the next zarp_counter_saver_reset(). */
ZARP_API const zarp_counter_item *zarp_counter_saver_iterate(int *cursor);
ZARP_API const zarp_counter_item *zarp_dbgcounter_saver_iterate(int *cursor);

/* Active and 0 <= i < items: item i (first-recorded order), valid as for the
 * iteration above; otherwise null. */
ZARP_API const zarp_counter_item *zarp_counter_saver_index(int i);
ZARP_API const zarp_counter_item *zarp_dbgcounter_saver_index(int i);

/* Active only: empties both rule timing tables and zeroes both totals. */
ZARP_API void zarp_counter_saver_reset(void);

/* Always (active or not): reads the clock, stores now in *t when t is not
 * null, and returns now. */
ZARP_API uint64_t zarp_counter_saver_savetimer_alltime(uint64_t *t);

/* Always: now minus start, or 0 when start is later than now. */
ZARP_API uint64_t zarp_counter_saver_get_differ(uint64_t start);

/* ---- Packet and connection statistics (always counting) -------------- */

/* Marks a request start: request starts + 1, sent in this request = 0. */
ZARP_API void zarp_packets_stats_rinit(void);

/* One packet sent: sent in this request + 1, sent in all + 1. */
ZARP_API void zarp_packets_stats_new_sent(void);

/* Number of request starts. */
ZARP_API uint64_t zarp_packets_stats_get_rinit_cnt(void);

/* id 0: packets sent in this request; id 1: sent in all; any other id: 0. */
ZARP_API uint64_t zarp_packets_stats_by_id(int id);

/* Connection count: add one, read, set to 0. */
ZARP_API void zarp_connections_stats_new_conn(void);
ZARP_API uint64_t zarp_connections_stats_get_total(void);
ZARP_API void zarp_connections_stats_reset(void);

/* ---- Debug log -------------------------------------------------------- */

/* Formats a message (printf conventions, cut to 15999 bytes) and appends it
 * to the file "<base>.<pid>". mode 0: the message alone; 1: "[sec.ms] "
 * stamp, message, line feed; 2: stamp and message; other: message and line
 * feed. The file is opened, appended to and closed on every call; it is
 * created with mode 0600. A null base or format, a name longer than 4095
 * bytes, a file that cannot be opened, a symbolic link or a file that is not
 * a regular file make the call a silent no-op. Always returns 0. */
ZARP_API int zarp_write_debug_log(const char *base, int mode, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* ---- Parameter dumps (one debug-log line each) ------------------------ */

/* Logs "[stamp] FUNC PARAMS <func_name>:" and each node's value followed by
 * "," and a line feed, to the debug log of base. Nothing when list or base is
 * null. Further arguments are ignored. */
ZARP_API void zarp_print_params(const zarp_func_params *list, const char *func_name,
                                const char *base, ...);

/* The same for the current hooked call's stored parameters (the value areas
 * of the first zarp_param_count buffers of zarp_param_buffers). Nothing when
 * base is null or no parameter is stored. Further arguments are ignored. */
ZARP_API void zarp_print_params_new(const char *func_name, const char *base, ...);

/* ---- Dictionary dumps (standard output) -------------------------------- */

/* Lists the function dictionary of the loaded rules region, one
 * "<letter>\t<function>\n" line a function (its group letter, then its
 * name), then "<letter>\t<group name>\n" for each group_names entry whose
 * group name is not itself a function of the dictionary. Maps in their own
 * iteration order. Nothing without a loaded rules region or with the
 * signature database in use (no function dictionary). */
ZARP_API void zarp_print_func_dict_letter(void);

/* One "<letter>\t<name>\n" line per distinct group letter of the function
 * dictionary, in the order the letters are first met; the name is the
 * letter's group_names entry, or when it has none the first function met
 * with that letter. Nothing under the same conditions as above. */
ZARP_API void zarp_print_func_dict(void);

/* One "<id>\t<name>\n" line (id in decimal) for each rule group of the
 * loaded rules region whose `always` is non-zero, in list order. Nothing
 * without a loaded rules region. */
ZARP_API void zarp_print_groups_dict(void);

ZARP_END_DECLS

#endif
