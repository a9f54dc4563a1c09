// Building signature database images (see sigdb_writer.h).
//
// Records are placed one after the other by a bump allocator over the image
// and filled in by offset; references always name offsets already placed.
// The header, the template, the scratch list and the Hyperscan databases come
// first, then each function followed by its own records, then the
// confirmations, so that a copy cut short inside a record keeps every record
// the reader checks before it. They are written
// last: the image is copied into a page-aligned buffer, each database is
// deserialized at its offset there (Hyperscan fixes the engine's alignment
// from the address it deserializes at), and the buffer is copied back.
#include "tools/rulesbuild/sigdb_writer.h"

#include <hs/hs.h>
#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/util/byte_reader.h"
#include "tools/rulesbuild/atomic_file.h"
#include "zarp/pd_database.h"

namespace zarp::rulesbuild {

namespace {

// ---- records -------------------------------------------------------------

constexpr size_t kPage = 4096;
constexpr size_t kHsAlign = 64;

// Holds one compiled database between compile_database and lay_databases. offset is its final
// place in the image, with database_skew already added, and serialized owns the
// position-independent bytes, released with free.
struct pending_database {
  uint64_t offset;
  std::unique_ptr<char, decltype(&std::free)> serialized{nullptr, &std::free};
  size_t serialized_size = 0;
};

// Working state of one build_sigdb call. db_offsets runs parallel to desc.databases, so a database
// index from the description can be looked up there once that database is compiled. pending keeps
// the serialized bytes until the image has stopped growing.
struct image_builder {
  const sigdb_description &desc;
  sigdb_image *out;
  std::string *error;
  size_t mask_words;
  std::vector<uint64_t> db_offsets;
  std::vector<pending_database> pending;
};

// ---- private helpers -----------------------------------------------------

int fail(image_builder &b, const std::string &why) {
  if (b.error) *b.error = why;
  return -1;
}

// Records of the library's own kinds take the layout's record skew.
bool skewed(sigdb_part part) {
  // The function list is exempt because build_sigdb writes its slots straight after the header, at
  // sizeof(zarp_pd_header). Databases get their own database_skew instead, and padding has to
  // start exactly at the end of the image.
  return part != sigdb_part::header && part != sigdb_part::function_list &&
         part != sigdb_part::hs_database && part != sigdb_part::name && part != sigdb_part::padding;
}

// Rounds the end of the image up to align, adds the skew and grows the image with zero bytes. For
// example, 101 bytes with align 8 give offset 104, or 107 with a record_skew of 3. Fields left
// unwritten therefore read as 0, which is also the null reference. Growing can move the vector's
// storage, so callers must hold offsets, not pointers, across a call.
uint64_t place(image_builder &b, sigdb_part part, size_t size, size_t align) {
  std::vector<uint8_t> &img = b.out->bytes;
  uint64_t at = (img.size() + align - 1) / align * align;
  if (skewed(part)) at += b.desc.record_skew;
  img.resize(at + size);
  b.out->records.push_back({part, at, size});
  return at;
}

// Neither helper grows the image: the bytes at the offset must already have been placed.
void put_u64(image_builder &b, uint64_t at, uint64_t v) { store_le(b.out->bytes.data() + at, v); }
void put_u32(image_builder &b, uint64_t at, uint32_t v) { store_le(b.out->bytes.data() + at, v); }

// Stops at the shorter of the two lengths, so it stays inside the mask_words reserved by the
// caller. With mask_words 2, three given words write the first two; one given word leaves the
// second at the zero from place.
void put_mask(image_builder &b, uint64_t at, const std::vector<uint64_t> &words) {
  for (size_t i = 0; i < b.mask_words && i < words.size(); ++i) put_u64(b, at + 8 * i, words[i]);
}

// Returns 0 for a missing name, which cannot clash with a real one because the header occupies
// offset 0. An empty but present name still gets its own single zero byte and a non-null
// reference.
uint64_t place_name(image_builder &b, const std::optional<std::string> &name) {
  if (!name) return 0;
  uint64_t at = place(b, sigdb_part::name, name->size() + 1, 1);
  std::memcpy(b.out->bytes.data() + at, name->c_str(), name->size() + 1);
  return at;
}

// Offset of database index i, 0 for none, or -1 (as a failure) when i is out
// of range.
bool database_ref(image_builder &b, int i, uint64_t *ref) {
  if (i == kNoDatabase) {
    *ref = 0;
    return true;
  }
  // db_offsets grows as databases are compiled, so lookups must come after compilation. Negative
  // values other than kNoDatabase are refused too, and *ref is then left unchanged.
  if (i < 0 || static_cast<size_t>(i) >= b.db_offsets.size()) return false;
  *ref = b.db_offsets[static_cast<size_t>(i)];
  return true;
}

int compile_database(image_builder &b, const std::vector<sigdb_pattern> &patterns) {
  if (patterns.empty()) return fail(b, "a Hyperscan database needs at least one pattern");
  std::vector<const char *> exprs;
  std::vector<unsigned> flags, ids;
  for (const sigdb_pattern &p : patterns) {
    exprs.push_back(p.expression.c_str());
    flags.push_back(p.flags);
    ids.push_back(p.id);
  }
  hs_database_t *db = nullptr;
  hs_compile_error_t *err = nullptr;
  if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()),
                       HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
    // The message is copied into why before the next call releases the error that owns it.
    std::string why = std::string("Hyperscan: ") + (err ? err->message : "compile failed");
    hs_free_compile_error(err);
    return fail(b, why);
  }
  pending_database pd;
  char *bytes = nullptr;
  size_t deserialized = 0;
  // The serialized form is what gets kept, since a live database cannot simply be copied to
  // another address. Ownership of bytes passes to pd before rc is tested, so the failure return
  // releases it as well.
  hs_error_t rc = hs_serialize_database(db, &bytes, &pd.serialized_size);
  hs_free_database(db);
  pd.serialized.reset(bytes);
  if (rc != HS_SUCCESS ||
      hs_serialized_database_size(bytes, pd.serialized_size, &deserialized) != HS_SUCCESS)
    return fail(b, "Hyperscan: cannot serialize a database");
  // Reserves database_skew extra bytes, so the database fits both at its 64-byte boundary and at
  // its skewed place. With a 200-byte image and a skew of 4, the boundary is 256 and pd.offset is
  // 260.
  pd.offset = place(b, sigdb_part::hs_database, deserialized + b.desc.database_skew, kHsAlign) +
              b.desc.database_skew;
  // place recorded the whole reservation; the record is narrowed to the bytes the database finally
  // occupies.
  b.out->records.back().offset = pd.offset;
  b.out->records.back().size = deserialized;
  b.db_offsets.push_back(pd.offset);
  b.pending.push_back(std::move(pd));
  return 0;
}

