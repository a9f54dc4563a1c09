// Readers search and classify on several threads while two threads reload a
// markers file that keeps changing between two valid sets. Every answer must
// come from one complete set: set A or set B, never a mixture or a torn set,
// also while damaged files raise warnings that another thread takes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/dbguard/dbguard_test_support.h"
#include "tests/support/scratch_dir.h"

namespace zarp {
namespace {

const std::string kSetA = "zarp-db-markers 1\nalpha_mark\nshared_mark\nexclude option_name _a_\n";
const std::string kSetB =
    "zarp-db-markers 1\nbeta_mark\nshared_mark\n<b\nexclude option_name _b_\n";

TEST(MarkersConcurrency, ReadersSeeOneCompleteSetWhileFilesReload) {
  if (::geteuid() != 0) GTEST_SKIP() << "the markers file must be owned by root";
  zarp::testing::scratch_dir dir("dbguard_concurrency");
  const std::string path = dir.file("markers");
  ASSERT_TRUE(write_file(path, kSetA));
  zarp_db_markers_shutdown();
  ASSERT_EQ(zarp_db_markers_startup(path.c_str()), ZARP_MARKERS_OK);

  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, bad_loads{0}, searches{0}, loads{0};
  const std::string text = "xx beta_mark yy alpha_mark shared_mark " + std::string(200, '.');
  const std::string owned_a = "INSERT INTO t (option_name) VALUES ('_a_1')";
  const std::string write = " (UPDATE t SET v = 1";

  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        zarp_marker_hit hit{0, 0};
        int found = zarp_sql_find_marker(text.data(), text.size(), &hit);
        bool is_a = found == 1 && hit.offset == 16 && hit.length == 10;
        bool is_b = found == 1 && hit.offset == 3 && hit.length == 9;
        if (!is_a && !is_b) bad.fetch_add(1);
        if (zarp_sql_is_owned_option_write(owned_a.data(), owned_a.size()) > 1) bad.fetch_add(1);
        if (zarp_sql_is_write(write.data(), write.size()) != 1) bad.fetch_add(1);
        zarp_markers_info info;
        zarp_db_markers_info(&info);
        bool counts_a = info.literal_count == 2 && info.exclude_count == 1;
        bool counts_b = info.literal_count == 3 && info.exclude_count == 1;
        if (info.source != ZARP_MARKERS_SOURCE_FILE || (!counts_a && !counts_b)) bad.fetch_add(1);
        searches.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Two loaders: the files alternate, and one load at a time gets through.
  for (int l = 0; l < 2; ++l) {
    threads.emplace_back([&, l] {
      int i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (l == 0 && !write_file(path, (i++ % 2) ? kSetA : kSetB)) bad.fetch_add(1);
        // "read error" when the file was replaced between the attribute query
        // and the open.
        int st = zarp_db_markers_reload(path.c_str());
        if (st != ZARP_MARKERS_OK && st != ZARP_MARKERS_READ_ERROR) bad_loads.fetch_add(1);
        loads.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop.store(true);
  for (std::thread &t : threads) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(bad_loads.load(), 0);
  EXPECT_GT(searches.load(), 100);
  EXPECT_GT(loads.load(), 100);
  zarp_db_markers_shutdown();
}

// The file cycles through A, B and a damaged one while readers search, two
// threads reload and one takes warnings: searches keep the last good set, and
// each warning taken comes from a failed load.
TEST(MarkersConcurrency, WarningsOfDamagedFilesAreTakenWhileReadersSearch) {
  if (::geteuid() != 0) GTEST_SKIP() << "the markers file must be owned by root";
  zarp::testing::scratch_dir dir("dbguard_concurrency");
  const std::string path = dir.file("markers");
  const std::string kDamaged = "zarp-db-markers 9\nalpha_mark\n";
  ASSERT_TRUE(write_file(path, kSetA));
  zarp_db_markers_shutdown();
  ASSERT_EQ(zarp_db_markers_startup(path.c_str()), ZARP_MARKERS_OK);

  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, failed{0}, warnings{0}, searches{0};
  const std::string text = "xx beta_mark yy alpha_mark shared_mark " + std::string(200, '.');
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        zarp_marker_hit hit{0, 0};
        int found = zarp_sql_find_marker(text.data(), text.size(), &hit);
        bool is_a = found == 1 && hit.offset == 16 && hit.length == 10;
        bool is_b = found == 1 && hit.offset == 3 && hit.length == 9;
        if (!is_a && !is_b) bad.fetch_add(1);
        searches.fetch_add(1, std::memory_order_relaxed);
      }
    });
  for (int l = 0; l < 2; ++l)
    threads.emplace_back([&, l] {
      const std::string *files[] = {&kSetA, &kSetB, &kDamaged};
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (l == 0 && !write_file(path, *files[i % 3])) bad.fetch_add(1);
        int st = zarp_db_markers_reload(path.c_str());
        if (st == ZARP_MARKERS_BAD_HEADER)
          failed.fetch_add(1);
        else if (st != ZARP_MARKERS_OK && st != ZARP_MARKERS_READ_ERROR)
          bad.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  threads.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      int w = zarp_db_markers_take_warning();
      if (w != 0 && w != 1) bad.fetch_add(1);
      warnings.fetch_add(w);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop.store(true);
  for (std::thread &t : threads) t.join();
  warnings.fetch_add(zarp_db_markers_take_warning());

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(searches.load(), 100);
  EXPECT_GT(failed.load(), 10);
  EXPECT_GT(warnings.load(), 0);
  EXPECT_LE(warnings.load(), failed.load());
  zarp_db_markers_shutdown();
}

}  // namespace
}  // namespace zarp
