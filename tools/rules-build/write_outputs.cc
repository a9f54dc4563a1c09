// Writing a build's files into an output directory all at once. Every file is
// first written in full under a temporary name beside its target; only when
// every one of them was written are they renamed into place, in an order that
// never lets a reader see a reference to a file not yet there (rule sets
// before the autorules list that names them). The plain rules dump is renamed
// while this process holds the exclusive lock on the directory's lock file,
// which readers of the plain dump take shared. Before a target is replaced, a
// second name (a hard link) keeps its earlier content; when a later rename
// fails, the targets already replaced get their earlier files back. A failure
// removes every temporary file and every directory this run made, so the
// output directory is as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/util/unique_fd.h"
#include "tools/rules-build/compile.h"
#include "tools/rulesbuild/atomic_file.h"

namespace zarp::rules_build {

namespace rb = zarp::rulesbuild;

namespace {

// ---- records ----------------------------------------------------------------------

struct pending {
  std::string tmp;  // empty: the target is to be removed
  std::string target;
  std::string backup;  // the target's earlier file, when it had one
  bool done = false;   // renamed (or removed)
};

// Temporary files and made directories of one run, removed unless committed.
class staging {
 public:
  ~staging() {
    if (committed_) return;
    for (const pending &p : files_)
      if (!p.tmp.empty()) ::unlink(p.tmp.c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
  }
  // Makes dir and every missing directory above it.
  bool make_dir(const std::string &dir, problems *out) {
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
      if (!make_one(dir.substr(0, at), out)) return false;
    return dir.back() == '/' || make_one(dir, out);
  }
  // A fresh temporary name for target, remembered for removal.
  const pending &add(const std::string &target) {
    files_.push_back({rb::temporary_name_for(target), target, {}, false});
    return files_.back();
  }
  // Removes target (when it exists) along with the renames.
  void remove(const std::string &target) { files_.push_back({{}, target, {}, false}); }
  std::vector<pending> &files() { return files_; }
  void commit() { committed_ = true; }

 private:
  bool make_one(const std::string &dir, problems *out) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
      dirs_.push_back(dir);
      if (::chmod(dir.c_str(), 0755) == 0) return true;  // whatever the umask
      out->add({dir, 0}, std::string("cannot make the directory: ") + std::strerror(errno));
      return false;
    }
    struct stat st;
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    out->add({dir, 0}, std::string("cannot make the directory: ") + std::strerror(errno));
    return false;
  }

  std::vector<pending> files_;
  std::vector<std::string> dirs_;
  bool committed_ = false;
};

bool failed(const std::string &path, problems *out, const std::string &error = {}) {
  out->add({path, 0}, "cannot write: " + (error.empty() ? std::strerror(errno) : error));
  return false;
}

// Writes a region's plain dump and its mapped dump under temporary names.
template <class Desc>
bool stage_dumps(staging *st, const Desc &desc, const std::string &plain, const std::string &mapped,
                 problems *out) {
  const std::string plain_tmp = st->add(plain).tmp;
  const std::string mapped_tmp = st->add(mapped).tmp;
  std::string error;
  if (rb::write_plain_dump(desc, plain_tmp, &error) != 0) return failed(plain, out, error);
  if (rb::write_mapped_dump(plain_tmp, mapped_tmp) != 0) return failed(mapped, out);
  return true;
}

// Opens (creating it when missing) the lock file that readers of the plain
// dump lock shared; one it creates is readable by every worker, whatever the
// umask.
bool open_lock(const std::string &lock_path, unique_fd *fd, problems *out) {
  fd->reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd->valid()) return ::fchmod(fd->get(), 0644) == 0 || failed(lock_path, out);
  if (errno == EEXIST) fd->reset(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  return fd->valid() || failed(lock_path, out);
}

// Takes the exclusive lock on the whole file, waiting for readers to finish.
bool lock_exclusive(const unique_fd &fd, const std::string &lock_path, problems *out) {
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd.get(), F_SETLKW, &lk);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) out->add({lock_path, 0}, std::string("cannot lock: ") + std::strerror(errno));
  return rc == 0;
}

void unlock(const unique_fd &fd) {
  struct flock lk {};
  lk.l_type = F_UNLCK;
  lk.l_whence = SEEK_SET;
  ::fcntl(fd.get(), F_SETLK, &lk);
}

}  // namespace