int place_function(image_builder &b, const sigdb_function &f, uint64_t *ref) {
  // One block of slots holds both lists, each with a zero terminator. Two exclusions and three
  // rules take 7 slots: 0 and 1 for exclusions, 2 zero, 3 to 5 for rules, 6 zero.
  const size_t slots = f.exclusions.size() + 1 + f.rules.size() + 1;
  const uint64_t at = place(b, sigdb_part::function, sizeof(zarp_pd_func) + 8 * slots, 8);
  *ref = at;
  const int dbs[] = {f.value_db, f.params_db, f.script_db, f.param0_db, f.param1_db};
  for (size_t i = 0; i < 5; ++i) {
    uint64_t db = 0;
    if (!database_ref(b, dbs[i], &db)) return fail(b, "a function names a missing database");
    // Relies on the five database fields of zarp_pd_func being consecutive 8-byte fields in the
    // order of dbs.
    put_u64(b, at + offsetof(zarp_pd_func, value_db) + 8 * i, db);
  }
  b.out->bytes[at + offsetof(zarp_pd_func, code)] = f.code;
  put_u64(b, at + offsetof(zarp_pd_func, flags), f.flags);
  // place_name may move the image, but it runs before put_u64 is entered, and put_u64 fetches the
  // data pointer itself.
  put_u64(b, at + offsetof(zarp_pd_func, name), place_name(b, f.name));

  uint64_t slot = at + sizeof(zarp_pd_func);
  for (const sigdb_exclusion &e : f.exclusions) {
    uint64_t x = place(b, sigdb_part::exclusion, sizeof(zarp_pd_exclusion) + 8 * b.mask_words, 8);
    put_u32(b, x + offsetof(zarp_pd_exclusion, bit), static_cast<uint32_t>(e.bit));
    put_mask(b, x + sizeof(zarp_pd_exclusion), e.mask);
    put_u64(b, slot, x);
    slot += 8;
  }
  slot += 8;  // the exclusion list's terminator
  for (const sigdb_rule &r : f.rules) {
    uint64_t x = place(b, sigdb_part::rule, sizeof(zarp_pd_rule) + 8 * b.mask_words, 8);
    put_u32(b, x + offsetof(zarp_pd_rule, id), r.id);
    put_u32(b, x + offsetof(zarp_pd_rule, action), static_cast<uint32_t>(r.action));
    put_u32(b, x + offsetof(zarp_pd_rule, level), static_cast<uint32_t>(r.level));
    put_mask(b, x + sizeof(zarp_pd_rule), r.mask);
    // Without keys the reference stays 0, which differs from a keys record whose two values are
    // both 0.
    if (r.keys) {
      uint64_t k = place(b, sigdb_part::keys, sizeof(zarp_pd_keys), 8);
      put_u32(b, k + offsetof(zarp_pd_keys, key), static_cast<uint32_t>(r.keys->key));
      put_u32(b, k + offsetof(zarp_pd_keys, all_keys), static_cast<uint32_t>(r.keys->all_keys));
      put_u64(b, x + offsetof(zarp_pd_rule, keys), k);
    }
    put_u64(b, x + offsetof(zarp_pd_rule, name), place_name(b, r.name));
    put_u64(b, slot, x);
    slot += 8;
  }
  return 0;
}

