// Signature matching: does a signature rule fire for one hooked call.
//
// The called function's Hyperscan databases are scanned over the subject
// text, the stored parameters and the current script name; every final or
// PCRE-confirmed match sets a bit of a match bitset that lives on this
// function's stack, sized from the database (at most ZARP_PD_MAX_BITSET_WORDS
// words, 32 KiB). Heuristics add further bits, the function's exclusion
// records clear bits, and the first rule whose key, level and required bits
// fit and whose id is not whitelisted is the verdict.
//
// Cost of one call: at most 1 + 10 + 1 + 1 + 1 + 10 + 1 + 10 Hyperscan scans
// (each parameter at most 1024 bytes), one PCRE run per match that needs
// confirmation, and, when the function asks for them, ten host names found
// and scanned where they lie in their parameters (nothing copied), one mail
// test, at most ten danger-marker lookups and one exclusion-list test; then
// at most (E + R) * bitset_words word comparisons for E exclusion and R rule
// records (for bitsets of up to four words about a dozen instructions a
// record), the whitelist consulted only for a rule that would otherwise fire.
// Nothing is allocated.
//
// The database was checked at load: every record reached from a function
// lies inside the mapping, so records are read in place, each copied out with
// memcpy since the file does not promise alignment. Bit numbers that come
// from the file (match ids, confirmation and exclusion bits) are not checked
// at load; a bit outside the bitset is passed over.
#include <hs/hs.h>
#include <pcre.h>

#include <climits>
#include <cstring>

#include "lib/engine/call_params.h"
#include "lib/engine/domain_name.h"
#include "lib/engine/record_fields.h"
#include "lib/rules/pd_check.h"
#include "lib/util/byte_reader.h"
#include "zarp/danger.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

using zarp::engine::param_len;
using zarp::engine::param_text;

// ---- records -------------------------------------------------------------

// Function flags: which evidence steps run.
constexpr uint64_t kFlagsIntoWord0 = 0x1c;  // bits 2 to 4, ORed into word 0 at the start
constexpr uint64_t kFlagValue = 0x4;
constexpr uint64_t kFlagParams = 0x8;
constexpr uint64_t kFlagScript = 0x10;
constexpr uint64_t kFlagParam0 = 0x20;
constexpr uint64_t kFlagParam1 = 0x40;
constexpr uint64_t kFlagExcludeArgs = 0x80 | 0x100;
constexpr uint64_t kFlagExcludeScript = 0x200;
constexpr uint64_t kFlagDomain = 0x400;
constexpr uint64_t kFlagMail = 0x800;
constexpr uint64_t kFlagFopenMode = 0x1000;
constexpr uint64_t kFlagDanger = 0x2000 | 0x4000;
constexpr uint64_t kFlagExcludeList = 0x4000;

// Bits of word 0 with fixed meanings.
constexpr uint64_t kBitScriptRules = uint64_t{1} << 1;  // per-script rules still to be consulted
constexpr uint64_t kBitExcludeArgs = uint64_t{1} << 7;
constexpr uint64_t kBitNoExcludeArgs = uint64_t{1} << 8;
constexpr uint64_t kBitNoExcludeScript = uint64_t{1} << 9;
constexpr uint64_t kBitDomain = uint64_t{1} << 10;
constexpr uint64_t kBitMail = uint64_t{1} << 11;
constexpr uint64_t kBitNotReadOnlyOpen = uint64_t{1} << 12;
constexpr uint64_t kBitDangerFile = uint64_t{1} << 13;
constexpr uint64_t kBitFileEvidence = uint64_t{1} << 14;

// Parameters shorter than this are not scanned against the exclusion and
// host-name databases, nor is a shorter script name against the exclusions.
constexpr int kMinListedParam = 5;
constexpr int kScriptExcludeMin = 5;
constexpr int kStopScan = -3;  // a handler's result that ends the scan
constexpr int kConfirmOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kOvectorInts = 30;

// ---- reading the mapped database -------------------------------------------

