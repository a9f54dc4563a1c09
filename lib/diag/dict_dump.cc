// Dictionary dumps: the hooked-function dictionary and the rule groups of the
// loaded rules region, listed on standard output one entry a line, key and
// name separated by a tab.
//
// Entries come in the maps' own iteration order (bucket order, newest first
// within a bucket) and the groups in list order. Lookups go through the typed
// map helpers, so they leave the maps' `ref` fields on the last value found,
// as every lookup does. A dump whose part of the rules is missing (no rules
// loaded, or the signature database in use, which has no function
// dictionary) prints nothing. Each dump costs one pass over its map or list
// plus one lookup a line; nothing is allocated.
#include <cstdio>

#include "zarp/diag.h"
#include "zarp/rules.h"

namespace {

// ---- records -------------------------------------------------------------

// One flag per possible group letter: the letters already listed.
constexpr int kLetterCount = 256;

// ---- private helpers -----------------------------------------------------

// A text read from the region; a null pointer prints as an empty name.
inline const char *text_or_empty(const void *text) {
  return text != nullptr ? static_cast<const char *>(text) : "";
}

// A function's group letter: the first of its three information bytes.
inline char group_letter(const void *info) { return static_cast<const char *>(info)[0]; }

// Display name of a group letter from group_names (the text is stored inline
// as the value), or null when it has none.
const char *group_name_of(zarp_global_data *root, char letter) {
  const char key[2] = {letter, '\0'};
  return reinterpret_cast<const char *>(ZARP_MAP_GET(&root->group_names, key));
}

}  // namespace

// ---- public functions ----------------------------------------------------

extern "C" {

void zarp_print_func_dict_letter(void) {
  zarp_global_data *root = zarp_global_root;
  if (root == nullptr || zarp_func_dict == nullptr) return;
  map_iter it = map_iter_();
  while (const char *name = ZARP_MAP_NEXT(zarp_func_dict, &it))
    std::printf("%c\t%s\n", group_letter(map_value_(&it)), name);
  // Group names that are not themselves hooked functions.
  it = map_iter_();
  while (const char *letter = ZARP_MAP_NEXT(&root->group_names, &it)) {
    const char *group = text_or_empty(map_value_(&it));
    if (ZARP_MAP_GET(zarp_func_dict, group) == nullptr) std::printf("%c\t%s\n", letter[0], group);
  }
}

void zarp_print_func_dict(void) {
  zarp_global_data *root = zarp_global_root;
  if (root == nullptr || zarp_func_dict == nullptr) return;
  bool listed[kLetterCount] = {};
  map_iter it = map_iter_();
  while (const char *name = ZARP_MAP_NEXT(zarp_func_dict, &it)) {
    const char letter = group_letter(map_value_(&it));
    bool &seen = listed[static_cast<unsigned char>(letter)];
    if (seen) continue;
    seen = true;
    // The first function met with a letter names it when group_names does not.
    const char *group = group_name_of(root, letter);
    std::printf("%c\t%s\n", letter, group != nullptr ? group : name);
  }
}

void zarp_print_groups_dict(void) {
  const zarp_global_data *root = zarp_global_root;
  if (root == nullptr) return;
  for (const zarp_rule_group *g = root->groups; g != nullptr; g = g->next)
    if (g->always != 0) std::printf("%d\t%s\n", static_cast<int>(g->id), text_or_empty(g->name));
}

}  // extern "C"
