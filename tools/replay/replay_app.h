// The zarp-replay command: reads a trace from a stream, drives the library
// and prints verdicts, the summary and the statistics.
#ifndef ZARP_TOOLS_REPLAY_APP_H
#define ZARP_TOOLS_REPLAY_APP_H

#include <cstdio>

namespace zarp::replay {

// Exit statuses.
enum {
  kExitGood = 0,      // every line was good
  kExitBadLines = 1,  // some line was bad (reported and skipped)
  kExitUsage = 2,     // usage error, or the input could not be read
};

struct app_options {
  bool summary = false;
  bool quiet = false;  // no verdict lines
  bool stats = false;
  const char *debug_log_base = nullptr;
  bool progress = false;  // may show a progress bar (standard error is a terminal)
};

// Replays every line of in. Verdict lines, the summary and the statistics go
// to out; bad lines and input errors to err, each with its line number.
// input_size is the input's size in bytes for the progress bar (0: unknown).
int run_replay(const app_options &options, FILE *in, long input_size, FILE *out, FILE *err);

// The whole command line; returns the exit status.
int replay_main(int argc, char **argv);

}  // namespace zarp::replay

#endif
