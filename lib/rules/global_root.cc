// The process-wide pointers to the loaded rules region's root record.
//
// The loader sets them at every load and clears them at teardown; everything
// that reads the rules reads them. All are null while no rules database is
// loaded, which every reader treats as "no rules".
#include "zarp/rules.h"

zarp_global_data *zarp_global_root;
zarp_ptr_map *zarp_func_dict;
zarp_ptr_map *zarp_domain_list;
zarp_ptr_map *zarp_func_dict2;
zarp_suffix_index *zarp_default_index;
zarp_rev_ordered_set *zarp_fp_targets;

zarp_global_data *zarp_get_global_data(void) { return zarp_global_root; }
