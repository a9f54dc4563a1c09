#ifndef ZARP_ENGINE_H
#define ZARP_ENGINE_H

#include "common.h"
#include "pd_database.h"

ZARP_BEGIN_DECLS

/* ---- Signature matching -------------------------------------------------- */

/* What each Hyperscan scan of match_rules hands its match handler: the match
 * bitset of the check in progress with its number of words, and the scanned
 * text with its length in bytes. A handler sets or clears only bits below
 * 64 * bitset_words; any other bit number is passed over. */
typedef struct zarp_pd_scan_context {
  uint64_t *bitset;
  int bitset_words;
  const char *text;
  uint64_t text_len;
} zarp_pd_scan_context;

/* Signature matching of one hooked call over the mapped signature database:
 * scans the subject text, the stored parameters and the current script name
 * with the entry's Hyperscan databases, adds the heuristic bits, applies the
 * entry's exclusion records and returns its first rule whose key, level and
 * required bits fit and whose id is not whitelisted for the current script.
 * The rule lies in the mapping (valid until it is released); null when none
 * fires, and then word 0 of the match bitset is stored in *out_word0 (may be
 * null); when a rule fires *out_word0 is left as it was. entry is a function
 * record of the mapped database. With no database mapped nothing fires and
 * word 0 is 0. subject may be null (the empty text); scans take at most
 * 0xFFFFFFFF bytes of it. Allocates nothing; one call at a time. */
ZARP_API const zarp_pd_rule *match_rules(const zarp_pd_func *entry, const char *subject,
                                         uint64_t subject_len, int min_level, int group_key,
                                         uint64_t *out_word0);

/* The Hyperscan match handlers of match_rules; context is a
 * zarp_pd_scan_context. A match id below the database's first_confirm_id is
 * final; a larger one is confirmed when its confirmation pattern matches the
 * whole scanned text anchored at offset 0, and an id without a usable
 * confirmation entry counts as unconfirmed. Only the id and the context are
 * read. An unconfirmed match changes nothing and returns 0. On a final or
 * confirmed match:
 *   match_set_index sets the match's bit (the id, or the confirmation's bit)
 *     and returns 0 (the scan goes on);
 *   match_set_index_exclude_list_args sets bit 7 and clears bit 8, returns -3
 *     (the scan stops);
 *   match_set_index_exclude_list_script clears bit 9, returns 0;
 *   match_set_index_domain_blak_list_args sets bit 10, returns -3. */
ZARP_API int match_set_index(unsigned int id, unsigned long long from, unsigned long long to,
                             unsigned int flags, void *context);
ZARP_API int match_set_index_exclude_list_args(unsigned int id, unsigned long long from,
                                               unsigned long long to, unsigned int flags,
                                               void *context);
ZARP_API int match_set_index_exclude_list_script(unsigned int id, unsigned long long from,
                                                 unsigned long long to, unsigned int flags,
                                                 void *context);
ZARP_API int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from,
                                                   unsigned long long to, unsigned int flags,
                                                   void *context);

ZARP_END_DECLS

#endif
