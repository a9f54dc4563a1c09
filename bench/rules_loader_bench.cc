// Loading the rules database from a rules region of 1 MiB and of 100 MiB, in
// one run: the whole load through its mapped dump with its teardown, the
// mapped dump's restore and release alone, and their floor, open +
// read(32 bytes) + mmap with the matching munmap + close; the other file
// system calls of a mapped load alone; and the load through the plain dump
// (read under the shared lock). Each mapped case counts its page faults per
// iteration, and a table of the ratios to the floor follows the results.
// After that, eight worker processes each load the 100 MiB mapped dump and
// read every page of it; the sum of their Pss is printed against the dump's
// size. The regions hold a few rules and whitelist entries; their size comes
// from one long rule name, so the rules walked at load are the same in both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/util/fixed_paths.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/whitelist_writer.h"
#include "zarp/dump.h"
#include "zarp/region.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;

constexpr int kWorkers = 8;
constexpr size_t kPage = 4096;

void make_dirs(const std::string &dir) {
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
    ::mkdir(dir.substr(0, at).c_str(), 0755);
}

void set_mtime(const char *path, time_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ::utimensat(AT_FDCWD, path, times, 0);
}

// The primary rules files hold a region of about mib MiB; written once per
// size. The mapped dump is used when plain_only is false, else it is made
// older than the plain file.
void prepare(int mib, bool plain_only) {
  static int written = 0;
  if (written != mib) {
    make_dirs(zarp_path_rules_primary);
    make_dirs(zarp_path_script_rules_dir);
    std::ofstream(zarp_path_rules_lock).put('\0');
    std::vector<rb::whitelist_entry> wl = {{"/var/www/a.php", {7, 9}}, {"", {3}}};
    rb::write_whitelist(zarp_path_rules_whitelist, wl, 4);
    rb::rules_region_desc d;
    for (uint32_t id = 1; id <= 8; ++id)
      d.rules.push_back(rb::rule_desc{.id = id, .pattern = rb::regex{.source = "eval\\("}});
    d.rules[0].name = std::string((static_cast<size_t>(mib) << 20) - 64 * 1024, 'n');
    std::string error;
    if (rb::write_dumps(d, zarp_path_rules_primary, zarp_path_rulesdump_primary, &error) != 0) {
      std::fprintf(stderr, "cannot write the rules files: %s\n", error.c_str());
      std::abort();
    }
    written = mib;
  }
  set_mtime(zarp_path_rules_primary, 1000);
  set_mtime(zarp_path_rulesdump_primary, plain_only ? 999 : 1000);
}

long page_faults() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

// Runs body once per iteration and reports its page faults per iteration.
template <typename Body>
void count_faults(benchmark::State &state, Body body) {
  long before = page_faults();
  for (auto _ : state)
    if (!body()) break;
  state.counters["faults"] = benchmark::Counter(static_cast<double>(page_faults() - before),
                                                benchmark::Counter::kAvgIterations);
}

bool load_and_free(benchmark::State &state, brp_free_fn expected) {
  if (zarp_make_global_copy(nullptr) != zarp_copy_loaded || zarp_rules_release != expected) {
    state.SkipWithError("not loaded from the expected file");
    return false;
  }
  zarp_free_global_copy();
  return true;
}

void BM_Floor_OpenReadMmap(benchmark::State &state) {
  prepare(static_cast<int>(state.range(0)), false);
  count_faults(state, [&] {
    int fd = ::open(zarp_path_rulesdump_primary, O_RDONLY | O_CLOEXEC);
    brp_mmap_dump_header h;
    if (::read(fd, &h, sizeof h) != sizeof h) {
      state.SkipWithError("short read");
      return false;
    }
    size_t len = h.header_size + h.size;
    void *p = ::mmap(reinterpret_cast<void *>(h.base), len, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
    benchmark::DoNotOptimize(p);
    ::close(fd);
    ::munmap(p, len);
    return true;
  });
}

// brp_restore_mmap_dump and its release, nothing else of a load. The release
// reads the mapping's length from its header page, which nothing else here
// touches, so this pays one read fault that a load pays anyway.
void BM_RestoreMappedDumpAlone(benchmark::State &state) {
  prepare(static_cast<int>(state.range(0)), false);
  count_faults(state, [&] {
    brp_free_fn release = nullptr;
    void *region = brp_restore_mmap_dump(zarp_path_rulesdump_primary, &release);
    if (region == nullptr) {
      state.SkipWithError("not mapped");
      return false;
    }
    release(region);
    return true;
  });
}

void BM_LoadMappedDump(benchmark::State &state) {
  prepare(static_cast<int>(state.range(0)), false);
  count_faults(state, [&] { return load_and_free(state, mmapdumpfile_free); });
}

// The file system calls a mapped load makes besides mapping the dump: the
// status of both signature databases and of both plain files; the whitelist
// read; the two autorules files looked for.
void BM_LoadProbesAlone(benchmark::State &state) {
  prepare(static_cast<int>(state.range(0)), false);
  const char *stats[] = {zarp_path_pd_db_primary, zarp_path_pd_db_secondary,
                         zarp_path_rules_primary, zarp_path_rules_secondary};
  const std::string list_mapped = std::string(zarp_path_script_rules_dir) + "autorules.slistdump";
  const std::string list_plain = std::string(zarp_path_script_rules_dir) + "autorules.slist";
  char buf[4096];
  for (auto _ : state) {
    struct stat st;
    for (const char *path : stats) benchmark::DoNotOptimize(::stat(path, &st));
    int fd = ::open(zarp_path_rules_whitelist, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    ::fstat(fd, &st);
    benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
    ::close(fd);
    benchmark::DoNotOptimize(::open(list_mapped.c_str(), O_RDONLY | O_CLOEXEC));
    benchmark::DoNotOptimize(::open(list_plain.c_str(), O_RDONLY | O_CLOEXEC));
  }
}

void BM_LoadPlainDump(benchmark::State &state) {
  prepare(static_cast<int>(state.range(0)), true);
  for (auto _ : state)
    if (!load_and_free(state, std::free)) break;
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

BENCHMARK(BM_Floor_OpenReadMmap)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RestoreMappedDumpAlone)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadMappedDump)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadProbesAlone)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadPlainDump)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// ---- ratios ----------------------------------------------------------------

