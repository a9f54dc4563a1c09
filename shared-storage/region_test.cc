// Tests of the region allocator: layout of the header and blocks, next-fit with
// splitting and deferred joining, pointer checks and their messages, the
// pointers table and the reports.
#include "zarp/region.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared-storage/region_invariants.h"
#include "shared-storage/region_layout.h"

namespace {

using namespace zarp::region;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A heap buffer initialised as a region of the given size.
struct test_region {
  // The region stores absolute addresses (next_elem, the table), so a copy of this struct would
  // hold pointers into the first one's buffer.
  std::vector<unsigned char> bytes;
  // The vector starts zeroed, so with init false the buffer carries no initialisation mark.
  explicit test_region(size_t size, bool init = true) : bytes(size) {
    if (init) {
      EXPECT_EQ(brp_malloc_init2(bytes.data(), size), 0);
    }
  }
  void *get() { return bytes.data(); }
  unsigned char *at(uint64_t off) { return bytes.data() + off; }
  // Made anew on each call because region_ref reads the size from the header when it is
  // constructed.
  region_ref ref() { return region_ref(bytes.data()); }
  uint64_t off_of(const void *p) const {
    return static_cast<uint64_t>(static_cast<const unsigned char *>(p) - bytes.data());
  }
  // Needs a chain with at least one block: for an empty region the report leaves buf as it was,
  // and buf is not filled beforehand.
  std::string picture() {
    char buf[256];
    brp_return_allocation_picture(get(), buf, sizeof buf);
    return buf;
  }
  // The block header occupies the 11 bytes right before the data.
  uint64_t block_size_of(const void *p) { return ref().block_size(off_of(p) - 11); }
};

TEST(RegionInit, SizeLimitAndRepeatedInit) {
  // The smallest region is 56 header bytes, 11 block header bytes and 1 data byte, which makes 68.
  test_region r67(67, false), r68(68, false);
  EXPECT_EQ(brp_malloc_init2(r67.get(), 67), -1);
  // The refused call must not leave a mark behind.
  EXPECT_EQ(brp_get_alloc_alg(r67.get()), -1);
  EXPECT_EQ(brp_malloc_init3(r68.get(), 68), 0);
  EXPECT_EQ(brp_get_alloc_alg(r68.get()), 0);
  EXPECT_EQ(brp_get_region_size(r68.get()), 68u);

  test_region r(200);
  void *p = brp_malloc(r.get(), 10);
  ASSERT_NE(p, nullptr);
  // A second init reports success but changes nothing: the larger size is ignored and the live
  // block of 10 survives.
  EXPECT_EQ(brp_malloc_init2(r.get(), 500), 0);
  EXPECT_EQ(brp_get_region_size(r.get()), 200u);
  EXPECT_EQ(brp_get_inuse(r.get()), 10u);
}

TEST(RegionInit, HeaderLayoutIsByteExact) {
  test_region r(100);
  const unsigned char *h = r.at(0);
  EXPECT_EQ(zarp::load_le<int32_t>(h + 0), 0);
  EXPECT_EQ(zarp::load_le<int32_t>(h + 4), 12345);
  EXPECT_EQ(zarp::load_le<uint64_t>(h + 8), 100u);
  // Until the first allocation everything after the size field is zero, next_elem included; that
  // zero is what tells the allocator to lay out the chain.
  for (int i = 16; i < 100; ++i) EXPECT_EQ(h[i], 0) << i;
  void *p = brp_malloc(r.get(), 20);
  EXPECT_EQ(r.off_of(p), 67u);
  // Used block of 20 at 56, free block of 100 - 67 - 20 - 11 = 2 at 87.
  const unsigned char used[] = {'B', 'R', 20, 0, 0, 0, 0, 0, 0, 0, 'U'};
  const unsigned char freed[] = {'B', 'R', 2, 0, 0, 0, 0, 0, 0, 0, 'F'};
  EXPECT_EQ(std::memcmp(r.at(56), used, 11), 0);
  EXPECT_EQ(std::memcmp(r.at(87), freed, 11), 0);
  // Offset 16 holds next_elem as an absolute address; offsets 32 and 40 hold the requested bytes
  // and the request count.
  EXPECT_EQ(zarp::load_le<uint64_t>(h + 16), reinterpret_cast<uintptr_t>(r.at(87)));
  EXPECT_EQ(zarp::load_le<uint64_t>(h + 32), 20u);
  EXPECT_EQ(zarp::load_le<uint64_t>(h + 40), 1u);
}

TEST(RegionInit, PreMarkedBufferCountsAsInitialised) {
  // The non-zero filler shows whether init clears the buffer. The mark at bytes 4..7 alone
  // decides, so init returns 0 before its memset.
  std::vector<unsigned char> buf(128, 0xAB);
  zarp::store_le<int32_t>(buf.data() + 4, 12345);
  zarp::store_le<int32_t>(buf.data() + 0, 0);
  EXPECT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
  EXPECT_EQ(buf[60], 0xAB);
  EXPECT_EQ(brp_get_alloc_alg(buf.data()), 0);
}

TEST(RegionMalloc, SmallestRegionHoldsOneByte) {
  test_region r(68);
  void *p = brp_malloc(r.get(), 1);
  EXPECT_EQ(r.off_of(p), 67u);
  // The only block is used, and the walk wraps from the region's end back to its start, so the
  // search ends with null.
  EXPECT_EQ(brp_malloc(r.get(), 1), nullptr);
  // The failed request is counted as well, which gives 2 requests and 2 bytes.
  EXPECT_EQ(r.ref().field(kRequestedCountAt), 2u);
  EXPECT_EQ(r.ref().field(kRequestedBytesAt), 2u);
  EXPECT_EQ(brp_summary_allocation_size(r.get()), 56u + 2 + 11 * 3);
}

TEST(RegionMalloc, FirstAllocationSplitsOnlyAboveElevenBytes) {
  struct {
    uint64_t n;
    std::string picture;
    uint64_t free_bytes;
  } cases[] = {
      {25, "U", 0},                 // 8 bytes left: too few for a block, left unused
      {22, "U", 0},                 // 11 left: still no block
      {21, "UF", 1},                // 12 left: a free block of 1
      {20, "UF", 2}, {33, "U", 0},  // the whole room
  };
  for (const auto &c : cases) {
    test_region r(100);
    ASSERT_NE(brp_malloc(r.get(), c.n), nullptr) << c.n;
    EXPECT_EQ(r.picture(), c.picture) << c.n;
    EXPECT_EQ(brp_get_free(r.get()), c.free_bytes) << c.n;
    // The first block is written with exactly the requested size, so a rest that is too small
    // belongs to no block and counts neither as free nor as used.
    EXPECT_EQ(brp_get_inuse(r.get()), c.n) << c.n;
    EXPECT_EQ(chain_fault(r.get()), "") << c.n;
  }
  test_region r(100);
  // One byte more than the room of 33. No chain is laid out, so next_elem stays null and a later
  // request would again be treated as the first.
  EXPECT_EQ(brp_malloc(r.get(), 34), nullptr);
  EXPECT_EQ(brp_get_next_elem(r.get()), nullptr);
}

TEST(RegionMalloc, NextFitReusesFreedBlockOnlyAfterWrapping) {
  // Room for exactly four blocks of 16 with their headers: 164 bytes, with blocks at 56, 83, 110
  // and 137.
  test_region r(56 + 4 * (11 + 16));
  void *a = brp_malloc(r.get(), 16);
  void *b = brp_malloc(r.get(), 16);
  brp_free(r.get(), a);
  // The search starts at next_elem, the free block at 110, so the freed block at 56 is passed over
  // for now.
  void *c = brp_malloc(r.get(), 16);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  void *d = brp_malloc(r.get(), 16);  // the last block: the region's end
  EXPECT_NE(d, a);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(brp_malloc(r.get(), 16), a);  // found after wrapping round
  // The walk starts at 83, goes round through 137 and 56 and stops on reaching 83 again, having
  // found only used blocks.
  EXPECT_EQ(brp_malloc(r.get(), 16), nullptr);
  EXPECT_EQ(r.picture(), "UUUU");
}

// A used block of 10, free blocks of 5 and 9, and 8 unused bytes at the end.
void make_two_free_neighbours(test_region &r) {
  // The room is 54, so 46 leaves 8 bytes outside the chain. Freed, it is split into 10 at 56 and
  // 25 at 77, then the 25 into 5 at 77 and 9 at 93.
  void *whole = brp_malloc(r.get(), 46);
  ASSERT_EQ(r.picture(), "U");
  brp_free(r.get(), whole);
  void *a = brp_malloc(r.get(), 10);
  void *b = brp_malloc(r.get(), 5);
  ASSERT_EQ(r.off_of(a), 67u);
  ASSERT_EQ(r.off_of(b), 88u);
  brp_free(r.get(), b);
  ASSERT_EQ(r.picture(), "UFF");
  // next_elem stays on the free block at 93, behind the one just freed, so the next search begins
  // in the middle of the free pair.
  ASSERT_EQ(reinterpret_cast<unsigned char *>(brp_get_next_elem(r.get())), r.at(93));
}

TEST(RegionMalloc, JoinsFreeNeighboursWithoutSplittingSmallRest) {
  test_region r(121);
  make_two_free_neighbours(r);
  // The block at 93 holds 9 and has no neighbour behind it, so the walk wraps, passes the used
  // block at 56 and joins 77 with 93.
  void *p = brp_malloc(r.get(), 16);
  EXPECT_EQ(r.off_of(p), 88u);
  EXPECT_EQ(r.block_size_of(p), 25u);  // 5 + 11 + 9, rest 9 not split off
  EXPECT_EQ(r.picture(), "UU");
  // Nothing follows the joined block, which ends at 113, so next_elem wraps to the first block.
  EXPECT_EQ(reinterpret_cast<unsigned char *>(brp_get_next_elem(r.get())), r.at(56));
  EXPECT_EQ(chain_fault(r.get()), "");
}

TEST(RegionMalloc, FailedJoinLeavesNextElemOnTheAbsorbingBlock) {
  test_region r(121);
  make_two_free_neighbours(r);
  // The joined block has 25 bytes, one too few. The join is kept although the request fails, so
  // next_elem must move off the header it swallowed.
  EXPECT_EQ(brp_malloc(r.get(), 26), nullptr);
  // The block at 93 (next_elem) now lies inside the joined block at 77.
  EXPECT_EQ(r.picture(), "UF");
  EXPECT_EQ(brp_get_free(r.get()), 25u);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(brp_get_next_elem(r.get())), r.at(77));
  EXPECT_EQ(chain_fault(r.get()), "");
  // An exact fit shows that the region is still usable and that the search starts properly from
  // the moved next_elem.
  EXPECT_EQ(r.off_of(brp_malloc(r.get(), 25)), 88u);
}

