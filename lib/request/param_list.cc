// The older parameter interface: a caller-owned linked list of heap copies.
//
// Every append allocates the node and its copies first and links the node
// only when all of them succeeded, so a failed append leaves the list as it
// was and only raises its error flag. Values are cut to at most 1024 bytes.
#include <cstdlib>
#include <cstring>

#include "zarp/request.h"

// ---- private helpers --------------------------------------------------------

namespace {

char *copy_text(const char *s, size_t n) {
  char *p = static_cast<char *>(std::malloc(n + 1));
  if (!p) return nullptr;
  std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

int append(zarp_func_params *list, const char *value, const char *name, size_t max_len) {
  if (max_len > ZARP_PARAM_VALUE_MAX) max_len = ZARP_PARAM_VALUE_MAX;
  if (!value) value = "";
  auto *node = static_cast<zarp_func_param *>(std::calloc(1, sizeof(zarp_func_param)));
  if (node) node->value = copy_text(value, strnlen(value, max_len));
  if (node && node->value && name) node->name = copy_text(name, std::strlen(name));
  if (!node || !node->value || (name && !node->name)) {
    if (node) {
      std::free(node->value);
      std::free(node);
    }
    list->error = 1;
    return -1;
  }
  node->max_len = static_cast<int>(max_len);
  if (!list->head) {
    node->index = 1;
    list->head = node;
  } else {
    node->index = list->tail->index + 1;
    list->tail->next = node;
  }
  list->tail = node;
  ++list->count;
  return 0;
}

}  // namespace

// ---- public functions -------------------------------------------------------

int zarp_add_func_param(zarp_func_params *list, const char *value, size_t max_len) {
  return append(list, value, nullptr, max_len);
}

int zarp_add_func_param_value(zarp_func_params *list, const char *value, const char *,
                              size_t max_len) {
  return append(list, value, nullptr, max_len);
}

int zarp_add_func_param_value_add(zarp_func_params *list, const char *value, const char *name,
                                  size_t max_len) {
  return append(list, value, name, max_len);
}

void zarp_free_func_params(zarp_func_params *list) {
  zarp_func_param *node = list->head;
  while (node) {
    zarp_func_param *next = node->next;
    std::free(node->value);
    std::free(node->name);
    std::free(node);
    node = next;
  }
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}
