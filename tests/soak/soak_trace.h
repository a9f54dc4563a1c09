// The soak's trace: hooked calls recorded on a wiki site (read from the
// compressed JSON lines of the recording, or from the repository's TSV sample)
// mixed with malicious calls, grouped into requests, and SQL statements of the
// same site mixed with malicious writes.
#ifndef ZARP_TESTS_SOAK_SOAK_TRACE_H
#define ZARP_TESTS_SOAK_SOAK_TRACE_H

#include <cstddef>
#include <string>
#include <vector>

namespace zarp::soak {

struct call {
  std::string func;
  std::vector<std::string> params;
};

// Consecutive calls of one script; malicious marks requests added to the recording.
struct request {
  std::string script;
  std::vector<call> calls;
  bool malicious = false;
};

struct trace {
  std::vector<request> requests;
  std::vector<std::string> statements;
  size_t recorded_calls = 0;
  size_t malicious_calls = 0;
  size_t malicious_statements = 0;
};

// Reads up to max_calls recorded calls from path (".xz": JSON lines through
// `xz -dc`; otherwise the TSV sample), at most per_func of each function, and
// the SQL statements of sql_path (JSON lines), then adds the malicious calls
// and statements; site is the directory of the soak's own site, whose
// danger-marked file the malicious includes name. False with *error set when a
// file cannot be read or holds nothing usable.
bool read_trace(const std::string &path, const std::string &sql_path, const std::string &site,
                size_t max_calls, size_t per_func, trace *out, std::string *error);

}  // namespace zarp::soak

#endif
