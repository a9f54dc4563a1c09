// Byte-order conversion of the compiled patterns of a rules region.
//
// A rules file may come from a builder of the other byte order; PCRE swaps
// such an image in place and leaves one already in host order as it is (it
// only resets the image's tables pointer, so an image in host order whose
// tables pointer is null is not handed to it at all: the common case costs
// two reads and no write). The region comes from a file, so
// every record, pointer array and pattern is checked to lie inside it before
// it is read or handed to PCRE, and fields are read as bytes: records made by
// the region allocator carry no alignment. Lists and chains are walked by
// next; the walk visits at most region size / 8 records in all, so a damaged
// list that loops ends too. Cost: one PCRE call per listed pattern, linear in
// the number of rules and chain members, independent of the region's other
// contents.
#include "lib/rules/pattern_byte_order.h"

#include <pcre.h>

#include <cstddef>
#include <cstdint>

#include "lib/util/byte_reader.h"
#include "zarp/region.h"

namespace {

// ---- records ---------------------------------------------------------------

// The part of a zarp_rule that readers use.
constexpr uint64_t kRuleReadSize = offsetof(zarp_rule, match_mode) + sizeof(uint32_t);
static_assert(kRuleReadSize == 460);

// The fixed header of a compiled PCRE 8 image, which the conversion reads and
// writes; every image is longer.
constexpr uint64_t kPatternHeaderSize = 64;
// pcre_study_data: size, flags, 32 start-bit bytes, minimum length. PCRE
// swaps its words for an image of the other byte order.
constexpr uint64_t kStudyDataSize = 4 + 4 + 32 + 4;
// In that header: the magic number ("PCRE" in the writer's byte order) at 0
// and the character tables pointer at 48, which the conversion sets to null.
constexpr size_t kMagicOffset = 0;
constexpr uint32_t kHostMagic = 0x50435245;
constexpr size_t kTablesOffset = 48;

// Where a pattern and its pcre_extra pointer lie in a record, and its size.
struct pattern_fields {
  size_t size;
  size_t pattern;
  size_t extra;
};

constexpr pattern_fields kRuleMain = {offsetof(zarp_rule, pattern_size),
                                      offsetof(zarp_rule, pattern),
                                      offsetof(zarp_rule, pattern_extra)};
constexpr pattern_fields kParamPattern = {offsetof(zarp_param_pattern, pattern_size),
                                          offsetof(zarp_param_pattern, pattern),
                                          offsetof(zarp_param_pattern, pattern_extra)};

class region_walk {
 public:
  explicit region_walk(void *region)
      : lo_(reinterpret_cast<uintptr_t>(region)),
        size_(zarp::load_le<uint64_t>(static_cast<const unsigned char *>(region) +
                                      offsetof(brp_region_header, size))),
        budget_(size_ / 8) {}

  // True when the len bytes at addr lie inside the region.
  bool inside(uint64_t addr, uint64_t len) const {
    return addr != 0 && addr >= lo_ && addr - lo_ <= size_ && len <= size_ - (addr - lo_);
  }

  // The record at addr when its len bytes lie inside the region and the walk
  // has not yet visited as many records as the region could hold; else 0.
  uint64_t record(uint64_t addr, uint64_t len) {
    if (!inside(addr, len) || budget_ == 0) return 0;
    --budget_;
    return addr;
  }

  template <typename T>
  static T field(uint64_t record, size_t offset) {
    return zarp::load_le<T>(reinterpret_cast<const unsigned char *>(record) + offset);
  }

  void convert(uint64_t record, const pattern_fields &f) const {
    if (field<int32_t>(record, f.size) <= 0) return;
    uint64_t pattern = field<uint64_t>(record, f.pattern);
    uint64_t extra = field<uint64_t>(record, f.extra);
    if (!inside(pattern, kPatternHeaderSize)) return;
    if (extra != 0) {
      if (!inside(extra, sizeof(pcre_extra))) return;
      auto flags = field<unsigned long>(extra, offsetof(pcre_extra, flags));
      uint64_t study = field<uint64_t>(extra, offsetof(pcre_extra, study_data));
      if ((flags & PCRE_EXTRA_STUDY_DATA) != 0 && !inside(study, kStudyDataSize)) return;
    }
    // An image in host order with null tables is what the call would leave;
    // skipping it keeps the page unwritten, so that a mapped region's page
    // stays shared with the file instead of being copied for this process.
    if (field<uint32_t>(pattern, kMagicOffset) == kHostMagic &&
        field<uint64_t>(pattern, kTablesOffset) == 0)
      return;
    pcre_pattern_to_host_byte_order(reinterpret_cast<pcre *>(pattern),
                                    reinterpret_cast<pcre_extra *>(extra), nullptr);
  }

  // A parameter test of kind 2.
  void convert_test(uint64_t rule, size_t test) const {
    if (field<uint32_t>(rule, test + offsetof(zarp_value_test, kind)) != zarp_test_pattern) return;
    convert(rule, {test + offsetof(zarp_value_test, pattern_size),
                   test + offsetof(zarp_value_test, pattern),
                   test + offsetof(zarp_value_test, pattern_extra)});
  }

  // The main pattern of every rule of each chain of the index at index.
  void convert_index(uint64_t index) {
    int32_t count = field<int32_t>(index, offsetof(zarp_suffix_index, count));
    uint64_t chains = field<uint64_t>(index, offsetof(zarp_suffix_index, chains));
    if (count <= 0 || !inside(chains, uint64_t{static_cast<uint32_t>(count)} * 8)) return;
    for (int32_t i = 0; i < count; ++i) {
      uint64_t r = field<uint64_t>(chains, 8 * static_cast<size_t>(i));
      for (; (r = record(r, kRuleReadSize)) != 0; r = field<uint64_t>(r, offsetof(zarp_rule, next)))
        convert(r, kRuleMain);
    }
  }

 private:
  uint64_t lo_;
  uint64_t size_;
  uint64_t budget_;
};

}  // namespace

// ---- internal functions ----------------------------------------------------

namespace zarp {

void patterns_to_host_order(void *region, zarp_global_data *root) {
  region_walk w(region);
  const uint64_t at = reinterpret_cast<uintptr_t>(root);
  using walk = region_walk;

  uint64_t p = walk::field<uint64_t>(at, offsetof(zarp_global_data, param_patterns));
  for (; (p = w.record(p, sizeof(zarp_param_pattern))) != 0;
       p = walk::field<uint64_t>(p, offsetof(zarp_param_pattern, next)))
    w.convert(p, kParamPattern);

  uint64_t r = walk::field<uint64_t>(at, offsetof(zarp_global_data, rules));
  for (; (r = w.record(r, kRuleReadSize)) != 0;
       r = walk::field<uint64_t>(r, offsetof(zarp_rule, next))) {
    w.convert(r, kRuleMain);
    w.convert_test(r, offsetof(zarp_rule, param_test));
    w.convert_test(r, offsetof(zarp_rule, param0_test));
    w.convert_test(r, offsetof(zarp_rule, param1_test));
    w.convert_index(r + offsetof(zarp_rule, index));
  }

  w.convert_index(at + offsetof(zarp_global_data, default_index));
}

}  // namespace zarp
