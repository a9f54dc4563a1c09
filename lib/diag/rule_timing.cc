// Rule timing: where the time of a protected request goes.
//
// Every rule the detection engine tries adds its elapsed time to that rule's
// slot in a fixed 1024-slot open-addressing table; a second table of the same
// shape serves debugging. Beside the slots each table keeps the list of its
// items in the order their rules were first seen, which is the order the host
// iterates them in. Two further totals sum the time spent in the protection
// database and in the script. Everything is static storage: recording does one
// clock read, a hash and a short probe, and never allocates. While timing is
// switched off nothing reads the clock.
#include <cstring>

#include "lib/diag/monotonic_clock.h"
#include "zarp/diag.h"

namespace {

// ---- records -------------------------------------------------------------

constexpr int kTableSlots = 1024;  // also the most items a table holds
static_assert((kTableSlots & (kTableSlots - 1)) == 0, "slot mask needs a power of two");

struct rule_timing_table {
  zarp_counter_item slots[kTableSlots];
  zarp_counter_item *items[kTableSlots];  // first-seen order
  int item_count;
};

// Process-wide state, zero at process start.
rule_timing_table g_rule_table;
rule_timing_table g_debug_rule_table;
uint64_t g_pd_total_ns;
uint64_t g_script_total_ns;
int g_active_a;
int g_active_b;

// ---- private helpers -----------------------------------------------------

inline bool timing_active() { return g_active_a != 0 && g_active_b != 0; }

// Home slot of a rule id. The mixing is fixed: it decides which ids share a
// probe run, and with it the slot layout that item pointers expose.
constexpr uint32_t home_slot(uint32_t id) {
  const uint32_t e = id ^ ((id >> 16) - 0x5128012Du);
  const uint32_t x = e ^ 0xFED3AED7u;
  const uint32_t d = (x >> 8) & (x + 0x1FFu) & 0x1FFu;
  return ((e ^ 0xF0750u) + 6u * d) & (kTableSlots - 1);
}
static_assert(home_slot(1) == 386 && home_slot(2) == 385 && home_slot(528) == 1023 &&
              home_slot(70000) == 116 && home_slot(0xFFFFFFFFu) == 627);

// Finds the rule's slot, claiming the first free one on the way. The caller
// has checked that the table holds fewer than kTableSlots items, so a free
// slot exists and the probe ends within kTableSlots steps.
zarp_counter_item *find_or_claim_slot(rule_timing_table &table, uint32_t id) {
  uint32_t i = home_slot(id);
  for (int step = 0; step < kTableSlots; ++step, i = (i + 1) & (kTableSlots - 1)) {
    zarp_counter_item &slot = table.slots[i];
    if (slot.rule_id == id) return &slot;
    if (slot.rule_id == 0) {
      slot.rule_id = id;
      table.items[table.item_count++] = &slot;
      return &slot;
    }
  }
  return nullptr;  // unreachable while the item count is below kTableSlots
}

int add_rule_time(rule_timing_table &table, uint32_t id, uint64_t start) {
  if (!timing_active()) return 1;
  // The limit is tested before any lookup: a full table records nothing,
  // not even for rules that already have a slot.
  if (table.item_count >= kTableSlots) return 0;
  // 0 marks a free slot and cannot name a rule; recording it would append
  // the same free slot to the item list again and again.
  if (id == 0) return 0;
  const uint64_t now = zarp::monotonic_now_ns();
  zarp_counter_item *slot = find_or_claim_slot(table, id);
  if (slot == nullptr) return 0;
  slot->total_ns += zarp::elapsed_since(start, now);
  return 1;
}

const zarp_counter_item *item_at(const rule_timing_table &table, int i) {
  if (!timing_active() || i < 0 || i >= table.item_count) return nullptr;
  return table.items[i];
}

const zarp_counter_item *next_item(const rule_timing_table &table, int *cursor) {
  if (cursor == nullptr) return nullptr;
  const zarp_counter_item *item = item_at(table, *cursor);
  if (item != nullptr) ++*cursor;
  return item;
}

void add_interval(uint64_t &total, uint64_t *stamp) {
  if (!timing_active() || stamp == nullptr) return;
  const uint64_t now = zarp::monotonic_now_ns();
  total += zarp::elapsed_since(*stamp, now);
  *stamp = now;
}

}  // namespace

// ---- public functions ----------------------------------------------------

extern "C" {

void zarp_counter_saver_set_active(int a, int b) {
  g_active_a = a;
  g_active_b = b;
}

int zarp_counter_saver_is_active(void) { return timing_active() ? 1 : 0; }

void zarp_counter_saver_savetimer(uint64_t *t) {
  if (timing_active() && t != nullptr) *t = zarp::monotonic_now_ns();
}

int zarp_counter_saver_add_rule(uint32_t rule_id, uint64_t start) {
  return add_rule_time(g_rule_table, rule_id, start);
}

int zarp_dbgcounter_saver_add_rule(uint32_t rule_id, uint64_t start) {
  return add_rule_time(g_debug_rule_table, rule_id, start);
}

void zarp_counter_saver_add_pd(uint64_t *t) { add_interval(g_pd_total_ns, t); }

void zarp_counter_saver_add_script(uint64_t *t) { add_interval(g_script_total_ns, t); }

uint64_t zarp_counter_saver_global_counter_in_pd_get(void) { return g_pd_total_ns; }

uint64_t zarp_counter_saver_global_counter_get(void) { return g_script_total_ns; }

int zarp_counter_saver_get_items(void) { return g_rule_table.item_count; }

int zarp_dbgcounter_saver_get_items(void) { return g_debug_rule_table.item_count; }

const zarp_counter_item *zarp_counter_saver_iterate(int *cursor) {
  return next_item(g_rule_table, cursor);
}

const zarp_counter_item *zarp_dbgcounter_saver_iterate(int *cursor) {
  return next_item(g_debug_rule_table, cursor);
}

const zarp_counter_item *zarp_counter_saver_index(int i) { return item_at(g_rule_table, i); }

const zarp_counter_item *zarp_dbgcounter_saver_index(int i) {
  return item_at(g_debug_rule_table, i);
}

void zarp_counter_saver_reset(void) {
  if (!timing_active()) return;
  memset(&g_rule_table, 0, sizeof g_rule_table);
  memset(&g_debug_rule_table, 0, sizeof g_debug_rule_table);
  g_pd_total_ns = 0;
  g_script_total_ns = 0;
}

uint64_t zarp_counter_saver_savetimer_alltime(uint64_t *t) {
  const uint64_t now = zarp::monotonic_now_ns();
  if (t != nullptr) *t = now;
  return now;
}

uint64_t zarp_counter_saver_get_differ(uint64_t start) {
  return zarp::elapsed_since(start, zarp::monotonic_now_ns());
}

}  // extern "C"
