// Marker search and capture window: the rules of the search on chosen texts,
// and the fast search against the plain reference on many random ones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/dbguard/dbguard_test_support.h"
#include "lib/dbguard/marker_search_reference.h"

namespace zarp {
namespace {

// Holds the outcome of one search as a single value, so that a case can compare result, offset and
// length in one EXPECT_EQ. The fixed cases fill it through find(), which goes through the public
// entry points, or find_in(), which passes a chosen set straight to marker_search. The random and
// block-edge tests further down compare the raw hits instead, running each form from
// search_forms() on the same text.
struct Found {
  int result;
  uint64_t offset, length;
  bool operator==(const Found &) const = default;
};
// gtest picks this up to print a readable triple when a comparison fails.
std::ostream &operator<<(std::ostream &o, const Found &f) {
  return o << f.result << " (" << f.offset << ", " << f.length << ")";
}

const auto *bytes(std::string_view s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Searches with no active set, as the host would.
Found find(std::string_view text) {
  // The 99s are sentinels: a miss must leave the hit untouched, so the cases without a match
  // expect {0, 99, 99}.
  zarp_marker_hit hit{99, 99};
  int r = zarp_sql_find_marker(text.data(), text.size(), &hit);
  // zarp_sql_has_marker passes a null hit down the same path, so this also checks that a match
  // without an output record gives the same result.
  EXPECT_EQ(zarp_sql_has_marker(text.data(), text.size()), r);
  return {r, hit.offset, hit.length};
}

Found find_in(const published_set *ps, std::string_view text) {
  zarp_marker_hit hit{99, 99};
  int r = marker_search(ps, bytes(text), text.size(), &hit);
  return {r, hit.offset, hit.length};
}

// Each position needs p + 2 <= size, otherwise the replacement lengthens the string. No digits
// follow the "\x", because the hex rule looks at just those two bytes.
std::string with_escapes(size_t size, std::initializer_list<size_t> at) {
  std::string s(size, '.');
  for (size_t p : at) s.replace(p, 2, "\\x");
  return s;
}

// Every form of the search that this CPU can run.
using search_fn = int (*)(const published_set *, const unsigned char *, size_t, zarp_marker_hit *);
// The vector forms are listed directly because dispatch picks one form per CPU: on an AVX2 machine
// it would leave the SSSE3 pass untested. The CPU checks must stay, as running an unsupported form
// would stop the test with an illegal instruction.
std::vector<std::pair<const char *, search_fn>> search_forms() {
  std::vector<std::pair<const char *, search_fn>> forms = {{"dispatch", marker_search},
                                                           {"plain", marker_search_scalar}};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) forms.push_back({"ssse3", marker_search_ssse3});
  if (__builtin_cpu_supports("avx2")) forms.push_back({"avx2", marker_search_avx2});
  return forms;
}

class MarkerSearch : public ::testing::Test {
 protected:
  // The cases that go through zarp_sql_find_marker expect the built-in set, which is used only
  // while no set is active.
  void SetUp() override { zarp_db_markers_shutdown(); }
};

TEST_F(MarkerSearch, RulesOfTheSearch) {
  // The eighth escape sits at 80 and ends at 82, so the run is {10, 72}; cutting the text to 80
  // bytes leaves seven.
  std::string eight = with_escapes(100, {10, 20, 30, 40, 50, 60, 70, 80});
  // The gaps spread the run over many vector blocks, so the count and the first position must
  // carry from block to block. It runs from 3 to 252, hence length 249.
  std::string spread_upper = with_escapes(300, {3, 50, 100, 140, 180, 200, 220, 250});
  spread_upper[251] = 'X';
  // In the case that starts with two backslashes, the first is followed by a backslash and does
  // not count, so the run starts at 1. In the last case 0xc5 is 'E' with the high bit set; folding
  // must not turn it into a letter, so the match is the later one at 6.
  const std::pair<std::string, Found> cases[] = {
      {"", {0, 99, 99}},
      {"SELECT EVAL(", {1, 7, 5}},
      {"eval (", {0, 99, 99}},
      {"<SCRIPT>eval(", {1, 0, 7}},
      {"a <iframe src=x> eval(", {1, 2, 7}},
      {"x gzuncompress(gzinflate(", {1, 2, 13}},
      {"base64_decode", {0, 99, 99}},      // a literal cut by the end of the text
      {eight.substr(0, 80), {0, 99, 99}},  // seven escapes
      {eight, {1, 10, 72}},
      {eight + std::string(100, '.') + "<iframe", {1, 200, 7}},  // a literal beats the run
      {spread_upper, {1, 3, 249}},
      {"\\x\\x\\x\\x\\x\\x\\x\\x", {1, 0, 16}},
      {"\\x\\x\\x\\x\\x\\x\\x\\", {0, 99, 99}},
      {"abc\\", {0, 99, 99}},       // a final backslash ends the scan
      {eight + "\\", {1, 10, 72}},  // but not once the run is complete
      {"\\\\x\\x\\x\\x\\x\\x\\x\\x", {1, 1, 16}},
      {"\xc5val( EvAl(", {1, 6, 5}},
  };
  for (const auto &[text, expected] : cases) EXPECT_EQ(find(text), expected) << text;
}

TEST_F(MarkerSearch, LongestLiteralAtTheFirstMatchingPosition) {
  auto ps = make_set({"eval(", "eval(base64", "64_"});
  EXPECT_EQ(find_in(ps.get(), "x eval(base64_decode("), (Found{1, 2, 11}));
  EXPECT_EQ(find_in(ps.get(), "x eval(base6"), (Found{1, 2, 5}));
  // The earlier position wins even over a longer literal: "64_" at 4 beats "eval(base64" at 8.
  EXPECT_EQ(find_in(ps.get(), "base64_ eval(base64"), (Found{1, 4, 3}));
  auto one = make_set({"\\"});  // a literal backslash is tried before the hex rule
  EXPECT_EQ(find_in(one.get(), "ab\\"), (Found{1, 2, 1}));
}

TEST_F(MarkerSearch, CaptureWindow) {
  struct Case {
    uint64_t text_len, window;
    bool with_hit;
    zarp_marker_hit hit;
    uint64_t start, length;
  };
  // With a window of 100 the hit gets up to 25 bytes of lead: 500 gives 475. A hit {25, 80} would
  // start at 0 but ends at 105, so the start moves to 5. For {990, 10} the start 965 is pulled
  // back to 900 to keep the window inside the text. Hits that do not fit in the text, including
  // those whose sum would overflow, count as no hit.
  const Case cases[] = {
      {1000, 100, true, {500, 10}, 475, 100},
      {1000, 100, true, {990, 10}, 900, 100},
      {1000, 100, true, {10, 10}, 0, 100},
      {1000, 100, true, {500, 200}, 500, 100},
      {1000, 0, true, {500, 10}, 0, 0},
      {1000, 1000, true, {500, 10}, 0, 1000},
      {1000, 5000, false, {}, 0, 1000},
      {1000, 100, true, {1001, 1}, 0, 100},
      {1000, 100, true, {995, 10}, 0, 100},
      {1000, 100, false, {}, 0, 100},
      {1000, 100, true, {25, 80}, 5, 100},
      {1000, 100, true, {UINT64_MAX, 2}, 0, 100},
      {1000, 100, true, {10, UINT64_MAX}, 0, 100},
  };
  for (const Case &c : cases) {
    // No case expects 7, so an output that was never written shows up as a failure.
    uint64_t start = 7, length = 7;
    zarp_sql_capture_window(c.text_len, c.window, c.with_hit ? &c.hit : nullptr, &start, &length);
    EXPECT_EQ(start, c.start) << c.hit.offset << "+" << c.hit.length << " in " << c.text_len;
    EXPECT_EQ(length, c.length) << c.hit.offset << "+" << c.hit.length << " in " << c.text_len;
  }
}

// Random texts built from pieces of the literals, their case variants, hex
// escapes and filler, so that matches, near misses and runs are common.
std::string random_text(std::mt19937_64 &rng, const std::vector<std::string> &literals) {
  static const char *pieces[] = {"\\x", "\\X", "\\", "x", " ", "(", "<", "'", "\xe9", "\0"};
  std::string s;
  // The target is a lower bound: the last piece may overshoot it, and a target of 0 gives the
  // empty text.
  size_t target = rng() % 400;
  while (s.size() < target) {
    switch (rng() % 4) {
      case 0: {
        std::string lit = literals[rng() % literals.size()];
        // The literal must not be empty, or the remainder would divide by zero.
        lit.resize(1 + rng() % lit.size());  // whole or cut
        for (char &ch : lit)
          if (rng() % 3 == 0) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        s += lit;
        break;
      }
      case 1: {
        size_t i = rng() % 10;
        s.append(pieces[i], i == 9 ? 1 : std::strlen(pieces[i]));  // the last piece is a NUL
        break;
      }
      case 2:
        s += static_cast<char>(rng() % 256);
        break;
      default:
        // Up to 39 equal bytes can fill a whole 32-byte vector with filler.
        s.append(rng() % 40, 'a' + static_cast<char>(rng() % 26));
        break;
    }
  }
  return s;
}

// Drawing from only 11 bytes makes shared first bytes, common prefixes and duplicates frequent,
// and the backslash and x let literals overlap the hex rule.
std::vector<std::string> random_literals(std::mt19937_64 &rng) {
  std::vector<std::string> out;
  size_t n = 1 + rng() % 12;
  for (size_t i = 0; i < n; ++i) {
    std::string lit;
    size_t len = 1 + rng() % 6;
    for (size_t j = 0; j < len; ++j) lit += "abcde<(\\x_\xe9"[rng() % 11];
    out.push_back(lit);
  }
  return out;
}

TEST_F(MarkerSearch, FastSearchAgreesWithTheReferenceOnRandomSets) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(12345);
  const auto forms = search_forms();
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> literals = random_literals(rng);
    auto ps = std::make_unique<published_set>();
    marker_set_clear(&ps->set);
    for (const std::string &l : literals) zarp_db_markers_add(&ps->set, l.data(), l.size());
    // A random set may break the bucket or scan-cost limit; such a set is not searchable and is
    // skipped.
    if (zarp_db_markers_finalize(&ps->set) != ZARP_MARKERS_OK) continue;
    // The filter is derived from the finalized set, so it is built last. The reference reads only
    // the set, so a filter that drops a real match shows up as a difference.
    marker_filter_build(&ps->set, &ps->filter);
    for (int t = 0; t < 50; ++t) {
      std::string text = random_text(rng, literals);
      zarp_marker_hit ref{0, 0};
      int r = reference_search_set(&ps->set, bytes(text), text.size(), &ref);
      for (auto [name, search] : forms) {
        zarp_marker_hit got{0, 0};
        ASSERT_EQ(search(ps.get(), bytes(text), text.size(), &got), r) << name << ": " << text;
        if (r) {
          ASSERT_EQ(got.offset, ref.offset) << name << ": " << text;
          ASSERT_EQ(got.length, ref.length) << name << ": " << text;
        }
      }
      ++compared;
    }
  }
  // Guards against a test that passes because nearly all sets were rejected: at 50 texts per set,
  // at least 101 of the 400 must be accepted.
  EXPECT_GT(compared, 5000);
}

