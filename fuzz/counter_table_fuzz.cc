// Drives the rule timing tables with arbitrary sequences of recordings,
// resets and activation changes, and checks them against a plain model: the
// item count, the first-seen order of ids, and that every id owns exactly one
// slot. Ids come from a small range (many collisions and a filling table) or
// from the full 32-bit range, including 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "zarp/diag.h"

namespace {

struct table_model {
  std::vector<uint32_t> order;  // ids in first-seen order
  std::unordered_set<uint32_t> ids;

  bool contains(uint32_t id) const { return ids.count(id) != 0; }
  void add(uint32_t id) {
    order.push_back(id);
    ids.insert(id);
  }
  void clear() {
    order.clear();
    ids.clear();
  }
};

void check(bool ok) {
  if (!ok) abort();
}

void check_table(const table_model &m, int (*get_items)(), const zarp_counter_item *(*index)(int),
                 bool active) {
  check(get_items() == static_cast<int>(m.order.size()));
  if (!active) {
    check(index(0) == nullptr);
    return;
  }
  for (size_t i = 0; i < m.order.size(); ++i) {
    const zarp_counter_item *it = index(static_cast<int>(i));
    check(it != nullptr && it->rule_id == m.order[i]);
  }
  check(index(static_cast<int>(m.order.size())) == nullptr);
}

int record(table_model &m, int (*add)(uint32_t, uint64_t), uint32_t id, bool active) {
  const int expected = !active ? 1 : (m.order.size() >= 1024 || id == 0) ? 0 : 1;
  const int got = add(id, 0);
  check(got == expected);
  if (active && got == 1 && !m.contains(id)) m.add(id);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zarp_counter_saver_set_active(1, 1);
  zarp_counter_saver_reset();
  table_model main_table, debug_table;
  bool active = true;

  for (size_t i = 0; i + 3 <= size; i += 3) {
    const uint8_t op = data[i];
    const uint16_t arg = static_cast<uint16_t>(data[i + 1] | data[i + 2] << 8);
    switch (op & 7) {
      case 0:
      case 1:
      case 2:  // small ids: collisions, and the table fills
        record(main_table, zarp_counter_saver_add_rule, arg % 1500, active);
        break;
      case 3:  // ids spread over the 32-bit range
        record(main_table, zarp_counter_saver_add_rule, arg * 0x9E3779B1u, active);
        break;
      case 4:
      case 5:  // a run of new ids, to reach the limit quickly
        for (uint32_t k = 0; k < 64; ++k)
          record(main_table, zarp_counter_saver_add_rule, 2000 + arg + k * 977, active);
        break;
      case 6:
        record(debug_table, zarp_dbgcounter_saver_add_rule, arg, active);
        break;
      case 7:
        if (arg & 1) {
          active = (arg & 2) != 0;
          zarp_counter_saver_set_active(active ? 5 : 0, 1);
        } else {
          zarp_counter_saver_reset();
          if (active) {
            main_table.clear();
            debug_table.clear();
          }
        }
        break;
    }
  }
  check_table(main_table, zarp_counter_saver_get_items, zarp_counter_saver_index, active);
  check_table(debug_table, zarp_dbgcounter_saver_get_items, zarp_dbgcounter_saver_index, active);
  zarp_counter_saver_set_active(0, 0);
  return 0;
}
