// Feeds arbitrary text to the rules builder's ruleset reader as one YAML or
// JSON document, then checks it as a whole. The reader and the checks must
// turn anything into problems, never into a crash, a hang or unbounded memory.
// Small inputs that pass the checks without compiling are checked again with
// every pattern compiled and then built into images in memory, which must
// then succeed; larger ones stop before it, so that one input cannot make
// Hyperscan compile a huge pattern set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/rules-build/compile.h"
#include "tools/rules-build/ruleset.h"

namespace {

constexpr size_t kMaxInput = 64 << 10;
constexpr size_t kMaxCompiledInput = 1 << 10;

namespace rules_build = zarp::rules_build;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  rules_build::ruleset rs;
  rules_build::problems problems;
  rules_build::read_ruleset_text(text, "input.yaml", &rs, &problems);
  // Every problem names the file.
  for (const std::string &m : problems.messages)
    if (m.rfind("input.yaml", 0) != 0) std::abort();
  if (!problems.empty()) return 0;
  rules_build::check_ruleset(rs, false, &problems);
  if (!problems.empty() || size > kMaxCompiledInput) return 0;
  rules_build::check_ruleset(rs, true, &problems);
  if (!problems.empty()) return 0;
  // A ruleset that passed every check builds: a refusal here would be a
  // problem the checks missed.
  rules_build::build_outputs outputs;
  if (!rules_build::compile_ruleset(rs, &outputs, &problems)) std::abort();
  return 0;
}
