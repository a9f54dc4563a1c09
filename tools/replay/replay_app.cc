// The replay command: line loop, bad-line reports, progress bar and the
// command line. A bad line is reported with its number and skipped; the rest
// of the trace is still replayed.
#include "tools/replay/replay_app.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/replay/replay_driver.h"
#include "tools/replay/replay_output.h"
#include "tools/replay/replay_trace.h"

namespace zarp::replay {

namespace {

constexpr uint64_t kProgressDelayNs = 1000000000;  // no bar for traces shorter than this
constexpr uint64_t kProgressEveryNs = 100000000;
constexpr uint64_t kProgressCheckLines = 256;  // lines between clock reads
constexpr int kBarWidth = 40;

constexpr char kUsage[] =
    "usage: zarp-replay [--summary] [--quiet] [--stats] [--debug-log BASE] [TRACE | -]\n"
    "Replays a trace of host events (docs/replay-trace.md) through libzarp and\n"
    "prints one JSON verdict line per event. TRACE '-' or none: standard input.\n";

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A progress bar on standard error, drawn only once the replay has run a second.
struct progress_bar {
  bool enabled = false;
  long total = 0;
  uint64_t started = 0;
  uint64_t last = 0;
  bool drawn = false;

  void update(FILE *in, FILE *err, uint64_t line) {
    if (!enabled || line % kProgressCheckLines != 0) return;
    const uint64_t now = now_ns();
    if (now - started < kProgressDelayNs || now - last < kProgressEveryNs) return;
    last = now;
    drawn = true;
    const double rate = static_cast<double>(line) / (static_cast<double>(now - started) / 1e9);
    const long at = std::ftell(in);
    if (total > 0 && at >= 0) {
      const int filled =
          static_cast<int>(static_cast<double>(at) / static_cast<double>(total) * kBarWidth);
      std::fprintf(err, "\r[%-*.*s] %3d%%  %llu lines  %.0f lines/s", kBarWidth, filled,
                   "########################################", filled * 100 / kBarWidth,
                   static_cast<unsigned long long>(line), rate);
    } else {
      std::fprintf(err, "\r%llu lines  %.0f lines/s", static_cast<unsigned long long>(line), rate);
    }
    std::fflush(err);
  }
  void done(FILE *err) const {
    if (drawn) std::fprintf(err, "\n");
  }
};
static_assert(kBarWidth == 40, "the bar's fill text holds 40 characters");

// Reads the trace line by line (line feeds removed) and never holds more than
// kMaxLineBytes of one line: the rest of a longer line is read and dropped,
// and the line is reported as too long.
struct line_reader {
  enum result { line_read, too_long, end };

  FILE *in;
  std::string line;

  result next() {
    line.clear();
    bool overflow = false;
    int c = getc_unlocked(in);
    if (c == EOF) return end;
    for (; c != EOF && c != '\n'; c = getc_unlocked(in)) {
      if (overflow) continue;
      if (line.size() == kMaxLineBytes) {
        overflow = true;
        std::string().swap(line);
        continue;
      }
      line.push_back(static_cast<char>(c));
    }
    return overflow ? too_long : line_read;
  }
};

void emit(const app_options &options, const step_verdicts &verdicts, uint64_t line, FILE *out,
          summary *sum) {
  for (int i = 0; i < verdicts.count; ++i) {
    sum->add(verdicts.items[i]);
    if (!options.quiet) {
      const std::string text = verdict_line(line, verdicts.items[i]);
      std::fwrite(text.data(), 1, text.size(), out);
      std::fputc('\n', out);
    }
  }
}

}  // namespace

int run_replay(const app_options &options, FILE *in, long input_size, FILE *out, FILE *err) {
  driver_options dopts;
  dopts.debug_log_base = options.debug_log_base;
  driver drv(dopts);
  summary sum;
  progress_bar bar;
  bar.enabled = options.progress;
  bar.total = input_size;
  bar.started = bar.last = now_ns();

  int status = kExitGood;
  line_reader reader{.in = in, .line = {}};
  uint64_t line = 0;
  record rec;
  step_verdicts verdicts;
  std::string error;
  for (line_reader::result got; (got = reader.next()) != line_reader::end;) {
    ++line;
    parse_status parsed = parse_status::bad;
    if (got == line_reader::too_long)
      error = "longer than " + std::to_string(kMaxLineBytes) + " bytes";
    else
      parsed = parse_trace_line(reader.line, &rec, &error);
    const char *refused = nullptr;
    if (parsed == parse_status::ok) refused = drv.step(rec, &verdicts);
    if (parsed == parse_status::bad || refused != nullptr) {
      if (bar.drawn) std::fputc('\n', err);
      std::fprintf(err, "zarp-replay: line %llu: %s\n", static_cast<unsigned long long>(line),
                   refused != nullptr ? refused : error.c_str());
      sum.bad_line();
      status = kExitBadLines;
      continue;
    }
    if (parsed == parse_status::ok) emit(options, verdicts, line, out, &sum);
    bar.update(in, err, line);
  }
  const bool read_failed = std::ferror(in) != 0;
  std::string().swap(reader.line);
  bar.done(err);
  if (read_failed) {
    std::fprintf(err, "zarp-replay: reading the trace failed after line %llu\n",
                 static_cast<unsigned long long>(line));
    status = kExitUsage;
  }

  drv.finish(&verdicts);
  emit(options, verdicts, 0, out, &sum);
  if (options.summary) sum.print(out, now_ns() - bar.started, drv.totals());
  if (options.stats) {
    const std::string text = stats_json();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
  }
  std::fflush(out);
  return status;
}

int replay_main(int argc, char **argv) {
  app_options options;
  const char *path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--summary") {
      options.summary = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--stats") {
      options.stats = true;
    } else if (arg == "--debug-log") {
      if (i + 1 == argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "zarp-replay: --debug-log needs a base path\n%s", kUsage);
        return kExitUsage;
      }
      options.debug_log_base = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitGood;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "zarp-replay: unknown option %s\n%s", argv[i], kUsage);
      return kExitUsage;
    } else if (path != nullptr) {
      std::fprintf(stderr, "zarp-replay: more than one trace\n%s", kUsage);
      return kExitUsage;
    } else {
      path = argv[i];
    }
  }

  FILE *in = stdin;
  long size = 0;
  if (path != nullptr && std::strcmp(path, "-") != 0) {
    in = std::fopen(path, "re");
    if (in == nullptr) {
      std::fprintf(stderr, "zarp-replay: %s: %s\n", path, std::strerror(errno));
      return kExitUsage;
    }
    struct stat st;
    const bool known = ::fstat(fileno(in), &st) == 0;
    if (known && S_ISREG(st.st_mode)) size = st.st_size;
    if (known && S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "zarp-replay: %s: is a directory\n", path);
      std::fclose(in);
      return kExitUsage;
    }
  }
  options.progress = ::isatty(STDERR_FILENO) == 1;
  const int status = run_replay(options, in, size, stdout, stderr);
  if (in != stdin) std::fclose(in);
  return status;
}

}  // namespace zarp::replay
