// The markers file format: which contents load and with which status, and
// what a loaded set holds.
#include <gtest/gtest.h>

#include <string>

#include "lib/dbguard/dbguard_test_support.h"

namespace zarp {
namespace {

// The size is passed along with the pointer, so a NUL byte inside the text reaches the parser
// instead of ending the input.
int parse(std::string_view text, zarp_marker_set *set) {
  return markers_parse(reinterpret_cast<const unsigned char *>(text.data()), text.size(), set);
}

// The index is not checked, so callers pass one below exclude_count. The length comes from the
// record, not from a terminator.
std::string exclude_column(const zarp_marker_set &s, int i) {
  return {reinterpret_cast<const char *>(s.exclude_storage) + s.exclude_column_offset[i],
          s.exclude_column_length[i]};
}
std::string exclude_key(const zarp_marker_set &s, int i) {
  return {reinterpret_cast<const char *>(s.exclude_storage) + s.exclude_key_offset[i],
          s.exclude_key_length[i]};
}

// Numbers the lines from 0: lines(3, "m") gives "m0", "m1" and "m2", each ended by a newline.
std::string lines(int n, const std::string &prefix) {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

const std::string H = "zarp-db-markers 1\n";

TEST(MarkersFile, StatusOfEachContent) {
  struct Case {
    std::string text;
    int status;
  };
  // The header must match exactly once a single carriage return is removed, so a blank at either
  // edge or a second carriage return gives the header status, not the blank-edge one. An exclude
  // entry alone does not make a set, as at least one literal is required. An entry without a key
  // prefix reaches marker_set_add_exclude with an empty key and is refused there, as is one of 64
  // + 65 = 129 bytes.
  const Case cases[] = {
      {"# site markers\n" + H + "eval(\n<Script\nexclude option_name _transient_x\n",
       ZARP_MARKERS_OK},
      {"#comment\n  # indented comment\n\n \t\n" + H + "eval(", ZARP_MARKERS_OK},
      {H + "eval(\r\n<iframe\r\n", ZARP_MARKERS_OK},
      {H + "eval(\r", ZARP_MARKERS_OK},
      {H + "\n\n# c\neval(\n  \n", ZARP_MARKERS_OK},
      {H + "exclude\n", ZARP_MARKERS_OK},  // too short to be an entry: a literal
      {"", ZARP_MARKERS_BAD_HEADER},
      {"# only comments\n#\n", ZARP_MARKERS_BAD_HEADER},
      {" zarp-db-markers 1\neval(\n", ZARP_MARKERS_BAD_HEADER},
      {"zarp-db-markers 1 \neval(\n", ZARP_MARKERS_BAD_HEADER},
      {"zarp-db-markers 1\r\r\neval(\n", ZARP_MARKERS_BAD_HEADER},
      {"zarp-db-markers 2\neval(\n", ZARP_MARKERS_BAD_HEADER},
      {"eval(\n" + H, ZARP_MARKERS_BAD_HEADER},
      {H, ZARP_MARKERS_NO_LITERALS},
      {H + "# nothing\n\n", ZARP_MARKERS_NO_LITERALS},
      {H + "exclude option_name _x\n", ZARP_MARKERS_NO_LITERALS},
      {H + "eval(\n" + std::string(33, 'b') + "\n", ZARP_MARKERS_LITERAL_TOO_LONG},
      {H + std::string(32, 'b') + "\n", ZARP_MARKERS_OK},
      {H + lines(64, "m"), ZARP_MARKERS_BUCKET_FULL},  // "m0".."m63": more than 8 share "m"
      {H + " eval(\n", ZARP_MARKERS_BLANK_EDGE},
      {H + "eval( \n", ZARP_MARKERS_BLANK_EDGE},
      {H + "eval(\t\n", ZARP_MARKERS_BLANK_EDGE},
      {H + "exclude option_name\n", ZARP_MARKERS_BAD_EXCLUDE},
      {H + "exclude\toption_name\n", ZARP_MARKERS_BAD_EXCLUDE},
      {H + "eval(\nexclude " + std::string(64, 'c') + " " + std::string(65, 'k') + "\n",
       ZARP_MARKERS_BAD_EXCLUDE},
      {H + "eval(\nexclude " + std::string(64, 'c') + " " + std::string(64, 'k') + "\n",
       ZARP_MARKERS_OK},
      {H + "eval(\n" + std::string("bad\0byte\n", 9), ZARP_MARKERS_NUL_BYTE},
      {H + std::string(32, 'a') + "\nab\n", ZARP_MARKERS_SCAN_COST},
      {H + "a1\na2\na3\na4\na5\na6\na7\na8\na9\n", ZARP_MARKERS_BUCKET_FULL},
  };
  // One record serves every case because markers_parse clears it first, so nothing carries over
  // from the previous text.
  zarp_marker_set set;
  for (const Case &c : cases) EXPECT_EQ(parse(c.text, &set), c.status) << c.text;
}

TEST(MarkersFile, FirstFaultWinsInTheOrderOfTheChecks) {
  const std::string b33(33, 'b');
  std::string full;  // 64 distinct literals over 13 first bytes
  // Twelve of the letters get 5 literals and "m" gets 4, which keeps every bucket under 8, so only
  // the count of 64 is at its limit.
  for (int i = 0; i < 64; ++i)
    full += std::string(1, static_cast<char>('a' + i % 13)) + std::to_string(i) + "\n";
  struct Case {
    const char *name;
    std::string text;
    int status;
  };
  // Each text holds two faults, or a fault beside something legal, so the status shows which check
  // ran first. The NUL search covers the whole buffer before any line is read; then, for each
  // line, come the blank edges, the entry rules, the length and finally the add. "A0" folds to the
  // stored "a0" and therefore passes even when the set is full.
  const Case cases[] = {
      {"a NUL byte before the header is looked for", std::string("eval(\0\n", 7),
       ZARP_MARKERS_NUL_BYTE},
      {"a leading blank before the entry rules", H + " exclude option_name\n",
       ZARP_MARKERS_BLANK_EDGE},
      {"a leading blank before the length", H + " " + b33 + "\n", ZARP_MARKERS_BLANK_EDGE},
      {"a trailing blank before the length", H + b33 + "\t\n", ZARP_MARKERS_BLANK_EDGE},
      {"the length before a full set", H + full + b33 + "\n", ZARP_MARKERS_LITERAL_TOO_LONG},
      {"a duplicate of a full set is ignored", H + full + "A0\n", ZARP_MARKERS_OK},
      {"parsing stops at the first fault", H + "a \n" + b33 + "\n", ZARP_MARKERS_BLANK_EDGE},
      {"and not at a later one", H + b33 + "\na \n", ZARP_MARKERS_LITERAL_TOO_LONG},
      {"an entry fault before a later literal fault", H + "exclude c\n" + b33 + "\n",
       ZARP_MARKERS_BAD_EXCLUDE},
  };
  zarp_marker_set set;
  for (const Case &c : cases) EXPECT_EQ(parse(c.text, &set), c.status) << c.name;
}

TEST(MarkersFile, LimitsOnLiteralAndEntryCounts) {
  std::string many;
  // 65 distinct literals with distinct first bytes over the 8-per-byte limit
  // would fail earlier; spread them over 13 first bytes, 5 each.
  for (int i = 0; i < 65; ++i)
    many += std::string(1, static_cast<char>('a' + i % 13)) + std::to_string(i) + "\n";
  zarp_marker_set set;
  // The 65th line is refused by the add itself, so finalization, with its bucket and cost checks,
  // is never reached.
  EXPECT_EQ(parse(H + many, &set), ZARP_MARKERS_TOO_MANY_LITERALS);
  // "eval(" is there because a file with entries but no literal would end in
  // ZARP_MARKERS_NO_LITERALS.
  std::string entries = H + "eval(\n";
  for (int i = 0; i < 64; ++i) entries += "exclude c k" + std::to_string(i) + "\n";
  EXPECT_EQ(parse(entries, &set), ZARP_MARKERS_OK);
  // Read the count before the next parse, which clears the same record.
  EXPECT_EQ(set.exclude_count, 64);
  EXPECT_EQ(parse(entries + "exclude c k\n", &set), ZARP_MARKERS_BAD_EXCLUDE);
}

TEST(MarkersFile, LoadedSetHoldsWhatTheFileSays) {
  zarp_marker_set set;
  ASSERT_EQ(
      parse("# site markers\n" + H + "eval(\n<Script\nexclude option_name _transient_x\n", &set),
      ZARP_MARKERS_OK);
  ASSERT_EQ(set.literal_count, 2);
  // Finalization has sorted the literals, so "<script" comes first although the file names it
  // second, and it is stored in lower case.
  EXPECT_EQ(literal_at(set, 0), "<script");
  EXPECT_EQ(literal_at(set, 1), "eval(");
  ASSERT_EQ(set.exclude_count, 1);
  EXPECT_EQ(exclude_column(set, 0), "option_name");
  EXPECT_EQ(exclude_key(set, 0), "_transient_x");
}

TEST(MarkersFile, LineShapes) {
  zarp_marker_set set;
  // Only one carriage return is removed; a second one belongs to the literal.
  ASSERT_EQ(parse(H + "eval(\r\r\n", &set), ZARP_MARKERS_OK);
  // A carriage return does not count as a blank, so the one left at the end passes the blank-edge
  // check.
  EXPECT_EQ(literal_at(set, 0), "eval(\r");
  // Upper and lower case are one literal.
  ASSERT_EQ(parse(H + "EVAL(\neval(\n", &set), ZARP_MARKERS_OK);
  EXPECT_EQ(set.literal_count, 1);
  // Several blanks between the parts; blanks inside the key prefix are kept.
  ASSERT_EQ(parse(H + "x\nexclude  Option_Name   a b c\nexclude\toption_name\t_x\n", &set),
            ZARP_MARKERS_OK);
  ASSERT_EQ(set.exclude_count, 2);
  // Column and key keep the case of the file, unlike literals, which are folded when added. Runs
  // of blanks and tabs only separate the parts; the key is everything from its first non-blank
  // byte to the end of the line.
  EXPECT_EQ(exclude_column(set, 0), "Option_Name");
  EXPECT_EQ(exclude_key(set, 0), "a b c");
  EXPECT_EQ(exclude_column(set, 1), "option_name");
  EXPECT_EQ(exclude_key(set, 1), "_x");
  // Lines that only look like entries are literals.
  ASSERT_EQ(parse(H + "exclude\nEXCLUDE a b\nexclude_x\n<script src\n", &set), ZARP_MARKERS_OK);
  // The word must be lower case and followed by a blank, so "EXCLUDE a b" is stored as a literal
  // with its inner blanks. The three that begin with "exclude" share 7 bytes, and the dearest
  // costs 11 + 7 + 7 = 25, within the budget of 32.
  EXPECT_EQ(set.literal_count, 4);
  EXPECT_EQ(set.exclude_count, 0);
}

}  // namespace
}  // namespace zarp
