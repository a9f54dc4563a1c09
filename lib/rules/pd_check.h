// Checking a signature database image before it is used in place, and the
// bounded accessors for what only a match reaches.
//
// pd_check_image walks every record reachable from the header once per
// reference: the header, the template, the scratch list with each Hyperscan
// database's header, every function with its two inline lists, each exclusion
// and rule with its mask, each key record and each name up to its zero byte.
// Its cost is linear in the references it meets plus the bytes of the masks
// and names, and it reads nothing of a Hyperscan database but its header
// (the runtime's own check of each database runs when the scratch space is
// allocated). The confirmation table has no stored length, so its entries are
// checked where a match reaches them (zarp_pd_confirm_at).
#ifndef ZARP_LIB_RULES_PD_CHECK_H
#define ZARP_LIB_RULES_PD_CHECK_H

#include <cstddef>
#include <cstdint>

#include "zarp/pd_database.h"

namespace zarp {

// Why an image was refused; pd_ok when it may be used in place.
enum pd_status {
  pd_ok = 0,
  pd_bad_header,         // shorter than the header, or magic or format differ
  pd_bad_bitset,         // bitset_words above ZARP_PD_MAX_BITSET_WORDS
  pd_bad_template,       // template missing, misaligned or outside the file
  pd_bad_list,           // an inline reference list runs past the end of the file
  pd_bad_function,       // a zarp_pd_func misaligned or outside the file
  pd_bad_exclusion,      // a zarp_pd_exclusion (with its mask) outside the file
  pd_bad_rule,           // a zarp_pd_rule (with its mask) outside the file
  pd_bad_keys,           // a zarp_pd_keys outside the file
  pd_bad_name,           // a name outside the file or without its zero byte
  pd_bad_hs_database,    // a Hyperscan database outside the file, misplaced or invalid
  pd_unlisted_database,  // a database reference that scratch_dbs does not list
  pd_no_memory,          // the check could not allocate its list of databases
};

// Hyperscan's database header, as its runtime lays it out: 104 bytes with the
// engine's offset from the database start as a u32 at 36. The engine starts
// at a 64-byte boundary within the header's padding.
inline constexpr size_t kHsHeaderBytes = 104;
inline constexpr size_t kHsBytecodeField = 36;
inline constexpr size_t kHsMinBytecode = 40;
inline constexpr size_t kHsEngineAlign = 64;

// Checks the image [base, base + len) that will be used at base. Alignment of
// the Hyperscan databases is checked on their addresses, so base must be where
// the image is used (a page-aligned mapping in the library).
pd_status pd_check_image(const uint8_t *base, size_t len);

inline bool pd_is_null(uint64_t ref) { return ref == 0 || ref == ~uint64_t{0}; }

// The record a reference of the mapped database names, or null for a null
// reference. Only for references that pd_check_image has checked.
template <typename T>
inline const T *pd_record(uint64_t ref) {
  return pd_is_null(ref) ? nullptr : reinterpret_cast<const T *>(zarp_pd_db + ref);
}

inline const zarp_pd_header *pd_header() {
  return reinterpret_cast<const zarp_pd_header *>(zarp_pd_db);
}

}  // namespace zarp

// The confirmation record for match_id of the mapped database, or null when
// match_id is below first_confirm_id, there is no database or table, or the
// entry, its record, its compiled pattern or its pcre_extra lies outside the
// file or is not usable in place (a pattern with its own character tables, an
// extra carrying pointers). A null answer counts as an unconfirmed match.
const zarp_pd_confirm *zarp_pd_confirm_at(uint32_t match_id);

#endif
