// Checking a signature database image before it is used in place, and the
// bounded accessors for what only a match reaches.
//
// pd_check_image walks every record reachable from the header once per
// reference: the header, the template, the scratch list with each Hyperscan
// database's header, every function with its two inline lists, each exclusion
// and rule with its mask, each key record and each name up to its zero byte.
// Its cost is linear in the references it meets, and it reads nothing of a
// Hyperscan database but its header (the runtime's own check of each database
// runs when the scratch space is allocated). The confirmation table has no
// stored length, so its entries are checked where a match reaches them
// (zarp_pd_confirm_at).
//
// The file format puts no alignment on the library's own records, so they are
// read by copying them or their fields out of the mapping (pd_load,
// pd_load_field), never through a typed pointer into it. Only the Hyperscan
// databases, which the runtime reads in place, must be aligned.
#ifndef ZARP_LIB_RULES_PD_CHECK_H
#define ZARP_LIB_RULES_PD_CHECK_H

#include <hs/hs.h>
#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zarp/pd_database.h"

namespace zarp {

// Why an image was refused; pd_ok when it may be used in place.
enum pd_status {
  pd_ok = 0,
  pd_bad_header,         // shorter than the header, or magic or format differ
  pd_bad_bitset,         // bitset_words above ZARP_PD_MAX_BITSET_WORDS
  pd_bad_template,       // template missing or outside the file
  pd_bad_list,           // an inline reference list runs past the end of the file
  pd_bad_function,       // a zarp_pd_func outside the file
  pd_bad_exclusion,      // a zarp_pd_exclusion (with its mask) outside the file
  pd_bad_rule,           // a zarp_pd_rule (with its mask) outside the file
  pd_bad_keys,           // a zarp_pd_keys outside the file
  pd_bad_name,           // a name outside the file or without its zero byte
  pd_bad_hs_database,    // a Hyperscan database outside the file, misplaced or invalid
  pd_unlisted_database,  // a database reference that scratch_dbs does not list
  pd_no_memory,          // the check could not allocate its list of databases
};

// Hyperscan's database header, as its runtime lays it out: 104 bytes, read as
// fields of up to 8 bytes, with the engine's offset from the database start as
// a u32 at 36. The engine starts at a 64-byte boundary within the header's
// padding.
inline constexpr size_t kHsHeaderBytes = 104;
inline constexpr size_t kHsHeaderAlign = 8;
inline constexpr size_t kHsBytecodeField = 36;
inline constexpr size_t kHsMinBytecode = 40;
inline constexpr size_t kHsEngineAlign = 64;

// Checks the image [base, base + len) that will be used at base. Alignment of
// the Hyperscan databases is checked on their addresses, so base must be where
// the image is used (a page-aligned mapping in the library).
pd_status pd_check_image(const uint8_t *base, size_t len);

inline bool pd_is_null(uint64_t ref) { return ref == 0 || ref == ~uint64_t{0}; }

// The records of the mapped database, for references that pd_check_image has
// checked. A null reference reads as a zeroed record, no text or no database.

// A copy of the record of type T at ref.
template <typename T>
inline T pd_load(uint64_t ref) {
  T v{};
  if (!pd_is_null(ref)) std::memcpy(&v, zarp_pd_db + ref, sizeof v);
  return v;
}

// A copy of the field of type T at byte `offset` of the record at ref, e.g.
// pd_load_field<uint64_t>(rule, offsetof(zarp_pd_rule, keys)), or mask word w
// of a rule at sizeof(zarp_pd_rule) + 8 * w.
template <typename T>
inline T pd_load_field(uint64_t ref, size_t offset) {
  T v{};
  if (!pd_is_null(ref)) std::memcpy(&v, zarp_pd_db + ref + offset, sizeof v);
  return v;
}

// The zero-terminated text at ref, or null.
inline const char *pd_text(uint64_t ref) {
  return pd_is_null(ref) ? nullptr : reinterpret_cast<const char *>(zarp_pd_db + ref);
}

// The Hyperscan database at ref, scanned in place (the check placed it at the
// alignment the runtime needs), or null.
inline const hs_database_t *pd_database(uint64_t ref) {
  return pd_is_null(ref) ? nullptr : reinterpret_cast<const hs_database_t *>(zarp_pd_db + ref);
}

// The address of the zarp_pd_func at ref, as the function walks hand it out:
// an identity only, read through pd_func_field (it may be unaligned), or null.
inline const zarp_pd_func *pd_func_at(uint64_t ref) {
  return pd_is_null(ref) ? nullptr : reinterpret_cast<const zarp_pd_func *>(zarp_pd_db + ref);
}

// A copy of the field of type T at byte `offset` of the function record at f.
template <typename T>
inline T pd_func_field(const zarp_pd_func *f, size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const uint8_t *>(f) + offset, sizeof v);
  return v;
}

// The header, at the start of the page-aligned mapping.
inline const zarp_pd_header *pd_header() {
  return reinterpret_cast<const zarp_pd_header *>(zarp_pd_db);
}

// A confirmation read out of the mapped database. code is null when the
// match counts as unconfirmed; extra then means nothing.
struct pd_confirm_entry {
  const pcre *code;  // the compiled pattern, in place
  bool has_extra;    // pass &extra to pcre_exec, else null
  pcre_extra extra;  // a copy of the stored pcre_extra
  int bit;           // the bit a confirmed match sets
};

}  // namespace zarp

// The confirmation for match_id of the mapped database. Unconfirmed (code
// null) when match_id is below first_confirm_id, there is no database or
// table, or the entry, its record, its compiled pattern or its pcre_extra
// lies outside the file or cannot be used: a pattern with its own character
// tables, whose code would start past its end, or at an address not aligned
// for PCRE's header (PCRE reads it in place through its own record type), an
// extra carrying character tables or callout data. Stored study data, JIT
// code and mark pointers are dropped (an anchored run without start
// optimisation, as signature matching makes, reads none of them).
zarp::pd_confirm_entry zarp_pd_confirm_at(uint32_t match_id);

#endif