// A record of the mapping copied out (records need not be aligned).
template <typename T>
inline T record_at(const void *p) {
  return zarp::engine::load_at<T>(p, 0);
}

inline uint64_t ref_at(const uint8_t *p) { return zarp::load_le<uint64_t>(p); }

// ---- the match bitset ------------------------------------------------------

inline void set_bit(const zarp_pd_scan_context *ctx, long long bit) {
  if (bit < 0 || bit >= 64LL * ctx->bitset_words) return;
  ctx->bitset[bit >> 6] |= uint64_t{1} << (bit & 63);
}

inline void clear_bit(uint64_t *bits, int words, long long bit) {
  if (bit < 0 || bit >= 64LL * words) return;
  bits[bit >> 6] &= ~(uint64_t{1} << (bit & 63));
}

// ---- mask tests ------------------------------------------------------------

// The walks test the mask of every exclusion and rule record against the
// bitset, and most masks of a benign call are absent. The bitset is prepared
// once for them: each word inverted, so that a mask word ANDed with it gives
// the bits missing, and, when no bit past word 0 is set (the usual state of a
// benign call: the template and the heuristics write word 0 only), the
// further mask words need only be zero. Bitsets of up to kUnrolledWords
// words are tested with their words unrolled and held in registers, so that
// one mask costs about two instructions a word and one branch; larger ones
// word by word, stopping at the first word with a bit missing.
constexpr int kUnrolledWords = 4;

// A bitset of N words, 1 to kUnrolledWords; kUpperZero: words 1 to N - 1 are
// zero (exclusions only clear bits, so they stay zero over the walks).
template <int N, bool kUpperZero>
struct unrolled_bitset {
  static_assert(N >= 1 && N <= kUnrolledWords && (N > 1 || !kUpperZero));
  uint64_t inverted[N];

  explicit unrolled_bitset(const uint64_t *bits) { take(bits); }
  void take(const uint64_t *bits) {
    for (int w = 0; w < N; ++w) inverted[w] = ~bits[w];
  }
  bool present(const uint8_t *mask) const {
    uint64_t missing = zarp::load_le<uint64_t>(mask) & inverted[0];
    for (int w = 1; w < N; ++w) {
      const uint64_t m = zarp::load_le<uint64_t>(mask + 8 * w);
      missing |= kUpperZero ? m : m & inverted[w];
    }
    return missing == 0;
  }
};

// A bitset of any number of mask words, read in place; with none every mask
// is present.
struct word_by_word_bitset {
  const uint64_t *bits;
  int words;

  void take(const uint64_t *) {}
  bool present(const uint8_t *mask) const {
    for (int w = 0; w < words; ++w)
      if ((zarp::load_le<uint64_t>(mask + 8 * w) & ~bits[w]) != 0) return false;
    return true;
  }
};

// ---- confirmation ----------------------------------------------------------

// True when a match of id counts: a final id, or one whose confirmation
// pattern matches the whole scanned text anchored at its start. *bit is the
// bit the match stands for. An id without a usable confirmation entry (a
// damaged file) counts as unconfirmed.
bool match_counts(unsigned int id, const zarp_pd_scan_context *ctx, long long *bit) {
  if (zarp_pd_db == nullptr) return false;
  const auto first = record_at<uint32_t>(zarp_pd_db + offsetof(zarp_pd_header, first_confirm_id));
  if (id < first) {
    *bit = id;
    return true;
  }
  const zarp::pd_confirm_entry confirm = zarp_pd_confirm_at(id);
  if (confirm.code == nullptr) return false;
  const auto *code = confirm.code;
  const pcre_extra *extra = confirm.has_extra ? &confirm.extra : nullptr;
  const int len = ctx->text_len > INT_MAX ? INT_MAX : static_cast<int>(ctx->text_len);
  int ovector[kOvectorInts];
  if (pcre_exec(code, extra, ctx->text, len, 0, kConfirmOptions, ovector, kOvectorInts) <= 0)
    return false;
  *bit = confirm.bit;
  return true;
}

