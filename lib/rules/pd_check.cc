// Checking a signature database image before it is used in place.
//
// The file is produced outside the library and is used without parsing, so a
// copy cut short or damaged on disk would otherwise send every hooked call
// through a reference into unmapped memory. The walk below visits every record
// that the header reaches and refuses the image at the first one that is not
// wholly inside it. Each reference is followed once per place that holds it:
// for F functions, E exclusion and R rule references the cost is
// O(F + E + R) reads, and a header read for each listed Hyperscan database;
// nothing else is read. A name is sound when a zero byte follows it anywhere
// in the image, so one backward search for the image's last zero byte (made
// once) answers every name in O(1). The listed databases are sorted once
// (O(D log D)) so that every database reference of a function is found among
// them by binary search. The library's own records may lie at any offset;
// only the Hyperscan databases must be aligned as their runtime reads them.
#include "lib/rules/pd_check.h"

#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/util/byte_reader.h"

namespace zarp {

namespace {

// ---- records -------------------------------------------------------------

// PCRE 8's compiled-pattern header: its magic, its total size (a u32 at 4) and
// the pointer to its own character tables (at 48, null for the built-in
// tables); the header is 64 bytes. pcre_exec reads it in place through its own
// record type, which holds a pointer, so the image must be 8-byte aligned.
constexpr uint32_t kPcreMagic = 0x50435245u;
constexpr size_t kPcreSizeField = 4;
constexpr size_t kPcreTablesField = 48;
// The compiled code starts behind the name table: at name_table_offset (u16
// at 34) plus name_entry_size (u16 at 36) times name_count (u16 at 38) bytes
// from the pattern's start. pcre_exec takes that start unchecked.
constexpr size_t kPcreNameTableField = 34;
constexpr size_t kPcreNameEntryField = 36;
constexpr size_t kPcreNameCountField = 38;
constexpr size_t kPcreHeaderBytes = 64;
constexpr size_t kPcreAlign = 8;
// pcre_extra fields that do not carry pointers.
constexpr unsigned long kPcreExtraPlainFlags =
    PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
// Fields whose stored pointers are dropped: an anchored run without start
// optimisation reads neither study data nor JIT code, and the mark is only
// an output. A studied pattern's pcre_extra carries the first two.
constexpr unsigned long kPcreExtraDroppedFlags =
    PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_EXECUTABLE_JIT | PCRE_EXTRA_MARK;

struct image_walk {
  byte_reader in;
  const uint8_t *base;
  size_t mask_bytes;       // bytes of one mask: bitset_words words, none when < 1
  uint64_t names_end;      // one past the image's last zero byte; 0 when it has none
  const uint64_t *listed;  // offsets of the listed databases, sorted
  size_t listed_count;
};

// ---- private helpers -----------------------------------------------------

uint64_t ref_at(const image_walk &w, uint64_t pos) {
  uint64_t v = 0;
  w.in.peek_at(pos, &v);
  return v;
}

// A record of size bytes at ref, at any offset.
bool record_inside(const image_walk &w, uint64_t ref, uint64_t size) {
  return !pd_is_null(ref) && w.in.contains(ref, size);
}

// A zero-terminated text at ref, or a null reference: a zero byte lies at or
// after ref inside the image.
bool name_ok(const image_walk &w, uint64_t ref) { return pd_is_null(ref) || ref < w.names_end; }

// Calls visit(ref) for each reference of the null-ended inline list at pos and
// stores the position after its terminator in *end. False when the list runs
// past the end of the image or visit refuses an entry (its status in *st).
template <typename Visit>
bool walk_list(const image_walk &w, uint64_t pos, uint64_t *end, pd_status *st, Visit visit) {
  for (;; pos += 8) {
    if (!w.in.contains(pos, 8)) {
      *st = pd_bad_list;
      return false;
    }
    uint64_t ref = ref_at(w, pos);
    if (pd_is_null(ref)) break;
    if ((*st = visit(ref)) != pd_ok) return false;
  }
  *end = pos + 8;
  return true;
}

// A Hyperscan database header that lies inside the image at an 8-byte
// boundary (the runtime reads it as 8-byte fields), declares a size that
// fits, and places its engine at a 64-byte boundary as the runtime lays
// it out (the runtime itself only insists on 16 when it scans, but the engine
// was built for cache-line alignment). The header is read through Hyperscan's
// own hs_database_size, which checks its magic and version.
pd_status hs_database_ok(const image_walk &w, uint64_t ref) {
  if (!record_inside(w, ref, kHsHeaderBytes)) return pd_bad_hs_database;
  const uint8_t *db = w.base + ref;
  if (reinterpret_cast<uintptr_t>(db) % kHsHeaderAlign != 0) return pd_bad_hs_database;
  size_t size = 0;
  if (hs_database_size(reinterpret_cast<const hs_database_t *>(db), &size) != HS_SUCCESS ||
      size < kHsHeaderBytes || !w.in.contains(ref, size))
    return pd_bad_hs_database;
  uint32_t bytecode = load_le<uint32_t>(db + kHsBytecodeField);
  if (bytecode < kHsMinBytecode || bytecode > kHsHeaderBytes ||
      (reinterpret_cast<uintptr_t>(db) + bytecode) % kHsEngineAlign != 0)
    return pd_bad_hs_database;
  return pd_ok;
}

// A database reference of the header or a function: null, or a listed one.
pd_status database_ref_ok(const image_walk &w, uint64_t ref) {
  if (pd_is_null(ref)) return pd_ok;
  return std::binary_search(w.listed, w.listed + w.listed_count, ref) ? pd_ok
                                                                      : pd_unlisted_database;
}

pd_status exclusion_ok(const image_walk &w, uint64_t ref) {
  return record_inside(w, ref, sizeof(zarp_pd_exclusion) + w.mask_bytes) ? pd_ok : pd_bad_exclusion;
}

pd_status rule_ok(const image_walk &w, uint64_t ref) {
  if (!record_inside(w, ref, sizeof(zarp_pd_rule) + w.mask_bytes)) return pd_bad_rule;
  uint64_t keys = ref_at(w, ref + offsetof(zarp_pd_rule, keys));
  if (!pd_is_null(keys) && !record_inside(w, keys, sizeof(zarp_pd_keys))) return pd_bad_keys;
  if (!name_ok(w, ref_at(w, ref + offsetof(zarp_pd_rule, name)))) return pd_bad_name;
  return pd_ok;
}

pd_status function_ok(const image_walk &w, uint64_t ref) {
  if (!record_inside(w, ref, sizeof(zarp_pd_func))) return pd_bad_function;
  if (!name_ok(w, ref_at(w, ref + offsetof(zarp_pd_func, name)))) return pd_bad_name;
  for (size_t field : {offsetof(zarp_pd_func, value_db), offsetof(zarp_pd_func, params_db),
                       offsetof(zarp_pd_func, script_db), offsetof(zarp_pd_func, param0_db),
                       offsetof(zarp_pd_func, param1_db)}) {
    pd_status st = database_ref_ok(w, ref_at(w, ref + field));
    if (st != pd_ok) return st;
  }
  pd_status st = pd_ok;
  uint64_t rules_at = 0, end = 0;
  if (!walk_list(w, ref + sizeof(zarp_pd_func), &rules_at, &st,
                 [&](uint64_t e) { return exclusion_ok(w, e); }))
    return st;
  if (!walk_list(w, rules_at, &end, &st, [&](uint64_t r) { return rule_ok(w, r); })) return st;
  return pd_ok;
}

pd_status function_ref_ok(const image_walk &w, uint64_t ref) {
  return pd_is_null(ref) ? pd_ok : function_ok(w, ref);
}

// Checks the scratch list and each database it names, and collects their
// offsets, sorted, into a heap array (*out, freed by the caller). A null
// scratch_dbs reference lists no database, as an empty list does.
pd_status collect_databases(image_walk &w, uint64_t list, uint64_t **out, size_t *count) {
  *out = nullptr;
  *count = 0;
  if (pd_is_null(list)) return pd_ok;
  size_t n = 0;
  uint64_t end = 0;
  pd_status st = pd_ok;
  if (!walk_list(w, list, &end, &st, [&](uint64_t db) {
        ++n;
        return hs_database_ok(w, db);
      }))
    return st;
  if (n == 0) return pd_ok;
  auto *offsets = static_cast<uint64_t *>(std::malloc(n * sizeof(uint64_t)));
  if (offsets == nullptr) return pd_no_memory;
  for (size_t i = 0; i < n; ++i) offsets[i] = ref_at(w, list + 8 * i);
  std::sort(offsets, offsets + n);
  *out = offsets;
  *count = n;
  return pd_ok;
}

pd_status check_with_databases(const image_walk &w, const zarp_pd_header &h) {
  pd_status st = database_ref_ok(w, h.exclusion_db);
  if (st == pd_ok) st = database_ref_ok(w, h.domain_db);
  if (st == pd_ok) st = function_ref_ok(w, h.rinit_entry);
  if (st == pd_ok) st = function_ref_ok(w, h.fopen_entry);
  if (st != pd_ok) return st;
  uint64_t end = 0;
  walk_list(w, sizeof(zarp_pd_header), &end, &st, [&](uint64_t f) { return function_ok(w, f); });
  return st;
}

}  // namespace

// ---- public functions ----------------------------------------------------

pd_status pd_check_image(const uint8_t *base, size_t len) {
  image_walk w{byte_reader(base, len), base, 0, 0, nullptr, 0};
  zarp_pd_header h;
  if (len < sizeof h) return pd_bad_header;
  std::memcpy(&h, base, sizeof h);
  if (h.magic != ZARP_PD_MAGIC || h.format != ZARP_PD_FORMAT) return pd_bad_header;
  uint64_t end = 0;
  pd_status st = pd_ok;
  if (!walk_list(w, sizeof h, &end, &st, [](uint64_t) { return pd_ok; })) return st;
  if (h.bitset_words > ZARP_PD_MAX_BITSET_WORDS) return pd_bad_bitset;
  w.mask_bytes = h.bitset_words > 0 ? static_cast<size_t>(h.bitset_words) * 8 : 0;
  if (w.mask_bytes > 0 && !record_inside(w, h.bitset_template, w.mask_bytes))
    return pd_bad_template;
  if (const void *z = ::memrchr(base, 0, len))
    w.names_end = static_cast<uint64_t>(static_cast<const uint8_t *>(z) - base) + 1;

  uint64_t *listed = nullptr;
  st = collect_databases(w, h.scratch_dbs, &listed, &w.listed_count);
  if (st != pd_ok) return st;
  w.listed = listed;
  st = check_with_databases(w, h);
  std::free(listed);
  return st;
}

}  // namespace zarp