TEST(RegionMalloc, NextElemBeyondChainEndStillEnds) {
  test_region r(300);
  brp_malloc(r.get(), 10);
  r.at(77)[0] = 'X';  // the chain now ends after the first block
  const unsigned char stray[] = {'B', 'R', 5, 0, 0, 0, 0, 0, 0, 0, 'U'};
  std::memcpy(r.at(200), stray, sizeof stray);
  // The stray block passes is_block, so the search starts at 200, yet no walk from the first block
  // ever gets there. Only the end of the chain, met a second time, stops the loop.
  r.ref().set_field(kNextElemAt, reinterpret_cast<uintptr_t>(r.at(200)));
  EXPECT_EQ(brp_malloc(r.get(), 50), nullptr);
}

TEST(RegionFree, PointerChecksAndMessages) {
  test_region r(200);
  void *p = brp_malloc(r.get(), 10);
  unsigned char *base = r.at(0);
  char text[32];
  // %p output depends on the platform, so the expected text is made with the same format the
  // allocator uses.
  std::snprintf(text, sizeof text, "%p", p);
  struct {
    void *ptr;
    const char *expected;  // %s stands for the pointer
  } cases[] = {
      {base + 30, "%s corrupted, out of storage\n%s is garbage\n"},
      {base - 1000, "%s corrupted, out of storage\n%s is garbage\n"},
      {base + 100, "%s is garbage\n"},
      {base + 199, "%s is garbage\n"},     // header inside, data beyond the end
      {base + 100000, "%s is garbage\n"},  // far above the region: nothing is read
  };
  for (const auto &c : cases) {
    char ptr_text[32];
    std::snprintf(ptr_text, sizeof ptr_text, "%p", c.ptr);
    std::string want = c.expected;
    // Replaces each placeholder in turn; the loop ends because a printed pointer contains no "%s".
    for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, ptr_text);
    std::vector<unsigned char> before = r.bytes;
    CaptureStderr();
    brp_free(r.get(), c.ptr);
    EXPECT_EQ(GetCapturedStderr(), want);
    // A rejected pointer must leave every byte as it was, header counters included.
    EXPECT_EQ(r.bytes, before);
  }
  // A null pointer is ignored without a message.
  brp_free(r.get(), nullptr);
  brp_free(r.get(), p);
  std::vector<unsigned char> before = r.bytes;
  CaptureStderr();
  // The first free only flipped the status byte, so the header is still found and the second free
  // can be told from garbage.
  brp_free(r.get(), p);
  EXPECT_EQ(GetCapturedStderr(), std::string(text) + " is freed earlier\n");
  EXPECT_EQ(r.bytes, before);
}