// ---- evidence --------------------------------------------------------------

// What the evidence scans of one call share: the mapping's start and the
// scratch space, read once (the calls between the scans could otherwise make
// the compiler reload them for every scan), and the handlers' context.
struct scanner {
  const uint8_t *db;
  hs_scratch_t *scratch;
  zarp_pd_scan_context ctx;

  // One scan of text with the database at ref; Hyperscan's result. A text
  // longer than Hyperscan's 32-bit length is scanned over its first 2^32 - 1
  // bytes.
  hs_error_t scan(uint64_t ref, const char *text, uint64_t len, match_event_handler on_match) {
    ctx.text = text;
    ctx.text_len = len > UINT32_MAX ? UINT32_MAX : len;
    return hs_scan(reinterpret_cast<const hs_database_t *>(db + ref), text,
                   static_cast<unsigned int>(ctx.text_len), 0, scratch, on_match, &ctx);
  }
};

// The file-open mode "r" or "rb" as the second parameter.
inline bool read_only_mode(int count) {
  if (count < 2) return false;
  const int len = param_len(1);
  const char *mode = param_text(1);
  return (len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b');
}

// A parameter names a file marked as dangerous (relative to the script).
bool names_danger_file(int count, const char *script) {
  for (int i = 0; i < count; ++i)
    if (param_len(i) >= 1 && zarp_check_if_file_marked_as_danger(
                                 param_text(i), script, zarp_malware_dir_fd, zarp_cur_tenant) != 0)
      return true;
  return false;
}

// ---- exclusions and rules --------------------------------------------------

// A rule whose mask is present fires when its level reaches min_level, its
// key record puts it in the group and its id is not whitelisted. Out of line:
// few rules of a call get this far, and each walk below would carry a copy.
[[gnu::noinline]] bool rule_fires(const uint8_t *db, const uint8_t *r, int min_level,
                                  int group_key) {
  const auto rule = record_at<zarp_pd_rule>(r);
  if (rule.level < min_level || zarp::pd_is_null(rule.keys)) return false;
  const auto keys = record_at<zarp_pd_keys>(db + rule.keys);
  if (!((keys.key == group_key && group_key != 0) || keys.all_keys != 0)) return false;
  return zarp_is_file_white_listed(rule.id) == 0;
}

// The exclusion records, then the rules: the two null-ended lists from pos
// (behind the function record) in the mapping that starts at db. A record
// whose mask is present clears bit 1 and its own bit, and later records see
// what earlier ones cleared. The tests of a rule have no effects, so its
// mask, which most rules of a benign call fail and which lies in the rule
// record itself, is tested first. Returns the first rule that fires, or null.
template <typename Bitset>
const uint8_t *first_rule(const uint8_t *db, const uint8_t *pos, uint64_t *bits, int words,
                          Bitset set, int min_level, int group_key) {
  for (uint64_t ref; !zarp::pd_is_null(ref = ref_at(pos)); pos += 8) {
    const uint8_t *x = db + ref;
    if (!set.present(x + sizeof(zarp_pd_exclusion))) continue;
    bits[0] &= ~kBitScriptRules;
    clear_bit(bits, words, record_at<zarp_pd_exclusion>(x).bit);
    set.take(bits);
  }
  pos += 8;  // past the exclusion list's terminator
  for (uint64_t ref; !zarp::pd_is_null(ref = ref_at(pos)); pos += 8) {
    const uint8_t *r = db + ref;
    if (set.present(r + sizeof(zarp_pd_rule)) && rule_fires(db, r, min_level, group_key)) return r;
  }
  return nullptr;
}

// The walks over a bitset of N mask words, the further words tested for zero
// alone when they are.
template <int N>
const uint8_t *first_rule_unrolled(const uint8_t *db, const uint8_t *pos, uint64_t *bits,
                                   int min_level, int group_key) {
  if constexpr (N > 1) {
    uint64_t upper = 0;
    for (int w = 1; w < N; ++w) upper |= bits[w];
    if (upper == 0)
      return first_rule(db, pos, bits, N, unrolled_bitset<N, true>(bits), min_level, group_key);
  }
  return first_rule(db, pos, bits, N, unrolled_bitset<N, false>(bits), min_level, group_key);
}

}  // namespace

