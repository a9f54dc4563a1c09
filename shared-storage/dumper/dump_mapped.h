// Mapping a mapped dump from a descriptor its caller has already opened and
// looked at, so that a caller that needs the file's status anyway (its
// modification time) asks the file system for it once.
#ifndef ZARP_SHARED_STORAGE_DUMPER_DUMP_MAPPED_H
#define ZARP_SHARED_STORAGE_DUMPER_DUMP_MAPPED_H

#include <sys/stat.h>

#include "zarp/dump.h"

namespace zarp::dump {

// brp_restore_mmap_dump on fd, an open mapped dump whose status is st; fd
// stays open and the caller's.
void *restore_mmap_dump(int fd, const struct stat &st, brp_free_fn *release);

}  // namespace zarp::dump

#endif