TEST(RegionFree, HeaderLookalikeInsideRegionHeaderIsNeverChanged) {
  test_region r(200);
  brp_malloc(r.get(), 10);
  // Bytes 32..42 of the header made to look like a used block header.
  const unsigned char fake[] = {'B', 'R', 1, 0, 0, 0, 0, 0, 0, 0, 'U'};
  // Only the position rules this header out: its mark, size and status would all pass as a used
  // block of 1.
  std::memcpy(r.at(32), fake, sizeof fake);
  std::vector<unsigned char> before = r.bytes;
  CaptureStderr();
  brp_free(r.get(), r.at(43));
  // The message must come last: the lookalike passes the garbage and freed checks, and the call
  // then returns without touching it.
  EXPECT_THAT(GetCapturedStderr(), testing::EndsWith("corrupted, out of storage\n"));
  EXPECT_EQ(r.bytes, before);
}

TEST(RegionFreeNull, ZeroesDataAndEndsProcessOnBadPointer) {
  test_region r(200);
  auto *p = static_cast<unsigned char *>(brp_malloc(r.get(), 10));
  std::memset(p, 0x77, 10);
  brp_free_null(r.get(), p);
  // The freed block stays separate from the free rest behind it, since joining waits for a request
  // that needs the room.
  EXPECT_EQ(r.picture(), "FF");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
  // Death tests run the statement in a child process, so the abort leaves this region intact for
  // the lines that follow.
  EXPECT_DEATH(brp_free_null(r.get(), p), "is freed earlier");
  EXPECT_DEATH(brp_free_null(r.get(), r.at(120)), "is garbage");
  // Offset 20 would also fail as garbage, but in fatal mode the first failed check already ends
  // the process.
  EXPECT_DEATH(brp_free_null(r.get(), r.at(20)), "corrupted, out of storage");
}

