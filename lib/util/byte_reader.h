// Bounded reader over a byte range, shared by every on-disk format reader.
//
// A cursor never reads past the end of its range: every read first checks the
// bytes that remain and, when they are too few, fails without moving (the
// cursor is then marked failed, so a parser may check once at the end).
// Multi-byte fields are little-endian and read with memcpy, never through a
// cast, so unaligned fields are safe.
#ifndef ZARP_UTIL_BYTE_READER_H
#define ZARP_UTIL_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace zarp {

// Little-endian load/store of an unsigned integer at an arbitrary address.
template <typename T>
inline T load_le(const void *p) {
  static_assert(std::is_integral_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);  // x86-64 is little-endian: the bytes are the value
  return v;
}

template <typename T>
inline void store_le(void *p, T v) {
  static_assert(std::is_integral_v<T>);
  std::memcpy(p, &v, sizeof v);
}

class byte_reader {
 public:
  byte_reader() = default;
  byte_reader(const void *data, size_t size)
      : p_(static_cast<const unsigned char *>(data)), size_(size) {}
  explicit byte_reader(std::span<const unsigned char> s) : byte_reader(s.data(), s.size()) {}

  size_t size() const { return size_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool failed() const { return failed_; }
  const unsigned char *here() const { return p_ + pos_; }

  // True when [offset, offset + len) lies wholly inside the range (no overflow).
  bool contains(uint64_t offset, uint64_t len) const {
    return offset <= size_ && len <= size_ - offset;
  }

  // Moves to an absolute offset; fails when it lies past the end.
  bool seek(uint64_t offset) {
    if (offset > size_) return fail();
    pos_ = static_cast<size_t>(offset);
    return true;
  }

  bool skip(size_t n) {
    if (n > remaining()) return fail();
    pos_ += n;
    return true;
  }

  // Hands out the next n bytes in place.
  bool take(size_t n, std::span<const unsigned char> *out) {
    if (n > remaining()) return fail();
    *out = {p_ + pos_, n};
    pos_ += n;
    return true;
  }

  bool copy(void *dst, size_t n) {
    if (n > remaining()) return fail();
    std::memcpy(dst, p_ + pos_, n);
    pos_ += n;
    return true;
  }

  template <typename T>
  bool read(T *out) {
    if (sizeof(T) > remaining()) return fail();
    *out = load_le<T>(p_ + pos_);
    pos_ += sizeof(T);
    return true;
  }

  bool u8(uint8_t *v) { return read(v); }
  bool u16(uint16_t *v) { return read(v); }
  bool u32(uint32_t *v) { return read(v); }
  bool u64(uint64_t *v) { return read(v); }
  bool i32(int32_t *v) { return read(v); }

  // Reads the field of type T at an absolute offset without moving.
  template <typename T>
  bool peek_at(uint64_t offset, T *out) const {
    if (!contains(offset, sizeof(T))) return false;
    *out = load_le<T>(p_ + offset);
    return true;
  }

  // Next line up to LF (excluded); a last line without LF is returned as is.
  // Returns false only at the end of the range.
  bool line(std::string_view *out) {
    if (pos_ >= size_) return false;
    const void *nl = std::memchr(p_ + pos_, '\n', size_ - pos_);
    size_t end = nl ? static_cast<size_t>(static_cast<const unsigned char *>(nl) - p_) : size_;
    *out = std::string_view(reinterpret_cast<const char *>(p_ + pos_), end - pos_);
    pos_ = nl ? end + 1 : end;
    return true;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  const unsigned char *p_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace zarp

#endif
