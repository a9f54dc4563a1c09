// zarp_pd_database_init on damaged copies of one valid signature database,
// built once with its records aligned and once with them at odd offsets (an
// input of odd length edits the second). The input is a list of 12-byte edits
// (op, 24-bit position, 64-bit value) applied to a copy: cuts anywhere or at a
// record boundary, byte flips, and u64 references written into the header or
// a record, many pointing just past the end of the file. A loaded copy is then
// walked as the detection engine reads it, trapping on any record outside the
// mapping, and released again.
#include <hs/hs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/dump_file_fuzz.h"
#include "lib/rules/pd_check.h"
#include "lib/util/byte_reader.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/pd_database.h"

namespace {

using namespace zarp::rulesbuild;

zarp::rulesbuild::sigdb_image g_images[2];  // aligned, odd offsets

sigdb_description description(uint32_t record_skew) {
  sigdb_description d;
  d.db_signature = 3;
  d.bitset_words = 2;
  d.first_confirm_id = 100;
  d.bitset_template = {0x1302, 0};
  d.databases = {{{"eval\\(", 5, 0}, {"base64_decode", 100, 0}}, {{"/cache/", 1, 0}}};
  d.exclusion_db = 1;
  sigdb_function eval;
  eval.name = "eval";
  eval.code = 'e';
  eval.flags = 0x8004;
  eval.value_db = 0;
  eval.exclusions = {{40, {0x4}}, {41, {0x8, 1}}};
  eval.rules = {{1001, 1, 2, sigdb_keys{7, 0}, "eval injection", {0x4, 0}},
                {1003, 1, 0, std::nullopt, std::nullopt, {0x24, 0}}};
  sigdb_function mail;
  mail.name = "mail";
  mail.flags = 0x801;
  mail.params_db = 1;
  mail.rules = {{1002, 0, 0, sigdb_keys{0, 1}, "mail", {}}};
  d.functions = {eval, mail};
  sigdb_function fopen;
  fopen.name = "fopen";
  fopen.code = 'f';
  fopen.flags = 0x1001;
  d.fopen_entry = fopen;
  d.confirms = {sigdb_confirm{40, "base64_decode\\(", 0, std::nullopt},
                sigdb_confirm{41, "gz", 0, 1000ul}};
  d.record_skew = record_skew;
  return d;
}

// Traps unless [ref, ref + size) lies inside the mapping.
void must_be_inside(uint64_t ref, uint64_t size) {
  if (ref > zarp_pd_db_len || size > zarp_pd_db_len - ref) __builtin_trap();
}

size_t name_length(uint64_t ref) {
  if (zarp::pd_is_null(ref)) return 0;
  must_be_inside(ref, 1);
  size_t n = strnlen(reinterpret_cast<const char *>(zarp_pd_db + ref), zarp_pd_db_len - ref);
  if (n == zarp_pd_db_len - ref) __builtin_trap();  // no zero byte inside
  return n;
}

size_t g_sum;  // keeps the walk's reads

// Reads one function's records as the engine does.
void walk_function(const char *name, const char *, int, int, const zarp_pd_func *f) {
  const zarp_pd_header *h = zarp::pd_header();
  const uint64_t mask = h->bitset_words > 0 ? 8 * static_cast<uint64_t>(h->bitset_words) : 0;
  const uint64_t at = static_cast<uint64_t>(reinterpret_cast<const uint8_t *>(f) - zarp_pd_db);
  must_be_inside(at, sizeof *f);
  if (name) g_sum += std::strlen(name);
  char info[3];
  zarp_pd_database_make_info(f, info);
  g_sum += static_cast<size_t>(info[2] + zarp_pd_database_is_db_func(f));
  uint64_t pos = at + sizeof *f;
  for (int list = 0; list < 2; ++list) {
    for (;; pos += 8) {
      must_be_inside(pos, 8);
      uint64_t ref = zarp::load_le<uint64_t>(zarp_pd_db + pos);
      if (zarp::pd_is_null(ref)) break;
      if (list == 0) {
        must_be_inside(ref, sizeof(zarp_pd_exclusion) + mask);
        g_sum += static_cast<size_t>(zarp::pd_load<zarp_pd_exclusion>(ref).bit);
        if (mask > 0) g_sum += zarp::pd_load_field<uint64_t>(ref, sizeof(zarp_pd_exclusion));
        continue;
      }
      must_be_inside(ref, sizeof(zarp_pd_rule) + mask);
      const zarp_pd_rule r = zarp::pd_load<zarp_pd_rule>(ref);
      if (mask > 0) g_sum += zarp::pd_load_field<uint64_t>(ref, sizeof(zarp_pd_rule) + mask - 8);
      if (!zarp::pd_is_null(r.keys)) {
        must_be_inside(r.keys, sizeof(zarp_pd_keys));
        const zarp_pd_keys k = zarp::pd_load<zarp_pd_keys>(r.keys);
        g_sum += static_cast<size_t>(k.key) + static_cast<size_t>(k.all_keys);
      }
      g_sum += name_length(r.name);
    }
    pos += 8;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  for (uint32_t skew : {0u, 3u}) {
    std::string err;
    if (build_sigdb(description(skew), &g_images[skew != 0], &err) != 0) {
      std::fprintf(stderr, "cannot build the database: %s\n", err.c_str());
      std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const sigdb_image &image = g_images[size % 2];
  std::vector<uint8_t> img = image.bytes;
  const std::vector<sigdb_record> &records = image.records;
  size_t cut = img.size();
  for (size_t i = 0; i + 12 <= size && i < 12 * 16; i += 12) {
    const uint8_t op = data[i];
    const uint32_t pos = data[i + 1] | data[i + 2] << 8 | uint32_t{data[i + 3]} << 16;
    const uint64_t value = zarp::load_le<uint64_t>(data + i + 4);
    const sigdb_record &rec = records[pos % records.size()];
    const uint64_t near_end = img.size() - 64 + value % 128;
    switch (op % 6) {
      case 0:  // cut anywhere
        cut = std::min<size_t>(cut, pos % (img.size() + 1));
        break;
      case 1:  // cut just around a record boundary
        cut = std::min<size_t>(cut, std::min<uint64_t>(img.size(), rec.offset + value % 3));
        break;
      case 2:  // flip bits of one byte
        img[pos % img.size()] ^= static_cast<uint8_t>(value | 1);
        break;
      case 3:  // flip bits inside a record
        img[std::min<uint64_t>(img.size() - 1, rec.offset + value % (rec.size + 1))] ^=
            static_cast<uint8_t>((value >> 32) | 1);
        break;
      case 4:  // a reference near the end written into a record's u64 slot
        if (rec.size >= 8)
          zarp::store_le(img.data() + rec.offset + ((value >> 8) % (rec.size / 8)) * 8, near_end);
        break;
      default:  // any u64 written into the header
        zarp::store_le(img.data() + (pos % (sizeof(zarp_pd_header) / 8)) * 8, value);
        break;
    }
  }
  img.resize(cut);

  const std::string &path = zarp_fuzz::scratch_path("sigdb");
  zarp_fuzz::write_scratch(path, img.data(), img.size());
  zarp_pd_set_v2_database_paths(path.c_str(), "/nonexistent/.rules.v2");
  if (zarp_pd_database_init() == 1) {
    if (zarp_pd_db == nullptr || zarp_pd_db_len != img.size()) __builtin_trap();
    zarp_pd_database_func_foreach(walk_function);
    const zarp_pd_header *h = zarp::pd_header();
    if (h->bitset_words > 0) {
      must_be_inside(h->bitset_template, 8 * static_cast<uint64_t>(h->bitset_words));
      g_sum += zarp::pd_load_field<uint64_t>(h->bitset_template, 0);
    }
    for (uint32_t k = 0; k < 4; ++k) {
      const zarp::pd_confirm_entry c = zarp_pd_confirm_at(h->first_confirm_id + k);
      if (c.code != nullptr) g_sum += static_cast<size_t>(c.bit) + c.extra.match_limit;
    }
    zarp_pd_database_deinit();
  }
  if (zarp_pd_db != nullptr || zarp_pd_db_fd != -1) __builtin_trap();
  return 0;
}
