// The host name of a URL-like text where it lies in the text, for checks that
// scan it in place instead of copying it out (zarp_extract_domain_name copies
// the same bytes into its fixed buffer).
#ifndef ZARP_LIB_ENGINE_DOMAIN_NAME_H
#define ZARP_LIB_ENGINE_DOMAIN_NAME_H

#include <cstddef>

namespace zarp::engine {

// The name's first byte inside text and its length, at most
// ZARP_DOMAIN_NAME_SIZE - 1 bytes; the bytes hold no NUL. text is
// NUL-terminated and not null.
struct domain_span {
  const char *start;
  size_t len;
};

domain_span domain_name_span(const char *text);

}  // namespace zarp::engine

#endif
