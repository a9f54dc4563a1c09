// A private, empty directory for one test, removed with everything in it when
// the object goes out of scope. It lives under the build tree (never under the
// machine's /tmp), so a failed run leaves its files where the build is.
#ifndef ZARP_TESTS_SUPPORT_SCRATCH_DIR_H
#define ZARP_TESTS_SUPPORT_SCRATCH_DIR_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace zarp::testing {

class scratch_dir {
 public:
  // Makes "<build>/test-scratch/<tag>_XXXXXX"; aborts the test program when
  // the directory cannot be made, since no test can run without it.
  explicit scratch_dir(std::string_view tag = "t") {
    std::string parent = std::string(ZARP_TEST_BINARY_DIR) + "/test-scratch";
    mkdir(parent.c_str(), 0755);
    std::string tmpl = parent + "/" + std::string(tag) + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    path_ = tmpl;
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  ~scratch_dir() { remove_tree(path_); }

  const std::string &path() const { return path_; }
  // "<dir>/<name>".
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes bytes to <dir>/<name> (replacing it) and returns the full path.
  std::string write(std::string_view name, std::string_view bytes) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  // The whole content of a file; empty when it cannot be read.
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Removes a file or a directory tree without following symbolic links.
  static void remove_tree(const std::string &path) {
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

 private:
  std::string path_;
};

}  // namespace zarp::testing

#endif
