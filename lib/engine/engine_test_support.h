// Test helpers for the engine checks: the request context (tenant, script,
// stored parameters) set as the host sets it, compiled patterns, and records
// copied to odd addresses as a restored region may hold them.
#ifndef ZARP_LIB_ENGINE_ENGINE_TEST_SUPPORT_H
#define ZARP_LIB_ENGINE_ENGINE_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zarp/request.h"
#include "zarp/rules.h"

namespace zarp::engine::testing {

// Sets the tenant and the current script (forced, no whitelist map loaded).
inline void set_script(const char *tenant, const char *name) {
  zarp_set_tenant(tenant);
  zarp_set_cur_php_fname(name, nullptr, 1);
}

// Replaces the stored parameters of the hooked call.
inline void set_params(const std::vector<std::string> &values) {
  zarp_free_func_params_new();
  for (const std::string &v : values) zarp_add_func_param_new(v.c_str(), v.size(), nullptr);
}

// Empties the request context that the checks read.
inline void clear_request() {
  zarp_set_cur_php_fname(nullptr, nullptr, 1);
  zarp_set_tenant(nullptr);
  zarp_free_func_params_new();
}

struct pcre_free_fn {
  void operator()(void *p) const { pcre_free(p); }
};
using compiled = std::unique_ptr<void, pcre_free_fn>;

inline compiled compile(const char *source) {
  const char *err = nullptr;
  int off = 0;
  pcre *re = pcre_compile(source, 0, &err, &off, nullptr);
  EXPECT_NE(re, nullptr) << source << ": " << (err ? err : "");
  return compiled(re);
}

// Bytes that hold copies of records at chosen (odd) offsets, as a region
// written by the rules tool may place them. Storage is zeroed and 16-aligned.
class odd_storage {
 public:
  explicit odd_storage(size_t size) : bytes_(static_cast<unsigned char *>(std::calloc(size, 1))) {}
  ~odd_storage() { std::free(bytes_); }
  odd_storage(const odd_storage &) = delete;
  odd_storage &operator=(const odd_storage &) = delete;

  // Copies value to offset and returns its (possibly misaligned) address.
  template <typename T>
  T *put(size_t offset, const T &value) {
    std::memcpy(bytes_ + offset, &value, sizeof value);
    return reinterpret_cast<T *>(bytes_ + offset);
  }
  unsigned char *at(size_t offset) { return bytes_ + offset; }

 private:
  unsigned char *bytes_;
};

}  // namespace zarp::engine::testing

#endif