TEST(RegionRealloc, CopiesMinimumOfNewSizeAndWholeOldBlock) {
  // Blocks at 56 (30), 97 (10) and 118 (50), all used.
  test_region r(179);
  auto *p = static_cast<unsigned char *>(brp_malloc(r.get(), 30));
  brp_malloc(r.get(), 10);
  void *last = brp_malloc(r.get(), 50);
  ASSERT_EQ(r.picture(), "UUU");
  brp_free(r.get(), p);
  // 20 bytes take the 30-byte block whole: a rest of 10 cannot be a block.
  ASSERT_EQ(brp_malloc(r.get(), 20), p);
  ASSERT_EQ(r.block_size_of(p), 30u);
  // Fills all 30 bytes although 20 were asked for, to show that realloc copies by block size and
  // not by requested size.
  for (int i = 0; i < 30; ++i) p[i] = static_cast<unsigned char>(0x40 + i);

  brp_free(r.get(), last);
  // The search starts at 97, which is used, and takes the free block of 50 at 118 whole, since a
  // rest of 10 is too small to split off.
  auto *grown = static_cast<unsigned char *>(brp_realloc(r.get(), p, 40));
  ASSERT_EQ(r.off_of(grown), 129u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(grown[i], 0x40 + i) << i;  // the whole old block
  // Plain realloc does not clear the tail; these bytes are zero because nothing has written to
  // them since init.
  for (int i = 30; i < 40; ++i) EXPECT_EQ(grown[i], 0) << i;
  EXPECT_EQ(r.ref().status(56), 'F');

  // Shrinking also allocates a new block and copies. The 30 bytes at 56 become 5 and a free block
  // of 30 - 5 - 11 = 14.
  auto *shrunk = static_cast<unsigned char *>(brp_realloc(r.get(), grown, 5));
  ASSERT_EQ(shrunk, p);  // the wrap finds the freed block at 56 again, split
  EXPECT_EQ(r.block_size_of(shrunk), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(shrunk[i], 0x40 + i);
  EXPECT_EQ(chain_fault(r.get()), "");
}

TEST(RegionRealloc, FailureKeepsOldBlockAndBadPointerGivesNull) {
  test_region r(120);
  auto *p = static_cast<unsigned char *>(brp_malloc(r.get(), 20));
  std::memcpy(p, "keep", 4);
  // The new block is sought before the old one is released, so a failure leaves the old data and
  // status alone.
  EXPECT_EQ(brp_realloc(r.get(), p, 1000), nullptr);
  EXPECT_EQ(r.ref().status(r.off_of(p) - 11), 'U');
  EXPECT_EQ(std::memcmp(p, "keep", 4), 0);
  CaptureStderr();
  // Offset 100 is data of the free block at 87, so the 11 bytes before it do not begin with "BR".
  EXPECT_EQ(brp_realloc(r.get(), r.at(100), 4), nullptr);
  EXPECT_THAT(GetCapturedStderr(), testing::EndsWith(" is garbage\n"));
  // Without an old block, realloc acts as a plain allocation.
  void *fresh = brp_realloc(r.get(), nullptr, 5);
  EXPECT_NE(fresh, nullptr);
}

TEST(RegionReallocNull, ZeroFillsNewAndOldBlocks) {
  test_region r(300);
  auto *p = static_cast<unsigned char *>(brp_malloc(r.get(), 6));
  std::memcpy(p, "abcdef", 6);
  auto *q = static_cast<unsigned char *>(brp_realloc_null(r.get(), p, 12));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::memcmp(q, "abcdef\0\0\0\0\0\0", 12), 0);
  // The old data is cleared before the block is marked free. Reading it here is valid because the
  // vector still owns the bytes.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(r.ref().status(r.off_of(p) - 11), 'F');
  auto *z = static_cast<unsigned char *>(brp_realloc_null(r.get(), nullptr, 9));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(z[i], 0);
  // 2^31 is one more than INT_MAX, the largest size this operation takes.
  EXPECT_EQ(brp_realloc_null(r.get(), nullptr, size_t{1} << 31), nullptr);
  CaptureStderr();
  // The earlier call freed p, so the pointer check refuses it before anything is allocated.
  EXPECT_EQ(brp_realloc_null(r.get(), p, 4), nullptr);
  EXPECT_THAT(GetCapturedStderr(), testing::EndsWith(" is freed earlier\n"));
}

TEST(RegionCalloc, SignedProductAndOverflow) {
  test_region r(300);
  auto *p = static_cast<unsigned char *>(brp_calloc(r.get(), 4, 5));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p[i], 0);
  uint64_t count_before = r.ref().field(kRequestedCountAt);
  EXPECT_EQ(brp_calloc(r.get(), 1 << 16, 1 << 16), nullptr);  // 2^32 does not fit
  // The product is refused before allocate() runs, so the request counter does not move.
  EXPECT_EQ(r.ref().field(kRequestedCountAt), count_before);
  // The product -5 becomes 2^64 - 5 as an unsigned size. It reaches allocate(), is counted there
  // and fits no block.
  EXPECT_EQ(brp_calloc(r.get(), -1, 5), nullptr);  // widened to a huge size, counted
  EXPECT_EQ(r.ref().field(kRequestedCountAt), count_before + 1);
  EXPECT_EQ(chain_fault(r.get()), "");
}

