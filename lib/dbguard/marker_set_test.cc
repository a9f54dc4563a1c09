// Marker sets: adding literals, finalization (order, buckets, scan cost and
// its limits), the built-in set and the status messages.
#include <gtest/gtest.h>

#include <string>

#include "lib/dbguard/dbguard_test_support.h"

namespace zarp {
namespace {

// "EVAL(" and "eval(" fold to the same bytes, so the second add succeeds without storing anything,
// and the 12 bytes are 5 for "eval(" plus 7 for "<script".
TEST(MarkerSet, AddFoldsCaseAndIgnoresDuplicates) {
  auto ps = make_set({"EVAL(", "eval(", "<Script"});
  EXPECT_EQ(ps->set.literal_count, 2);
  EXPECT_EQ(ps->set.literal_bytes, 12);
  EXPECT_EQ(literal_at(ps->set, 0), "<script");  // sorted: '<' < 'e'
  EXPECT_EQ(literal_at(ps->set, 1), "eval(");
}

TEST(MarkerSet, AddRefusesBadLengthsAndA65thLiteral) {
  zarp_marker_set set;
  // The record is a plain local with indeterminate contents, so it has to be cleared before the
  // first add reads its counts.
  marker_set_clear(&set);
  // Unusable arguments give -1, which stays apart from the ZARP_MARKERS_ codes that describe a
  // literal's fault.
  EXPECT_EQ(zarp_db_markers_add(&set, "x", 0), -1);
  EXPECT_EQ(zarp_db_markers_add(&set, nullptr, 1), -1);
  EXPECT_EQ(zarp_db_markers_add(nullptr, "x", 1), -1);
  EXPECT_EQ(zarp_db_markers_add(&set, std::string(33, 'a').c_str(), 33),
            ZARP_MARKERS_LITERAL_TOO_LONG);
  // All 64 literals begin with "l", far above the 8 allowed per first byte, yet each add succeeds:
  // that limit is left to finalization.
  for (int i = 0; i < 64; ++i) {
    std::string lit = "lit" + std::to_string(i);
    ASSERT_EQ(zarp_db_markers_add(&set, lit.data(), lit.size()), ZARP_MARKERS_OK);
  }
  // A full set still accepts a literal it already holds, so the duplicate lookup has to come
  // before the count check.
  EXPECT_EQ(zarp_db_markers_add(&set, "lit0", 4), ZARP_MARKERS_OK);  // duplicate of a stored one
  EXPECT_EQ(zarp_db_markers_add(&set, "another", 7), ZARP_MARKERS_TOO_MANY_LITERALS);
  EXPECT_EQ(set.literal_count, 64);
}

// The literals are given out of order on purpose: "gzuncompress(" comes first and must end up
// last.
TEST(MarkerSet, FinalizeSortsStablyAndGroupsByFirstByte) {
  auto ps = make_set({"gzuncompress(", "eval(", "gzinflate(", "e", "ev"});
  const zarp_marker_set &s = ps->set;
  ASSERT_EQ(s.ready, 1u);
  EXPECT_EQ(literal_at(s, 0), "e");
  EXPECT_EQ(literal_at(s, 1), "ev");
  EXPECT_EQ(literal_at(s, 2), "eval(");
  EXPECT_EQ(literal_at(s, 3), "gzinflate(");
  EXPECT_EQ(literal_at(s, 4), "gzuncompress(");
  EXPECT_EQ(s.bucket_count['e'], 3);
  EXPECT_EQ(s.bucket_count['g'], 2);
  EXPECT_EQ(s.bucket_start['e'], 0);
  EXPECT_EQ(s.bucket_start['g'], 3);
  // No literal begins with "z"; the start of an empty bucket is the number of literals sorted
  // before it, here 3 + 2 = 5.
  EXPECT_EQ(s.bucket_start['z'], 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.bucket_order[i], i);
  // "eval(" costs 1 + 2 + 5 = 8; "gzuncompress(" costs 2 + 13 = 15.
  EXPECT_EQ(s.max_scan_cost, 15u);
}

// The cost of a literal is its own length plus the length of the prefix it shares with each other
// literal in its bucket; the set's cost is the largest of these, and 32 is the last value
// accepted.
TEST(MarkerSet, FinalizeEnforcesTheScanBudget) {
  struct Case {
    std::initializer_list<std::string_view> literals;
    int status;
    uint32_t cost;
  };
  // The cases hold views, so the 32 bytes need a named string that outlives the loop.
  const std::string a32(32, 'a');
  // The costs follow from shared prefixes: "<script" and "<iframe" share one byte, 7 + 1 = 8; a32
  // and "ab" share one, 32 + 1 = 33, just over the budget; each of "a1" to "a8" shares one byte
  // with seven others, 2 + 7 = 9.
  const Case cases[] = {
      {{"<script", "<iframe"}, ZARP_MARKERS_OK, 8},
      {{a32}, ZARP_MARKERS_OK, 32},
      {{a32, "ab"}, ZARP_MARKERS_SCAN_COST, 33},
      {{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}, ZARP_MARKERS_OK, 9},
      {{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}, ZARP_MARKERS_BUCKET_FULL, 0},
      // A full bucket is reported even after a bucket over the budget.
      {{a32, "ab", "z1", "z2", "z3", "z4", "z5", "z6", "z7", "z8", "z9"},
       ZARP_MARKERS_BUCKET_FULL,
       0},
  };
  for (const Case &c : cases) {
    // No case expects -2, so a status that make_set failed to write would show up as a mismatch.
    int st = -2;
    auto ps = make_set(c.literals, &st);
    EXPECT_EQ(st, c.status) << *c.literals.begin();
    EXPECT_EQ(ps->set.ready, st == ZARP_MARKERS_OK ? 1u : 0u);
    // The 0 in the full-bucket rows is only a filler and is not compared. A set over the budget
    // does record its cost, which is why 33 is checked although the set is not ready.
    if (st != ZARP_MARKERS_BUCKET_FULL) {
      EXPECT_EQ(ps->set.max_scan_cost, c.cost);
    }
  }
}

TEST(MarkerSet, FinalizeRefusesADamagedRecord) {
  auto ps = make_set({"eval("});
  // Five bytes starting 2 before the end of the storage would run 3 bytes past it, so finalization
  // must check offset and length together before it reads the literal.
  ps->set.literals[0].offset = ZARP_MARKERS_LITERAL_STORAGE - 2;
  EXPECT_EQ(zarp_db_markers_finalize(&ps->set), -1);
  ps->set.literal_count = 65;
  EXPECT_EQ(zarp_db_markers_finalize(&ps->set), -1);
  EXPECT_EQ(zarp_db_markers_finalize(nullptr), -1);
}

TEST(MarkerSet, BuiltinSetHoldsTheFixedMarkersAndExcludeEntry) {
  published_set ps;
  ASSERT_EQ(marker_set_build_builtin(&ps), ZARP_MARKERS_OK);
  EXPECT_EQ(ps.set.ready, 1u);
  EXPECT_EQ(ps.set.literal_count, 8);
  // The closest rival is the "gz" pair with 2 + 13 = 15, so adding a built-in literal that begins
  // with "c" would raise this maximum first.
  EXPECT_EQ(ps.set.max_scan_cost, 16u);  // "create_function(" alone in its bucket
  ASSERT_EQ(ps.set.exclude_count, 1);
  // Column and key lie in one shared byte array and are found by offset and length; limiting the
  // view to exclude_bytes makes substr throw if an offset points past the used part.
  std::string_view storage(reinterpret_cast<const char *>(ps.set.exclude_storage),
                           ps.set.exclude_bytes);
  EXPECT_EQ(storage.substr(ps.set.exclude_column_offset[0], ps.set.exclude_column_length[0]),
            "option_name");
  EXPECT_EQ(storage.substr(ps.set.exclude_key_offset[0], ps.set.exclude_key_length[0]),
            "_transient_tessary_security_rules_");
}

TEST(MarkerSet, ExcludeEntriesHaveLimits) {
  zarp_marker_set set;
  marker_set_clear(&set);
  EXPECT_EQ(marker_set_add_exclude(&set, "", "k"), ZARP_MARKERS_BAD_EXCLUDE);
  EXPECT_EQ(marker_set_add_exclude(&set, "c", ""), ZARP_MARKERS_BAD_EXCLUDE);
  // 1 + 127 = 128 bytes is the largest entry that fits; the next line's 2 + 127 = 129 is refused
  // and must leave the set unchanged.
  EXPECT_EQ(marker_set_add_exclude(&set, "c", std::string(127, 'k')), ZARP_MARKERS_OK);
  EXPECT_EQ(marker_set_add_exclude(&set, "cc", std::string(127, 'k')), ZARP_MARKERS_BAD_EXCLUDE);
  // Counting starts at 1 because one entry is already stored. The entries are identical and each
  // still takes a slot, unlike duplicate literals, so 64 × 128 = 8192 bytes are used.
  for (int i = 1; i < 64; ++i)
    ASSERT_EQ(marker_set_add_exclude(&set, "c", std::string(127, 'k')), ZARP_MARKERS_OK);
  EXPECT_EQ(set.exclude_bytes, 8192);
  EXPECT_EQ(marker_set_add_exclude(&set, "c", "k"), ZARP_MARKERS_BAD_EXCLUDE);
}

TEST(MarkerSet, StatusMessages) {
  // The texts spell out the limits as numbers, so changing a limit means changing its row too. The
  // row after ZARP_MARKERS_NO_MEMORY relies on that being the highest code.
  const std::pair<int, const char *> cases[] = {
      {ZARP_MARKERS_OK, "ok"},
      {ZARP_MARKERS_NO_FILE, "no file"},
      {ZARP_MARKERS_CANNOT_OPEN, "cannot be opened"},
      {ZARP_MARKERS_NOT_REGULAR, "not a regular file"},
      {ZARP_MARKERS_NOT_ROOT, "not owned by root"},
      {ZARP_MARKERS_WRITABLE, "group- or world-writable"},
      {ZARP_MARKERS_TOO_LARGE, "larger than 32768 bytes"},
      {ZARP_MARKERS_READ_ERROR, "read error"},
      {ZARP_MARKERS_NUL_BYTE, "contains a NUL byte"},
      {ZARP_MARKERS_BAD_HEADER, "missing or unsupported format header"},
      {ZARP_MARKERS_NO_LITERALS, "no literals"},
      {ZARP_MARKERS_LITERAL_TOO_LONG, "literal longer than 32 bytes"},
      {ZARP_MARKERS_TOO_MANY_LITERALS, "more than 64 literals"},
      {ZARP_MARKERS_BLANK_EDGE, "literal with a leading or trailing blank"},
      {ZARP_MARKERS_SCAN_COST, "worst-case scan cost over the budget"},
      {ZARP_MARKERS_BUCKET_FULL, "more than 8 literals sharing one first byte"},
      {ZARP_MARKERS_BAD_EXCLUDE,
       "invalid exclude entry (exclude <column> <key-prefix>, at most 64 of at most 128 "
       "bytes)"},
      {ZARP_MARKERS_NO_MEMORY, "out of memory"},
      {ZARP_MARKERS_NO_MEMORY + 1, "unknown error"},
      {-1, "unknown error"},
      {INT32_MIN, "unknown error"},
  };
  for (auto [code, text] : cases) EXPECT_STREQ(zarp_db_markers_status_str(code), text) << code;
}

}  // namespace
}  // namespace zarp
