// The parameter pre-check: the hooked call's stored parameters against the
// rules region's parameter patterns and against the domain blacklist. A hit
// upper-cases the call's one-character operation code.
//
// Cost: at most 10 parameters times the parameter patterns, each one anchored
// PCRE run; then at most 10 host-name extractions (256-byte buffer) and map
// lookups. The pattern list comes from a file and is walked under a loop
// guard. Nothing is allocated.
#include <cctype>
#include <cstddef>
#include <cstring>

#include "lib/engine/call_params.h"
#include "lib/engine/check_result.h"
#include "lib/engine/pcre_match.h"
#include "lib/engine/record_fields.h"
#include "zarp/engine.h"
#include "zarp/map.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

// ---- constants ---------------------------------------------------------------

// Parameters this short are not tested: one byte for the patterns, up to four
// for host names.
constexpr int kPatternMinLen = 2;
constexpr int kDomainMinLen = 5;

// ---- private helpers -----------------------------------------------------------

void mark(char *op_code) {
  *op_code = static_cast<char>(std::toupper(static_cast<unsigned char>(*op_code)));
}

// The first parameter pattern matching a stored parameter, or null.
const zarp_param_pattern *matching_pattern(const zarp_param_pattern *list) {
  const int count = zarp::engine::param_total();
  for (int i = 0; i < count; ++i) {
    const int len = zarp::engine::param_len(i);
    if (len < kPatternMinLen) continue;
    const char *value = zarp::engine::param_text(i);
    zarp::engine::chain_guard guard;
    for (const zarp_param_pattern *p = list; p != nullptr && !guard.revisits(p);
         p = ZARP_RECORD_FIELD(p, zarp_param_pattern, next)) {
      if (ZARP_RECORD_FIELD(p, zarp_param_pattern, pattern_size) <= 0) continue;
      if (zarp::engine::pcre_matches(ZARP_RECORD_FIELD(p, zarp_param_pattern, pattern),
                                     ZARP_RECORD_FIELD(p, zarp_param_pattern, pattern_extra), value,
                                     len, zarp::engine::kAnchoredOptions)) {
        return p;
      }
    }
  }
  return nullptr;
}

// 1 when the host name of a stored parameter is a key of the blacklist. Each
// lookup leaves its answer in the map object's last-lookup field.
bool blacklisted_parameter(zarp_ptr_map *list) {
  const int count = zarp::engine::param_total();
  char host[ZARP_DOMAIN_NAME_SIZE];
  std::memset(host, 0, sizeof host);
  for (int i = 0; i < count; ++i) {
    if (zarp::engine::param_len(i) < kDomainMinLen) continue;
    zarp_extract_domain_name(zarp::engine::param_text(i), host);
    void *found = map_get_(ZARP_RECORD_ADDRESS(list, zarp_ptr_map, base), host);
    std::memcpy(reinterpret_cast<unsigned char *>(list) + offsetof(zarp_ptr_map, ref), &found,
                sizeof found);
    if (found != nullptr) return true;
  }
  return false;
}

}  // namespace

// ---- public functions ----------------------------------------------------------

extern "C" {

void zarp_param_check(char *op_code, void * /*ignored*/, int flags) {
  if (op_code == nullptr || flags == 0) return;
  if ((flags & zarp_param_check_patterns) != 0 && zarp_global_root != nullptr &&
      zarp::engine::param_total() > 0) {
    const auto *list = ZARP_RECORD_FIELD(zarp_global_root, zarp_global_data, param_patterns);
    const zarp_param_pattern *hit = list == nullptr ? nullptr : matching_pattern(list);
    if (hit != nullptr) {
      if (ZARP_RECORD_FIELD(hit, zarp_param_pattern, rce_log_mode) == 1) zarp_set_logger_rce();
      mark(op_code);
      return;
    }
  }
  if ((flags & zarp_param_check_domains) != 0 && zarp_domain_list != nullptr &&
      zarp::engine::param_total() > 0 && blacklisted_parameter(zarp_domain_list)) {
    mark(op_code);
  }
}

}  // extern "C"