// ---- public functions ----------------------------------------------------

extern "C" {

int match_set_index(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                    void *context) {
  auto *ctx = static_cast<zarp_pd_scan_context *>(context);
  long long bit = 0;
  if (match_counts(id, ctx, &bit)) set_bit(ctx, bit);
  return 0;
}

int match_set_index_exclude_list_args(unsigned int id, unsigned long long, unsigned long long,
                                      unsigned int, void *context) {
  auto *ctx = static_cast<zarp_pd_scan_context *>(context);
  long long bit = 0;
  if (!match_counts(id, ctx, &bit)) return 0;
  ctx->bitset[0] = (ctx->bitset[0] | kBitExcludeArgs) & ~kBitNoExcludeArgs;
  return kStopScan;
}

int match_set_index_exclude_list_script(unsigned int id, unsigned long long, unsigned long long,
                                        unsigned int, void *context) {
  auto *ctx = static_cast<zarp_pd_scan_context *>(context);
  long long bit = 0;
  if (match_counts(id, ctx, &bit)) ctx->bitset[0] &= ~kBitNoExcludeScript;
  return 0;
}

int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long, unsigned long long,
                                          unsigned int, void *context) {
  auto *ctx = static_cast<zarp_pd_scan_context *>(context);
  long long bit = 0;
  if (!match_counts(id, ctx, &bit)) return 0;
  ctx->bitset[0] |= kBitDomain;
  return kStopScan;
}

