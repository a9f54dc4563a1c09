// Byte-order conversion of the compiled patterns of a rules region.
//
// A rules file may come from a builder of the other byte order; PCRE swaps
// such an image in place and leaves one already in host order as it is (it
// only resets the image's tables pointer). The region comes from a file, so
// every record, pointer array and pattern is checked to lie inside it before
// it is read or handed to PCRE. Lists and chains are walked by next; the
// walk visits at most region size / 8 records in all, so a damaged list that
// loops ends too. Cost: one PCRE call per listed pattern, linear in the
// number of rules and chain members, independent of the region's other
// contents.
#include "lib/rules/pattern_byte_order.h"

#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

class region_walk {
 public:
  explicit region_walk(void *region)
      : lo_(reinterpret_cast<uintptr_t>(region)),
        size_(zarp::load_le<uint64_t>(static_cast<const unsigned char *>(region) +
                                      offsetof(brp_region_header, size))),
        budget_(size_ / 8) {}

  // p when its len bytes lie inside the region, else null. Records are read
  // through typed pointers, so they must also be aligned for their type.
  template <typename T>
  T *inside(T *p, uint64_t len) const {
    uint64_t a = reinterpret_cast<uintptr_t>(p);
    if (p == nullptr || a < lo_ || a - lo_ > size_ || len > size_ - (a - lo_)) return nullptr;
    if constexpr (!std::is_void_v<T>) {
      if (a % alignof(T) != 0) return nullptr;
    }
    return p;
  }

  // Counts one visited record; false once the walk has visited as many as the
  // region could hold.
  bool step() {
    if (budget_ == 0) return false;
    --budget_;
    return true;
  }

  void convert(void *pattern, void *extra) const {
    if (inside(pattern, kPatternHeaderSize) == nullptr) return;
    auto *e = static_cast<pcre_extra *>(extra);
    if (e != nullptr) {
      if (inside(e, sizeof *e) == nullptr) return;
      if ((e->flags & PCRE_EXTRA_STUDY_DATA) != 0 && inside(e->study_data, kStudyDataSize) == nullptr)
        return;
    }
    pcre_pattern_to_host_byte_order(static_cast<pcre *>(pattern), e, nullptr);
  }

  // The main pattern of every rule of each chain of index.
  void convert_index(const zarp_suffix_index &index) {
    if (index.count <= 0) return;
    zarp_rule **chains = inside(index.chains, uint64_t{static_cast<uint32_t>(index.count)} * 8);
    if (chains == nullptr) return;
    for (int32_t i = 0; i < index.count; ++i) {
      zarp_rule *r = nullptr;
      std::memcpy(&r, &chains[i], sizeof r);
      for (; (r = inside(r, kRuleReadSize)) != nullptr && step(); r = r->next)
        if (r->pattern_size > 0) convert(r->pattern, r->pattern_extra);
    }
  }

  void convert_test(const zarp_value_test &t) const {
    if (t.kind == zarp_test_pattern && t.pattern_size > 0) convert(t.pattern, t.pattern_extra);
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
  for (zarp_param_pattern *p = root->param_patterns;
       (p = w.inside(p, sizeof *p)) != nullptr && w.step(); p = p->next)
    if (p->pattern_size > 0) w.convert(p->pattern, p->pattern_extra);

  for (zarp_rule *r = root->rules; (r = w.inside(r, kRuleReadSize)) != nullptr && w.step();
       r = r->next) {
    if (r->pattern_size > 0) w.convert(r->pattern, r->pattern_extra);
    w.convert_test(r->param_test);
    w.convert_test(r->param0_test);
    w.convert_test(r->param1_test);
    w.convert_index(r->index);
  }

  w.convert_index(root->default_index);
}

}  // namespace zarp
