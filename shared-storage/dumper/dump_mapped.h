// Mapping a mapped dump from a descriptor its caller has already opened and
// looked at, so that a caller that needs the file's status anyway (its
// modification time) asks the file system for it once.
#ifndef ZARP_SHARED_STORAGE_DUMPER_DUMP_MAPPED_H
#define ZARP_SHARED_STORAGE_DUMPER_DUMP_MAPPED_H

#include <sys/stat.h>

#include <cstdint>

#include "zarp/dump.h"

namespace zarp::dump {

// What the file's first bytes told about a region just mapped: numbered
// pointer 0 (inside the region) and the region's size, or first_pointer 0
// when those bytes do not hold the pointers table or the slot is null.
struct mapped_dump_head {
  uint64_t first_pointer = 0;
  uint64_t size = 0;
};

// brp_restore_mmap_dump on fd, an open mapped dump whose status is st; fd
// stays open and the caller's. Reads the file's first 4096 bytes with one
// call and checks the region from them when they hold its header and its
// pointers table, so that checking touches no page of the mapping. When head
// is not null and a region is returned, *head tells what those bytes held,
// so that a caller can find its root record without reading the mapping.
void *restore_mmap_dump(int fd, const struct stat &st, brp_free_fn *release,
                        mapped_dump_head *head = nullptr);

}  // namespace zarp::dump

#endif