TEST(RegionPointersTable, MadeOnceAndBoundsChecked) {
  test_region r(300);
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 0), nullptr);
  brp_set_pointer_to_number(r.get(), 0, r.at(1));  // no table: nothing happens
  EXPECT_EQ(brp_make_pointers_table(r.get(), 3), 0);
  // A second call succeeds without doing anything: the table keeps its 3 slots.
  EXPECT_EQ(brp_make_pointers_table(r.get(), 9), 0);
  EXPECT_EQ(r.ref().field(kPointersCountAt), 3u);
  brp_set_pointer_to_number(r.get(), 2, r.at(100));
  // Slot 3 is one past the end, so the store is dropped without a message.
  brp_set_pointer_to_number(r.get(), 3, r.at(100));
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 2), r.at(100));
  // A slot that was never set reads as null because the table is zeroed when it is made.
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 1), nullptr);
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 3), nullptr);

  test_region small(100);
  // Ten slots need 80 bytes, but this region has room for 33.
  EXPECT_EQ(brp_make_pointers_table(small.get(), 10), 1);
  EXPECT_EQ(small.ref().field(kTableAt), 0u);
  EXPECT_EQ(brp_make_pointers_table(small.get(), uint64_t{1} << 29), 1);  // 2^32 bytes
  // Cut to 32 bits this count would be 1 and would fit, so the refusal shows that the full 64-bit
  // value is checked.
  EXPECT_EQ(brp_make_pointers_table(small.get(), (uint64_t{1} << 32) + 1), 1);
  EXPECT_EQ(small.ref().field(kPointersCountAt), 0u);
}

