// Reading fields of records that lie in rules regions.
//
// A restored region keeps its blocks where the writer put them, and the
// writer's allocator places blocks at any byte offset, so a zarp_rule, a
// zarp_suffix_index or a pointer array may start at an odd address. Their
// fields are therefore loaded with memcpy at the listed offset, never through
// a typed pointer, and addresses of embedded records are made by byte
// arithmetic, for functions that read them the same way (the reverse-ordered
// set does).
#ifndef ZARP_LIB_ENGINE_RECORD_FIELDS_H
#define ZARP_LIB_ENGINE_RECORD_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zarp::engine {

// The T stored at byte offset of base, which may have any alignment.
template <typename T>
inline T load_at(const void *base, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char *>(base) + offset, sizeof v);
  return v;
}

// Address of an embedded record at byte offset of base, without reading it.
template <typename T>
inline const T *address_at(const void *base, size_t offset) {
  return reinterpret_cast<const T *>(static_cast<const unsigned char *>(base) + offset);
}

}  // namespace zarp::engine

// Field member of the record of type Type at rec (any alignment).
#define ZARP_RECORD_FIELD(rec, Type, member) \
  (::zarp::engine::load_at<decltype(Type::member)>((rec), offsetof(Type, member)))

// Address of the embedded record member of the record of type Type at rec.
#define ZARP_RECORD_ADDRESS(rec, Type, member) \
  (::zarp::engine::address_at<decltype(Type::member)>((rec), offsetof(Type, member)))

#endif
