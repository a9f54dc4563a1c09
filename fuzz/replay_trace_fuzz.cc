// The replay's trace reader and driver on arbitrary traces: every line of the
// input is read into a record and, when it reads, replayed through the driver
// against fixed rules files (a signature database and a rules region written
// once; an input of odd length runs on the region). Paths a record
// names are dropped, so a record can make the library read no file but the
// fixed rules files. The worker ends with each input.
//
// Traps when a verdict is inconsistent: a recognizer other than 0, 2, 4 or 5,
// a detected flag that disagrees with it, a fired rule without a name, a
// marker outside its statement or a capture window past its end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/replay/replay_driver.h"
#include "tools/replay/replay_test_support.h"
#include "tools/replay/replay_trace.h"

namespace {

namespace rt = zarp::replay::testing;
using namespace zarp::replay;

const std::string kParkedSigdb = std::string(zarp_path_pd_db_secondary) + ".parked";

void check(const verdict &v) {
  const zarp_check_result &r = v.result;
  switch (r.recognizer) {
    case 0:
      if (r.detected != 0 || r.rule_id != 0) std::abort();
      break;
    case zarp_recognizer_log:
      if (r.detected != 1 || r.rule_id != 0) std::abort();
      break;
    case zarp_recognizer_common:
    case zarp_recognizer_internal:
      if (r.detected != 1 || r.rule_name == nullptr) std::abort();
      break;
    default:
      std::abort();
  }
  if (v.kind == record_kind::sql && v.marker_found &&
      (v.hit.offset > v.sql_bytes || v.hit.length > v.sql_bytes - v.hit.offset ||
       v.window_start + v.window_length > v.sql_bytes))
    std::abort();
}

void remove_files() {
  rt::remove_rules_files();
  ::unlink(kParkedSigdb.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  remove_files();
  // Tests of the fixed paths that run later must not find these files.
  std::atexit(remove_files);
  const std::string sigdb = rt::write_site_sigdb();
  const std::string region = rt::write_site_region();
  if (!sigdb.empty() || !region.empty()) {
    std::fprintf(stderr, "cannot write the rules files: %s%s\n", sigdb.c_str(), region.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const bool region = size % 2 != 0;
  if (region) std::rename(zarp_path_pd_db_secondary, kParkedSigdb.c_str());
  {
    driver drv;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    record rec;
    std::string error;
    step_verdicts out;
    for (size_t from = 0; from < text.size();) {
      size_t nl = text.find('\n', from);
      if (nl == std::string_view::npos) nl = text.size();
      const std::string_view line = text.substr(from, nl - from);
      from = nl + 1;
      if (parse_trace_line(line, &rec, &error) != parse_status::ok) continue;
      rec.markers.reset();
      rec.malware_dir.reset();
      rec.rules.reset();
      rec.exclude_dir.reset();
      rec.path = "/nonexistent/markers";
      if (drv.step(rec, &out) != nullptr) continue;
      for (int i = 0; i < out.count; ++i) check(out.items[i]);
    }
    drv.finish(&out);
  }
  if (region) std::rename(kParkedSigdb.c_str(), zarp_path_pd_db_secondary);
  return 0;
}
