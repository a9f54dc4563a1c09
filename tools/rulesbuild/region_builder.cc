// Lays out rules-region descriptions inside a region (see region_builder.h).
//
// A build fills a region of 64 KiB, doubling it while the description does not
// fit, then fills once more a region of exactly the room its allocations asked
// for (brp_summary_allocation_size), so that images and dumps carry no spare
// room. Each attempt compiles every pattern once. Allocations are rounded up
// inside their blocks to the next 8-aligned address; maps are laid out node by
// node with the map's own hash and growth rule, so a map built here has the
// buckets and chain order that map_set_ would give the same keys in the same
// order.
//
// A mapped dump is relocated for the address where its conversion mapped the
// new file, and the kernel hands a freed range out again: every conversion of
// one process would get the first one's address. While a dump is converted,
// the ranges of the process's earlier conversions are therefore covered by
// inaccessible placeholder mappings, which costs one mmap and one munmap per
// earlier dump (one per page where a range is partly taken).
#include "tools/rulesbuild/region_builder.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string_view>

#include "lib/util/map_hash.h"
#include "lib/util/unique_fd.h"
#include "tools/rulesbuild/atomic_file.h"
#include "zarp/dump.h"
#include "zarp/region.h"

namespace zarp::rulesbuild {

namespace {

// ---- records -----------------------------------------------------------------

constexpr size_t kFirstSize = size_t{64} << 10;
constexpr size_t kMaxSize = size_t{1} << 30;
constexpr uintptr_t kAlign = 8;
constexpr size_t kImageAlign = 64;
constexpr size_t kPresenceValue = 8;  // value bytes of maps whose values are not read

struct compiled_pattern {
  void *image = nullptr;
  int32_t size = 0;
  void *extra = nullptr;
};

struct map_item {
  std::string_view key;
  const void *value;
  size_t vsize;
};

// Pages [base, base + len) of an address range.
struct address_range {
  uintptr_t base;
  size_t len;
};

// ---- private helpers ---------------------------------------------------------

// pcre_compile sizes its image from an estimate and leaves the unused tail
// uninitialised; compiling through a zeroing allocator makes the images of one
// pattern byte-identical from build to build.
void *zeroed_pcre_alloc(size_t n) { return std::calloc(1, n); }

class zeroing_pcre_alloc {
 public:
  zeroing_pcre_alloc() : saved_(pcre_malloc) { pcre_malloc = zeroed_pcre_alloc; }
  ~zeroing_pcre_alloc() { pcre_malloc = saved_; }
  zeroing_pcre_alloc(const zeroing_pcre_alloc &) = delete;
  zeroing_pcre_alloc &operator=(const zeroing_pcre_alloc &) = delete;

 private:
  void *(*saved_)(size_t);
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Writes one description into one region. Every step checks ok() first and
// leaves what it cannot make null, so a failed build just stops early; the
// caller then tells "out of room" (retry larger) from a description error.
class writer {
 public:
  explicit writer(void *region) : region_(region) {}

  bool ok() const { return !out_of_room_ && error_.empty(); }
  bool out_of_room() const { return out_of_room_; }
  const std::string &error() const { return error_; }
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

  // n zeroed bytes at an 8-aligned address inside a block of the region.
  void *alloc(size_t n) {
    if (!ok()) return nullptr;
    void *block = brp_malloc(region_, n + kAlign - 1);
    if (block == nullptr) {
      out_of_room_ = true;
      return nullptr;
    }
    auto *p =
        reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(block) + kAlign - 1) & ~(kAlign - 1));
    std::memset(p, 0, n);
    return p;
  }

  template <class T>
  T *record() {
    return static_cast<T *>(alloc(sizeof(T)));
  }

