// Replays kept fuzz inputs without libFuzzer, so that a seed that crashes a
// fuzz target fails the ordinary test run, whatever the compiler.
//
// fuzz_<name>_replay PATH...: every regular file of each directory PATH (in
// name order, not descending into subdirectories) and every file PATH is
// handed to LLVMFuzzerTestOneInput once, in an exact-size heap copy as
// libFuzzer gives it, so a sanitizer sees any read past its end.
// LLVMFuzzerInitialize runs first when the target defines it. A path that
// cannot be read, or a run without a single input, fails with status 1: a
// replay that replays nothing proves nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional in a target: null when the target does not define it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

namespace fs = std::filesystem;

bool read_whole(const fs::path &path, std::vector<char> *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool replay_file(const fs::path &path) {
  std::vector<char> bytes;
  if (!read_whole(path, &bytes)) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  // malloc(0) may give null; libFuzzer passes a valid pointer for an empty input.
  auto *copy = static_cast<uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (copy == nullptr) return false;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  (void)LLVMFuzzerTestOneInput(copy, bytes.size());
  std::free(copy);
  return true;
}

// The regular files directly inside dir, sorted; false when dir cannot be listed.
bool files_in(const fs::path &dir, std::vector<fs::path> *files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->is_regular_file(ec)) files->push_back(it->path());
  }
  std::sort(files->begin(), files->end());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    std::vector<fs::path> files;
    if (fs::is_directory(argv[i], ec)) {
      if (!files_in(argv[i], &files)) {
        std::fprintf(stderr, "replay: cannot list %s\n", argv[i]);
        return 1;
      }
    } else {
      files.emplace_back(argv[i]);
    }
    for (const fs::path &f : files) {
      if (!replay_file(f)) return 1;
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