// ---- public functions -------------------------------------------------------------

bool write_outputs(const build_outputs &o, const std::string &dir_in, problems *out) {
  const std::string dir = dir_in.empty() || dir_in.back() == '/' ? dir_in : dir_in + "/";
  staging st;
  if (!st.make_dir(dir, out)) return false;
  const std::string scripts_dir = dir + kScriptRulesDir + "/";
  const std::string apps_dir = dir + kApplicationsDir + "/";
  if (!st.make_dir(scripts_dir, out)) return false;
  if (o.whitelists.size() > 1 && !st.make_dir(apps_dir, out)) return false;

  // Stage everything; the order of st.files() is the order of the renames.
  if (o.sigdb) {
    const std::string &tmp = st.add(dir + kSigdbName).tmp;
    std::string error;
    if (rb::write_sigdb(tmp, *o.sigdb, &error) != 0) return failed(dir + kSigdbName, out, error);
  }
  for (const whitelist_out &w : o.whitelists) {
    const std::string target = w.application.empty()
                                   ? dir + kWhitelistName
                                   : apps_dir + w.application + "_rules_whitelist";
    if (rb::write_whitelist(st.add(target).tmp, w.entries, o.whitelist_version) != 0)
      return failed(target, out);
  }
  for (const script_set_out &s : o.script_sets)
    if (!stage_dumps(&st, s.desc, scripts_dir + s.base_name + ".srule",
                     scripts_dir + s.base_name + ".sruledump", out))
      return false;
  if (!stage_dumps(&st, o.autorules, scripts_dir + "autorules.slist",
                   scripts_dir + "autorules.slistdump", out))
    return false;
  const std::string rules = dir + kRulesName;
  if (!stage_dumps(&st, o.region, rules, dir + kRulesDumpName, out)) return false;

  // An older signature database would be preferred over the new rules region.
  if (!o.sigdb) st.remove(dir + kSigdbName);

  unique_fd lock;
  const std::string lock_path = dir + kLockName;
  if (!open_lock(lock_path, &lock, out)) return false;

  // Readers of the plain dump wait while the lock is held; the mapped dump,
  // renamed after it, is at least as new, so readers map it from then on.
  bool ok = true;
  for (pending &p : st.files()) {
    // A directory in the way keeps no second name; its rename fails below.
    struct stat at;
    if (::lstat(p.target.c_str(), &at) == 0 && !S_ISDIR(at.st_mode)) {
      p.backup = rb::temporary_name_for(p.target);
      if (::link(p.target.c_str(), p.backup.c_str()) != 0) {
        p.backup.clear();
        ok = failed(p.target, out,
                    std::string("cannot keep its earlier file: ") + std::strerror(errno));
        break;
      }
    }
    const bool locked = p.target == rules;
    if (locked && !lock_exclusive(lock, lock_path, out)) {
      ok = false;
      break;
    }
    if (p.tmp.empty()) {
      if (::unlink(p.target.c_str()) != 0 && errno != ENOENT) ok = failed(p.target, out);
    } else {
      const int rc =
          ::chmod(p.tmp.c_str(), 0644) == 0 ? ::rename(p.tmp.c_str(), p.target.c_str()) : -1;
      if (rc != 0) ok = failed(p.target, out);
    }
    if (locked) unlock(lock);
    if (!ok) break;
    p.done = true;
  }
  if (ok) {
    st.commit();
    for (const pending &p : st.files())
      if (!p.backup.empty()) ::unlink(p.backup.c_str());
    return true;
  }

  // Put back what was replaced, newest first; the plain dump under the lock.
  for (auto it = st.files().rbegin(); it != st.files().rend(); ++it) {
    pending &p = *it;
    if (!p.done || (p.tmp.empty() && p.backup.empty())) {
      if (!p.backup.empty()) ::unlink(p.backup.c_str());
      continue;
    }
    const bool locked = p.target == rules && lock_exclusive(lock, lock_path, out);
    const int rc = p.backup.empty() ? ::unlink(p.target.c_str())
                                    : ::rename(p.backup.c_str(), p.target.c_str());
    if (rc != 0)
      out->add({p.target, 0},
               std::string("cannot restore the earlier file: ") + std::strerror(errno));
    if (locked) unlock(lock);
  }
  return false;
}

}  // namespace zarp::rules_build