  const char *text(std::string_view s) {
    if (has_nul(s)) fail("text " + quoted(s) + " holds a NUL byte");
    auto *p = static_cast<char *>(alloc(s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.data(), s.size());
    return p;
  }

  const char *text(const std::optional<std::string> &s) {
    return s ? text(std::string_view(*s)) : nullptr;
  }

  compiled_pattern pattern(const regex &r, bool with_extra);
  void map(map_base *out, const std::vector<map_item> &items, const char *what);
  void set(zarp_rev_ordered_set *out, const std::vector<std::string> &members, const char *what);
  void index(zarp_suffix_index *out, const index_desc &d);
  zarp_rule *rule(const rule_desc &d);
  zarp_rule *chain(const std::vector<rule_desc> &rules,
                   std::vector<zarp_rule *> *records = nullptr);

 private:
  void value_test(zarp_value_test *out, const value_test_desc &d);

  void *region_;
  bool out_of_room_ = false;
  std::string error_;
};

compiled_pattern writer::pattern(const regex &r, bool with_extra) {
  compiled_pattern out;
  if (!ok()) return out;
  if (has_nul(r.source)) {
    fail("pattern " + quoted(r.source) + " holds a NUL byte");
    return out;
  }
  zeroing_pcre_alloc zeroing;
  const char *message = nullptr;
  int offset = 0;
  pcre *re = pcre_compile(r.source.c_str(), r.options, &message, &offset, nullptr);
  if (re == nullptr) {
    fail("pattern " + quoted(r.source) + " does not compile: " + message + " at offset " +
         std::to_string(offset));
    return out;
  }
  size_t size = 0;
  pcre_extra *studied = nullptr;
  if (pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0 || size == 0 ||
      size > static_cast<size_t>(INT32_MAX)) {
    fail("pattern " + quoted(r.source) + ": no image size");
  } else if (with_extra && r.study) {
    studied = pcre_study(re, PCRE_STUDY_EXTRA_NEEDED, &message);
    if (studied == nullptr)
      fail("pattern " + quoted(r.source) + " cannot be studied: " + (message ? message : "?"));
  }
  if (ok()) {
    out.image = alloc(size);
    if (out.image != nullptr) {
      std::memcpy(out.image, re, size);
      out.size = r.size_field.value_or(static_cast<int32_t>(size));
    }
  }
  if (studied != nullptr && ok()) {
    // The region's pcre_extra holds the study data right behind it, as
    // pcre_study lays it out; no JIT code, no tables, no limits.
    size_t study_size = 0;
    if ((studied->flags & PCRE_EXTRA_STUDY_DATA) == 0 ||
        pcre_fullinfo(re, studied, PCRE_INFO_STUDYSIZE, &study_size) != 0)
      study_size = 0;
    auto *block = static_cast<unsigned char *>(alloc(sizeof(pcre_extra) + study_size));
    if (block != nullptr) {
      pcre_extra extra{};
      if (study_size > 0) {
        extra.flags = PCRE_EXTRA_STUDY_DATA;
        extra.study_data = block + sizeof(pcre_extra);
        std::memcpy(block + sizeof(pcre_extra), studied->study_data, study_size);
      }
      std::memcpy(block, &extra, sizeof extra);
      out.extra = block;
    }
  }
  if (studied != nullptr) pcre_free_study(studied);
  pcre_free(re);
  return out;
}

// The layout map_set_ leaves after inserting the items in order: the smallest
// power of two of buckets not below the number of keys, every new node at the
// head of its bucket's chain.
void writer::map(map_base *out, const std::vector<map_item> &items, const char *what) {
  if (items.empty() || !ok()) return;
  if (items.size() > (size_t{1} << 31)) {
    fail(std::string(what) + ": too many keys");
    return;
  }
  uint32_t nbuckets = 1;
  while (nbuckets < items.size()) nbuckets *= 2;
  auto **buckets = static_cast<map_node **>(alloc(size_t{nbuckets} * sizeof(map_node *)));
  if (buckets == nullptr) return;
  std::set<std::string_view> seen;
  for (const map_item &item : items) {
    if (has_nul(item.key) || !seen.insert(item.key).second) {
      fail(std::string(what) + ": key " + quoted(item.key) + " repeated or holding a NUL byte");
      return;
    }
    size_t keysize = (item.key.size() + 1 + 7) & ~size_t{7};
    auto *raw = static_cast<unsigned char *>(alloc(sizeof(map_node) + keysize + item.vsize));
    if (raw == nullptr) return;
    std::memcpy(raw + sizeof(map_node), item.key.data(), item.key.size());
    auto *node = reinterpret_cast<map_node *>(raw);
    node->hash = map_hash(reinterpret_cast<const char *>(raw + sizeof(map_node)));
    node->value = raw + sizeof(map_node) + keysize;
    if (item.vsize > 0) std::memcpy(node->value, item.value, item.vsize);
    uint32_t bucket = node->hash & (nbuckets - 1);
    node->next = buckets[bucket];
    buckets[bucket] = node;
  }
  out->buckets = buckets;
  out->nbuckets = nbuckets;
  out->nnodes = static_cast<uint32_t>(items.size());
}

void writer::set(zarp_rev_ordered_set *out, const std::vector<std::string> &members,
                 const char *what) {
  if (members.empty() || !ok()) return;
  if (members.size() > INT32_MAX) {
    fail(std::string(what) + ": too many members");
    return;
  }
  zarp_rev_ordered_set s{};
  if (zarp_initialize_rev_ordered_set(&s, static_cast<uint32_t>(members.size()), region_) != 0) {
    out_of_room_ = true;
    return;
  }
  for (const std::string &m : members) {
    uint32_t before = s.count;
    if (has_nul(m) || m.size() > UINT32_MAX) {
      fail(std::string(what) + ": member " + quoted(m) + " too long or holding a NUL byte");
      return;
    }
    if (zarp_rev_ordered_set_insert(&s, m.data(), static_cast<uint32_t>(m.size())) < 0) {
      out_of_room_ = true;
      return;
    }
    if (s.count == before) {
      fail(std::string(what) + ": member " + quoted(m) + " repeated");
      return;
    }
  }
  *out = s;
}

void writer::index(zarp_suffix_index *out, const index_desc &d) {
  std::vector<std::string> names;
  for (const index_entry &e : d.entries) names.push_back(e.name);
  set(&out->names, names, "index");
  out->count = d.count.value_or(static_cast<int32_t>(d.entries.size()));
  if (d.entries.empty() || !ok()) return;
  auto **chains = static_cast<zarp_rule **>(alloc(d.entries.size() * sizeof(zarp_rule *)));
  if (chains == nullptr) return;
  out->chains = chains;
  for (const index_entry &e : d.entries) {
    int at =
        zarp_rev_ordered_find(&out->names, e.name.data(), static_cast<uint32_t>(e.name.size()));
    if (at < 0) return;  // only when the set could not be made
    chains[at] = chain(e.chain);
  }
}

void writer::value_test(zarp_value_test *out, const value_test_desc &d) {
  out->kind = d.kind;
  out->text = text(d.text);
  out->text_len = d.text ? static_cast<int32_t>(d.text->size()) : 0;
  if (d.pattern) {
    compiled_pattern p = pattern(*d.pattern, true);
    out->pattern_size = p.size;
    out->pattern = p.image;
    out->pattern_extra = p.extra;
  }
}

zarp_rule *writer::rule(const rule_desc &d) {
  auto *r = record<zarp_rule>();
  if (r == nullptr) return nullptr;
  r->id = d.id;
  r->name = text(d.name);
  r->mode = text(d.mode);
  if (d.pattern) {
    compiled_pattern p = pattern(*d.pattern, true);
    r->pattern_size = p.size;
    r->pattern = p.image;
    r->pattern_extra = p.extra;
  }
  r->no_fp_check = d.no_fp_check;
  value_test(&r->param_test, d.param_test);
  value_test(&r->param0_test, d.param0_test);
  value_test(&r->param1_test, d.param1_test);
  r->value_suffix = text(d.value_suffix);
  r->value_suffix_len = d.value_suffix ? d.value_suffix->size() : 0;
  r->script_test.kind = d.script_test.kind;
  r->script_test.text = text(d.script_test.text);
  r->script_test.text_len = d.script_test.text ? d.script_test.text->size() : 0;
  if (d.script_test.pattern) {
    compiled_pattern p = pattern(*d.script_test.pattern, false);
    r->script_test.pattern_size = p.size;
    r->script_test.pattern = p.image;
  }
  r->mail_check = d.mail_check;
  r->level = d.level;
  if (d.func_names) {
    auto *names = record<zarp_ptr_map>();
    if (names != nullptr) {
      const uint8_t zero[kPresenceValue] = {};
      std::vector<map_item> items;
      for (const std::string &n : *d.func_names) items.push_back({n, zero, sizeof zero});
      map(&names->base, items, "func_names");
      r->func_names = names;
    }
  }
  r->has_func_names = d.has_func_names.value_or(d.func_names ? 1 : 0);
  r->action = d.action;
  r->kind = d.kind;
  if (d.arg_set) set(&r->arg_set, *d.arg_set, "arg_set");
  r->use_arg_set = d.use_arg_set.value_or(d.arg_set ? 1 : 0);
  index(&r->index, d.index);
  r->flags = d.flags;
  r->first_char = d.first_char;
  r->prefix = text(d.prefix);
  r->prefix_len = d.prefix ? d.prefix->size() : 0;
  r->match_mode = d.match_mode;
  return r;
}

zarp_rule *writer::chain(const std::vector<rule_desc> &rules, std::vector<zarp_rule *> *records) {
  zarp_rule *first = nullptr;
  zarp_rule *prev = nullptr;
  for (const rule_desc &d : rules) {
    zarp_rule *r = rule(d);
    if (r == nullptr) break;
    (prev != nullptr ? prev->next : first) = r;
    prev = r;
    if (records != nullptr) records->push_back(r);
  }
  return first;
}

std::vector<map_item> func_items(const std::vector<func_entry> &entries) {
  std::vector<map_item> items;
  for (const func_entry &e : entries) items.push_back({e.name, e.info.data(), e.info.size()});
  return items;
}

void *fill_root(writer &w, const rules_region_desc &d) {
  auto *root = w.record<zarp_global_data>();
  if (root == nullptr) return nullptr;
  std::memset(root->reserved72, d.reserved_fill, sizeof root->reserved72);
  std::memset(root->reserved176, d.reserved_fill, sizeof root->reserved176);
  std::memset(root->reserved312, d.reserved_fill, sizeof root->reserved312);

  zarp_param_pattern *prev = nullptr;
  for (const param_pattern_desc &p : d.param_patterns) {
    auto *rec = w.record<zarp_param_pattern>();
    if (rec == nullptr) break;
    if (p.pattern) {
      compiled_pattern c = w.pattern(*p.pattern, true);
      rec->pattern = c.image;
      rec->pattern_size = c.size;
      rec->pattern_extra = c.extra;
    }
    rec->rce_log_mode = p.rce_log_mode;
    (prev != nullptr ? prev->next : root->param_patterns) = rec;
    prev = rec;
  }

  w.map(&root->func_dict.base, func_items(d.func_dict), "func_dict");
  const uint8_t zero[kPresenceValue] = {};
  std::vector<map_item> domains;
  for (const std::string &n : d.domain_black_list) domains.push_back({n, zero, sizeof zero});
  w.map(&root->domain_black_list.base, domains, "domain_black_list");

  std::vector<zarp_rule *> rules;
  root->rules = w.chain(d.rules, &rules);

  zarp_rule_group *prev_group = nullptr;
  for (const group_desc &g : d.groups) {
    auto *group = w.record<zarp_rule_group>();
    if (group == nullptr) break;
    group->id = g.id;
    group->name = w.text(g.name);
    group->always = g.always;
    zarp_rule_ref *prev_ref = nullptr;
    for (size_t pos : g.members) {
      if (pos >= d.rules.size()) {
        w.fail("group " + std::to_string(g.id) + ": member " + std::to_string(pos) +
               " is not a rule position");
        break;
      }
      auto *ref = w.record<zarp_rule_ref>();
      if (ref == nullptr) break;
      ref->rule = rules[pos];
      (prev_ref != nullptr ? prev_ref->next : group->members) = ref;
      prev_ref = ref;
    }
    (prev_group != nullptr ? prev_group->next : root->groups) = group;
    prev_group = group;
  }

  std::vector<map_item> names;
  for (const group_name &g : d.group_names) {
    if (has_nul(g.name)) w.fail("group name " + quoted(g.name) + " holds a NUL byte");
    names.push_back({g.letter, g.name.c_str(), g.name.size() + 1});
  }
  w.map(&root->group_names.base, names, "group_names");

  w.map(&root->func_dict2.base, func_items(d.func_dict2), "func_dict2");
  w.index(&root->default_index, d.default_index);
  root->db_signature = d.db_signature;
  w.set(&root->fp_targets, d.fp_targets, "fp_targets");
  return root;
}

void *fill_autorules(writer &w, const autorules_desc &d) {
  auto *list = w.record<zarp_ptr_map>();
  if (list == nullptr) return nullptr;
  std::vector<const char *> names;
  for (const autorules_entry &e : d.entries) names.push_back(w.text(e.base_name));
  std::vector<map_item> items;
  for (size_t i = 0; i < d.entries.size(); ++i)
    items.push_back({d.entries[i].key, &names[i], sizeof names[i]});
  w.map(&list->base, items, "autorules");
  return list;
}

// One attempt at one size: the image, a description error, or (image empty,
// *out_of_room set) a region too small.
template <class Fill>
region_image attempt(size_t size, const Fill &fill, bool *out_of_room) {
  *out_of_room = false;
  region_image image = region_image::allocate(size);
  if (!image) return region_image::failure("no memory for a region of " + std::to_string(size));
  void *region = image.data();
  if (brp_malloc_init2(region, size) != 0 || brp_make_pointers_table(region, 1) != 0) {
    *out_of_room = true;
    return {};
  }
  writer w(region);
  void *root = fill(w);
  if (!w.error().empty()) return region_image::failure(w.error());
  if (w.out_of_room()) {
    *out_of_room = true;
    return {};
  }
  brp_set_pointer_to_number(region, zarp_rules_root_number, root);
  return image;
}

template <class Fill>
region_image build(const Fill &fill) {
  for (size_t size = kFirstSize; size < kMaxSize; size *= 2) {
    bool out_of_room = false;
    region_image image = attempt(size, fill, &out_of_room);
    if (out_of_room) continue;
    if (!image) return image;
    // The same requests in a region of exactly the room they asked for.
    size_t exact = brp_summary_allocation_size(image.data());
    if (exact < size) {
      region_image tight = attempt(exact, fill, &out_of_room);
      if (tight) return tight;
    }
    return image;
  }
  return region_image::failure("the description needs a region of 1 GiB or more");
}

// Flushes a file written by name, keeping errno of the failure.
bool flush_file(const std::string &path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// The ranges that this process's earlier conversions were relocated for.
std::vector<address_range> &converted_ranges() {
  static std::vector<address_range> ranges;
  return ranges;
}

size_t page_size() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// Inaccessible mappings over the free pages of the given ranges while it
// lives, so that the kernel places a new mapping elsewhere. Pages that are
// already taken (a dump mapped by the caller, or anything else) need none.
class placeholders {
 public:
  explicit placeholders(const std::vector<address_range> &ranges) {
    for (const address_range &r : ranges) {
      if (place(r.base, r.len)) continue;
      for (size_t off = 0; off < r.len; off += page_size()) place(r.base + off, page_size());
    }
  }
  ~placeholders() {
    for (const address_range &m : maps_) ::munmap(reinterpret_cast<void *>(m.base), m.len);
  }
  placeholders(const placeholders &) = delete;
  placeholders &operator=(const placeholders &) = delete;

 private:
  bool place(uintptr_t base, size_t len) {
    void *want = reinterpret_cast<void *>(base);
    void *p = ::mmap(want, len, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return false;
    if (p != want) {  // a kernel that takes the address as a mere hint
      ::munmap(p, len);
      return false;
    }
    maps_.push_back({base, len});
    return true;
  }

  std::vector<address_range> maps_;
};

// The range a mapped dump was relocated for, from its header.
bool mapped_range(const std::string &path, address_range *out) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char header[sizeof(brp_mmap_dump_header)];
  if (!fd.valid() || ::pread(fd.get(), header, sizeof header, 0) != sizeof header) return false;
  uint64_t base, header_size, size;
  std::memcpy(&base, header + offsetof(brp_mmap_dump_header, base), sizeof base);
  std::memcpy(&header_size, header + offsetof(brp_mmap_dump_header, header_size),
              sizeof header_size);
  std::memcpy(&size, header + offsetof(brp_mmap_dump_header, size), sizeof size);
  size_t page = page_size();
  out->base = static_cast<uintptr_t>(base);
  out->len = static_cast<size_t>((header_size + size + page - 1) & ~uint64_t{page - 1});
  return true;
}

void remove_keeping_errno(const std::string &path) {
  int saved = errno;
  ::unlink(path.c_str());
  errno = saved;
}

}  // namespace

// ---- public functions --------------------------------------------------------

region_image region_image::allocate(size_t size) {
  region_image image;
  size_t rounded = (size + kImageAlign - 1) & ~(kImageAlign - 1);
  void *p = std::aligned_alloc(kImageAlign, rounded);
  if (p == nullptr) return image;
  std::memset(p, 0, rounded);
  image.bytes_.reset(static_cast<unsigned char *>(p));
  image.size_ = size;
  return image;
}

region_image region_image::failure(std::string why) {
  region_image image;
  image.error_ = std::move(why);
  return image;
}

region_image build_image(const rules_region_desc &desc) {
  return build([&](writer &w) { return fill_root(w, desc); });
}

region_image build_image(const script_rules_desc &desc) {
  return build([&](writer &w) -> void * { return w.chain(desc.rules); });
}

region_image build_image(const autorules_desc &desc) {
  return build([&](writer &w) { return fill_autorules(w, desc); });
}

region_image build_image(const rootless_desc &) {
  return build([](writer &) -> void * { return nullptr; });
}

int write_plain_dump(const region_image &image, const region_image &shadow, const std::string &path,
                     mode_t mode) {
  if (!image || !shadow || image.size() != shadow.size()) {
    errno = EINVAL;
    return -1;
  }
  const std::string tmp = temporary_name_for(path);
  if (brp_dump_area(image.data(), shadow.data(), tmp.c_str(), brp_dump_key) != 0 ||
      !flush_file(tmp)) {
    remove_keeping_errno(tmp);
    return -1;
  }
  return rename_into_place(tmp, path, mode);
}

int write_mapped_dump(const std::string &plain_path, const std::string &mapped_path, mode_t mode) {
  const std::string tmp = temporary_name_for(mapped_path);
  int rc = 0;
  {
    placeholders taken(converted_ranges());
    errno = 0;
    rc = brp_create_mmap_dump(plain_path.c_str(), tmp.c_str());
  }
  if (rc != 0 || !flush_file(tmp)) {
    if (errno == 0) errno = EINVAL;
    remove_keeping_errno(tmp);
    return -1;
  }
  address_range range;
  if (mapped_range(tmp, &range)) converted_ranges().push_back(range);
  return rename_into_place(tmp, mapped_path, mode);
}

}  // namespace zarp::rulesbuild