// The console report, keeping the real time per iteration of every run by
// name, for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times_[r.run_name.str()].push_back(r.GetAdjustedRealTime());
  }

  // Per region size: the restore alone and the whole load against the floor,
  // each the median of its repetitions.
  void print_ratios() const {
    std::printf("\nratios to the floor (open + read(32) + mmap + close + munmap), real time:\n");
    for (int mib : {1, 100}) {
      std::string arg = "/" + std::to_string(mib);
      double floor = time("BM_Floor_OpenReadMmap" + arg);
      double alone = time("BM_RestoreMappedDumpAlone" + arg);
      double load = time("BM_LoadMappedDump" + arg);
      if (floor <= 0) continue;
      std::printf(
          "  %3d MiB: floor %.1f us; restore + release %.1f us (%.2f x); load + free %.1f us "
          "(%.2f x)\n",
          mib, floor, alone, alone / floor, load, load / floor);
    }
  }

 private:
  double time(const std::string &name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return 0;
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

  std::map<std::string, std::vector<double>> times_;
};

// ---- shared pages ------------------------------------------------------------

// A "<Name>: <n> kB" line of /proc/<pid>/smaps_rollup, in kB.
long rollup_kb(pid_t pid, const char *name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key = std::string(name) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// Pss of the mappings of path in /proc/<pid>/smaps, in kB.
long mapping_pss_kb(pid_t pid, const char *path) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  long sum = 0;
  bool in_file = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find('-') < line.find(' ') && line.find(' ') != std::string::npos &&
        std::isxdigit(static_cast<unsigned char>(line[0])))
      in_file = line.find(path) != std::string::npos;
    else if (in_file && line.compare(0, 4, "Pss:") == 0)
      sum += std::atol(line.c_str() + 4);
  }
  return sum;
}

// Each worker loads the mapped dump, reads every page of the region, reports
// and waits to be measured.
void shared_pages_report() {
  zarp_free_global_copy();
  prepare(100, false);
  struct stat st;
  if (::stat(zarp_path_rulesdump_primary, &st) != 0) return;
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
  std::vector<pid_t> workers;
  for (int i = 0; i < kWorkers; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);  // so that the parent's close ends the wait below
      char ok = 0;
      if (zarp_make_global_copy(nullptr) == zarp_copy_loaded &&
          zarp_rules_release == mmapdumpfile_free) {
        const auto *bytes = static_cast<const volatile unsigned char *>(zarp_rules_region);
        uint64_t size = 0;
        std::memcpy(&size,
                    const_cast<const unsigned char *>(bytes) + offsetof(brp_region_header, size),
                    sizeof size);
        unsigned sum = 0;
        for (uint64_t at = 0; at < size; at += kPage) sum += bytes[at];
        ok = sum != 1 ? 1 : 2;  // the sum keeps the reads
      }
      if (::write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      if (::read(go[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    workers.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  bool all_mapped = true;
  for (int i = 0; i < kWorkers; ++i) {
    char ok = 0;
    if (::read(ready[0], &ok, 1) != 1 || ok == 0) all_mapped = false;
  }
  long pss = 0, anon = 0, dump = 0;
  for (pid_t pid : workers) {
    pss += rollup_kb(pid, "Pss");
    anon += rollup_kb(pid, "Pss_Anon");
    dump += mapping_pss_kb(pid, zarp_path_rulesdump_primary);
  }
  ::close(go[1]);
  for (pid_t pid : workers) ::waitpid(pid, nullptr, 0);
  long size_kb = static_cast<long>(st.st_size / 1024);
  std::printf(
      "\nshared pages: %d workers%s, mapped dump %ld kB\n"
      "  sum of Pss of the dump mappings: %ld kB (%.3f x dump size)\n"
      "  sum of Pss: %ld kB, of which anonymous %ld kB; goal <= 1.1 x dump + anonymous = %ld kB\n",
      kWorkers, all_mapped ? "" : " (NOT ALL MAPPED THE DUMP)", size_kb, dump,
      static_cast<double>(dump) / static_cast<double>(size_kb), pss, anon,
      static_cast<long>(1.1 * static_cast<double>(size_kb)) + anon);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print_ratios();
  std::fflush(stdout);
  shared_pages_report();
  return 0;
}
