// Event counters the host reports beside the timings: packets sent in the
// current request and in all, request starts, and connections opened. They
// always count (timing activation does not apply) and never reset on their
// own; plain process-wide variables, used from one thread at a time.
#include "zarp/diag.h"

namespace {

// ---- records -------------------------------------------------------------

uint64_t g_packets_sent_request;
uint64_t g_packets_sent_total;
uint64_t g_request_starts;
uint64_t g_connections;

}  // namespace

// ---- public functions ----------------------------------------------------

extern "C" {

void zarp_packets_stats_rinit(void) {
  ++g_request_starts;
  g_packets_sent_request = 0;
}

void zarp_packets_stats_new_sent(void) {
  ++g_packets_sent_request;
  ++g_packets_sent_total;
}

uint64_t zarp_packets_stats_get_rinit_cnt(void) { return g_request_starts; }

uint64_t zarp_packets_stats_by_id(int id) {
  switch (id) {
    case 0:
      return g_packets_sent_request;
    case 1:
      return g_packets_sent_total;
    default:
      return 0;
  }
}

void zarp_connections_stats_new_conn(void) { ++g_connections; }

uint64_t zarp_connections_stats_get_total(void) { return g_connections; }

void zarp_connections_stats_reset(void) { g_connections = 0; }

}  // extern "C"
