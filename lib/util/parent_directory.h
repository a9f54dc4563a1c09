// Directory part of a path, for taking a relative link target from the
// directory of its link.
#ifndef ZARP_UTIL_PARENT_DIRECTORY_H
#define ZARP_UTIL_PARENT_DIRECTORY_H

namespace zarp {

// Writes path up to, not including, its last '/' into out (which holds at
// least strlen(path) + 1 bytes, and 2 at least); "/" when that leaves nothing
// (a name right under the root, or a path without '/').
void parent_directory(const char *path, char *out);

}  // namespace zarp

#endif
