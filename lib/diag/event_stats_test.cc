// Packet and connection statistics: always counting, independent of timing.
#include <gtest/gtest.h>

#include "zarp/diag.h"

namespace {

TEST(EventStats, RequestStartClearsOnlyTheRequestCount) {
  const uint64_t starts = zarp_packets_stats_get_rinit_cnt();
  const uint64_t total = zarp_packets_stats_by_id(1);
  zarp_counter_saver_set_active(0, 0);  // statistics ignore activation

  zarp_packets_stats_rinit();
  zarp_packets_stats_new_sent();
  zarp_packets_stats_new_sent();
  EXPECT_EQ(zarp_packets_stats_by_id(0), 2u);
  EXPECT_EQ(zarp_packets_stats_by_id(1), total + 2);

  zarp_packets_stats_rinit();
  zarp_packets_stats_new_sent();
  EXPECT_EQ(zarp_packets_stats_by_id(0), 1u);
  EXPECT_EQ(zarp_packets_stats_by_id(1), total + 3);
  EXPECT_EQ(zarp_packets_stats_get_rinit_cnt(), starts + 2);
}

TEST(EventStats, UnknownPacketStatisticIsZero) {
  zarp_packets_stats_new_sent();
  for (int id : {-1, 2, 1000}) EXPECT_EQ(zarp_packets_stats_by_id(id), 0u) << id;
}

TEST(EventStats, ConnectionsCountUntilReset) {
  zarp_connections_stats_reset();
  zarp_connections_stats_new_conn();
  zarp_connections_stats_new_conn();
  EXPECT_EQ(zarp_connections_stats_get_total(), 2u);
  zarp_connections_stats_reset();
  EXPECT_EQ(zarp_connections_stats_get_total(), 0u);
}

TEST(EventStats, TimingResetLeavesStatisticsAlone) {
  zarp_packets_stats_rinit();
  zarp_packets_stats_new_sent();
  zarp_connections_stats_reset();
  zarp_connections_stats_new_conn();
  zarp_counter_saver_set_active(1, 1);
  zarp_counter_saver_reset();
  zarp_counter_saver_set_active(0, 0);
  EXPECT_EQ(zarp_packets_stats_by_id(0), 1u);
  EXPECT_EQ(zarp_connections_stats_get_total(), 1u);
}

}  // namespace
