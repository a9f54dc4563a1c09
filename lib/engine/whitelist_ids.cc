// Rule-id whitelist test: is a rule switched off for the current script, or
// for every script.
//
// An entry is a list of u32 ids in descending order, in place in the
// whitelist file image: 32 slots in format version 3, a count byte and that
// many ids (at any alignment) in version 4. A lookup is at most two binary
// searches of at most 8 steps each, with ids loaded by memcpy; nothing is
// copied or allocated.
#include <cstdint>

#include "lib/engine/record_fields.h"
#include "zarp/engine.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

// ---- private helpers -------------------------------------------------------

constexpr uint32_t kVersionFixed = 3;   // 32 id slots
constexpr uint32_t kVersionPacked = 4;  // count byte, then the ids

// The ids of an entry: where the first one lies and how many there are.
struct id_list {
  const void *ids;
  uint32_t count;
};

// The ids of entry as version ver stores them; count 0 for an unknown version.
id_list ids_of(zarp_wl_ids entry, uint32_t ver) {
  if (ver == kVersionFixed) return {entry, ZARP_WL_V3_IDS};
  if (ver == kVersionPacked) {
    const auto *bytes = static_cast<const unsigned char *>(entry);
    return {bytes + 1, bytes[0]};
  }
  return {entry, 0};
}

uint32_t id_at(const id_list &list, uint32_t i) {
  return zarp::engine::load_at<uint32_t>(list.ids, size_t{i} * sizeof(uint32_t));
}

// Binary search of id in the descending list; unsigned comparisons.
bool list_has(const id_list &list, uint32_t id) {
  uint32_t lo = 0;
  uint32_t hi = list.count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const uint32_t v = id_at(list, mid);
    if (id > v)
      hi = mid;
    else if (id < v)
      lo = mid + 1;
    else
      return true;
  }
  return false;
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_is_file_white_listed(uint32_t id) {
  const uint32_t ver = zarp_wl_api_ver;
  if (ver != kVersionFixed && ver != kVersionPacked) return 0;
  if (zarp_cur_wl_ids != nullptr) {
    const id_list own = ids_of(zarp_cur_wl_ids, ver);
    // A largest id of 0 means no id at all: the script is exempt from every
    // rule. Only the script's own entry says so; an empty packed entry
    // exempts nothing.
    if (own.count > 0) {
      if (id_at(own, 0) == 0) return 1;
      if (list_has(own, id)) return 1;
    }
  }
  if (zarp_wl_global != nullptr && list_has(ids_of(zarp_wl_global, ver), id)) return 1;
  return 0;
}

}  // extern "C"
