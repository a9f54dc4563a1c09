// Allocator operation sequences decoded from the input, against a model of the
// live blocks: after every step the block chain must be sound, and every live
// block must still hold what was written into it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shared-storage/region_invariants.h"
#include "zarp/region.h"

namespace {

struct live_block {
  unsigned char *p;
  uint64_t n;
  unsigned char fill;
};

void fail(const char *what) {
  std::fprintf(stderr, "region_ops: %s\n", what);
  __builtin_trap();
}

void check(std::vector<unsigned char> &region, const std::vector<live_block> &blocks) {
  std::string fault = zarp::region::chain_fault(region.data());
  if (!fault.empty()) fail(fault.c_str());
  for (const auto &b : blocks)
    for (uint64_t k = 0; k < b.n; ++k)
      if (b.p[k] != b.fill) fail("live block changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t region_size = 68 + (static_cast<size_t>(data[0]) << 4 | data[1]) % 8000;
  std::vector<unsigned char> region(region_size);
  brp_malloc_init2(region.data(), region_size);
  std::vector<live_block> blocks;
  unsigned char fill = 1;
  for (size_t i = 2; i + 2 < size; i += 3) {
    unsigned op = data[i] % 8;
    uint64_t arg = static_cast<uint64_t>(data[i + 1]) << 8 | data[i + 2];
    size_t pick = blocks.empty() ? 0 : arg % blocks.size();
    switch (op) {
      case 0:
      case 1: {
        uint64_t n = arg % 600;
        auto *p = static_cast<unsigned char *>(op == 0 ? brp_malloc(region.data(), n)
                                                       : brp_calloc(region.data(), 1, int(n)));
        if (p) {
          std::memset(p, fill, n);
          blocks.push_back({p, n, fill++});
        }
        break;
      }
      case 2:
      case 3:
        if (!blocks.empty()) {
          if (op == 2)
            brp_free(region.data(), blocks[pick].p);
          else
            brp_free_null(region.data(), blocks[pick].p);
          blocks.erase(blocks.begin() + static_cast<long>(pick));
        }
        break;
      case 4:
      case 5:
        if (!blocks.empty()) {
          live_block &b = blocks[pick];
          uint64_t n = (arg >> 4) % 600;
          auto *p = static_cast<unsigned char *>(op == 4 ? brp_realloc(region.data(), b.p, n)
                                                         : brp_realloc_null(region.data(), b.p, n));
          if (p) {
            for (uint64_t k = 0; k < (n < b.n ? n : b.n); ++k)
              if (p[k] != b.fill) fail("realloc lost data");
            std::memset(p, b.fill, n);
            b.p = p;
            b.n = n;
          }
        }
        break;
      case 6: {
        // A pointer anywhere in or near the region: reported and left alone
        // unless it is a live block, which the model then forgets. The
        // pointers table's own block is left to the table.
        unsigned char *p = region.data() + (arg % (region_size + 64));
        if (zarp::load_le<uint64_t>(region.data() + 24) == reinterpret_cast<uintptr_t>(p)) break;
        for (size_t k = 0; k < blocks.size(); ++k)
          if (blocks[k].p == p) {
            blocks.erase(blocks.begin() + static_cast<long>(k));
            break;
          }
        brp_free(region.data(), p);
        break;
      }
      case 7:
        brp_make_pointers_table(region.data(), arg % 40);
        brp_set_pointer_to_number(region.data(), arg % 50, region.data());
        (void)brp_get_pointer_with_number(region.data(), arg % 50);
        break;
    }
    check(region, blocks);
  }
  return 0;
}
