// Rules regions from a declarative description: the root record of a main
// rules region with everything it reaches (rules, groups, maps, reverse-ordered
// sets, suffix indexes, compiled PCRE patterns), a per-script rule set, or an
// autorules list, laid out inside a region as the library's readers walk them,
// and saved as plain and mapped region dumps.
//
// Every record, map bucket array, chains array, map node and pattern image
// lies at an 8-aligned offset of the region, so a reader of a restored region
// (whose base is at least 16-aligned) may use the records through typed
// pointers. The slot arrays and members of reverse-ordered sets are made by
// the set's own functions from the region's blocks and carry no alignment:
// read them with the set's functions (or memcpy), never as typed arrays. A build is
// deterministic: the same description built twice, at two addresses, gives two
// images that differ only in their pointer words, which is what the plain
// dump's shadow needs. Builds swap PCRE's allocator hook while they compile, so
// use this library from one thread at a time.
//
//   rules_region_desc d;
//   d.rules = {{.id = 7, .pattern = regex{.source = "eval\\s*\\("}, .level = 1}};
//   d.groups = {{.id = 'E', .members = {0}}};
//   write_dumps(d, dir + "/.rules", dir + "/.rulesdump");   // files, or in memory:
//   region_image image = build_image(d);  // root: brp_get_pointer_with_number(image.data(), 0)
//
// An image may be changed in place before it is written (a damaged field for a
// reader's test): a changed number, a pointer set to null or to another place
// of the image is written as changed, whether or not the shadow was changed.
#ifndef ZARP_TOOLS_RULESBUILD_REGION_BUILDER_H
#define ZARP_TOOLS_RULESBUILD_REGION_BUILDER_H

#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarp/rules.h"

namespace zarp::rulesbuild {

// ---- descriptions ------------------------------------------------------------

// A pattern compiled with pcre_compile(source, options); its image is copied
// into the region with the size that PCRE_INFO_SIZE reports.
struct regex {
  std::string source{};
  int options = 0;
  bool study = false;                   // also store a pcre_extra with study data
  std::optional<int32_t> size_field{};  // stored pattern_size; default the image size
};

// zarp_value_test. text_len is the length of text.
struct value_test_desc {
  uint32_t kind = 0;
  std::optional<std::string> text{};
  std::optional<regex> pattern{};
};

// zarp_script_test (the record has no pcre_extra; study is ignored).
struct script_test_desc {
  uint32_t kind = 0;
  std::optional<std::string> text{};
  std::optional<regex> pattern{};
};

struct rule_desc;

// One name of a suffix index with its chain of rules (linked by next in this
// order; an empty chain is stored as a null pointer).
struct index_entry {
  std::string name{};
  std::vector<rule_desc> chain;  // no initializer: rule_desc is incomplete here
};

// zarp_suffix_index: chains[i] belongs to the i-th name in the set's sorted
// order, whatever the order of the entries here. Names must be distinct.
struct index_desc {
  std::vector<index_entry> entries{};
  std::optional<int32_t> count{};  // stored count; default the number of entries
};

// zarp_rule. Texts: absent is a null pointer; value_suffix_len and prefix_len
// are the texts' lengths. func_names and arg_set are made when present (also
// empty); has_func_names and use_arg_set default to 1 when they are present.
struct rule_desc {
  uint32_t id = 0;
  std::optional<std::string> name{};
  std::optional<std::string> mode{};
  std::optional<regex> pattern{};
  uint32_t no_fp_check = 0;
  value_test_desc param_test{};
  value_test_desc param0_test{};
  value_test_desc param1_test{};
  std::optional<std::string> value_suffix{};
  script_test_desc script_test{};
  uint32_t mail_check = 0;
  int32_t level = 0;
  std::optional<std::vector<std::string>> func_names{};
  std::optional<uint32_t> has_func_names{};
  uint32_t action = 0;
  uint32_t kind = 0;
  std::optional<std::vector<std::string>> arg_set{};
  std::optional<uint32_t> use_arg_set{};
  index_desc index{};
  int32_t flags = 0;
  char first_char = 0;
  std::optional<std::string> prefix{};
  uint32_t match_mode = 0;
};

// zarp_rule_group; members are positions in rules_region_desc::rules.
struct group_desc {
  uint32_t id = 0;
  std::optional<std::string> name{};
  uint32_t always = 0;
  std::vector<size_t> members{};
};

// A function dictionary key with its three information bytes (group letter,
// byte for the host, '0' plus the parameter-check flags).
struct func_entry {
  std::string name{};
  std::array<char, zarp_func_info_size> info{};
};

// zarp_param_pattern.
struct param_pattern_desc {
  std::optional<regex> pattern{};
  uint32_t rce_log_mode = 0;
};

// A group_names entry: a one-letter key and the display name stored inline.
struct group_name {
  std::string letter{};
  std::string name{};
};

// The root record of a main rules region (pointer number 0). Lists are chained
// in the order given; map keys must be distinct within a map. The whitelist map
// is left empty (the loader fills it), the unread areas hold reserved_fill.
struct rules_region_desc {
  std::vector<param_pattern_desc> param_patterns{};
  std::vector<func_entry> func_dict{};
  std::vector<std::string> domain_black_list{};
  std::vector<rule_desc> rules{};
  std::vector<group_desc> groups{};
  std::vector<group_name> group_names{};
  std::vector<func_entry> func_dict2{};
  index_desc default_index{};
  uint64_t db_signature = 0;
  std::vector<std::string> fp_targets{};
  uint8_t reserved_fill = 0;
};

// A per-script rule set: pointer number 0 is the first rule, the others follow
// by next. No rules: pointer number 0 is null.
struct script_rules_desc {
  std::vector<rule_desc> rules{};
};

// The per-script rules list: pointer number 0 is a map object from script key
// to a pointer to the base name of the key's rule set files (null when absent).
struct autorules_entry {
  std::string key{};
  std::optional<std::string> base_name{};
};
struct autorules_desc {
  std::vector<autorules_entry> entries{};
};

// A region with a pointers table whose slot 0 is null.
struct rootless_desc {};

// ---- images ------------------------------------------------------------------

// An initialised region built at its own address. Move-only: its pointer words
// hold that address. Empty (false) when the build failed; error() says why.
class region_image {
 public:
  region_image() = default;
  region_image(region_image &&) = default;
  region_image &operator=(region_image &&) = default;