TEST(RegionPointersTable, TableOutsideRegionIsIgnored) {
  test_region r(300);
  ASSERT_EQ(brp_make_pointers_table(r.get(), 2), 0);
  // The table lies at offset 67, so at most (300 - 67) / 8 = 29 slots fit in the region, whatever
  // the count says.
  r.ref().set_field(kPointersCountAt, 1000);  // damaged count
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 999), nullptr);
  brp_set_pointer_to_number(r.get(), 999, r.at(1));
  // This is a bare number rather than an address inside the buffer, so offset_of fails.
  r.ref().set_field(kTableAt, 8);  // damaged table address
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 0), nullptr);
  // A table over the region header: slot 0 would be the size field.
  r.ref().set_field(kTableAt, reinterpret_cast<uintptr_t>(r.at(8)));
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 0), nullptr);
  // If this store went through, it would replace the region size that all other bounds rest on.
  brp_set_pointer_to_number(r.get(), 0, r.at(1));
  EXPECT_EQ(brp_get_region_size(r.get()), 300u);
}

TEST(RegionReports, PictureLengths) {
  test_region r(300);
  void *a = brp_malloc(r.get(), 10);
  brp_malloc(r.get(), 10);
  brp_free(r.get(), a);
  struct {
    size_t len;
    const char *want;
  } cases[] = {{1, ""}, {2, "F"}, {3, "F"}, {4, "FU"}, {5, "FUF"}, {50, "FUF"}};
  for (const auto &c : cases) {
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    brp_return_allocation_picture(r.get(), buf, c.len);
    EXPECT_STREQ(buf, c.want) << c.len;
    // The byte right after the stated length must keep its filler.
    EXPECT_EQ(buf[c.len], '#') << c.len;
  }
  char untouched = '#';
  brp_return_allocation_picture(r.get(), &untouched, 0);
  EXPECT_EQ(untouched, '#');

  test_region empty(100);
  char buf[8] = "keep";
  CaptureStdout();
  brp_return_allocation_picture(empty.get(), buf, sizeof buf);
  // With no blocks the report goes to standard output, and the caller's buffer is left alone.
  EXPECT_EQ(GetCapturedStdout(), "Incorrect data\n");
  EXPECT_STREQ(buf, "keep");
}

TEST(RegionReports, StdoutLinesAndSummary) {
  // Sized so that the third block takes the last byte: 56 + 33 + 60 = 149, which leaves no free
  // block at the end.
  test_region r(56 + 11 * 3 + 10 + 20 + 30);
  brp_malloc(r.get(), 10);
  void *b = brp_malloc(r.get(), 20);
  brp_malloc(r.get(), 30);
  brp_free(r.get(), b);
  CaptureStdout();
  brp_return_allocation_stdout(r.get());
  // SIZE adds used and free blocks alike, 10 + 20 + 30. DIRTY adds three block headers and the
  // region header to that: 60 + 33 + 56 = 149.
  EXPECT_EQ(GetCapturedStdout(),
            "1) STATUS U SIZE 10 ST 56 DC 11\n"
            "2) STATUS F SIZE 20 ST 56 DC 11\n"
            "3) STATUS U SIZE 30 ST 56 DC 11\n"
            "----> SIZE 60 DIRTY 149\n");
  test_region empty(100);
  CaptureStdout();
  brp_return_allocation_stdout(empty.get());
  EXPECT_EQ(GetCapturedStdout(), "Incorrect data\n");
}