using zarp::pd_is_null;

zarp::pd_confirm_entry zarp_pd_confirm_at(uint32_t match_id) {
  zarp::pd_confirm_entry out{};
  if (zarp_pd_db == nullptr) return out;
  zarp::byte_reader in(zarp_pd_db, zarp_pd_db_len);
  const zarp_pd_header *h = zarp::pd_header();
  if (match_id < h->first_confirm_id) return out;
  const uint64_t table = h->confirm_table;
  if (pd_is_null(table)) return out;
  const uint64_t index = match_id - h->first_confirm_id;
  if (!in.contains(table, 8 * (index + 1))) return out;  // no wrap-around: index < 2^32
  uint64_t ref = 0;
  in.peek_at(table + 8 * index, &ref);
  if (pd_is_null(ref) || !in.contains(ref, sizeof(zarp_pd_confirm) + zarp::kPcreHeaderBytes))
    return out;
  const uint64_t code = ref + sizeof(zarp_pd_confirm);
  uint32_t magic = 0, size = 0;
  uint64_t tables = 0;
  in.peek_at(code, &magic);
  in.peek_at(code + zarp::kPcreSizeField, &size);
  in.peek_at(code + zarp::kPcreTablesField, &tables);
  uint16_t name_table = 0, name_entry = 0, name_count = 0;
  in.peek_at(code + zarp::kPcreNameTableField, &name_table);
  in.peek_at(code + zarp::kPcreNameEntryField, &name_entry);
  in.peek_at(code + zarp::kPcreNameCountField, &name_count);
  const uint64_t code_start = uint64_t{name_table} + uint64_t{name_entry} * name_count;
  if (magic != zarp::kPcreMagic || size < zarp::kPcreHeaderBytes || !in.contains(code, size) ||
      name_table < zarp::kPcreHeaderBytes || code_start >= size || tables != 0 ||
      reinterpret_cast<uintptr_t>(zarp_pd_db + code) % zarp::kPcreAlign != 0)
    return out;
  uint64_t extra = 0;
  in.peek_at(ref + offsetof(zarp_pd_confirm, extra), &extra);
  if (!pd_is_null(extra)) {
    if (!in.contains(extra, sizeof(pcre_extra))) return out;
    std::memcpy(&out.extra, zarp_pd_db + extra, sizeof out.extra);
    out.extra.flags &= ~zarp::kPcreExtraDroppedFlags;
    if ((out.extra.flags & ~zarp::kPcreExtraPlainFlags) != 0) return out;
    // Only the limits are read; the stored pointers mean nothing here.
    out.extra.study_data = out.extra.callout_data = out.extra.executable_jit = nullptr;
    out.extra.tables = nullptr;
    out.extra.mark = nullptr;
    out.has_extra = true;
  }
  int bit = 0;
  in.peek_at(ref + offsetof(zarp_pd_confirm, bit), &bit);
  out.bit = bit;
  out.code = reinterpret_cast<const pcre *>(zarp_pd_db + code);
  return out;
}