const zarp_pd_rule *match_rules(const zarp_pd_func *entry, const char *subject,
                                uint64_t subject_len, int min_level, int group_key,
                                uint64_t *out_word0) {
  if (zarp_pd_db == nullptr || entry == nullptr) {
    if (out_word0 != nullptr) *out_word0 = 0;
    return nullptr;
  }
  if (subject == nullptr) {
    subject = "";
    subject_len = 0;
  }
  const uint8_t *const db = zarp_pd_db;
  const auto header = [db](size_t offset) { return zarp::engine::load_at<uint64_t>(db, offset); };
  // Masks have bitset_words words (none when it is below 1); the bitset has
  // at least one word, so that word 0 always exists.
  const auto bitset_words = zarp::engine::load_at<int>(db, offsetof(zarp_pd_header, bitset_words));
  const int mask_words = bitset_words < 1                          ? 0
                         : bitset_words > ZARP_PD_MAX_BITSET_WORDS ? ZARP_PD_MAX_BITSET_WORDS
                                                                   : bitset_words;
  const int words = mask_words > 0 ? mask_words : 1;
  auto *bits = static_cast<uint64_t *>(__builtin_alloca(sizeof(uint64_t) * words));
  const uint64_t bitset_template = header(offsetof(zarp_pd_header, bitset_template));
  if (mask_words > 0 && !zarp::pd_is_null(bitset_template))
    std::memcpy(bits, db + bitset_template, sizeof(uint64_t) * mask_words);
  else
    std::memset(bits, 0, sizeof(uint64_t) * words);

  const auto f = record_at<zarp_pd_func>(entry);
  bits[0] |= f.flags & kFlagsIntoWord0;
  const char *script = zarp_cur_php_fname;
  const size_t script_len = strnlen(script, sizeof zarp_cur_php_fname);
  // The parameters' lengths, clamped once for the steps below.
  const int count = zarp::engine::param_total();
  int lens[ZARP_PARAM_MAX];
  for (int i = 0; i < count; ++i) lens[i] = param_len(i);
  scanner s{db, zarp_pd_scratch, {bits, words, nullptr, 0}};
  using zarp::pd_is_null;

  if ((f.flags & kFlagValue) && !pd_is_null(f.value_db))
    s.scan(f.value_db, subject, subject_len, match_set_index);
  if ((f.flags & kFlagParams) && !pd_is_null(f.params_db))
    for (int i = 0; i < count; ++i)
      if (s.scan(f.params_db, param_text(i), lens[i], match_set_index) != HS_SUCCESS) break;
  if ((f.flags & kFlagScript) && script_len > 0 && !pd_is_null(f.script_db))
    s.scan(f.script_db, script, script_len, match_set_index);
  if ((f.flags & kFlagParam0) && count > 0 && !pd_is_null(f.param0_db))
    s.scan(f.param0_db, param_text(0), lens[0], match_set_index);
  if ((f.flags & kFlagParam1) && count >= 2 && !pd_is_null(f.param1_db))
    s.scan(f.param1_db, param_text(1), lens[1], match_set_index);
  const uint64_t exclusion_db = header(offsetof(zarp_pd_header, exclusion_db));
  if ((f.flags & kFlagExcludeArgs) && !pd_is_null(exclusion_db))
    for (int i = 0; i < count; ++i)
      if (lens[i] >= kMinListedParam && s.scan(exclusion_db, param_text(i), lens[i],
                                               match_set_index_exclude_list_args) != HS_SUCCESS)
        break;
  if ((f.flags & kFlagExcludeScript) && script_len >= kScriptExcludeMin &&
      !pd_is_null(exclusion_db))
    s.scan(exclusion_db, script, script_len, match_set_index_exclude_list_script);
  const uint64_t domain_db = header(offsetof(zarp_pd_header, domain_db));
  if ((f.flags & kFlagDomain) && count > 0 && !pd_is_null(domain_db))
    for (int i = 0; i < count; ++i) {
      if (lens[i] < kMinListedParam) continue;
      // The host name scanned where it lies in the parameter: the bytes the
      // extraction would copy out (at most 255, no NUL among them).
      const zarp::engine::domain_span host = zarp::engine::domain_name_span(param_text(i));
      if (s.scan(domain_db, host.start, host.len, match_set_index_domain_blak_list_args) !=
          HS_SUCCESS)
        break;
    }
  if ((f.flags & kFlagMail) &&
      zarp_check_mail_heuristic(pd_is_null(f.name) ? nullptr
                                                   : reinterpret_cast<const char *>(db + f.name)))
    bits[0] |= kBitMail;
  const uint64_t fopen_entry = header(offsetof(zarp_pd_header, fopen_entry));
  if ((f.flags & kFlagFopenMode) && !pd_is_null(fopen_entry) &&
      db + fopen_entry == reinterpret_cast<const uint8_t *>(entry) && read_only_mode(count))
    bits[0] &= ~kBitNotReadOnlyOpen;
  if ((f.flags & kFlagDanger) && zarp_malware_dir_config != nullptr && script_len > 0 &&
      names_danger_file(count, script))
    bits[0] |= kBitDangerFile;
  if ((f.flags & kFlagExcludeList) &&
      ((bits[0] & kBitDangerFile) != 0 || zarp_check_exclude_list() != 0))
    bits[0] |= kBitFileEvidence;

  const uint8_t *const lists = reinterpret_cast<const uint8_t *>(entry) + sizeof(zarp_pd_func);
  const uint8_t *fired = nullptr;
  switch (mask_words) {
    case 1:
      fired = first_rule_unrolled<1>(db, lists, bits, min_level, group_key);
      break;
    case 2:
      fired = first_rule_unrolled<2>(db, lists, bits, min_level, group_key);
      break;
    case 3:
      fired = first_rule_unrolled<3>(db, lists, bits, min_level, group_key);
      break;
    case 4:
      fired = first_rule_unrolled<4>(db, lists, bits, min_level, group_key);
      break;
    default:
      fired = first_rule(db, lists, bits, words, word_by_word_bitset{bits, mask_words}, min_level,
                         group_key);
      break;
  }
  if (fired != nullptr) return reinterpret_cast<const zarp_pd_rule *>(fired);
  if (out_word0 != nullptr) *out_word0 = bits[0];
  return nullptr;
}

}  // extern "C"