TEST(RegionReports, NextRegionInfoCyclesThroughChain) {
  test_region r(300);
  uint64_t info = 0;
  // Null asks for the first block. When there is none, the call returns null and sets info to 1.
  EXPECT_EQ(brp_get_next_region_info(r.get(), nullptr, &info), nullptr);
  EXPECT_EQ(info, 1u);
  void *a = brp_malloc(r.get(), 10);
  void *b = brp_malloc(r.get(), 10);
  void *p = brp_get_next_region_info(r.get(), nullptr, &info);
  EXPECT_EQ(p, a);
  // On success info holds the address of the block's header, 11 bytes before the returned data
  // pointer.
  EXPECT_EQ(info, reinterpret_cast<uintptr_t>(r.at(56)));
  EXPECT_EQ(brp_get_next_region_info(r.get(), p, &info), b);
  void *rest = brp_get_next_region_info(r.get(), b, &info);
  EXPECT_EQ(r.ref().status(r.off_of(rest) - 11), 'F');
  EXPECT_EQ(brp_get_next_region_info(r.get(), rest, &info), a);  // back at the first
  // Reset so that the 1 checked below must come from this call.
  info = 0;
  EXPECT_EQ(brp_get_next_region_info(r.get(), r.at(40), &info), nullptr);
  EXPECT_EQ(info, 1u);
  // Offset 150 lies in the free block's data and 5000 lies outside the region; neither follows a
  // block header.
  EXPECT_EQ(brp_get_next_region_info(r.get(), r.at(150), &info), nullptr);
  EXPECT_EQ(brp_get_next_region_info(r.get(), r.at(5000), &info), nullptr);
}

TEST(RegionFrontEnd, UninitialisedRegionIsReportedAndUntouched) {
  std::vector<unsigned char> buf(256, 0);
  void *g = buf.data();
  // Info and pic hold known values so that any write by a refused call shows up at the end.
  uint64_t info = 7;
  char pic[8] = "x";
  struct {
    const char *message;
    std::function<void()> call;
  } cases[] = {
      {"malloc", [&] { EXPECT_EQ(brp_malloc(g, 1), nullptr); }},
      {"calloc", [&] { EXPECT_EQ(brp_calloc(g, 1, 1), nullptr); }},
      {"realloc", [&] { EXPECT_EQ(brp_realloc(g, nullptr, 1), nullptr); }},
      {"free", [&] { brp_free(g, buf.data() + 80); }},
      {"free_null", [&] { brp_free_null(g, buf.data() + 80); }},
      {"realloc_null", [&] { EXPECT_EQ(brp_realloc_null(g, nullptr, 1), nullptr); }},
      {"brp_get_next_region_info",
       [&] { EXPECT_EQ(brp_get_next_region_info(g, nullptr, &info), nullptr); }},
      {"brp_return_allocation_picture", [&] { brp_return_allocation_picture(g, pic, 8); }},
      {"brp_get_next_elem", [&] { EXPECT_EQ(brp_get_next_elem(g), nullptr); }},
      {"brp_get_free", [&] { EXPECT_EQ(brp_get_free(g), 0u); }},
      {"brp_get_inuse", [&] { EXPECT_EQ(brp_get_inuse(g), 0u); }},
      {"brp_return_allocation_stdout", [&] { brp_return_allocation_stdout(g); }},
      {"brp_make_pointers_table", [&] { EXPECT_EQ(brp_make_pointers_table(g, 1), 1); }},
      {"brp_get_pointer_with_number",
       [&] { EXPECT_EQ(brp_get_pointer_with_number(g, 0), nullptr); }},
      {"brp_set_pointer_to_number", [&] { brp_set_pointer_to_number(g, 0, g); }},
      {"brp_get_region_size", [&] { EXPECT_EQ(brp_get_region_size(g), 0u); }},
  };
  // Both streams are captured for each call, which proves that the message goes to standard error
  // alone and that the report functions print nothing.
  for (auto &c : cases) {
    CaptureStdout();
    CaptureStderr();
    c.call();
    EXPECT_EQ(GetCapturedStderr(), std::string(c.message) + " was used without init of array\n");
    EXPECT_EQ(GetCapturedStdout(), "");
  }
  // The bad pointers given to free and free_null were never looked at: the region check comes
  // first, so free_null did not end the process either.
  EXPECT_EQ(buf, std::vector<unsigned char>(256, 0));
  EXPECT_EQ(info, 7u);
  EXPECT_STREQ(pic, "x");

  // An initialised region with another algorithm number is refused as well.
  test_region other(100);
  // The mark stays in place, so the number itself is returned instead of -1, and usable() refuses
  // it for not being 0.
  zarp::store_le<int32_t>(other.at(0), 1);
  EXPECT_EQ(brp_get_alloc_alg(other.get()), 1);
  CaptureStderr();
  EXPECT_EQ(brp_malloc(other.get(), 1), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "malloc was used without init of array\n");
}