  void *data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  explicit operator bool() const { return bytes_ != nullptr; }
  const std::string &error() const { return error_; }

  // A zeroed, 64-aligned buffer of size bytes (empty when there is no memory).
  static region_image allocate(size_t size);
  static region_image failure(std::string why);

 private:
  struct free_bytes {
    void operator()(void *p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, free_bytes> bytes_;
  size_t size_ = 0;
  std::string error_;
};

// Builds a description into a region just large enough for it. Fails on a
// pattern that does not compile, a duplicate map key, set member or index name,
// a text with a NUL byte where the record stores a C text, a group member out
// of range, or a region that would reach 1 GiB.
region_image build_image(const rules_region_desc &desc);
region_image build_image(const script_rules_desc &desc);
region_image build_image(const autorules_desc &desc);
region_image build_image(const rootless_desc &desc);

// ---- dump files --------------------------------------------------------------

// Writes image as a plain dump with brp_dump_key (shadow: the same description
// built once more) to a temporary name in path's directory, flushes it and
// renames it over path. 0; or -1 with errno set, path untouched and no
// temporary file left.
int write_plain_dump(const region_image &image, const region_image &shadow, const std::string &path,
                     mode_t mode = 0644);

// Converts a plain dump into a mapped dump (brp_create_mmap_dump, relocated for
// the address this process maps it at) under a temporary name and renames it
// over mapped_path. 0, or -1 with mapped_path untouched and no temporary left.
// Each conversion of a process gets a range that no earlier one of the same
// process got, so the process can map all its dumps at once; but a dump can be
// mapped only while its range is free, and nothing keeps it free after the
// conversion: a later mapping of this process may take it, and the reader then
// falls back to the plain dump. A test that needs the mapped form mapped keeps
// the dump mapped from its conversion to its use, or checks that the release
// function it got is mmapdumpfile_free.
int write_mapped_dump(const std::string &plain_path, const std::string &mapped_path,
                      mode_t mode = 0644);

// Builds desc twice and writes its plain dump. -1 also when the build fails
// (errno EINVAL, the reason in *error when error is given).
template <class Desc>
int write_plain_dump(const Desc &desc, const std::string &path, std::string *error = nullptr) {
  region_image image = build_image(desc);
  region_image shadow = build_image(desc);
  if (!image || !shadow) {
    if (error != nullptr) *error = image ? shadow.error() : image.error();
    errno = EINVAL;
    return -1;
  }
  return write_plain_dump(image, shadow, path);
}

// The plain dump at plain_path, then its mapped dump at mapped_path.
template <class Desc>
int write_dumps(const Desc &desc, const std::string &plain_path, const std::string &mapped_path,
                std::string *error = nullptr) {
  if (write_plain_dump(desc, plain_path, error) != 0) return -1;
  return write_mapped_dump(plain_path, mapped_path);
}

}  // namespace zarp::rulesbuild

#endif