// field is the header offset that receives the reference. An absent function succeeds and leaves
// that field null.
int place_optional_function(image_builder &b, const std::optional<sigdb_function> &f,
                            uint64_t field) {
  if (!f) return 0;
  uint64_t ref = 0;
  if (place_function(b, *f, &ref) != 0) return -1;
  put_u64(b, field, ref);
  return 0;
}

int place_confirm(image_builder &b, const sigdb_confirm &c, uint64_t *ref) {
  const char *err = nullptr;
  int erroff = 0;
  // Null tables select PCRE's built-in character tables, so the compiled pattern carries no
  // pointer to tables supplied by this process.
  pcre *re = pcre_compile(c.pattern.c_str(), c.options, &err, &erroff, nullptr);
  if (re == nullptr) return fail(b, std::string("PCRE: ") + (err ? err : "compile failed"));
  size_t size = 0;
  // The compiled pattern is one contiguous block of this size, which is why a flat copy right
  // behind the zarp_pd_confirm is enough.
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  uint64_t at = place(b, sigdb_part::confirm, sizeof(zarp_pd_confirm) + size, 8);
  std::memcpy(b.out->bytes.data() + at + sizeof(zarp_pd_confirm), re, size);
  pcre_free(re);
  put_u32(b, at + offsetof(zarp_pd_confirm, bit), static_cast<uint32_t>(c.bit));
  if (c.match_limit) {
    // Value-initialized so that the pointer members are null in the stored bytes; flags marks
    // match_limit as the one field in use.
    pcre_extra extra{};
    extra.flags = PCRE_EXTRA_MATCH_LIMIT;
    extra.match_limit = *c.match_limit;
    uint64_t x = place(b, sigdb_part::pcre_extra, sizeof extra, 8);
    std::memcpy(b.out->bytes.data() + x, &extra, sizeof extra);
    put_u64(b, at + offsetof(zarp_pd_confirm, extra), x);
  }
  *ref = at;
  return 0;
}

// Deserializes every database at its offset in a page-aligned copy.
int lay_databases(image_builder &b) {
  std::vector<uint8_t> &img = b.out->bytes;
  // aligned_alloc wants a size that is a multiple of the alignment, so 5000 bytes become 8192.
  const size_t cap = (img.size() + kPage - 1) / kPage * kPage;
  std::unique_ptr<uint8_t, decltype(&std::free)> aligned(
      static_cast<uint8_t *>(std::aligned_alloc(kPage, cap == 0 ? kPage : cap)), &std::free);
  if (!aligned) return fail(b, "out of memory");
  std::memcpy(aligned.get(), img.data(), img.size());
  for (const pending_database &pd : b.pending) {
    // A skewed test layout is deserialized at its 64-byte boundary and then
    // moved, as a copy that ignored the engine's alignment would be.
    const uint64_t at = pd.offset - b.desc.database_skew;
    // The buffer starts on a page boundary, so an offset that is a multiple of 64 is also an
    // address that is one. The vector's own storage gives no such guarantee.
    auto *db = reinterpret_cast<hs_database_t *>(aligned.get() + at);
    if (hs_deserialize_database_at(pd.serialized.get(), pd.serialized_size, db) != HS_SUCCESS)
      return fail(b, "Hyperscan: cannot deserialize a database in place");
    if (at != pd.offset) {
      size_t size = 0;
      hs_database_size(db, &size);
      // The source and destination are just database_skew bytes apart and normally overlap, hence
      // memmove.
      std::memmove(aligned.get() + pd.offset, aligned.get() + at, size);
    }
  }
  // Copies back the image size, not cap, so the uninitialized tail of the buffer stays out of the
  // image.
  std::memcpy(img.data(), aligned.get(), img.size());
  return 0;
}

}  // namespace

// ---- public functions ----------------------------------------------------

const char *sigdb_part_name(sigdb_part part) {
  // Indexed by the enum's value: the strings must keep the order of sigdb_part, and a new part
  // needs its string at the same position.
  static const char *const names[] = {
      "header",     "function list",   "scratch list",  "Hyperscan database",
      "function",   "exclusion",       "rule",          "keys",
      "name",       "bitset template", "confirm table", "confirm",
      "pcre_extra", "padding"};
  return names[static_cast<int>(part)];
}