TEST(RegionCopies, StrdupStrndupDup) {
  test_region r(300);
  char *s = brp_strdup(r.get(), "hello");
  EXPECT_STREQ(s, "hello");
  // Five letters and the terminator.
  EXPECT_EQ(r.block_size_of(s), 6u);
  EXPECT_STREQ(brp_strndup(r.get(), "hello", 3), "hel");
  // The limit of 10 goes past the string's end, so the copy stops at the terminator.
  EXPECT_STREQ(brp_strndup(r.get(), "hi", 10), "hi");
  // The zero bytes inside show that brp_dup copies by length and does not stop at a terminator.
  const unsigned char raw[] = {0, 1, 0, 2};
  auto *d = static_cast<unsigned char *>(brp_dup(r.get(), raw, 4));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::memcmp(d, raw, 4), 0);
  // The copy would need 401 bytes, more than the whole region, so the null comes from the
  // allocation and not from the length check.
  EXPECT_EQ(brp_strdup(r.get(), std::string(400, 'x').c_str()), nullptr);
  EXPECT_EQ(brp_dup(r.get(), raw, size_t{1} << 31), nullptr);
}

// Random allocations, frees and reallocations against a model of the live
// blocks: the chain stays sound and no block's contents are disturbed.
TEST(RegionChurn, ChainStaysSoundAndContentsSurvive) {
  // A fixed seed gives the same sequence on each run, so a failing step number can be reproduced.
  std::mt19937 rng(42);
  test_region r(1 << 16);
  // What the test believes about one used block: n is the size asked for, while the block itself
  // may be up to 11 bytes larger when its rest was not split off.
  struct live {
    unsigned char *p;
    uint64_t n;
    unsigned char fill;
  };
  std::vector<live> blocks;
  for (int step = 0; step < 20000; ++step) {
    // Half of the draws allocate, three in ten free and two in ten reallocate. With nothing live,
    // each draw allocates.
    unsigned op = rng() % 10;
    if (op < 5 || blocks.empty()) {
      // Zero is a valid size here: such a block still has its own header and data pointer.
      uint64_t n = rng() % 300;
      auto *p = static_cast<unsigned char *>(brp_malloc(r.get(), n));
      // Null is accepted, since the region may have no fitting block at that moment.
      if (p) {
        unsigned char fill = static_cast<unsigned char>(step);
        std::memset(p, fill, n);
        blocks.push_back({p, n, fill});
      }
    } else if (op < 8) {
      size_t i = rng() % blocks.size();
      brp_free(r.get(), blocks[i].p);
      blocks.erase(blocks.begin() + static_cast<long>(i));
    } else {
      size_t i = rng() % blocks.size();
      uint64_t n = rng() % 300;
      auto *p = static_cast<unsigned char *>(brp_realloc(r.get(), blocks[i].p, n));
      // A failed realloc leaves the old block in use, so the model entry stays as it is.
      if (p) {
        // Only the common prefix is defined: after growing from 100 to 150 the first 100 bytes
        // must match, and the rest is filled below.
        for (uint64_t k = 0; k < std::min(n, blocks[i].n); ++k) ASSERT_EQ(p[k], blocks[i].fill);
        std::memset(p, blocks[i].fill, n);
        blocks[i].p = p;
        blocks[i].n = n;
      }
    }
    // Checked after each operation, so a broken chain is caught at the step that broke it.
    ASSERT_EQ(chain_fault(r.get()), "") << "step " << step;
    // The full content scan is costlier than the chain walk, so it runs only on every 97th step.
    if (step % 97 == 0) {
      uint64_t used = 0;
      for (const auto &b : blocks) {
        for (uint64_t k = 0; k < b.n; ++k) ASSERT_EQ(b.p[k], b.fill);
        // Sums real block sizes rather than n, because brp_get_inuse counts the unsplit rest as
        // used too.
        used += r.block_size_of(b.p);
      }
      ASSERT_EQ(brp_get_inuse(r.get()), used);
    }
  }
}

}  // namespace
