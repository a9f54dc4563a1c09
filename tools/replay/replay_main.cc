// zarp-replay: a host stand-in that replays a trace of host events through
// libzarp (docs/replay-trace.md, man/zarp-replay.1).
#include "tools/replay/replay_app.h"

int main(int argc, char **argv) { return zarp::replay::replay_main(argc, argv); }
