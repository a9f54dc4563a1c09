// Building the per-function index of exclusion and rule records by key bit
// (pd_func_index.h) for a checked signature database image.
//
// The function references are collected and sorted to count the records of
// each distinct function once, which sizes one block; a walk over the
// references then fills it. Each function's records are sorted by key bit in
// a scratch array freed before the build returns; a function record that
// several references reach is counted and indexed once.
#include "lib/rules/pd_func_index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/rules/pd_check.h"
#include "lib/util/byte_reader.h"
#include "zarp/pd_database.h"

namespace zarp {

const pd_func_index *pd_loaded_index;

namespace {

// ---- records -------------------------------------------------------------

// Word 0's bits with fixed meanings (0 to 14): set or cleared by the
// heuristics, so poorer keys than bits only a match sets.
constexpr uint64_t kFixedBits = 0x7fff;
// Function flags ORed into word 0 before any step runs.
constexpr uint64_t kFlagsIntoWord0 = 0x1c;
constexpr int kNoKey = -1;

// What the first walk finds: totals and the largest function.
struct counts {
  uint64_t functions = 0;
  uint64_t exclusions = 0;
  uint64_t rules = 0;
  uint64_t most_records = 0;  // exclusions or rules of one function
};

// Where the second walk writes.
struct writer {
  uint32_t *slots;
  uint32_t slot_mask;
  pd_index_func *funcs;
  uint32_t func_count;
  pd_index_exclusion *exclusions;
  uint32_t exclusion_count;
  pd_index_keys *keys;
  uint32_t key_count;
  uint32_t *bucket_start;
  uint32_t bucket_count;
  uint32_t *rule_index;
  uint32_t rule_index_count;
};

// ---- private helpers -----------------------------------------------------

uint64_t ref_at(const uint8_t *base, uint64_t pos) { return load_le<uint64_t>(base + pos); }

// References of the null-ended inline list at pos; *end: after its terminator.
uint64_t list_length(const uint8_t *base, uint64_t pos, uint64_t *end) {
  uint64_t n = 0;
  while (!pd_is_null(ref_at(base, pos + 8 * n))) ++n;
  *end = pos + 8 * (n + 1);
  return n;
}

// Calls visit(ref) for every function reference of the header and its list.
template <typename Visit>
void each_function(const uint8_t *base, Visit visit) {
  zarp_pd_header h;
  std::memcpy(&h, base, sizeof h);
  for (uint64_t pos = sizeof h;; pos += 8) {
    const uint64_t ref = ref_at(base, pos);
    if (pd_is_null(ref)) break;
    visit(ref);
  }
  if (!pd_is_null(h.rinit_entry)) visit(h.rinit_entry);
  if (!pd_is_null(h.fopen_entry)) visit(h.fopen_entry);
}

uint64_t slot_hash(uint64_t offset) { return (offset * 0x9e3779b97f4a7c15ull) >> 32; }

// The key bit of the mask at mask (words words): a bit no benign call is
// expected to have when there is one (not in likely, not a fixed bit of word
// 0), else a fixed bit that is not likely, else any; the lowest of its kind.
// kNoKey for an empty mask.
int choose_key(const uint8_t *mask, int words, const uint8_t *likely, uint64_t likely0) {
  int best = kNoKey, best_rank = 3;
  for (int w = 0; w < words && best_rank > 0; ++w) {
    const uint64_t m = load_le<uint64_t>(mask + 8 * w);
    if (m == 0) continue;
    const uint64_t l = load_le<uint64_t>(likely + 8 * w) | (w == 0 ? likely0 : 0);
    const uint64_t fixed = w == 0 ? kFixedBits : 0;
    const uint64_t ranked[3] = {m & ~l & ~fixed, m & ~l & fixed, m & l};
    for (int rank = 0; rank < best_rank; ++rank)
      if (ranked[rank] != 0) {
        best = 64 * w + __builtin_ctzll(ranked[rank]);
        best_rank = rank;
        break;
      }
  }
  return best;
}

// Key words of the sorted (key bit << 32 | position) entries keyed[0, n),
// appended to out->keys with bucket numbers from first_bucket on; calls
// bucket(start) at the first entry of each key bit.
template <typename Bucket>
uint32_t add_key_words(writer *out, const uint64_t *keyed, uint64_t n, uint32_t first_bucket,
                       Bucket bucket) {
  const uint32_t first = out->key_count;
  uint32_t next_bucket = first_bucket;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t b = static_cast<uint32_t>(keyed[i] >> 32);
    if (i > 0 && b == static_cast<uint32_t>(keyed[i - 1] >> 32)) continue;
    const uint32_t word = b / 64;
    if (out->key_count == first || out->keys[out->key_count - 1].word != word)
      out->keys[out->key_count++] = pd_index_keys{0, word, next_bucket};
    out->keys[out->key_count - 1].mask |= uint64_t{1} << (b % 64);
    ++next_bucket;
    bucket(i);
  }
  return out->key_count - first;
}

// Indexes the function at ref into out, unless it is there already.
void add_function(const uint8_t *base, uint64_t ref, int words, uint64_t *keyed, writer *out) {
  for (uint64_t h = slot_hash(ref);; ++h) {
    const uint32_t slot = out->slots[h & out->slot_mask];
    if (slot == 0) break;
    if (out->funcs[slot - 1].entry == ref) return;
  }
  const uint64_t template_ref = ref_at(base, offsetof(zarp_pd_header, bitset_template));
  const uint8_t *likely = base + template_ref;
  const uint64_t likely0 = ref_at(base, ref + offsetof(zarp_pd_func, flags)) & kFlagsIntoWord0;
  pd_index_func f{};
  f.entry = ref;

  // Exclusions: in record order, each with its key bit.
  uint64_t rules_at = 0;
  const uint64_t exclusions_at = ref + sizeof(zarp_pd_func);
  const uint64_t e_count = list_length(base, exclusions_at, &rules_at);
  f.exclusions = out->exclusion_count;
  f.exclusion_count = static_cast<uint32_t>(e_count);
  uint64_t n = 0;
  for (uint64_t i = 0; i < e_count; ++i) {
    const uint64_t x = ref_at(base, exclusions_at + 8 * i);
    const int key = choose_key(base + x + sizeof(zarp_pd_exclusion), words, likely, likely0);
    pd_index_exclusion &e = out->exclusions[out->exclusion_count++];
    e.ref = x;
    e.word = key == kNoKey ? 0 : static_cast<uint32_t>(key / 64);
    e.key = key == kNoKey ? 0 : uint64_t{1} << (key % 64);
    if (key == kNoKey)
      f.exclusion_always = true;
    else
      keyed[n++] = static_cast<uint64_t>(key) << 32 | i;
  }
  std::sort(keyed, keyed + n);
  f.exclusion_keys = out->key_count;
  f.exclusion_key_count = add_key_words(out, keyed, n, 0, [](uint64_t) {});

  // Rules: the always-visited bucket, then one bucket per key bit, each in
  // record order.
  uint64_t end = 0;
  const uint64_t r_count = list_length(base, rules_at, &end);
  f.rules = rules_at;
  f.rule_count = static_cast<uint32_t>(r_count);
  f.always = out->bucket_count;
  out->bucket_start[out->bucket_count++] = out->rule_index_count;
  n = 0;
  for (uint64_t i = 0; i < r_count; ++i) {
    const uint64_t r = ref_at(base, rules_at + 8 * i);
    const int key = choose_key(base + r + sizeof(zarp_pd_rule), words, likely, likely0);
    if (key == kNoKey)
      out->rule_index[out->rule_index_count++] = static_cast<uint32_t>(i);
    else
      keyed[n++] = static_cast<uint64_t>(key) << 32 | i;
  }
  std::sort(keyed, keyed + n);
  // Bucket by bucket behind the always-visited rules; the sort keeps each
  // bucket's rules in record order.
  const uint32_t keyed_at = out->rule_index_count;
  f.rule_keys = out->key_count;
  f.rule_key_count = add_key_words(out, keyed, n, out->bucket_count, [&](uint64_t i) {
    out->bucket_start[out->bucket_count++] = keyed_at + static_cast<uint32_t>(i);
  });
  for (uint64_t i = 0; i < n; ++i)
    out->rule_index[out->rule_index_count++] = static_cast<uint32_t>(keyed[i]);
  out->bucket_start[out->bucket_count++] = out->rule_index_count;
  if (f.exclusion_key_count > 0 && out->keys[f.exclusion_keys].word == 0)
    f.exclusion_keys0 = out->keys[f.exclusion_keys].mask;
  if (f.rule_key_count > 0 && out->keys[f.rule_keys].word == 0) {
    f.rule_keys0 = out->keys[f.rule_keys].mask;
    f.rule_first0 = out->keys[f.rule_keys].first;
  }

  out->funcs[out->func_count] = f;
  for (uint64_t h = slot_hash(ref);; ++h)
    if (out->slots[h & out->slot_mask] == 0) {
      out->slots[h & out->slot_mask] = ++out->func_count;
      break;
    }
}

size_t round_up(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

// ---- public functions ----------------------------------------------------

const pd_func_index *pd_build_index(const uint8_t *base) {
  zarp_pd_header h;
  std::memcpy(&h, base, sizeof h);
  if (h.bitset_words < 1) return nullptr;
  const int words = h.bitset_words;

  // The distinct function records: a damaged file may list one function
  // record many times, and counting its records once per reference would
  // size the block (and cost the walk) by references times records.
  uint64_t references = 0;
  each_function(base, [&](uint64_t) { ++references; });
  if (references == 0) return nullptr;
  auto *distinct = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * references));
  if (distinct == nullptr) return nullptr;
  uint64_t listed = 0;
  each_function(base, [&](uint64_t ref) { distinct[listed++] = ref; });
  std::sort(distinct, distinct + listed);
  const uint64_t *const distinct_end = std::unique(distinct, distinct + listed);
  counts c;
  for (const uint64_t *ref = distinct; ref != distinct_end; ++ref) {
    uint64_t rules_at = 0, end = 0;
    const uint64_t e = list_length(base, *ref + sizeof(zarp_pd_func), &rules_at);
    const uint64_t r = list_length(base, rules_at, &end);
    ++c.functions;
    c.exclusions += e;
    c.rules += r;
    c.most_records = std::max(c.most_records, std::max(e, r));
  }
  std::free(distinct);
  // Positions and bucket numbers are 32-bit.
  if (c.functions == 0 || c.exclusions + c.rules + 2 * c.functions > UINT32_MAX / 2) return nullptr;