TEST_F(MarkerSearch, FallbackAgreesWithItsEightPassForm) {
  std::mt19937_64 rng(777);
  // The texts are built from the built-in literals themselves, since purely random bytes would
  // hardly ever match one.
  std::vector<std::string> literals(std::begin(kBuiltinLiterals), std::end(kBuiltinLiterals));
  for (int t = 0; t < 20000; ++t) {
    std::string text = random_text(rng, literals);
    zarp_marker_hit ref{0, 0}, fast{0, 0};
    int r = reference_search_builtin(bytes(text), text.size(), &ref);
    ASSERT_EQ(zarp_sql_find_marker(text.data(), text.size(), &fast), r) << text;
    if (r) {
      ASSERT_EQ(fast.offset, ref.offset) << text;
      ASSERT_EQ(fast.length, ref.length) << text;
    }
  }
}

TEST_F(MarkerSearch, EveryPositionAndLengthAroundTheBlockEdges) {
  // A literal, or hex escapes and a final backslash, placed at each offset of
  // texts of every length up to 100 bytes checks the block loop and the tail,
  // with a one-byte literal in the set and with five bytes the shortest.
  struct placed {
    std::unique_ptr<published_set> ps;
    std::string literal;  // as placed in the text
  };
  placed sets[] = {{make_set({"ab", "<script", "q"}), "<SCRIPT"},
                   {make_set({"eval(", "<script"}), "EvAl("}};
  for (const auto &[ps, literal] : sets)
    for (auto [name, search] : search_forms()) {
      for (size_t len = 1; len <= 100; ++len) {
        for (size_t at = 0; at < len; ++at) {
          std::string text(len, '.');
          // Near the end only the part that fits is placed, so the text keeps its length. With len
          // 40, "<SCRIPT" at 33 just fits and must be found, while at 34 it loses its last byte
          // and must not be.
          text.replace(at, std::min(literal.size(), len - at), literal.substr(0, len - at));
          zarp_marker_hit got{0, 0};
          int expected = len - at >= literal.size() ? 1 : 0;
          ASSERT_EQ(search(ps.get(), bytes(text), len, &got), expected)
              << name << " " << literal << " " << len << " " << at;
          if (expected) {
            ASSERT_EQ(got.offset, at) << name;
          }
        }
      }
      // Hex escapes and a final backslash at every distance from the end.
      for (size_t len = 1; len <= 100; ++len) {
        for (size_t end = 0; end < 4; ++end) {
          std::string text(len, '.');
          // Writes up to nine escapes backwards from the end, one more than a run needs, so the
          // hit must cover the first eight. For len 100 and end 3 they start at 79, 81, up to 95,
          // and the hit is {79, 16}. The loop condition also keeps the offset below from wrapping
          // on short texts.
          for (size_t i = 0; i + 2 + end <= len && i < 18; i += 2)
            text.replace(len - end - 2 - i, 2, "\\X");
          if (end == 1) text.back() = '\\';
          zarp_marker_hit ref{0, 0}, got{0, 0};
          // The expected result comes from the reference, because it depends on whether eight
          // escapes fit before a final backslash ends the scan.
          int r = reference_search_set(&ps->set, bytes(text), len, &ref);
          ASSERT_EQ(search(ps.get(), bytes(text), len, &got), r) << name << " " << text;
          if (r) {
            ASSERT_EQ(got.offset, ref.offset) << name << " " << text;
            ASSERT_EQ(got.length, ref.length) << name << " " << text;
          }
        }
      }
    }
}

}  // namespace
}  // namespace zarp
