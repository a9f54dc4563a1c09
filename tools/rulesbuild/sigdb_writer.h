// Writing signature databases: a plain description of the functions, their
// exclusion and rule records, the Hyperscan pattern sets and the PCRE
// confirmations, turned into the file image the library maps and uses in
// place (include/zarp/pd_database.h), in memory or as a file.
//
// Every reference in the image is a u64 file offset. Hyperscan databases are
// compiled in block mode for the building machine and laid into the image at
// 64-byte boundaries, deserialized there so the runtime can scan them where
// they lie once the file is mapped at a page boundary. Confirmation patterns
// are compiled with PCRE and stored as their compiled images. The image also
// lists where each record lies, for tests that cut or damage a copy.
#ifndef ZARP_TOOLS_RULESBUILD_SIGDB_WRITER_H
#define ZARP_TOOLS_RULESBUILD_SIGDB_WRITER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarp::rulesbuild {

// ---- description ---------------------------------------------------------

// Index into sigdb_description::databases, or none.
inline constexpr int kNoDatabase = -1;

// One Hyperscan pattern: expression, match id and HS_FLAG_* flags.
struct sigdb_pattern {
  std::string expression;
  unsigned id = 0;
  unsigned flags = 0;
};

struct sigdb_keys {
  int key = 0;
  int all_keys = 0;
};

// Mask words beyond the ones given are zero; words beyond bitset_words are
// dropped.
struct sigdb_exclusion {
  int bit = 0;
  std::vector<uint64_t> mask;
};

struct sigdb_rule {
  uint32_t id = 0;
  int action = 0;
  int level = 0;
  std::optional<sigdb_keys> keys;   // none: a null reference
  std::optional<std::string> name;  // none: a null reference
  std::vector<uint64_t> mask;
};

struct sigdb_function {
  std::optional<std::string> name;  // none: a null reference
  uint8_t code = 0;
  uint64_t flags = 0;
  int value_db = kNoDatabase;
  int params_db = kNoDatabase;
  int script_db = kNoDatabase;
  int param0_db = kNoDatabase;
  int param1_db = kNoDatabase;
  std::vector<sigdb_exclusion> exclusions;
  std::vector<sigdb_rule> rules;
};

// A confirmation: the bit it sets and a PCRE pattern with its compile
// options; with match_limit it also gets a pcre_extra carrying that limit.
struct sigdb_confirm {
  int bit = 0;
  std::string pattern;
  int options = 0;
  std::optional<unsigned long> match_limit;
};

struct sigdb_description {
  int db_signature = 0;
  int bitset_words = 1;
  uint32_t first_confirm_id = 0;
  std::vector<uint64_t> bitset_template;  // padded with zero words
  // Every Hyperscan database of the file, listed in scratch_dbs in this order.
  std::vector<std::vector<sigdb_pattern>> databases;
  int exclusion_db = kNoDatabase;
  int domain_db = kNoDatabase;
  std::optional<sigdb_function> rinit_entry;
  std::optional<sigdb_function> fopen_entry;
  std::vector<sigdb_function> functions;  // func_entries, in order
  // confirm_table[i] is for match id first_confirm_id + i; none: a null entry.
  std::vector<std::optional<sigdb_confirm>> confirms;

  // Layout choices for tests of damaged and unusual files.
  bool null_scratch_list = false;  // scratch_dbs is a null reference
  uint32_t database_skew = 0;      // bytes each database lies past its 64-byte boundary
  // Bytes each of the library's own records (all but the header with its
  // function list, the databases and names) lies past its 8-byte boundary:
  // 1 to 7 lay them out unaligned, as the format allows.
  uint32_t record_skew = 0;
  uint64_t min_size = 0;  // zero bytes appended up to this size
};

// ---- image ---------------------------------------------------------------

enum class sigdb_part {
  header,         // the 0x60 fixed bytes
  function_list,  // the header's inline func_entries with its terminator
  scratch_list,
  hs_database,
  function,  // a zarp_pd_func with its two inline lists
  exclusion,
  rule,
  keys,
  name,
  bitset_template,
  confirm_table,
  confirm,  // a zarp_pd_confirm with its compiled pattern
  pcre_extra,
  padding,
};

struct sigdb_record {
  sigdb_part part;
  uint64_t offset;
  uint64_t size;
};

struct sigdb_image {
  std::vector<uint8_t> bytes;
  std::vector<sigdb_record> records;  // in file order
};

// The name of a part, for test messages.
const char *sigdb_part_name(sigdb_part part);

// Builds the image. 0 on success; -1 when a pattern does not compile, a
// database has no pattern or an index names no database (the reason in
// *error when given).
int build_sigdb(const sigdb_description &desc, sigdb_image *out, std::string *error = nullptr);

// Builds the image and writes it to path with write_file_atomic. 0, or -1
// (the reason in *error; errno set when the write failed).
int write_sigdb(const std::string &path, const sigdb_description &desc,
                std::string *error = nullptr);

}  // namespace zarp::rulesbuild

#endif
