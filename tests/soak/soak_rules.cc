// The soak's rules generations, their writing, damaging and probing.
#include "tests/soak/soak_rules.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "lib/util/fixed_paths.h"
#include "lib/util/unique_fd.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/site_sigdb.h"
#include "tools/rulesbuild/atomic_file.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "tools/rulesbuild/whitelist_writer.h"
#include "zarp/danger.h"
#include "zarp/dbguard.h"
#include "zarp/dump.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/rules.h"

namespace zarp::soak {
namespace {

namespace rb = zarp::rulesbuild;
using bytes = std::vector<uint8_t>;

// The dump the whitelist probe loads through rules_path.
constexpr char kProbeDump[] = ZARP_OPTS_DIR "soak-probe.rules";

// ---- files -------------------------------------------------------------------

void make_parents(const std::string &path) {
  // The search starts at index 1, so the root slash is never taken for a directory: "/a/b/x" makes
  // "/a" and "/a/b" but not "/a/b/x". Results of mkdir are ignored because the directories usually
  // exist already; one that is really missing shows up when the file itself is written.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
}

bool put(const std::string &path, std::span<const uint8_t> data, std::string *error) {
  make_parents(path);
  if (rb::write_file_atomic(path, data) == 0) return true;
  *error = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

bool put_text(const std::string &path, const std::string &text, std::string *error) {
  return put(path, {reinterpret_cast<const uint8_t *>(text.data()), text.size()}, error);
}

// plain_bytes and mapped_bytes take an empty result as failure.
bytes read_bytes(const std::string &path) {
  const std::string text = zarp::testing::scratch_dir::read(path);
  return bytes(text.begin(), text.end());
}

// Runs write() while this process holds the exclusive lock on the lock file,
// as the rules builder does while it replaces a plain rules dump.
template <class Fn>
bool under_exclusive_lock(Fn write, std::string *error) {
  // There is no O_CREAT, so write_fixed_files must have made the lock file first. A write lock
  // needs a descriptor open for writing, hence O_RDWR although nothing is written. POSIX record
  // locks belong to the process: if write() opened and closed this same file, the lock would be
  // lost early.
  zarp::unique_fd lock(::open(zarp_path_rules_lock, O_RDWR | O_CLOEXEC));
  struct flock fl = {};
  // The zeroed start and length make the lock cover the whole file, which works on an empty one
  // too.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (!lock.valid() || ::fcntl(lock.get(), F_SETLKW, &fl) != 0) {
    *error = std::string("cannot lock ") + zarp_path_rules_lock + ": " + std::strerror(errno);
    return false;
  }
  // The result is held so that the unlock runs whether or not the write succeeded.
  const bool ok = write();
  fl.l_type = F_UNLCK;
  ::fcntl(lock.get(), F_SETLK, &fl);
  return ok;
}

// ---- generations -------------------------------------------------------------

// The site's signature database, by generation: generation 0 also catches
// system() and numbers its payload rule 5001; generation 1 catches passthru()
// instead, black-lists bad.example rather than evil.example and numbers the
// payload rule 5002 at another level.
rb::sigdb_description sigdb_generation(int g) {
  using zarp::testing::bit;
  using zarp::testing::pd_rule;
  rb::sigdb_description d = zarp::testing::site_sigdb();
  // The signature moves with the generation; probe_generation compares it with kSigdbSignature + g
  // to tell which one was loaded.
  d.db_signature = static_cast<int>(kSigdbSignature + g);
  // This pattern is added to those of site_sigdb(), while the next two statements replace what was
  // there. The number 23 is the same in both generations and is the one that bit(23) refers to in
  // the rules below, so the two must change together.
  d.databases[0].push_back({g == 0 ? "system\\s*\\(" : "passthru\\s*\\(", 23, 0});
  d.databases[1] = {{g == 0 ? "^evil\\.example$" : "^bad\\.example$", 2, 0}};
  d.functions[0].rules = {
      g == 0 ? pd_rule(5001, "eval-encoded-payload", bit(20) | bit(21), 0, 1)
             : pd_rule(5002, "eval-encoded-payload-v2", bit(20) | bit(21), 0, 0),
      g == 0 ? pd_rule(5101, "eval-system", bit(23)) : pd_rule(5102, "eval-passthru", bit(23))};
  return d;
}

rb::rule_desc region_rule(uint32_t id, const char *name, const char *pattern, int32_t level = 0) {
  rb::rule_desc r;
  r.id = id;
  r.name = name;
  r.pattern = rb::regex{.source = pattern};
  r.level = level;
  return r;
}

// Group 'E': code evaluation (generation 0: rule 101 and system(), 1: rule 111
// and passthru()) with the request-start rule; group 'I': marked includes.
rb::rules_region_desc region_generation(int g) {
  rb::rules_region_desc d;
  // Same scheme as in the signature database, but from its own base constant, so the two sources
  // can be told apart by signature.
  d.db_signature = static_cast<uint64_t>(kRegionSignature + g);
  d.func_dict = {{.name = "file_get_contents", .info = {'E', 'g', '6'}},
                 {.name = "eval", .info = {'E', 'e', '4'}},
                 {.name = "fsockopen", .info = {'E', 's', '0'}},
                 {.name = "include", .info = {'I', 'i', '0'}},
                 {.name = "require_once", .info = {'I', 'i', '0'}}};
  d.domain_black_list = {g == 0 ? "evil.example" : "bad.example"};
  d.param_patterns = {
      {.pattern = rb::regex{.source = ".*base64_decode\\s*\\("}, .rce_log_mode = 1}};
  // The order of these push_back calls matters: d.groups below refers to the rules by position,
  // not by id.
  d.rules.push_back(g == 0 ? region_rule(101, "eval-call", ".*eval\\s*\\(", 1)
                           : region_rule(111, "eval-call-v2", ".*eval\\s*\\(", 0));
  d.rules.push_back(g == 0 ? region_rule(102, "system-call", ".*system\\s*\\(")
                           : region_rule(112, "passthru-call", ".*passthru\\s*\\("));
  // The pattern matches any text, so the choice is left to func_names, which lists the two
  // functions whose dictionary entries start with 'I'.
  rb::rule_desc marked = region_rule(103, "include-marked", ".*");
  marked.kind = zarp_rule_kind_marker;
  marked.func_names = std::vector<std::string>{"include", "require_once"};
  d.rules.push_back(marked);
  // Rules 103 and 104 are the same in both generations; only the two pushed before them differ.
  rb::rule_desc rinit = region_rule(104, "uploads-script", ".*");
  rinit.flags = zarp_rule_flag_rinit;
  rinit.script_test = {.kind = zarp_test_text, .text = std::string("/uploads/shell.php")};
  rinit.no_fp_check = 1;
  d.rules.push_back(rinit);
  // Members are indexes into d.rules in push order: 0 is the eval rule, 1 the system or passthru
  // rule, 2 the marked includes, 3 the request-start rule. A rule inserted earlier shifts them
  // all, and these lists must follow.
  d.groups = {{.id = 'E', .members = {0, 1, 3}}, {.id = 'I', .members = {2}}};
  rb::rule_desc fp;
  fp.mode = "P";
  fp.pattern = rb::regex{.source = ".*LightnCandy"};
  d.default_index.entries.push_back({.name = "/includes/TemplateParser.php", .chain = {fp}});
  return d;
}

// The global entry carries the generation's marker id; admin.php is exempt
// from the generation's payload rules. Generation 0 is a version 3 file,
// generation 1 a version 4 file.
std::vector<rb::whitelist_entry> whitelist_generation(int g, const site &s) {
  // The ids listed for admin.php repeat those given in region_generation and sigdb_generation for
  // the same g, so renumbering a rule there means changing it here as well.
  if (g == 0) return {{"", {kWhitelistMarker}}, {s.www + "/admin.php", {101, 5001}}};
  return {{"", {kWhitelistMarker + 1, 6001}}, {s.www + "/admin.php", {112, 5002, 5102}}};
}

uint32_t whitelist_version(int g) { return g == 0 ? 3 : 4; }

const char *const kMarkersHeader = "zarp-db-markers 1\n";

// A comment line comes before the header, so the header does not start at offset 0 and
// write_damaged has to search for it. The generation is written as one character, which limits g
// to a single digit.
std::string markers_generation(int g) {
  std::string text = std::string("# soak markers, generation ") + char('0' + g) + "\n";
  text += kMarkersHeader;
  // Two literals for generation 0 and three for generation 1. markers_literal_count must give the
  // same numbers; the exclude line is not among them.
  text += g == 0 ? "eval(\n<Script\n" : "base64_decode(\n<iframe\ngzinflate(\n";
  text += "exclude option_name _transient_tessary_security_rules_\n";
  return text;
}

// ---- the generation's bytes --------------------------------------------------

bool sigdb_bytes(int g, rb::sigdb_image *image, std::string *error) {
  if (rb::build_sigdb(sigdb_generation(g), image, error) == 0) return true;
  *error = "signature database: " + *error;
  return false;
}

// The writer takes a path, so the good bytes go through a temporary file beside the live dump,
// which is left untouched until the damaged copy is ready.
bool plain_bytes(int g, bytes *out, std::string *error) {
  const std::string tmp = std::string(zarp_path_rules_secondary) + ".soak-good";
  if (rb::write_plain_dump(region_generation(g), tmp, error) != 0) return false;
  *out = read_bytes(tmp);
  ::unlink(tmp.c_str());
  return !out->empty();
}

// There is no generation parameter: the bytes are converted from whatever plain dump is in place
// now. A good one must therefore have been written before, and its generation is the one the copy
// carries.
bool mapped_bytes(bytes *out, std::string *error) {
  const std::string tmp = std::string(zarp_path_rulesdump_secondary) + ".soak-good";
  if (rb::write_mapped_dump(zarp_path_rules_secondary, tmp) != 0) {
    *error = "cannot convert the plain dump";
    return false;
  }
  *out = read_bytes(tmp);
  ::unlink(tmp.c_str());
  return !out->empty();
}

// The version is separate from g because write_damaged asks for version 3 even for generation 1.
bool whitelist_bytes(int g, uint32_t version, const site &s, bytes *out, std::string *error) {
  if (rb::whitelist_image(whitelist_generation(g, s), version, out)) return true;
  *error = "whitelist image refused";
  return false;
}

// Stores the value low byte first, so 7 becomes 07 00 00 00. The vector is not grown; the caller
// must make sure that four bytes exist from offset at.
void store_u32(bytes *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

size_t markers_literal_count(int g) { return g == 0 ? 2 : 3; }

// ---- writing -----------------------------------------------------------------

bool write_fixed_files(const site &s, std::string *error) {
  make_parents(zarp_path_rules_lock);
  // make_parents stops at the last slash, so the dummy name "x" is what gets the directory itself
  // created.
  make_parents(s.www + "/x");
  make_parents(s.danger + "/x");
  if (!put_text(zarp_path_rules_lock, "", error)) return false;
  for (const char *script : {"/index.php", "/admin.php", "/evil.php"})
    if (!put_text(s.www + script, "<?php ?>", error)) return false;
  // Room for the 64 hex digits of a SHA-256 and a closing NUL. The digest is taken over the
  // script's path, not its contents, and becomes the name of an empty file in the danger
  // directory.
  char mark[65] = {};
  const std::string evil = s.www + "/evil.php";
  zarp_make_sha256_ex(evil.data(), evil.size(), mark);
  if (!put_text(s.danger + "/" + mark, "", error)) return false;

  const char *err = nullptr;
  int off = 0;
  // The compiled pattern is saved as raw memory, which works because PCRE keeps it in one block
  // whose length is PCRE_INFO_SIZE. Such a file suits only a reader with a compatible PCRE
  // library, byte order and pointer size.
  pcre *re = pcre_compile("/home/[^/]+/public_html/cache/", 0, &err, &off, nullptr);
  size_t size = 0;
  if (re == nullptr || pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0) {
    *error = "exclusion pattern does not compile";
    return false;
  }
  // The result is kept so that the pattern is freed before the early return.
  const bool ok =
      put(zarp_path_exclude_compiled, {reinterpret_cast<const uint8_t *>(re), size}, error);
  pcre_free(re);
  if (!ok) return false;

  // File names are appended directly, so the constant must end in a slash.
  const std::string dir = zarp_path_script_rules_dir;
  make_parents(dir + "x");
  rb::rule_desc z;
  z.id = 203;
  z.name = "all-z";
  z.no_fp_check = 1;
  z.first_char = 'z';
  z.match_mode = 2;
  rb::autorules_desc list;
  // The name "all" is also the base name of the all.srule file written below; the two belong
  // together.
  list.entries.push_back({"*", "all"});
  rb::script_rules_desc set;
  set.rules.push_back(z);
  if (rb::write_plain_dump(list, dir + "autorules.slist", error) != 0 ||
      rb::write_plain_dump(set, dir + "all.srule", error) != 0 ||
      rb::write_plain_dump(region_generation(0), kProbeDump, error) != 0) {
    *error = "per-script rules or probe dump: " + *error;
    return false;
  }
  return true;
}

// Puts one whole generation in place, stopping at the first failure with the files already
// replaced left as they are. Without with_sigdb an existing signature database is removed, so none
// stays behind from an earlier generation; without with_markers the markers file is simply left
// alone.
bool write_generation(int g, bool with_sigdb, bool with_markers, const site &s,
                      std::string *error) {
  make_parents(zarp_path_rules_secondary);
  // Built before the lock is taken, so the lock is held only for the write.
  const rb::rules_region_desc region = region_generation(g);
  if (!under_exclusive_lock(
          [&] { return rb::write_plain_dump(region, zarp_path_rules_secondary, error) == 0; },
          error))
    return false;
  // This must follow the plain dump, since the mapped one is converted from the file just written.
  if (rb::write_mapped_dump(zarp_path_rules_secondary, zarp_path_rulesdump_secondary) != 0) {
    *error = "cannot write the mapped dump";
    return false;
  }
  if (with_sigdb) {
    if (rb::write_sigdb(zarp_path_pd_db_secondary, sigdb_generation(g), error) != 0) return false;
  } else {
    remove_sigdb();
  }
  return write_whitelist_generation(g, s, error) &&
         (!with_markers || write_markers_generation(g, s, error));
}

bool write_whitelist_generation(int g, const site &s, std::string *error) {
  if (rb::write_whitelist(zarp_path_rules_whitelist, whitelist_generation(g, s),
                          whitelist_version(g)) == 0)
    return true;
  *error = std::string("cannot write the whitelist: ") + std::strerror(errno);
  return false;
}

bool write_markers_generation(int g, const site &s, std::string *error) {
  return put_text(s.markers_file, markers_generation(g), error);
}

// The result is ignored, so calling this with no database in place does no harm.
void remove_sigdb() { ::unlink(zarp_path_pd_db_secondary); }

void remove_region_dumps() {
  ::unlink(zarp_path_rules_secondary);
  ::unlink(zarp_path_rulesdump_secondary);
}

void remove_whitelist() { ::unlink(zarp_path_rules_whitelist); }

// ---- damage ------------------------------------------------------------------

const char *target_name(target t) {
  switch (t) {
    case target::sigdb:
      return "signature database";
    case target::plain_dump:
      return "plain rules dump";
    case target::mapped_dump:
      return "mapped rules dump";
    case target::whitelist:
      return "rules whitelist";
    case target::markers:
      return "markers file";
  }
  return "?";
}

const char *damage_name(damage d) {
  switch (d) {
    case damage::truncated:
      return "truncated";
    case damage::flipped:
      return "flipped bytes";
    case damage::wrong_header:
      return "wrong header";
  }
  return "?";
}

// Text for reports only. It describes the outcome that probe_damaged tests for, so a changed
// condition there needs a changed text here. The kind of damage matters just for the markers file.
const char *designed_refusal(target t, damage d) {
  switch (t) {
    case target::sigdb:
      return "not mapped (zarp_pd_database_init 0)";
    case target::plain_dump:
      return "zarp_copy_failed";
    case target::mapped_dump:
      return "not mapped (brp_restore_mmap_dump null)";
    case target::whitelist:
      return "zarp_copy_loaded, whitelist empty";
    case target::markers:
      return d == damage::flipped ? "ZARP_MARKERS_NUL_BYTE, set kept"
                                  : "ZARP_MARKERS_BAD_HEADER, set kept";
  }
  return "?";
}

// write_damaged has no step for flipped bytes in a whitelist; that pair would put an undamaged
// file in place.
bool damage_applies(target t, damage d) {
  return !(t == target::whitelist && d == damage::flipped);
}

// Each case builds a good image of generation g in memory, damages it there and only then writes
// it, so a failed build leaves the live files as they were.
bool write_damaged(target t, damage d, int g, const site &s, std::string *error) {
  bytes b;
  switch (t) {
    case target::sigdb: {
      rb::sigdb_image image;
      if (!sigdb_bytes(g, &image, error)) return false;
      // Only the bytes are moved out; image.records stays usable for finding the byte to flip
      // below.
      b = std::move(image.bytes);
      if (d == damage::truncated) b.resize(b.size() / 2);
      if (d == damage::wrong_header) b[0] ^= 0xFF;  // magic
      if (d == damage::flipped) {
        // A byte inside a Hyperscan database: its own checksum must refuse it.
        for (const rb::sigdb_record &r : image.records)
          if (r.part == rb::sigdb_part::hs_database) {
            // The middle of the record is hit: offset 4096 and size 1000 give byte 4596. One
            // damaged database is enough, so the loop stops at the first.
            b[r.offset + r.size / 2] ^= 0x5A;
            break;
          }
      }
      return put(zarp_path_pd_db_secondary, b, error);
    }
    case target::plain_dump: {
      if (!plain_bytes(g, &b, error)) return false;
      if (d == damage::truncated) b.resize(b.size() / 2);
      if (d == damage::wrong_header) b[0] ^= 0xFF;        // format
      if (d == damage::flipped) b[b.size() - 8] ^= 0x5A;  // region data: the checksum
      // With the other two rules files gone, no good copy is left beside the damaged plain dump.
      remove_sigdb();
      ::unlink(zarp_path_rulesdump_secondary);
      return under_exclusive_lock([&] { return put(zarp_path_rules_secondary, b, error); }, error);
    }
    case target::mapped_dump: {
      if (!mapped_bytes(&b, error)) return false;
      if (d == damage::truncated) b.resize(b.size() / 2);
      if (d == damage::wrong_header) b[0] ^= 0xFF;  // format
      // Flipping bit 4 moves the address by 16: a low byte of 0x00 becomes 0x10.
      if (d == damage::flipped) b[8] ^= 0x10;       // base, no longer page-aligned
      // The plain dump stays in place here, unlike the mapped one in the case above, because
      // mapped_bytes needs it as its source for the next copy.
      remove_sigdb();
      return put(zarp_path_rulesdump_secondary, b, error);
    }
    case target::whitelist: {
      // A version 4 file cut inside a record keeps the records before the cut,
      // so the truncated copy is always of version 3, which must fit exactly.
      const uint32_t version = d == damage::truncated ? 3 : whitelist_version(g);
      if (!whitelist_bytes(g, version, s, &b, error)) return false;
      // The image must be longer than 100 bytes, or the unsigned subtraction would wrap.
      if (d == damage::truncated) b.resize(b.size() - 100);
      // 7 is neither of the versions that whitelist_version returns.
      if (d == damage::wrong_header) store_u32(&b, 0, 7);
      return put(zarp_path_rules_whitelist, b, error);
    }
    case target::markers: {
      const std::string text = markers_generation(g);
      b.assign(text.begin(), text.end());
      const size_t header = text.find(kMarkersHeader);
      // Ten characters of the header remain, "zarp-db-ma", so the cut falls inside its first word.
      if (d == damage::truncated) b.resize(header + 10);
      // Index 16 of the header is its version digit, so the line becomes "zarp-db-markers 2".
      if (d == damage::wrong_header) b[header + 16] = '2';
      // The header is 18 characters long, so this is the second character of the first literal:
      // the "v" of "eval(" in generation 0, the "a" of "base64_decode(" in generation 1.
      if (d == damage::flipped) b[header + std::strlen(kMarkersHeader) + 1] = 0;
      return put(s.markers_file, b, error);
    }
  }
  return false;
}

// Returns true when the damaged file was refused in the expected way, and describes in got what
// happened either way. It expects write_damaged to have run with the same target and damage.
bool probe_damaged(target t, damage d, const site &s, std::string *got) {
  switch (t) {
    case target::sigdb: {
      const int r = zarp_pd_database_init();
      zarp_pd_database_deinit();
      *got = "zarp_pd_database_init " + std::to_string(r);
      return r == 0;
    }
    case target::plain_dump: {
      const zarp_copy_options options{.rules_path = zarp_path_rules_secondary, .app_id = nullptr};
      const int r = zarp_make_global_copy(&options);
      zarp_free_global_copy();
      *got = "zarp_make_global_copy " + std::to_string(r);
      return r == zarp_copy_failed;
    }
    case target::mapped_dump: {
      // The restore call hands back the function that releases its mapping; it is needed only when
      // the damaged file was mapped after all.
      brp_free_fn release = nullptr;
      void *region = brp_restore_mmap_dump(zarp_path_rulesdump_secondary, &release);
      *got = region == nullptr ? "not mapped" : "mapped";
      if (region != nullptr && release != nullptr) release(region);
      return region == nullptr;
    }
    case target::whitelist: {
      // The probe dump is always generation 0 and is never damaged, so the load is expected to
      // succeed and the result depends on the whitelist alone.
      const zarp_copy_options options{.rules_path = kProbeDump, .app_id = nullptr};
      const int r = zarp_make_global_copy(&options);
      // The marks of all generations are summed, so entries surviving from an earlier whitelist
      // would be noticed as well.
      int listed = 0;
      for (int g = 0; g < kGenerations; ++g)
        listed += zarp_is_file_white_listed(kWhitelistMarker + static_cast<uint32_t>(g));
      // Read before the copy is freed, while it still reflects this load.
      const bool empty = zarp_wl_global == nullptr;
      zarp_free_global_copy();
      *got = "zarp_make_global_copy " + std::to_string(r) + ", " + std::to_string(listed) +
             " generation marks, global entry " + (empty ? "none" : "present");
      return r == zarp_copy_loaded && listed == 0 && empty;
    }
    case target::markers: {
      // The state is taken on both sides of the reload, because a refusal must also leave the
      // active set as it was: same source, same number of literals.
      zarp_markers_info before, after;
      zarp_db_markers_info(&before);
      const int r = zarp_db_markers_reload(s.markers_file.c_str());
      zarp_db_markers_info(&after);
      *got = "status " + std::to_string(r) + ", " + std::to_string(after.literal_count) +
             " literals active (" + std::to_string(before.literal_count) + " before)";
      const int want = d == damage::flipped ? ZARP_MARKERS_NUL_BYTE : ZARP_MARKERS_BAD_HEADER;
      return r == want && after.source == before.source &&
             after.literal_count == before.literal_count;
    }
  }
  return false;
}

// Checks every requested part instead of stopping at the first mismatch, so got lists all that
// failed and stays empty on success.
bool probe_generation(int g, bool with_sigdb, bool with_markers, const site &s, std::string *got) {
  bool ok = true;
  got->clear();
  if (with_sigdb) {
    const int r = zarp_pd_database_init();
    // The signature has to be read between init and deinit. The same call is used again below for
    // the plain dump, where it must give the region's signature instead.
    const long sig = zarp_get_current_db_sig();
    zarp_pd_database_deinit();
    if (r != 1 || sig != kSigdbSignature + g) {
      *got +=
          "signature database: init " + std::to_string(r) + " sig " + std::to_string(sig) + "; ";
      ok = false;
    }
  }
  const zarp_copy_options options{.rules_path = zarp_path_rules_secondary, .app_id = nullptr};
  const int r = zarp_make_global_copy(&options);
  const long sig = zarp_get_current_db_sig();
  // Each generation has its own marker id, so a whitelist left from the other generation does not
  // pass.
  const int listed = zarp_is_file_white_listed(kWhitelistMarker + static_cast<uint32_t>(g));
  zarp_free_global_copy();
  if (r != zarp_copy_loaded || sig != kRegionSignature + g || listed != 1) {
    *got += "plain dump: load " + std::to_string(r) + " sig " + std::to_string(sig) +
            " whitelist mark " + std::to_string(listed) + "; ";
    ok = false;
  }
  if (with_markers) {
    // The reloaded set stays active after the probe; it is the one a later probe_damaged expects
    // to find unchanged.
    const int m = zarp_db_markers_reload(s.markers_file.c_str());
    zarp_markers_info info;
    zarp_db_markers_info(&info);
    if (m != ZARP_MARKERS_OK || info.literal_count != markers_literal_count(g)) {
      *got += "markers: status " + std::to_string(m) + " literals " +
              std::to_string(info.literal_count) + "; ";
      ok = false;
    }
  }
  return ok;
}

}  // namespace zarp::soak
