// The tenant of the current request and the application id it comes from.
//
// An id is usable when it is a non-empty text of at most 255 characters other
// than "-1", which stands for "no application". The application id is read
// from the environment and accepted only when it is made of letters, digits,
// "_" and "-", since it becomes part of file names.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/util/fixed_paths.h"
#include "zarp/request.h"

// ---- records ----------------------------------------------------------------

char zarp_cur_tenant[ZARP_TENANT_SIZE];

namespace {

constexpr char kNoApplication[] = "-1";
constexpr size_t kIdMax = ZARP_TENANT_SIZE - 1;

// ---- private helpers --------------------------------------------------------

bool is_usable_id(const char *id) {
  if (!id || !id[0] || std::strcmp(id, kNoApplication) == 0) return false;
  return strnlen(id, kIdMax + 1) <= kIdMax;
}

bool is_id_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }

}  // namespace

// ---- public functions -------------------------------------------------------

char *zarp_read_application_id(void) {
  const char *v = std::getenv("APPLICATION_ID");
  bool ok = v && v[0] && strnlen(v, kIdMax + 1) <= kIdMax;
  for (const char *p = v; ok && *p; ++p) ok = is_id_byte(static_cast<unsigned char>(*p));
  return strdup(ok ? v : kNoApplication);
}

const char *zarp_tenant_of(const char *id) { return is_usable_id(id) ? id : nullptr; }

const char *zarp_whitelist_path(char *buffer, size_t size, const char *app_id) {
  if (is_usable_id(app_id) && buffer && size > 0) {
    int n =
        std::snprintf(buffer, size, zarp_whitelist_app_format, zarp_path_applications_dir, app_id);
    if (n >= 0 && static_cast<size_t>(n) < size) return buffer;
  }
  return zarp_path_rules_whitelist;
}

void zarp_set_tenant(const char *id) {
  if (is_usable_id(id)) {
    std::memmove(zarp_cur_tenant, id, std::strlen(id) + 1);  // id may be zarp_cur_tenant
  } else {
    zarp_cur_tenant[0] = '\0';
  }
}

const char *zarp_get_cur_tenant(void) { return zarp_cur_tenant; }