  uint64_t slots = 2;
  while (slots < 2 * c.functions) slots *= 2;
  const size_t bucket_starts = c.rules + 2 * c.functions;
  size_t at = round_up(sizeof(pd_func_index));
  const size_t slots_at = at;
  at += round_up(slots * sizeof(uint32_t));
  const size_t funcs_at = at;
  at += c.functions * sizeof(pd_index_func);
  const size_t exclusions_at = at;
  at += c.exclusions * sizeof(pd_index_exclusion);
  const size_t keys_at = at;
  at += (c.exclusions + c.rules) * sizeof(pd_index_keys);
  const size_t buckets_at = at;
  at += round_up(bucket_starts * sizeof(uint32_t));
  const size_t rule_index_at = at;
  at += round_up(c.rules * sizeof(uint32_t));

  auto *block = static_cast<uint8_t *>(std::calloc(1, at));
  if (block == nullptr) return nullptr;
  auto *keyed = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * (c.most_records + 1)));
  if (keyed == nullptr) {
    std::free(block);
    return nullptr;
  }
  writer out{};
  out.slots = reinterpret_cast<uint32_t *>(block + slots_at);
  out.slot_mask = static_cast<uint32_t>(slots - 1);
  out.funcs = reinterpret_cast<pd_index_func *>(block + funcs_at);
  out.exclusions = reinterpret_cast<pd_index_exclusion *>(block + exclusions_at);
  out.keys = reinterpret_cast<pd_index_keys *>(block + keys_at);
  out.bucket_start = reinterpret_cast<uint32_t *>(block + buckets_at);
  out.rule_index = reinterpret_cast<uint32_t *>(block + rule_index_at);
  each_function(base, [&](uint64_t ref) { add_function(base, ref, words, keyed, &out); });
  std::free(keyed);

  auto *index = reinterpret_cast<pd_func_index *>(block);
  index->base = base;
  index->bytes = at;
  index->slot_mask = out.slot_mask;
  index->slots = out.slots;
  index->funcs = out.funcs;
  index->exclusions = out.exclusions;
  index->keys = out.keys;
  index->bucket_start = out.bucket_start;
  index->rule_index = out.rule_index;
  return index;
}

void pd_free_index(const pd_func_index *index) { std::free(const_cast<pd_func_index *>(index)); }

}  // namespace zarp