// Clears *out first and then builds directly in it, so after a failure it holds a partial image
// that must not be used.
int build_sigdb(const sigdb_description &desc, sigdb_image *out, std::string *error) {
  *out = {};
  image_builder b{
      desc, out, error, desc.bitset_words > 0 ? static_cast<size_t>(desc.bitset_words) : 0, {}, {}};

  place(b, sigdb_part::header, sizeof(zarp_pd_header), 8);
  // Must be the second record, directly behind the header. The extra slot stays zero and ends the
  // list.
  place(b, sigdb_part::function_list, 8 * (desc.functions.size() + 1), 8);
  put_u64(b, offsetof(zarp_pd_header, magic), ZARP_PD_MAGIC);
  put_u64(b, offsetof(zarp_pd_header, format), ZARP_PD_FORMAT);
  put_u32(b, offsetof(zarp_pd_header, db_signature), static_cast<uint32_t>(desc.db_signature));
  put_u32(b, offsetof(zarp_pd_header, bitset_words), static_cast<uint32_t>(desc.bitset_words));
  put_u32(b, offsetof(zarp_pd_header, first_confirm_id), desc.first_confirm_id);

  // A zero or negative bitset_words gives mask_words 0: no template is placed and masks take no
  // space.
  if (b.mask_words > 0) {
    uint64_t t = place(b, sigdb_part::bitset_template, 8 * b.mask_words, 8);
    put_mask(b, t, desc.bitset_template);
    put_u64(b, offsetof(zarp_pd_header, bitset_template), t);
  }
  if (!desc.null_scratch_list) {
    uint64_t list = place(b, sigdb_part::scratch_list, 8 * (desc.databases.size() + 1), 8);
    put_u64(b, offsetof(zarp_pd_header, scratch_dbs), list);
    for (size_t i = 0; i < desc.databases.size(); ++i) {
      if (compile_database(b, desc.databases[i]) != 0) return -1;
      // The list was placed before its databases, so each slot is filled once the matching offset
      // is known; the last slot stays zero.
      put_u64(b, list + 8 * i, b.db_offsets.back());
    }
  } else {
    // The databases are still compiled and placed, because functions and the header refer to them
    // by index even without a scratch list.
    for (const auto &patterns : desc.databases)
      if (compile_database(b, patterns) != 0) return -1;
  }
  uint64_t db = 0;
  if (!database_ref(b, desc.exclusion_db, &db)) return fail(b, "exclusion_db names no database");
  put_u64(b, offsetof(zarp_pd_header, exclusion_db), db);
  if (!database_ref(b, desc.domain_db, &db)) return fail(b, "domain_db names no database");
  put_u64(b, offsetof(zarp_pd_header, domain_db), db);

  if (place_optional_function(b, desc.rinit_entry, offsetof(zarp_pd_header, rinit_entry)) != 0 ||
      place_optional_function(b, desc.fopen_entry, offsetof(zarp_pd_header, fopen_entry)) != 0)
    return -1;
  for (size_t i = 0; i < desc.functions.size(); ++i) {
    uint64_t ref = 0;
    if (place_function(b, desc.functions[i], &ref) != 0) return -1;
    put_u64(b, sizeof(zarp_pd_header) + 8 * i, ref);
  }

  if (!desc.confirms.empty()) {
    uint64_t table = place(b, sigdb_part::confirm_table, 8 * desc.confirms.size(), 8);
    put_u64(b, offsetof(zarp_pd_header, confirm_table), table);
    for (size_t i = 0; i < desc.confirms.size(); ++i) {
      // An absent confirmation keeps its slot, so later ids do not shift. With first_confirm_id
      // 100 and entry 2 absent, slot 2 is zero and id 103 is still at slot 3.
      if (!desc.confirms[i]) continue;
      uint64_t ref = 0;
      if (place_confirm(b, *desc.confirms[i], &ref) != 0) return -1;
      put_u64(b, table + 8 * i, ref);
    }
  }
  // Alignment 1 starts the padding at the current end, so 9000 bytes with min_size 10000 gain
  // exactly 1000. A larger image is not cut.
  if (desc.min_size > out->bytes.size())
    place(b, sigdb_part::padding, desc.min_size - out->bytes.size(), 1);
  // Has to be last: it copies the image at its final size, and any record placed afterwards would
  // be absent from the aligned buffer.
  return lay_databases(b);
}

int write_sigdb(const std::string &path, const sigdb_description &desc, std::string *error) {
  sigdb_image image;
  if (build_sigdb(desc, &image, error) != 0) return -1;
  if (write_file_atomic(path, image.bytes) != 0) {
    if (error) *error = "cannot write " + path;
    return -1;
  }
  return 0;
}

}  // namespace zarp::rulesbuild
